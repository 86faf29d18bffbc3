/*
 * Builds the one-line start-up report and shows it. The text begins with a head of version,
 * administrative port and store, and nLoadOutcome then picks one of three endings: missing key,
 * unreadable store, or counts taken from lpRegistrations. Both must therefore be settled by the
 * load before a call here, and forwarders must already be started for their threads to count.
 */
#include "startup.h"

#include <cstdint>

#include "../common/common.h"
#include "../platform/desktop.h"
#include "regstore.h"

static const char SZ_CREATE_KEY_COMMAND[] =
    "ferrygate-reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters\" /f";

// A record is started when its relay thread was.
static uint32_t CountStartedRegistrations(uint32_t *lpdwLoaded)
{
    uint32_t dwStarted = 0;
    *lpdwLoaded = 0;
    // An empty list gives 0 and 0; three records of which one has a null hThread give 3 loaded, 2
    // started.
    for (const Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext) {
        ++*lpdwLoaded;
        if (lpReg->hThread)
            ++dwStarted;
    }
    return dwStarted;
}

size_t FormatStartupLine(char *szLine, size_t nSize, int bAdminListening)
{
    // FormatText cuts at the buffer's size, so a long store location shortens the head to 511
    // characters at most.
    char szHead[512];
    FormatText(szHead, sizeof szHead, "Ferrygate %s: administrative port %lu%s, store %s", FERRYGATE_VERSION,
               (uint32_t)GetAdminPort(), bAdminListening ? "" : " (not listening)", GetStoreLocation());
    if (nLoadOutcome == LOAD_NO_KEY)
        return FormatText(szLine, nSize,
                          "%s: the key HKLM\\%s is missing, so there are no registrations and every add fails; "
                          "create it with: %s",
                          szHead, SZ_REGISTRY_KEY, SZ_CREATE_KEY_COMMAND);
    if (nLoadOutcome == LOAD_UNREADABLE)
        return FormatText(szLine, nSize,
                          "%s: cannot be read (%s), so there are no registrations and every add and delete is "
                          "refused until Ferrygate is started again",
                          szHead, GetLoadFailure());
    uint32_t dwLoaded = 0;
    uint32_t dwStarted = CountStartedRegistrations(&dwLoaded);
    return FormatText(szLine, nSize, "%s, registrations: %lu loaded, %lu started", szHead, dwLoaded, dwStarted);
}

void ShowStartupLine(int bAdminListening)
{
    char szLine[1024];
    FormatStartupLine(szLine, sizeof szLine, bAdminListening);
    ShowInfoLine(szLine);
}
