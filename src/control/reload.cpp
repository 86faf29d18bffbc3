#include "reload.h"

#include <cstring>
#include <vector>

#include "../common/common.h"
#include "../forwarders/forwarder.h"
#include "../platform/desktop.h"
#include "../registrations/regstore.h"

// Whether two records are the same forwarding: the four values, the type as
// a load reads it, the whole address and every option.
static bool IsSameRegistration(const Registration *lpA, const Registration *lpB)
{
    auto Type = [](uint32_t dwType) { return dwType == PROTOCOL_UDP ? PROTOCOL_UDP : PROTOCOL_TCP; };
    char szA[256], szB[256];
    FormatRegistrationOptions(&lpA->Options, szA, sizeof szA);
    FormatRegistrationOptions(&lpB->Options, szB, sizeof szB);
    return lpA->wPort == lpB->wPort && Type(lpA->dwType) == Type(lpB->dwType) &&
           lpA->wInternalPort == lpB->wInternalPort &&
           std::strcmp(lpA->szInternalAddress, lpB->szInternalAddress) == 0 && std::strcmp(szA, szB) == 0;
}

// Whether the record's relay runs: started, and its thread has not ended by
// itself (after a send that failed, say).
bool IsRelayRunning(const Registration *lpReg)
{
    return lpReg->hThread && WaitThread(lpReg->hThread, 0) != THREAD_ENDED;
}

void ReloadRegistrations()
{
    Registration *lpStored = nullptr;
    uint32_t dwCount = 0;
    int nOutcome = ReadStoredRegistrations(&lpStored, &dwCount, true);
    if (nOutcome == LOAD_UNREADABLE)
        return;
    std::vector<Registration *> vStored;
    for (Registration *lpReg = lpStored; lpReg; lpReg = lpReg->lpNext)
        vStored.push_back(lpReg);
    // Each stored slot keeps the running record that matches it, if any;
    // every running record is matched at most once.
    std::vector<Registration *> vKept(vStored.size(), nullptr);
    std::vector<Registration *> vGone;
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext) {
        size_t i = 0;
        while (i < vStored.size() && (vKept[i] || !IsSameRegistration(lpReg, vStored[i])))
            ++i;
        if (i < vStored.size())
            vKept[i] = lpReg;
        else
            vGone.push_back(lpReg);
    }
    // The ports of the registrations that go are freed before any new one
    // binds, so that a registration changed in place can take its port.
    uint32_t dwStopped = 0, dwStarted = 0, dwKept = 0, dwFailed = 0;
    for (Registration *lpReg : vGone) {
        if (lpReg->hThread)
            ++dwStopped;
        StopForwarder(lpReg);
        ReleaseRegistration(lpReg);
    }
    Registration *lpFirst = nullptr;
    Registration **lplpTail = &lpFirst;
    for (size_t i = 0; i < vStored.size(); ++i) {
        Registration *lpReg = vStored[i];
        if (vKept[i]) {
            vKept[i]->dwIndex = lpReg->dwIndex;
            ReleaseRegistration(lpReg);
            lpReg = vKept[i];
        }
        *lplpTail = lpReg;
        lplpTail = &lpReg->lpNext;
    }
    *lplpTail = nullptr;
    lpRegistrations = lpFirst;
    dwNumRegistrations = dwCount;
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext) {
        if (IsRelayRunning(lpReg)) {
            ++dwKept;
            continue;
        }
        // A relay that ended by itself gives back its port and thread, and
        // starts again as an inactive one does.
        if (lpReg->hThread)
            StopForwarder(lpReg);
        uint32_t dwError = 0;
        if (StartForwarder(lpReg, &dwError) == START_OK)
            ++dwStarted;
        else
            ++dwFailed;
    }
    char szLine[256];
    FormatText(szLine, sizeof szLine,
               "Reloaded the store: registrations: %lu started, %lu stopped, %lu kept, %lu not started", dwStarted,
               dwStopped, dwKept, dwFailed);
    ShowInfoLine(szLine);
}
