/*
 * Sets the options to their defaults and tells which of them a registration has changed.
 * InitRegistrationOptions is the one source of the defaults: the other two functions fill a fresh
 * set with it and compare against that. A new option therefore needs its default there, its test
 * in HasRegistrationOptions and its word in FormatRegistrationOptions.
 */
#include "options.h"

#include <cstdio>
#include <cstring>
#include <string>

void InitRegistrationOptions(RegistrationOptions *lpOptions)
{
    // Clearing the whole structure also empties szListen, which stands for every IPv4 address.
    std::memset(lpOptions, 0, sizeof *lpOptions);
    lpOptions->nUdpMode = UDP_ONE_WAY;
    lpOptions->dwUdpIdleSeconds = UDP_IDLE_DEFAULT_SECONDS;
    lpOptions->dwUdpMax = UDP_MAX_DEFAULT;
    lpOptions->dwIdleSeconds = 0;
    lpOptions->nProxy = PROXY_NONE;
}

bool HasRegistrationOptions(const RegistrationOptions *lpOptions)
{
    RegistrationOptions defaults;
    InitRegistrationOptions(&defaults);
    return lpOptions->szListen[0] || lpOptions->nUdpMode != defaults.nUdpMode ||
           lpOptions->dwUdpIdleSeconds != defaults.dwUdpIdleSeconds || lpOptions->dwUdpMax != defaults.dwUdpMax ||
           lpOptions->dwIdleSeconds != defaults.dwIdleSeconds || lpOptions->nProxy != defaults.nProxy;
}

void FormatRegistrationOptions(const RegistrationOptions *lpOptions, char *szOut, size_t nSize)
{
    RegistrationOptions defaults;
    InitRegistrationOptions(&defaults);
    std::string sWords;
    // The space goes before each word but the first, so none is left at either end.
    auto Add = [&](const std::string &sWord) { sWords += (sWords.empty() ? "" : " ") + sWord; };
    if (lpOptions->szListen[0])
        Add(std::string("listen=") + lpOptions->szListen);
    if (lpOptions->nUdpMode == UDP_REPLIES)
        Add("udp=reply");
    if (lpOptions->dwUdpIdleSeconds != defaults.dwUdpIdleSeconds)
        Add("udp-idle=" + std::to_string(lpOptions->dwUdpIdleSeconds));
    if (lpOptions->dwUdpMax != defaults.dwUdpMax)
        Add("udp-max=" + std::to_string(lpOptions->dwUdpMax));
    // The default is 0, so any nonzero value differs from it. With UDP_REPLIES and 300 seconds
    // here, and the rest at default, the text is "udp=reply idle=300".
    if (lpOptions->dwIdleSeconds)
        Add("idle=" + std::to_string(lpOptions->dwIdleSeconds));
    if (lpOptions->nProxy != PROXY_NONE)
        Add(lpOptions->nProxy == PROXY_V1 ? "proxy=v1" : "proxy=v2");
    // A text longer than the room is cut to nSize - 1 characters and still ends in a NUL.
    std::snprintf(szOut, nSize, "%s", sWords.c_str());
}
