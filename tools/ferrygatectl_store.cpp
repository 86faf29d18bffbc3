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

// The address as the load reads it: at most 15 characters, else empty.
static std::string QueryAddress(StoreKey hKey, const std::string &sName)
{
    char szAddress[16];
    std::memset(szAddress, 0, sizeof szAddress);
    uint32_t cbData = sizeof szAddress;
    if (StoreQueryValue(hKey, sName.c_str(), nullptr, szAddress, &cbData) != 0 || szAddress[15] != '\0')
        return std::string();
    return std::string(szAddress);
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
    // A store without a count reads as zero slots, which is a success with an empty list and not
    // an error.
    if (!QueryNumber(hKey, "NumRegistrations", &dwCount))
        dwCount = 0;
    if (dwCount > dwMaxSlots) {
        dwCount = dwMaxSlots;
        *lpbCut = true;
    }
    for (uint32_t n = 0; n < dwCount; ++n) {
        std::string sSlot = std::to_string(n);
        StoredRegistration reg;
        reg.dwSlot = n;
        uint32_t dwValue = 0;
        // A missing value does not fail the slot: the type falls back to 6 and the ports to 0.
        reg.dwType = QueryNumber(hKey, "Type" + sSlot, &dwValue) ? dwValue : 6;
        reg.wPort = QueryNumber(hKey, "Port" + sSlot, &dwValue) ? (uint16_t)dwValue : 0;
        reg.wInternalPort = QueryNumber(hKey, "InternalPort" + sSlot, &dwValue) ? (uint16_t)dwValue : 0;
        reg.sInternalAddress = QueryAddress(hKey, "InternalAddress" + sSlot);
        // The extension values, read as Ferrygate reads them.
        Registration *lpReg = CreateRegistration();
        if (!lpReg) {
            StoreCloseKey(hKey);
            *lpsError = "no memory to read the store";
            return ENOMEM_CODE;
        }
        // The record gets the plain values before ReadSlotExtensions runs on it, because the
        // address and the options are taken back from the record afterwards.
        lpReg->wPort = reg.wPort;
        lpReg->dwType = reg.dwType;
        lpReg->wInternalPort = reg.wInternalPort;
        std::snprintf(lpReg->szInternalAddress, sizeof lpReg->szInternalAddress, "%s", reg.sInternalAddress.c_str());
        uint32_t dwReadError = 0;
        // Both the record and the key have to be released on this path. vRegs keeps the slots read
        // before this one, so a caller must go by the return code and not by the list.
        if (!ReadSlotExtensions(hKey, n, lpReg, &dwReadError)) {
            ReleaseRegistration(lpReg);
            StoreCloseKey(hKey);
            *lpsError = "cannot read slot " + sSlot + " of the store";
            return dwReadError;
        }
        // Copied back because the extension read may have put a longer address in the record, one
        // that QueryAddress gives as empty.
        reg.sInternalAddress = lpReg->szInternalAddress;
        char szOptions[256];
        FormatRegistrationOptions(&lpReg->Options, szOptions, sizeof szOptions);
        reg.sOptions = szOptions;
        // Released only now that the address and the options have been copied into strings of reg.
        ReleaseRegistration(lpReg);
        vRegs.push_back(reg);
    }
    StoreCloseKey(hKey);
    return 0;
}
