// The registration store.
//
// Each operation is one change set on the key: the add's writes wait in the
// key until CloseRegistrationKey commits them, the delete commits its
// compaction before it returns.  A change set that is not committed changes
// nothing, so a failure half-way leaves neither a lost nor a doubled slot.
#include "regstore.h"

#include <cstdio>
#include <cstring>

const char SZ_REGISTRY_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters";
uint32_t dwNumRegistrations = 0;

static const char SZ_NUM_REGISTRATIONS[] = "NumRegistrations";
const uint32_t TYPE_TCP = 6;
const uint32_t TYPE_UDP = 17;

// The add that StoreNewRegistration left in its key, not yet committed or
// given back.
static int bAddPending = 0;

static void FormatSlotName(char *szName, size_t nSize, const char *szWord, uint32_t dwSlot)
{
    std::snprintf(szName, nSize, "%s%lu", szWord, (unsigned long)dwSlot);
}

static int ReadNumber(StoreKey hKey, const char *szName, uint32_t *lpdwValue)
{
    unsigned char ab[4] = {0, 0, 0, 0};
    uint32_t cb = sizeof ab;
    if (StoreQueryValue(hKey, szName, nullptr, ab, &cb) != 0)
        return 0;
    std::memcpy(lpdwValue, ab, sizeof ab);
    return 1;
}

static uint32_t ReadSlotNumber(StoreKey hKey, const char *szWord, uint32_t dwSlot, uint32_t dwMissing)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, szWord, dwSlot);
    uint32_t dwValue = dwMissing;
    ReadNumber(hKey, szName, &dwValue);
    return dwValue;
}

// The text fits when it is at most 15 characters, with or without a NUL.
static void ReadSlotAddress(StoreKey hKey, uint32_t dwSlot, char *szAddress)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, "InternalAddress", dwSlot);
    char ach[16] = {0};
    uint32_t cb = sizeof ach;
    std::memset(szAddress, 0, sizeof ach);
    if (StoreQueryValue(hKey, szName, nullptr, ach, &cb) != 0)
        return;
    if (cb == sizeof ach && !std::memchr(ach, 0, sizeof ach))
        return;
    std::memcpy(szAddress, ach, sizeof ach);
}

static void ReleaseAllRegistrations()
{
    while (Registration *lpReg = lpRegistrations) {
        lpRegistrations = lpReg->lpNext;
        ReleaseRegistration(lpReg);
    }
}

void LoadRegistrations()
{
    ReleaseAllRegistrations();
    dwNumRegistrations = 0;
    StoreKey hKey = nullptr;
    if (StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_QUERY, &hKey) != 0)
        return;
    uint32_t dwCount = 0;
    ReadNumber(hKey, SZ_NUM_REGISTRATIONS, &dwCount);
    dwNumRegistrations = dwCount;
    for (uint32_t n = 0; n < dwCount; ++n) {
        Registration *lpReg = CreateRegistration();
        AppendRegistration(lpReg);
        lpReg->dwType = ReadSlotNumber(hKey, "Type", n, TYPE_TCP) == TYPE_UDP ? TYPE_UDP : TYPE_TCP;
        lpReg->wPort = (uint16_t)ReadSlotNumber(hKey, "Port", n, 0);
        lpReg->wInternalPort = (uint16_t)ReadSlotNumber(hKey, "InternalPort", n, 0);
        ReadSlotAddress(hKey, n, lpReg->szInternalAddress);
        lpReg->dwIndex = n;
    }
    StoreCloseKey(hKey);
}

static uint32_t WriteNumber(StoreKey hKey, const char *szName, uint32_t dwValue)
{
    return StoreSetValue(hKey, szName, STORE_REG_DWORD, &dwValue, sizeof dwValue);
}

static uint32_t WriteSlotNumber(StoreKey hKey, const char *szWord, uint32_t dwSlot, uint32_t dwValue)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, szWord, dwSlot);
    return WriteNumber(hKey, szName, dwValue);
}

// Port, Type, InternalPort, InternalAddress, in this order; stops at the
// first failure.  The address is stored without its NUL.
static uint32_t WriteSlot(StoreKey hKey, uint32_t dwSlot, const Registration *lpReg)
{
    uint32_t dwError = WriteSlotNumber(hKey, "Port", dwSlot, lpReg->wPort);
    if (!dwError)
        dwError = WriteSlotNumber(hKey, "Type", dwSlot, lpReg->dwType);
    if (!dwError)
        dwError = WriteSlotNumber(hKey, "InternalPort", dwSlot, lpReg->wInternalPort);
    if (!dwError) {
        char szName[32];
        FormatSlotName(szName, sizeof szName, "InternalAddress", dwSlot);
        size_t nLength = strnlen(lpReg->szInternalAddress, sizeof lpReg->szInternalAddress - 1);
        dwError = StoreSetValue(hKey, szName, STORE_REG_SZ, lpReg->szInternalAddress, (uint32_t)nLength);
    }
    return dwError;
}

// Delete a slot's four values.  A value that is already missing is no
// failure: the slot then simply had its default.
static uint32_t DeleteSlot(StoreKey hKey, uint32_t dwSlot)
{
    static const char *const aszWords[] = {"Port", "Type", "InternalPort", "InternalAddress"};
    for (const char *szWord : aszWords) {
        char szName[32];
        FormatSlotName(szName, sizeof szName, szWord, dwSlot);
        uint32_t dwError = StoreDeleteValue(hKey, szName);
        if (dwError && dwError != STORE_ERROR_NOT_FOUND)
            return dwError;
    }
    return 0;
}

int StoreNewRegistration(Registration *lpReg, StoreKey *lphKey)
{
    *lphKey = nullptr;
    if (dwNumRegistrations == UINT32_MAX)
        return 0;
    StoreKey hKey = nullptr;
    if (StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey) != 0)
        return 0;
    uint32_t dwSlot = dwNumRegistrations;
    if (WriteNumber(hKey, SZ_NUM_REGISTRATIONS, dwSlot + 1) != 0 || WriteSlot(hKey, dwSlot, lpReg) != 0) {
        StoreCloseKey(hKey);
        return 0;
    }
    dwNumRegistrations = dwSlot + 1;
    lpReg->dwIndex = dwSlot;
    bAddPending = 1;
    *lphKey = hKey;
    return 1;
}

void UnstoreNewRegistration(StoreKey hKey)
{
    if (!hKey || !bAddPending)
        return;
    // The slot's writes stay uncommitted in the key; its close drops them.
    bAddPending = 0;
    --dwNumRegistrations;
}

int CloseRegistrationKey(StoreKey hKey)
{
    if (!hKey)
        return 1;
    int bDurable = 1;
    if (bAddPending) {
        bAddPending = 0;
        if (StoreCommitKey(hKey) != 0) {
            --dwNumRegistrations;
            bDurable = 0;
        }
    }
    StoreCloseKey(hKey);
    return bDurable;
}

int DeleteStoredRegistration(Registration *lpReg)
{
    if (dwNumRegistrations == 0)
        return 0;
    StoreKey hKey = nullptr;
    if (StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey) != 0)
        return 0;
    uint32_t dwCount = dwNumRegistrations - 1;
    Registration *lpHighest = FindHighestSlot();
    if (!lpHighest)
        lpHighest = lpReg;
    uint32_t dwHole = lpReg->dwIndex;
    uint32_t dwError = WriteNumber(hKey, SZ_NUM_REGISTRATIONS, dwCount);
    if (!dwError && lpHighest == lpReg)
        dwError = DeleteSlot(hKey, dwHole);
    if (!dwError && lpHighest != lpReg) {
        dwError = WriteSlot(hKey, dwHole, lpHighest);
        if (!dwError)
            dwError = DeleteSlot(hKey, lpHighest->dwIndex);
    }
    if (!dwError)
        dwError = StoreCommitKey(hKey);
    StoreCloseKey(hKey);
    if (dwError)
        return 0;
    dwNumRegistrations = dwCount;
    lpHighest->dwIndex = dwHole;
    return 1;
}
