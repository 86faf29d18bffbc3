#include "options.h"

#include <cstring>

#include "../platform/net.h"
#include "../registrations/registration.h"

// A decimal number from dwMin to dwMax, nothing else.
static bool ParseBounded(const char *szValue, uint32_t dwMin, uint32_t dwMax, uint32_t *lpdwValue)
{
    // Without this an empty value would pass through the loop as 0.
    if (!*szValue)
        return false;
    uint64_t qwValue = 0;
    for (const char *p = szValue; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        qwValue = qwValue * 10 + (uint64_t)(*p - '0');
        // Checked after each digit, so qwValue never exceeds ten times dwMax plus 9 and cannot
        // overflow, however long the text. With dwMax 100, "1000" fails at its fourth digit.
        if (qwValue > dwMax)
            return false;
    }
    if (qwValue < dwMin)
        return false;
    *lpdwValue = (uint32_t)qwValue;
    return true;
}

enum Applies { FOR_ANY, FOR_TCP, FOR_UDP };

struct OptionEntry {
    const char *szName;
    Applies nApplies;
    bool (*lpfnApply)(RegistrationOptions *lpOptions, const char *szValue);
};

static bool ApplyListen(RegistrationOptions *lpOptions, const char *szValue)
{
    NetAddress address;
    // The length test leaves room for the terminator that strcpy adds. The parse only validates;
    // what is kept is the text.
    if (std::strlen(szValue) >= sizeof lpOptions->szListen || NetParseAddress(szValue, 0, &address) != 0)
        return false;
    std::strcpy(lpOptions->szListen, szValue);
    return true;
}

static bool ApplyUdpMode(RegistrationOptions *lpOptions, const char *szValue)
{
    if (std::strcmp(szValue, "reply") == 0)
        lpOptions->nUdpMode = UDP_REPLIES;
    else if (std::strcmp(szValue, "oneway") == 0)
        lpOptions->nUdpMode = UDP_ONE_WAY;
    else
        return false;
    return true;
}

static bool ApplyUdpIdle(RegistrationOptions *lpOptions, const char *szValue)
{
    return ParseBounded(szValue, 1, OPTION_MAX_SECONDS, &lpOptions->dwUdpIdleSeconds);
}

static bool ApplyUdpMax(RegistrationOptions *lpOptions, const char *szValue)
{
    return ParseBounded(szValue, 1, OPTION_MAX_UDP_ASSOCIATIONS, &lpOptions->dwUdpMax);
}

static bool ApplyIdle(RegistrationOptions *lpOptions, const char *szValue)
{
    return ParseBounded(szValue, 1, OPTION_MAX_SECONDS, &lpOptions->dwIdleSeconds);
}

static bool ApplyProxy(RegistrationOptions *lpOptions, const char *szValue)
{
    if (std::strcmp(szValue, "v1") == 0)
        lpOptions->nProxy = PROXY_V1;
    else if (std::strcmp(szValue, "v2") == 0)
        lpOptions->nProxy = PROXY_V2;
    else
        return false;
    return true;
}

static bool ApplyConnectTimeout(RegistrationOptions *lpOptions, const char *szValue)
{
    return ParseBounded(szValue, 1, OPTION_MAX_SECONDS, &lpOptions->dwConnectTimeoutSeconds);
}

static bool ApplySendTimeout(RegistrationOptions *lpOptions, const char *szValue)
{
    return ParseBounded(szValue, 0, OPTION_MAX_SEND_SECONDS, &lpOptions->dwSendTimeoutSeconds);
}

// "off", or IDLE,INTERVAL,COUNT: three numbers, each at least 1.
static bool ApplyKeepalive(RegistrationOptions *lpOptions, const char *szValue)
{
    if (std::strcmp(szValue, "off") == 0) {
        lpOptions->dwKeepaliveIdleSeconds = 0;
        return true;
    }
    char szParts[3][16];
    const char *p = szValue;
    for (int n = 0; n < 3; ++n) {
        const char *lpEnd = std::strchr(p, ',');
        size_t nLen = lpEnd ? (size_t)(lpEnd - p) : std::strlen(p);
        if ((n < 2) != (lpEnd != nullptr) || nLen >= sizeof szParts[n])
            return false;
        std::memcpy(szParts[n], p, nLen);
        szParts[n][nLen] = 0;
        p += nLen + 1;
    }
    uint32_t dwIdle, dwInterval, dwProbes;
    if (!ParseBounded(szParts[0], 1, OPTION_MAX_KEEPALIVE_SECONDS, &dwIdle) ||
        !ParseBounded(szParts[1], 1, OPTION_MAX_KEEPALIVE_SECONDS, &dwInterval) ||
        !ParseBounded(szParts[2], 1, OPTION_MAX_KEEPALIVE_PROBES, &dwProbes))
        return false;
    lpOptions->dwKeepaliveIdleSeconds = dwIdle;
    lpOptions->dwKeepaliveIntervalSeconds = dwInterval;
    lpOptions->dwKeepaliveProbes = dwProbes;
    return true;
}

static bool ApplyLog(RegistrationOptions *lpOptions, const char *szValue)
{
    if (std::strcmp(szValue, "1") == 0)
        lpOptions->bLogConnections = true;
    else if (std::strcmp(szValue, "0") == 0)
        lpOptions->bLogConnections = false;
    else
        return false;
    return true;
}

static bool ApplyBusyPoll(RegistrationOptions *lpOptions, const char *szValue)
{
    return ParseBounded(szValue, 0, OPTION_MAX_BUSY_POLL_MICROS, &lpOptions->dwBusyPollMicros);
}

static const OptionEntry aOptions[] = {
    {"listen", FOR_ANY, ApplyListen},
    {"udp", FOR_UDP, ApplyUdpMode},
    {"udp-idle", FOR_UDP, ApplyUdpIdle},
    {"udp-max", FOR_UDP, ApplyUdpMax},
    {"idle", FOR_TCP, ApplyIdle},
    {"proxy", FOR_TCP, ApplyProxy},
    {"connect-timeout", FOR_TCP, ApplyConnectTimeout},
    {"send-timeout", FOR_TCP, ApplySendTimeout},
    {"keepalive", FOR_TCP, ApplyKeepalive},
    {"log", FOR_TCP, ApplyLog},
    {"busy-poll", FOR_TCP, ApplyBusyPoll},
};

OptionResult ApplyOptionWord(RegistrationOptions *lpOptions, const char *szWord, uint32_t dwType)
{
    const char *lpEquals = std::strchr(szWord, '=');
    if (!lpEquals)
        return OPTION_OK;
    size_t nName = (size_t)(lpEquals - szWord);
    for (const OptionEntry &entry : aOptions) {
        if (std::strlen(entry.szName) != nName || std::strncmp(entry.szName, szWord, nName) != 0)
            continue;
        bool bUdp = dwType == PROTOCOL_UDP;
        if ((entry.nApplies == FOR_UDP && !bUdp) || (entry.nApplies == FOR_TCP && bUdp))
            return OPTION_WRONG_PROTOCOL;
        return entry.lpfnApply(lpOptions, lpEquals + 1) ? OPTION_OK : OPTION_BAD_VALUE;
    }
    return OPTION_UNKNOWN;
}
