/*
 * Turns a registration's options into the words of an add line, leaving out what is at its
 * default. InitRegistrationOptions is the one source of the defaults, and the formatter compares
 * against a fresh set from it. Whether any option is set is read off the formatted text, so a new
 * option needs both a default and a word here, or it goes unnoticed.
 */
#include "options.h"

#include <cstdio>
#include <cstring>
#include <string>

void InitRegistrationOptions(RegistrationOptions *lpOptions)
{
    // Also empties szListen, which has no assignment below; empty means every IPv4 address.
    std::memset(lpOptions, 0, sizeof *lpOptions);
    lpOptions->nUdpMode = UDP_ONE_WAY;
    lpOptions->dwUdpIdleSeconds = UDP_IDLE_DEFAULT_SECONDS;
    lpOptions->dwUdpMax = UDP_MAX_DEFAULT;
    lpOptions->dwIdleSeconds = 0;
    lpOptions->nProxy = PROXY_NONE;
    lpOptions->dwConnectTimeoutSeconds = CONNECT_TIMEOUT_DEFAULT_SECONDS;
    lpOptions->dwSendTimeoutSeconds = SEND_TIMEOUT_DEFAULT_SECONDS;
    lpOptions->dwKeepaliveIdleSeconds = KEEPALIVE_IDLE_DEFAULT_SECONDS;
    lpOptions->dwKeepaliveIntervalSeconds = KEEPALIVE_INTERVAL_DEFAULT_SECONDS;
    lpOptions->dwKeepaliveProbes = KEEPALIVE_PROBES_DEFAULT;
    lpOptions->bLogConnections = false;
    lpOptions->dwBusyPollMicros = 0;
}

bool HasRegistrationOptions(const RegistrationOptions *lpOptions)
{
    // Every option that differs from its default has a word.
    char szWords[512];
    // Only the first character matters, so text cut to the buffer would give the same answer.
    FormatRegistrationOptions(lpOptions, szWords, sizeof szWords);
    return szWords[0] != 0;
}

void FormatRegistrationOptions(const RegistrationOptions *lpOptions, char *szOut, size_t nSize)
{
    RegistrationOptions defaults;
    InitRegistrationOptions(&defaults);
    std::string sWords;
    auto Add = [&](const std::string &sWord) { sWords += (sWords.empty() ? "" : " ") + sWord; };
    if (lpOptions->szListen[0])
        Add(std::string("listen=") + lpOptions->szListen);
    if (lpOptions->nUdpMode == UDP_REPLIES)
        Add("udp=reply");
    if (lpOptions->dwUdpIdleSeconds != defaults.dwUdpIdleSeconds)
        Add("udp-idle=" + std::to_string(lpOptions->dwUdpIdleSeconds));
    if (lpOptions->dwUdpMax != defaults.dwUdpMax)
        Add("udp-max=" + std::to_string(lpOptions->dwUdpMax));
    // The default is 0, so a plain test for nonzero is enough.
    if (lpOptions->dwIdleSeconds)
        Add("idle=" + std::to_string(lpOptions->dwIdleSeconds));
    if (lpOptions->nProxy != PROXY_NONE)
        Add(lpOptions->nProxy == PROXY_V1 ? "proxy=v1" : "proxy=v2");
    if (lpOptions->dwConnectTimeoutSeconds != defaults.dwConnectTimeoutSeconds)
        Add("connect-timeout=" + std::to_string(lpOptions->dwConnectTimeoutSeconds));
    // Here 0 differs from the default of 120 and is written out as send-timeout=0.
    if (lpOptions->dwSendTimeoutSeconds != defaults.dwSendTimeoutSeconds)
        Add("send-timeout=" + std::to_string(lpOptions->dwSendTimeoutSeconds));
    // An idle time of 0 turns keepalive off, whatever the interval and probes hold. Otherwise one
    // changed number writes all three: 60, 20 and 6 give keepalive=60,20,6, while the default 60,
    // 10 and 6 give no word.
    if (!lpOptions->dwKeepaliveIdleSeconds)
        Add("keepalive=off");
    else if (lpOptions->dwKeepaliveIdleSeconds != defaults.dwKeepaliveIdleSeconds ||
             lpOptions->dwKeepaliveIntervalSeconds != defaults.dwKeepaliveIntervalSeconds ||
             lpOptions->dwKeepaliveProbes != defaults.dwKeepaliveProbes)
        Add("keepalive=" + std::to_string(lpOptions->dwKeepaliveIdleSeconds) + "," +
            std::to_string(lpOptions->dwKeepaliveIntervalSeconds) + "," +
            std::to_string(lpOptions->dwKeepaliveProbes));
    if (lpOptions->bLogConnections)
        Add("log=1");
    if (lpOptions->dwBusyPollMicros)
        Add("busy-poll=" + std::to_string(lpOptions->dwBusyPollMicros));
    // Cuts the text to nSize - 1 characters and ends it with a null; without options szOut becomes
    // empty.
    std::snprintf(szOut, nSize, "%s", sWords.c_str());
}
