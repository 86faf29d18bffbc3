#include "options.h"

#include <cstring>

void InitRegistrationOptions(RegistrationOptions *lpOptions)
{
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
