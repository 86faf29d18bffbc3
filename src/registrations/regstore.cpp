// The registration store.
//
// Each operation is one change set on the key: the add's writes wait in the
// key until CommitAndCloseRegistrationKey commits them, the delete commits
// its compaction before it returns.  A change set that is not committed changes
// nothing, so a failure half-way leaves neither a lost nor a doubled slot.
#include "regstore.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
static const char SZ_BUSY_POLL[] = "BusyPoll";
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

// Whether a listening address as stored is one: a text that is none (or
// one too long for the record) never falls back to every address.
static void CheckListenAddress(StoreKey hKey, uint32_t dwSlot, int nListen, Registration *lpReg)
{
    RegistrationOptions *lpOptions = &lpReg->Options;
    lpReg->bListenUnusable = false;
    if (nListen == 0) {
        // Missing, or too long for its room: only its length tells which.
        char szName[32];
        FormatSlotName(szName, sizeof szName, SZ_LISTEN_ADDRESS, dwSlot);
        uint32_t cbLength = 0;
        if (StoreQueryValue(hKey, szName, nullptr, nullptr, &cbLength) == 0) {
            lpReg->bListenUnusable = true;
            std::memset(lpOptions->szListen, 0, sizeof lpOptions->szListen);
            uint32_t cbRead = sizeof lpOptions->szListen - 1;
            char ach[ADDRESS_TEXT_SIZE] = {0};
            uint32_t cbPart = sizeof ach;
            // The text is shown cut; a value longer than the room is not read.
            if (cbLength <= cbPart && StoreQueryValue(hKey, szName, nullptr, ach, &cbPart) == 0)
                std::memcpy(lpOptions->szListen, ach, cbPart < cbRead ? cbPart : cbRead);
        }
        return;
    }
    NetAddress address;
    lpReg->bListenUnusable = NetParseAddress(lpOptions->szListen, 0, &address) != 0;
}

// The extension values that slot dwFrom holds, into lpReg (whose check they
// passed); 0 when the store failed.
static int ReadExtensionValues(StoreKey hKey, uint32_t dwFrom, Registration *lpReg, uint32_t *lpdwError)
{
    uint32_t dwSlot = dwFrom;
    RegistrationOptions *lpOptions = &lpReg->Options;
    InitRegistrationOptions(lpOptions);
    char szFull[ADDRESS_TEXT_SIZE] = {0};
    uint32_t dwUdpMode = UDP_ONE_WAY, dwProxy = PROXY_NONE;
    uint32_t dwUdpIdle = lpOptions->dwUdpIdleSeconds, dwUdpMax = lpOptions->dwUdpMax, dwIdle = 0;
    uint32_t dwConnect = lpOptions->dwConnectTimeoutSeconds, dwSend = lpOptions->dwSendTimeoutSeconds;
    uint32_t dwKeepIdle = lpOptions->dwKeepaliveIdleSeconds, dwKeepInterval = lpOptions->dwKeepaliveIntervalSeconds;
    uint32_t dwKeepProbes = lpOptions->dwKeepaliveProbes, dwLog = 0, dwBusyPoll = 0;
    int nFull = ReadSlotText(hKey, SZ_FULL_ADDRESS, dwSlot, szFull, sizeof szFull, lpdwError);
    int nListen = nFull < 0 ? -1
                            : ReadSlotText(hKey, SZ_LISTEN_ADDRESS, dwSlot, lpOptions->szListen,
                                           sizeof lpOptions->szListen, lpdwError);
    if (nFull < 0 || nListen < 0 ||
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
        ReadSlotNumber(hKey, SZ_LOG_CONNECTIONS, dwSlot, &dwLog, lpdwError) < 0 ||
        ReadSlotNumber(hKey, SZ_BUSY_POLL, dwSlot, &dwBusyPoll, lpdwError) < 0)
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
    if (dwBusyPoll <= OPTION_MAX_BUSY_POLL_MICROS)
        lpOptions->dwBusyPollMicros = dwBusyPoll;
    CheckListenAddress(hKey, dwSlot, nListen, lpReg);
    return 1;
}

// Slot dwSlot's own extension values into lpReg, when their check matches
// its four values (*lpbMatched); otherwise the defaults.  0 when the store
// failed.
static int ReadOwnExtensions(StoreKey hKey, uint32_t dwSlot, Registration *lpReg, bool *lpbMatched,
                             uint32_t *lpdwError)
{
    InitRegistrationOptions(&lpReg->Options);
    lpReg->bListenUnusable = false;
    *lpbMatched = false;
    uint32_t dwCheck = 0;
    int nCheck = ReadSlotNumber(hKey, SZ_EXTENSION_CHECK, dwSlot, &dwCheck, lpdwError);
    if (nCheck < 0)
        return 0;
    if (nCheck == 0 || dwCheck != ComputeExtensionCheck(lpReg))
        return 1;
    *lpbMatched = true;
    return ReadExtensionValues(hKey, dwSlot, lpReg, lpdwError);
}

// Slot n's four values and its own extension values into lpReg; 0 when the
// store failed.
static int ReadSlot(StoreKey hKey, uint32_t n, Registration *lpReg, bool *lpbMatched, uint32_t *lpdwError)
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
    return ReadOwnExtensions(hKey, n, lpReg, lpbMatched, lpdwError);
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

// How far past the count the load looks for the extension values of a slot
// whose own do not match it.
static const uint32_t LEFTOVER_SCAN_SLOTS = 1024;

// The extension values of the records in vUnmatched, looked for past the
// count, where a program that knows only the four values leaves them when
// its delete moves the last slot's four values into a hole: the old last
// slot first, then on up.  Each slot's values go to one record at most, the
// first in slot order whose four values their check matches; a record that
// matches nowhere keeps the defaults.  0 when the store failed.
static int AdoptLeftExtensions(StoreKey hKey, uint32_t dwCount, std::vector<Registration *> &vUnmatched,
                               std::vector<ExtensionMove> *lpvMoves, uint32_t *lpdwError)
{
    std::vector<uint32_t> vChecks;
    for (const Registration *lpReg : vUnmatched)
        vChecks.push_back(ComputeExtensionCheck(lpReg));
    for (uint32_t j = dwCount; j - dwCount < LEFTOVER_SCAN_SLOTS && j >= dwCount && !vUnmatched.empty(); ++j) {
        uint32_t dwCheck = 0;
        int nCheck = ReadSlotNumber(hKey, SZ_EXTENSION_CHECK, j, &dwCheck, lpdwError);
        if (nCheck < 0)
            return 0;
        if (nCheck == 0)
            continue;
        for (size_t i = 0; i < vUnmatched.size(); ++i) {
            Registration *lpReg = vUnmatched[i];
            if (vChecks[i] != dwCheck)
                continue;
            if (!ReadExtensionValues(hKey, j, lpReg, lpdwError))
                return 0;
            if (lpvMoves)
                lpvMoves->push_back(ExtensionMove{lpReg->dwIndex, j, dwCheck});
            vUnmatched.erase(vUnmatched.begin() + (std::ptrdiff_t)i);
            vChecks.erase(vChecks.begin() + (std::ptrdiff_t)i);
            break;
        }
    }
    return 1;
}

int ReadRegistrationSlots(StoreKey hKey, uint32_t dwCount, uint32_t dwRead, Registration **lplpFirst,
                          std::vector<ExtensionMove> *lpvMoves, uint32_t *lpdwError, const char **lpszCause)
{
    *lplpFirst = nullptr;
    if (dwRead > dwCount)
        dwRead = dwCount;
    if (!CanHoldRecords(dwRead)) {
        *lpszCause = "its count of registrations is more than memory can hold";
        return 0;
    }
    Registration *lpFirst = nullptr;
    Registration **lplpTail = &lpFirst;
    std::vector<Registration *> vUnmatched;
    for (uint32_t n = 0; n < dwRead; ++n) {
        Registration *lpReg = CreateRegistration();
        if (!lpReg) {
            *lpszCause = "memory ran out while its registrations were loaded";
            ReleaseChain(lpFirst);
            return 0;
        }
        *lplpTail = lpReg;
        lplpTail = &lpReg->lpNext;
        bool bMatched = false;
        if (!ReadSlot(hKey, n, lpReg, &bMatched, lpdwError)) {
            ReleaseChain(lpFirst);
            return 0;
        }
        if (!bMatched)
            vUnmatched.push_back(lpReg);
    }
    if (!AdoptLeftExtensions(hKey, dwCount, vUnmatched, lpvMoves, lpdwError)) {
        ReleaseChain(lpFirst);
        return 0;
    }
    *lplpFirst = lpFirst;
    return 1;
}

// Extension values that the load took from past the count: the next change
// set writes them into their slot and deletes them where they were.
static std::vector<ExtensionMove> vExtensionMoves;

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
    std::vector<ExtensionMove> vMoves;
    bool bRead = ReadNumber(hKey, SZ_NUM_REGISTRATIONS, &dwCount, &dwError) >= 0;
    if (bRead && dwCount > 0)
        bRead = ReadRegistrationSlots(hKey, dwCount, dwCount, &lpFirst, &vMoves, &dwError, &szCause) != 0;
    StoreCloseKey(hKey);
    if (!bRead)
        return RefuseStore(dwError, szCause, bReload);
    vExtensionMoves.swap(vMoves);
    for (const Registration *lpReg = lpFirst; lpReg; lpReg = lpReg->lpNext)
        if (lpReg->bListenUnusable)
            ReportError(SZ_BOX_LISTEN_UNUSABLE, lpReg->dwIndex, (uint32_t)lpReg->wPort, lpReg->Options.szListen);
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
        dwError = options.szListen[0] || lpReg->bListenUnusable ? WriteSlotText(hKey, SZ_LISTEN_ADDRESS, dwSlot, options.szListen,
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
    if (!dwError)
        dwError = WriteSlotExtension(hKey, SZ_BUSY_POLL, dwSlot, options.dwBusyPollMicros, defaults.dwBusyPollMicros);
    if (!dwError) {
        bool bAny = nAddress > IPV4_TEXT_MAX || HasRegistrationOptions(&options) || lpReg->bListenUnusable;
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

// The names of a slot's values: its four, then its extension values.
static const char *const aszSlotWords[] = {
    "Port",              "Type",             "InternalPort",      "InternalAddress",
    SZ_FULL_ADDRESS,     SZ_LISTEN_ADDRESS,  SZ_UDP_MODE,         SZ_UDP_IDLE,
    SZ_UDP_MAX,          SZ_IDLE_TIMEOUT,    SZ_PROXY_PROTOCOL,   SZ_CONNECT_TIMEOUT,
    SZ_SEND_TIMEOUT,     SZ_KEEPALIVE_IDLE,  SZ_KEEPALIVE_INTERVAL, SZ_KEEPALIVE_PROBES,
    SZ_LOG_CONNECTIONS,  SZ_BUSY_POLL,       SZ_EXTENSION_CHECK};
// Where the extension values begin in aszSlotWords.
static const size_t FIRST_EXTENSION_WORD = 4;

// Delete values of a slot, those of aszSlotWords from nFirst on.  A value
// that is already missing is no failure: the slot then simply had its
// default.
static uint32_t DeleteSlotWords(StoreKey hKey, uint32_t dwSlot, size_t nFirst)
{
    for (size_t i = nFirst; i < sizeof aszSlotWords / sizeof aszSlotWords[0]; ++i) {
        uint32_t dwError = DeleteSlotValue(hKey, aszSlotWords[i], dwSlot);
        if (dwError)
            return dwError;
    }
    return 0;
}

// Delete a slot's four values and its extension values.
static uint32_t DeleteSlot(StoreKey hKey, uint32_t dwSlot)
{
    return DeleteSlotWords(hKey, dwSlot, 0);
}

// Copy every value of slot dwFrom to slot dwTo as it is stored, bytes and
// type, deleting at dwTo what dwFrom lacks: for a slot that no record in
// memory holds (one written into the store from outside).
static uint32_t CopySlot(StoreKey hKey, uint32_t dwFrom, uint32_t dwTo)
{
    for (const char *szWord : aszSlotWords) {
        char szFrom[32], szTo[32];
        FormatSlotName(szFrom, sizeof szFrom, szWord, dwFrom);
        FormatSlotName(szTo, sizeof szTo, szWord, dwTo);
        uint32_t dwType = 0, cbData = 0;
        uint32_t dwError = StoreQueryValue(hKey, szFrom, &dwType, nullptr, &cbData);
        if (dwError == STORE_ERROR_NOT_FOUND) {
            dwError = DeleteSlotValue(hKey, szWord, dwTo);
        } else if (dwError == 0) {
            std::vector<char> vData(cbData + 1);
            dwError = StoreQueryValue(hKey, szFrom, &dwType, vData.data(), &cbData);
            if (!dwError)
                dwError = StoreSetValue(hKey, szTo, dwType, vData.data(), cbData);
        }
        if (dwError)
            return dwError;
    }
    return 0;
}

// Whether slot n holds lpReg's four values as the add wrote them.
static int SlotHoldsRecord(StoreKey hKey, uint32_t n, const Registration *lpReg, bool *lpbHolds, uint32_t *lpdwError)
{
    uint32_t dwType = TYPE_TCP, dwPort = 0, dwInternalPort = 0;
    char szAddress[ADDRESS_TEXT_SIZE] = {0};
    if (ReadSlotNumber(hKey, "Type", n, &dwType, lpdwError) < 0 ||
        ReadSlotNumber(hKey, "Port", n, &dwPort, lpdwError) < 0 ||
        ReadSlotNumber(hKey, "InternalPort", n, &dwInternalPort, lpdwError) < 0 ||
        ReadSlotAddress(hKey, n, szAddress, lpdwError) < 0)
        return 0;
    auto Type = [](uint32_t dw) { return dw == TYPE_UDP ? TYPE_UDP : TYPE_TCP; };
    *lpbHolds = Type(dwType) == Type(lpReg->dwType) && (uint16_t)dwPort == lpReg->wPort &&
                (uint16_t)dwInternalPort == lpReg->wInternalPort &&
                std::strncmp(szAddress, lpReg->szInternalAddress, IPV4_TEXT_MAX) == 0;
    return 1;
}

// Open the key for a change set and read the count as the store holds it
// now, through the same key: a slot written into the store from outside
// since the last load is then neither written over nor left past the count.
static uint32_t OpenForChange(StoreKey *lphKey, uint32_t *lpdwCount)
{
    *lphKey = nullptr;
    *lpdwCount = 0;
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_QUERY | STORE_SET, &hKey);
    if (dwError)
        return dwError;
    if (ReadNumber(hKey, SZ_NUM_REGISTRATIONS, lpdwCount, &dwError) < 0) {
        StoreCloseKey(hKey);
        return dwError;
    }
    *lphKey = hKey;
    return 0;
}

static Registration *FindSlotRecord(uint32_t dwSlot)
{
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
        if (lpReg->dwIndex == dwSlot)
            return lpReg;
    return nullptr;
}

// The extension values that the load took from past the count, written
// into their slots and deleted where they were, in the change set of hKey;
// only while the store's count is the one in memory, and only those still
// where the load found them.  *lpbWritten tells whether there were any.
static uint32_t WriteExtensionMoves(StoreKey hKey, uint32_t dwStoredCount, bool *lpbWritten)
{
    *lpbWritten = false;
    if (vExtensionMoves.empty() || dwStoredCount != dwNumRegistrations)
        return 0;
    for (const ExtensionMove &move : vExtensionMoves) {
        const Registration *lpReg = FindSlotRecord(move.dwSlot);
        uint32_t dwCheck = 0, dwError = 0;
        int nCheck = ReadSlotNumber(hKey, SZ_EXTENSION_CHECK, move.dwFrom, &dwCheck, &dwError);
        if (nCheck < 0)
            return dwError;
        if (!lpReg || move.dwFrom < dwStoredCount || nCheck == 0 || dwCheck != move.dwCheck)
            continue;
        dwError = WriteSlotExtensions(hKey, move.dwSlot, lpReg);
        if (!dwError)
            dwError = DeleteSlotWords(hKey, move.dwFrom, FIRST_EXTENSION_WORD);
        if (dwError)
            return dwError;
    }
    *lpbWritten = true;
    return 0;
}

// The add that StoreNewRegistration left in its key wrote the moves too.
static bool bAddWroteMoves = false;

int StoreNewRegistration(Registration *lpReg, StoreKey *lphKey)
{
    *lphKey = nullptr;
    if (nLoadOutcome == LOAD_UNREADABLE)
        return 0;
    StoreKey hKey = nullptr;
    uint32_t dwSlot = 0;
    if (OpenForChange(&hKey, &dwSlot) != 0)
        return 0;
    bool bMoves = false;
    if (dwSlot == UINT32_MAX || WriteExtensionMoves(hKey, dwSlot, &bMoves) != 0 ||
        WriteNumber(hKey, SZ_NUM_REGISTRATIONS, dwSlot + 1) != 0 || WriteSlot(hKey, dwSlot, lpReg) != 0) {
        StoreCloseKey(hKey);
        return 0;
    }
    dwNumRegistrations = dwSlot + 1;
    lpReg->dwIndex = dwSlot;
    bAddPending = 1;
    bAddWroteMoves = bMoves;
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

int CommitAndCloseRegistrationKey(StoreKey hKey)
{
    if (!hKey)
        return 1;
    int bDurable = 1;
    if (bAddPending) {
        bAddPending = 0;
        if (StoreCommitKey(hKey) != 0) {
            --dwNumRegistrations;
            bDurable = 0;
        } else if (bAddWroteMoves) {
            vExtensionMoves.clear();
        }
    }
    StoreCloseKey(hKey);
    return bDurable;
}

// The slot that holds lpReg: its own, or where the store now has its four
// values; dwCount when none does.
static int FindStoredSlot(StoreKey hKey, uint32_t dwCount, const Registration *lpReg, uint32_t *lpdwSlot,
                          uint32_t *lpdwError)
{
    bool bHolds = false;
    *lpdwSlot = lpReg->dwIndex;
    if (lpReg->dwIndex < dwCount && !SlotHoldsRecord(hKey, lpReg->dwIndex, lpReg, &bHolds, lpdwError))
        return 0;
    for (uint32_t n = 0; !bHolds && n < dwCount; ++n) {
        // A slot that another record in memory stands for is not this one's.
        const Registration *lpOther = FindSlotRecord(n);
        if (lpOther && lpOther != lpReg)
            continue;
        if (!SlotHoldsRecord(hKey, n, lpReg, &bHolds, lpdwError))
            return 0;
        *lpdwSlot = n;
    }
    if (!bHolds)
        *lpdwSlot = dwCount;
    return 1;
}

int DeleteStoredRegistration(Registration *lpReg)
{
    if (nLoadOutcome == LOAD_UNREADABLE)
        return 0;
    StoreKey hKey = nullptr;
    uint32_t dwStored = 0;
    if (OpenForChange(&hKey, &dwStored) != 0)
        return 0;
    bool bMoves = false;
    uint32_t dwHole = 0;
    uint32_t dwError = WriteExtensionMoves(hKey, dwStored, &bMoves);
    if (!dwError && !FindStoredSlot(hKey, dwStored, lpReg, &dwHole, &dwError) && !dwError)
        dwError = STORE_ERROR_NOT_FOUND;
    // The slot that moves into the hole is the store's last; the record in
    // memory that stands for it (the highest, while memory and store are in
    // step) is written from memory, any other slot copied as it is stored.
    Registration *lpMoved = nullptr;
    uint32_t dwLast = dwStored - 1;
    if (!dwError && dwHole < dwStored) {
        dwError = WriteNumber(hKey, SZ_NUM_REGISTRATIONS, dwLast);
        if (!dwError && dwHole == dwLast) {
            dwError = DeleteSlot(hKey, dwHole);
        } else if (!dwError) {
            lpMoved = FindSlotRecord(dwLast);
            bool bHolds = false;
            if (lpMoved && !SlotHoldsRecord(hKey, dwLast, lpMoved, &bHolds, &dwError))
                lpMoved = nullptr;
            if (!dwError && lpMoved && !bHolds)
                lpMoved = nullptr;
            if (!dwError)
                dwError = lpMoved ? WriteSlot(hKey, dwHole, lpMoved) : CopySlot(hKey, dwLast, dwHole);
            if (!dwError)
                dwError = DeleteSlot(hKey, dwLast);
        }
    }
    // A record that the store no longer holds only goes from memory.
    if (!dwError)
        dwError = StoreCommitKey(hKey);
    StoreCloseKey(hKey);
    if (dwError)
        return 0;
    if (bMoves) {
        vExtensionMoves.clear();
    } else if (dwHole < dwStored) {
        // Moves not yet written follow their slot: the deleted one's go, the
        // moved one's now belong to the hole.
        for (size_t i = vExtensionMoves.size(); i-- > 0;) {
            if (vExtensionMoves[i].dwSlot == dwHole)
                vExtensionMoves.erase(vExtensionMoves.begin() + (std::ptrdiff_t)i);
            else if (vExtensionMoves[i].dwSlot == dwLast)
                vExtensionMoves[i].dwSlot = dwHole;
        }
    }
    if (dwHole < dwStored) {
        dwNumRegistrations = dwLast;
        if (lpMoved)
            lpMoved->dwIndex = dwHole;
    } else {
        dwNumRegistrations = dwStored;
    }
    return 1;
}
