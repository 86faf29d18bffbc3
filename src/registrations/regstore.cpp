// The registration store.
//
// Each operation is one change set on the key: the add's writes wait in the
// key until CloseRegistrationKey commits them, the delete commits its
// compaction before it returns.  A change set that is not committed changes
// nothing, so a failure half-way leaves neither a lost nor a doubled slot.
#include "regstore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/common.h"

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

// The reading rules on one value: 1 when it was read (*lpcbData bytes), 0
// when it counts as missing (there is none, or it is larger than the room),
// -1 when the store failed (*lpdwError).
static int ReadValueBytes(StoreKey hKey, const char *szName, void *lpData, uint32_t cbRoom, uint32_t *lpcbData,
                          uint32_t *lpdwError)
{
    uint32_t cb = cbRoom;
    uint32_t dwError = StoreQueryValue(hKey, szName, nullptr, lpData, &cb);
    if (dwError == 0) {
        *lpcbData = cb;
        return 1;
    }
    if (dwError == STORE_ERROR_NOT_FOUND)
        return 0;
    // A value too large for its room fails with a code of the platform's
    // own; its length, asked for alone, tells it from a store that failed.
    uint32_t cbLength = 0;
    if (StoreQueryValue(hKey, szName, nullptr, nullptr, &cbLength) == 0 && cbLength > cbRoom)
        return 0;
    *lpdwError = dwError;
    return -1;
}

// A number: read into 4 zeroed bytes, whatever its stored type.
static int ReadNumber(StoreKey hKey, const char *szName, uint32_t *lpdwValue, uint32_t *lpdwError)
{
    unsigned char ab[4] = {0, 0, 0, 0};
    uint32_t cb = 0;
    int nRead = ReadValueBytes(hKey, szName, ab, sizeof ab, &cb, lpdwError);
    if (nRead == 1)
        std::memcpy(lpdwValue, ab, sizeof ab);
    return nRead;
}

static int ReadSlotNumber(StoreKey hKey, const char *szWord, uint32_t dwSlot, uint32_t *lpdwValue,
                          uint32_t *lpdwError)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, szWord, dwSlot);
    return ReadNumber(hKey, szName, lpdwValue, lpdwError);
}

// The text fits when it is at most 15 characters, with or without a NUL;
// otherwise the address stays empty.
static int ReadSlotAddress(StoreKey hKey, uint32_t dwSlot, char *szAddress, uint32_t *lpdwError)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, "InternalAddress", dwSlot);
    char ach[16] = {0};
    uint32_t cb = 0;
    std::memset(szAddress, 0, sizeof ach);
    int nRead = ReadValueBytes(hKey, szName, ach, sizeof ach, &cb, lpdwError);
    if (nRead == 1 && !(cb == sizeof ach && !std::memchr(ach, 0, sizeof ach)))
        std::memcpy(szAddress, ach, sizeof ach);
    return nRead;
}

// Slot n's four values into lpReg; 0 when the store failed.
static int ReadSlot(StoreKey hKey, uint32_t n, Registration *lpReg, uint32_t *lpdwError)
{
    uint32_t dwType = TYPE_TCP, dwPort = 0, dwInternalPort = 0;
    if (ReadSlotNumber(hKey, "Type", n, &dwType, lpdwError) < 0 ||
        ReadSlotNumber(hKey, "Port", n, &dwPort, lpdwError) < 0 ||
        ReadSlotNumber(hKey, "InternalPort", n, &dwInternalPort, lpdwError) < 0 ||
        ReadSlotAddress(hKey, n, lpReg->szInternalAddress, lpdwError) < 0)
        return 0;
    lpReg->dwType = dwType == TYPE_UDP ? TYPE_UDP : TYPE_TCP;
    lpReg->wPort = (uint16_t)dwPort;
    lpReg->wInternalPort = (uint16_t)dwInternalPort;
    lpReg->dwIndex = n;
    return 1;
}

static void ReleaseChain(Registration *lpFirst)
{
    while (Registration *lpReg = lpFirst) {
        lpFirst = lpReg->lpNext;
        ReleaseRegistration(lpReg);
    }
}

static void ReleaseAllRegistrations()
{
    ReleaseChain(lpRegistrations);
    lpRegistrations = nullptr;
}

// Whether memory can hold dwCount records at all: one block of their size
// is asked for and given back at once, so that a count that cannot be
// loaded is found before the first record is made, and not by running out
// of memory (or time) half-way.
static bool CanHoldRecords(uint32_t dwCount)
{
    if (dwCount == 0)
        return true;
    uint64_t qwBytes = (uint64_t)dwCount * sizeof(Registration);
    if (qwBytes > SIZE_MAX)
        return false;
    // Through a volatile pointer: a compiler may otherwise drop an
    // allocation that is only tested and freed, and take it as granted.
    void *volatile lpProbe = std::malloc((size_t)qwBytes);
    bool bHeld = lpProbe != nullptr;
    std::free(lpProbe);
    return bHeld;
}

// The records of dwCount slots, chained in slot order; null (and *lpszCause
// or *lpdwError set) when they could not all be had.
static Registration *ReadSlots(StoreKey hKey, uint32_t dwCount, uint32_t *lpdwError, const char **lpszCause)
{
    if (!CanHoldRecords(dwCount)) {
        *lpszCause = "its count of registrations is more than memory can hold";
        return nullptr;
    }
    Registration *lpFirst = nullptr;
    Registration **lplpTail = &lpFirst;
    for (uint32_t n = 0; n < dwCount; ++n) {
        Registration *lpReg = CreateRegistration();
        if (!lpReg) {
            *lpszCause = "memory ran out while its registrations were loaded";
            ReleaseChain(lpFirst);
            return nullptr;
        }
        *lplpTail = lpReg;
        lplpTail = &lpReg->lpNext;
        if (!ReadSlot(hKey, n, lpReg, lpdwError)) {
            ReleaseChain(lpFirst);
            return nullptr;
        }
    }
    return lpFirst;
}

int nLoadOutcome = LOAD_NO_KEY;
static char szLoadFailure[256];

const char *GetLoadFailure()
{
    return szLoadFailure;
}

static int RefuseStore(uint32_t dwError, const char *szCause)
{
    if (szCause)
        FormatText(szLoadFailure, sizeof szLoadFailure, "%s", szCause);
    else
        DescribeStoreError(dwError, szLoadFailure, sizeof szLoadFailure);
    nLoadOutcome = LOAD_UNREADABLE;
    ReportError("Could not read the registration store %s: %s.  Ferrygate starts without registrations and "
                "refuses every add and delete until it is started again, so that the store is not written over.\n",
                GetStoreLocation(), szLoadFailure);
    return nLoadOutcome;
}

int LoadRegistrations()
{
    ReleaseAllRegistrations();
    dwNumRegistrations = 0;
    szLoadFailure[0] = '\0';
    nLoadOutcome = LOAD_NO_KEY;
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_QUERY, &hKey);
    if (dwError == STORE_ERROR_NOT_FOUND)
        return nLoadOutcome;
    if (dwError)
        return RefuseStore(dwError, nullptr);
    uint32_t dwCount = 0;
    const char *szCause = nullptr;
    Registration *lpFirst = nullptr;
    bool bRead = ReadNumber(hKey, SZ_NUM_REGISTRATIONS, &dwCount, &dwError) >= 0;
    if (bRead && dwCount > 0)
        bRead = (lpFirst = ReadSlots(hKey, dwCount, &dwError, &szCause)) != nullptr;
    StoreCloseKey(hKey);
    if (!bRead)
        return RefuseStore(dwError, szCause);
    AppendRegistrationChain(lpFirst);
    dwNumRegistrations = dwCount;
    nLoadOutcome = LOAD_OK;
    return nLoadOutcome;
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
    if (nLoadOutcome == LOAD_UNREADABLE || dwNumRegistrations == UINT32_MAX)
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
    if (nLoadOutcome == LOAD_UNREADABLE || dwNumRegistrations == 0)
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
