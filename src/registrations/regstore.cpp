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
#include "texts.h"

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

// A text value of slot n into szText (nSize bytes, zero-filled first); it
// counts as missing when it does not fit with its NUL.
static int ReadSlotText(StoreKey hKey, const char *szWord, uint32_t dwSlot, char *szText, uint32_t nSize,
                        uint32_t *lpdwError)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, szWord, dwSlot);
    char ach[ADDRESS_TEXT_SIZE];
    std::memset(ach, 0, sizeof ach);
    uint32_t cb = 0;
    uint32_t nRoom = nSize < sizeof ach ? nSize : (uint32_t)sizeof ach;
    int nRead = ReadValueBytes(hKey, szName, ach, nRoom, &cb, lpdwError);
    if (nRead == 1 && cb == nRoom && !std::memchr(ach, 0, nRoom))
        nRead = 0;
    if (nRead == 1)
        std::memcpy(szText, ach, nRoom);
    return nRead;
}

// The extension values of a slot (each missing one gives its default):
// they hold what the add asked for beyond the four values, and an internal
// address longer than the 15 characters of InternalAddress.
static const char SZ_LISTEN_ADDRESS[] = "ListenAddress";
static const char SZ_FULL_ADDRESS[] = "InternalAddressFull";
static const char SZ_UDP_MODE[] = "UdpMode";
static const char SZ_UDP_IDLE[] = "UdpIdle";
static const char SZ_UDP_MAX[] = "UdpMax";
static const char SZ_IDLE_TIMEOUT[] = "IdleTimeout";
static const char SZ_PROXY_PROTOCOL[] = "ProxyProtocol";
static const char SZ_CONNECT_TIMEOUT[] = "ConnectTimeout";
static const char SZ_SEND_TIMEOUT[] = "SendTimeout";
static const char SZ_KEEPALIVE_IDLE[] = "KeepaliveIdle";
static const char SZ_KEEPALIVE_INTERVAL[] = "KeepaliveInterval";
static const char SZ_KEEPALIVE_PROBES[] = "KeepaliveProbes";
static const char SZ_LOG_CONNECTIONS[] = "LogConnections";
// The slot's four values in short, as they stood when the extension values
// were written: a program that knows only the four values moves and
// deletes them without the rest, and extension values whose check no
// longer matches the four belong to another registration.
static const char SZ_EXTENSION_CHECK[] = "ExtensionCheck";

static uint32_t ComputeExtensionCheck(const Registration *lpReg)
{
    uint32_t dwHash = 2166136261u;
    auto Mix = [&dwHash](const void *lpData, size_t nBytes) {
        for (size_t i = 0; i < nBytes; ++i) {
            dwHash ^= ((const uint8_t *)lpData)[i];
            dwHash *= 16777619u;
        }
    };
    // The type as the load reads it back.
    uint32_t dwType = lpReg->dwType == TYPE_UDP ? TYPE_UDP : TYPE_TCP;
    uint32_t adwNumbers[3] = {lpReg->wPort, dwType, lpReg->wInternalPort};
    for (uint32_t dw : adwNumbers) {
        uint8_t ab[4] = {(uint8_t)dw, (uint8_t)(dw >> 8), (uint8_t)(dw >> 16), (uint8_t)(dw >> 24)};
        Mix(ab, sizeof ab);
    }
    Mix(lpReg->szInternalAddress, strnlen(lpReg->szInternalAddress, IPV4_TEXT_MAX));
    return dwHash;
}

int ReadSlotExtensions(StoreKey hKey, uint32_t dwSlot, Registration *lpReg, uint32_t *lpdwError)
{
    RegistrationOptions *lpOptions = &lpReg->Options;
    InitRegistrationOptions(lpOptions);
    uint32_t dwCheck = 0;
    int nCheck = ReadSlotNumber(hKey, SZ_EXTENSION_CHECK, dwSlot, &dwCheck, lpdwError);
    if (nCheck < 0)
        return 0;
    if (nCheck == 0 || dwCheck != ComputeExtensionCheck(lpReg))
        return 1;
    char szFull[ADDRESS_TEXT_SIZE] = {0};
    uint32_t dwUdpMode = UDP_ONE_WAY, dwProxy = PROXY_NONE;
    uint32_t dwUdpIdle = lpOptions->dwUdpIdleSeconds, dwUdpMax = lpOptions->dwUdpMax, dwIdle = 0;
    uint32_t dwConnect = lpOptions->dwConnectTimeoutSeconds, dwSend = lpOptions->dwSendTimeoutSeconds;
    uint32_t dwKeepIdle = lpOptions->dwKeepaliveIdleSeconds, dwKeepInterval = lpOptions->dwKeepaliveIntervalSeconds;
    uint32_t dwKeepProbes = lpOptions->dwKeepaliveProbes, dwLog = 0;
    int nFull = ReadSlotText(hKey, SZ_FULL_ADDRESS, dwSlot, szFull, sizeof szFull, lpdwError);
    if (nFull < 0 || ReadSlotText(hKey, SZ_LISTEN_ADDRESS, dwSlot, lpOptions->szListen, sizeof lpOptions->szListen,
                                  lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_UDP_MODE, dwSlot, &dwUdpMode, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_UDP_IDLE, dwSlot, &dwUdpIdle, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_UDP_MAX, dwSlot, &dwUdpMax, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_IDLE_TIMEOUT, dwSlot, &dwIdle, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_PROXY_PROTOCOL, dwSlot, &dwProxy, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_CONNECT_TIMEOUT, dwSlot, &dwConnect, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_SEND_TIMEOUT, dwSlot, &dwSend, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_KEEPALIVE_IDLE, dwSlot, &dwKeepIdle, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_KEEPALIVE_INTERVAL, dwSlot, &dwKeepInterval, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_KEEPALIVE_PROBES, dwSlot, &dwKeepProbes, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_LOG_CONNECTIONS, dwSlot, &dwLog, lpdwError) < 0)
        return 0;
    if (nFull == 1 && szFull[0])
        std::memcpy(lpReg->szInternalAddress, szFull, sizeof szFull);
    // Numbers out of their range keep the default, as the add would have
    // refused them.
    lpOptions->nUdpMode = dwUdpMode == UDP_REPLIES ? UDP_REPLIES : UDP_ONE_WAY;
    if (dwUdpIdle >= 1 && dwUdpIdle <= OPTION_MAX_SECONDS)
        lpOptions->dwUdpIdleSeconds = dwUdpIdle;
    if (dwUdpMax >= 1 && dwUdpMax <= OPTION_MAX_UDP_ASSOCIATIONS)
        lpOptions->dwUdpMax = dwUdpMax;
    if (dwIdle <= OPTION_MAX_SECONDS)
        lpOptions->dwIdleSeconds = dwIdle;
    lpOptions->nProxy = dwProxy == PROXY_V1 ? PROXY_V1 : dwProxy == PROXY_V2 ? PROXY_V2 : PROXY_NONE;
    if (dwConnect >= 1 && dwConnect <= OPTION_MAX_SECONDS)
        lpOptions->dwConnectTimeoutSeconds = dwConnect;
    if (dwSend <= OPTION_MAX_SEND_SECONDS)
        lpOptions->dwSendTimeoutSeconds = dwSend;
    // The three keepalive numbers go together: off (an idle time of 0), or
    // all three within their ranges.
    if (dwKeepIdle == 0) {
        lpOptions->dwKeepaliveIdleSeconds = 0;
    } else if (dwKeepIdle <= OPTION_MAX_KEEPALIVE_SECONDS && dwKeepInterval >= 1 &&
               dwKeepInterval <= OPTION_MAX_KEEPALIVE_SECONDS && dwKeepProbes >= 1 &&
               dwKeepProbes <= OPTION_MAX_KEEPALIVE_PROBES) {
        lpOptions->dwKeepaliveIdleSeconds = dwKeepIdle;
        lpOptions->dwKeepaliveIntervalSeconds = dwKeepInterval;
        lpOptions->dwKeepaliveProbes = dwKeepProbes;
    }
    lpOptions->bLogConnections = dwLog == 1;
    return 1;
}

// Slot n's four values and its extension values into lpReg; 0 when the
// store failed.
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
    return ReadSlotExtensions(hKey, n, lpReg, lpdwError);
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

static int RefuseStore(uint32_t dwError, const char *szCause, bool bReload)
{
    if (szCause)
        FormatText(szLoadFailure, sizeof szLoadFailure, "%s", szCause);
    else
        DescribeStoreError(dwError, szLoadFailure, sizeof szLoadFailure);
    nLoadOutcome = LOAD_UNREADABLE;
    ReportError(bReload ? SZ_BOX_UNREADABLE_AT_RELOAD : SZ_BOX_UNREADABLE_AT_START, GetStoreLocation(),
                szLoadFailure);
    return nLoadOutcome;
}

int ReadStoredRegistrations(Registration **lplpFirst, uint32_t *lpdwCount, bool bReload)
{
    *lplpFirst = nullptr;
    *lpdwCount = 0;
    szLoadFailure[0] = '\0';
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_QUERY, &hKey);
    if (dwError == STORE_ERROR_NOT_FOUND)
        return nLoadOutcome = LOAD_NO_KEY;
    if (dwError)
        return RefuseStore(dwError, nullptr, bReload);
    uint32_t dwCount = 0;
    const char *szCause = nullptr;
    Registration *lpFirst = nullptr;
    bool bRead = ReadNumber(hKey, SZ_NUM_REGISTRATIONS, &dwCount, &dwError) >= 0;
    if (bRead && dwCount > 0)
        bRead = (lpFirst = ReadSlots(hKey, dwCount, &dwError, &szCause)) != nullptr;
    StoreCloseKey(hKey);
    if (!bRead)
        return RefuseStore(dwError, szCause, bReload);
    *lplpFirst = lpFirst;
    *lpdwCount = dwCount;
    return nLoadOutcome = LOAD_OK;
}

int LoadRegistrations()
{
    ReleaseAllRegistrations();
    dwNumRegistrations = 0;
    Registration *lpFirst = nullptr;
    uint32_t dwCount = 0;
    int nOutcome = ReadStoredRegistrations(&lpFirst, &dwCount, false);
    AppendRegistrationChain(lpFirst);
    dwNumRegistrations = dwCount;
    return nOutcome;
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

static uint32_t WriteSlotText(StoreKey hKey, const char *szWord, uint32_t dwSlot, const char *szText, size_t nLength)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, szWord, dwSlot);
    return StoreSetValue(hKey, szName, STORE_REG_SZ, szText, (uint32_t)nLength);
}

// Delete one value of a slot; one that is already missing is no failure.
static uint32_t DeleteSlotValue(StoreKey hKey, const char *szWord, uint32_t dwSlot)
{
    char szName[32];
    FormatSlotName(szName, sizeof szName, szWord, dwSlot);
    uint32_t dwError = StoreDeleteValue(hKey, szName);
    return dwError == STORE_ERROR_NOT_FOUND ? 0 : dwError;
}

// A number that is written when it differs from its default and deleted
// otherwise, so that a slot never keeps the value of one that stood there
// before.
static uint32_t WriteSlotExtension(StoreKey hKey, const char *szWord, uint32_t dwSlot, uint32_t dwValue,
                                   uint32_t dwDefault)
{
    if (dwValue == dwDefault)
        return DeleteSlotValue(hKey, szWord, dwSlot);
    return WriteSlotNumber(hKey, szWord, dwSlot, dwValue);
}

// The extension values: a store written without options has none of them,
// and what a program that knows only the four values makes of a slot with
// them is the same forwarding, at worst one whose clients are closed (an
// IPv6 address in InternalAddress is no IPv4 address).
static uint32_t WriteSlotExtensions(StoreKey hKey, uint32_t dwSlot, const Registration *lpReg)
{
    const RegistrationOptions &options = lpReg->Options;
    RegistrationOptions defaults;
    InitRegistrationOptions(&defaults);
    size_t nAddress = strnlen(lpReg->szInternalAddress, sizeof lpReg->szInternalAddress - 1);
    uint32_t dwError = nAddress > IPV4_TEXT_MAX
                           ? WriteSlotText(hKey, SZ_FULL_ADDRESS, dwSlot, lpReg->szInternalAddress, nAddress)
                           : DeleteSlotValue(hKey, SZ_FULL_ADDRESS, dwSlot);
    if (!dwError)
        dwError = options.szListen[0] ? WriteSlotText(hKey, SZ_LISTEN_ADDRESS, dwSlot, options.szListen,
                                                      std::strlen(options.szListen))
                                      : DeleteSlotValue(hKey, SZ_LISTEN_ADDRESS, dwSlot);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_UDP_MODE, dwSlot, options.nUdpMode, defaults.nUdpMode);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_UDP_IDLE, dwSlot, options.dwUdpIdleSeconds, defaults.dwUdpIdleSeconds);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_UDP_MAX, dwSlot, options.dwUdpMax, defaults.dwUdpMax);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_IDLE_TIMEOUT, dwSlot, options.dwIdleSeconds, defaults.dwIdleSeconds);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_PROXY_PROTOCOL, dwSlot, options.nProxy, defaults.nProxy);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_CONNECT_TIMEOUT, dwSlot, options.dwConnectTimeoutSeconds,
                                     defaults.dwConnectTimeoutSeconds);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_SEND_TIMEOUT, dwSlot, options.dwSendTimeoutSeconds,
                                     defaults.dwSendTimeoutSeconds);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_KEEPALIVE_IDLE, dwSlot, options.dwKeepaliveIdleSeconds,
                                     defaults.dwKeepaliveIdleSeconds);
    // Keepalive off stores its idle time alone.
    bool bKeepalive = options.dwKeepaliveIdleSeconds != 0;
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_KEEPALIVE_INTERVAL, dwSlot,
                                     bKeepalive ? options.dwKeepaliveIntervalSeconds
                                                : defaults.dwKeepaliveIntervalSeconds,
                                     defaults.dwKeepaliveIntervalSeconds);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_KEEPALIVE_PROBES, dwSlot,
                                     bKeepalive ? options.dwKeepaliveProbes : defaults.dwKeepaliveProbes,
                                     defaults.dwKeepaliveProbes);
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_LOG_CONNECTIONS, dwSlot, options.bLogConnections ? 1 : 0, 0);
    if (!dwError) {
        bool bAny = nAddress > IPV4_TEXT_MAX || HasRegistrationOptions(&options);
        dwError = bAny ? WriteSlotNumber(hKey, SZ_EXTENSION_CHECK, dwSlot, ComputeExtensionCheck(lpReg))
                       : DeleteSlotValue(hKey, SZ_EXTENSION_CHECK, dwSlot);
    }
    return dwError;
}

// Port, Type, InternalPort, InternalAddress, in this order, then the
// extension values; stops at the first failure.  The address is stored
// without its NUL, at most 15 characters of it.
static uint32_t WriteSlot(StoreKey hKey, uint32_t dwSlot, const Registration *lpReg)
{
    uint32_t dwError = WriteSlotNumber(hKey, "Port", dwSlot, lpReg->wPort);
    if (!dwError)
        dwError = WriteSlotNumber(hKey, "Type", dwSlot, lpReg->dwType);
    if (!dwError)
        dwError = WriteSlotNumber(hKey, "InternalPort", dwSlot, lpReg->wInternalPort);
    if (!dwError) {
        size_t nLength = strnlen(lpReg->szInternalAddress, IPV4_TEXT_MAX);
        dwError = WriteSlotText(hKey, "InternalAddress", dwSlot, lpReg->szInternalAddress, nLength);
    }
    if (!dwError)
        dwError = WriteSlotExtensions(hKey, dwSlot, lpReg);
    return dwError;
}

// Delete a slot's four values and its extension values.  A value that is
// already missing is no failure: the slot then simply had its default.
static uint32_t DeleteSlot(StoreKey hKey, uint32_t dwSlot)
{
    static const char *const aszWords[] = {"Port",          "Type",        "InternalPort", "InternalAddress",
                                           SZ_FULL_ADDRESS, SZ_LISTEN_ADDRESS, SZ_UDP_MODE, SZ_UDP_IDLE,
                                           SZ_UDP_MAX,      SZ_IDLE_TIMEOUT,   SZ_PROXY_PROTOCOL, SZ_EXTENSION_CHECK};
    for (const char *szWord : aszWords) {
        uint32_t dwError = DeleteSlotValue(hKey, szWord, dwSlot);
        if (dwError)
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
