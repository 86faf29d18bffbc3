// The management client's reading of the store, through the store's own
// interface, so that it sees what Ferrygate sees.
#include <cstdio>
#include <cstring>

#include "ferrygatectl.h"
#include "platform/store.h"
#include "registrations/regstore.h"

// What a record that cannot be had reports (the store's own codes are the
// platform's; this one only has to be non-zero).
static const uint32_t ENOMEM_CODE = 12;

static const char SZ_KEY_PATH[] = "SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters";

// Leaves *lpdwValue alone when the read fails, so each caller supplies its own default.
static bool QueryNumber(StoreKey hKey, const std::string &sName, uint32_t *lpdwValue)
{
    uint32_t dwValue = 0;
    uint32_t cbData = sizeof dwValue;
    if (StoreQueryValue(hKey, sName.c_str(), nullptr, &dwValue, &cbData) != 0)
        return false;
    *lpdwValue = dwValue;
    return true;
}

uint32_t ReadStoredRegistrations(std::vector<StoredRegistration> &vRegs, uint32_t dwMaxSlots, bool *lpbCut,
                                 std::string *lpsError)
{
    vRegs.clear();
    *lpbCut = false;
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_KEY_PATH, STORE_QUERY, &hKey);
    if (dwError != 0) {
        *lpsError = std::string("cannot open the store key HKLM\\") + SZ_KEY_PATH;
        return dwError;
    }
    uint32_t dwCount = 0;
    if (!QueryNumber(hKey, "NumRegistrations", &dwCount))
        dwCount = 0;
    uint32_t dwRead = dwCount;
    if (dwRead > dwMaxSlots) {
        dwRead = dwMaxSlots;
        *lpbCut = true;
    }
    // The slots as Ferrygate's load reads them, with the same function.
    Registration *lpFirst = nullptr;
    const char *szCause = nullptr;
    uint32_t dwReadError = 0;
    if (!ReadRegistrationSlots(hKey, dwCount, dwRead, &lpFirst, nullptr, &dwReadError, &szCause)) {
        StoreCloseKey(hKey);
        *lpsError = szCause ? std::string("cannot read the store: ") + szCause : "cannot read the slots of the store";
        return szCause ? ENOMEM_CODE : dwReadError;
    }
    for (Registration *lpReg = lpFirst; lpReg;) {
        StoredRegistration reg;
        reg.dwSlot = lpReg->dwIndex;
        // The type as stored, for the status query of a number other than 6
        // and 17; the rest as the load has it.
        uint32_t dwType = 0;
        reg.dwType = QueryNumber(hKey, "Type" + std::to_string(reg.dwSlot), &dwType) ? dwType : 6;
        reg.wPort = lpReg->wPort;
        reg.wInternalPort = lpReg->wInternalPort;
        reg.sInternalAddress = lpReg->szInternalAddress;
        // A listening address that is no address is shown as the stored
        // text it is, apart from the options.
        if (lpReg->bListenUnusable) {
            reg.sUnusableListen = lpReg->Options.szListen;
            reg.bListenUnusable = true;
            lpReg->Options.szListen[0] = '\0';
        }
        char szOptions[256];
        FormatRegistrationOptions(&lpReg->Options, szOptions, sizeof szOptions);
        reg.sOptions = szOptions;
        vRegs.push_back(reg);
        Registration *lpNext = lpReg->lpNext;
        ReleaseRegistration(lpReg);
        lpReg = lpNext;
    }
    StoreCloseKey(hKey);
    return 0;
}
