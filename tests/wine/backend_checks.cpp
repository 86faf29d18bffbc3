// Checks of the Windows backend's own promises, run as a program under
// Wine (or on Windows): the store's change sets on the real registry, the
// registration store's commits cut short or failed at every step, the wait
// over more events than one system wait takes, the relays' wait, the socket
// calls whose Winsock form differs from the other platform's, and (given the
// program's path) the program's icon.
//
//   backend_checks [PATH-OF-FERRYGATE.EXE]
//   backend_checks --peer       the owner of a loopback connection alone
//
// Prints one line per failed check and exits with the number of failures.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/peer.h"
#include "platform/store.h"
#include "platform/win32/store_testing.h"
#include "registrations/regstore.h"

static int nFailures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
            ++nFailures;                                                             \
        }                                                                            \
    } while (0)

static const char SZ_CHECK_KEY[] = "SOFTWARE\\FerrygateBackendChecks";

static uint32_t QueryDword(StoreKey hKey, const char *szName, uint32_t *lpdwValue)
{
    uint32_t cb = sizeof *lpdwValue;
    return StoreQueryValue(hKey, szName, nullptr, lpdwValue, &cb);
}

// What a fresh reader sees of one number value; ~0u when it is missing.
static uint32_t ReadDword(const char *szName)
{
    StoreKey hKey = nullptr;
    if (StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_CHECK_KEY, STORE_QUERY, &hKey) != 0)
        return ~0u - 1;
    uint32_t dw = 0;
    uint32_t dwError = QueryDword(hKey, szName, &dw);
    StoreCloseKey(hKey);
    return dwError ? ~0u : dw;
}

static void CheckStore()
{
    HKEY hRaw = nullptr;
    uint32_t dw = 0;
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, SZ_CHECK_KEY);
    StoreKey hKey = nullptr;
    CHECK(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_CHECK_KEY, STORE_QUERY, &hKey) != 0);
    CHECK(hKey == nullptr);
    CHECK(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SZ_CHECK_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hRaw, nullptr) ==
          ERROR_SUCCESS);
    DWORD dwOld = 5;
    RegSetValueExA(hRaw, "Old", 0, REG_DWORD, (const BYTE *)&dwOld, 4);

    // Nothing is visible before the commit, and a close without one keeps
    // nothing.
    const uint32_t dwSeven = 7;
    CHECK(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_CHECK_KEY, STORE_SET, &hKey) == 0);
    CHECK(StoreSetValue(hKey, "Count", STORE_REG_DWORD, &dwSeven, 4) == 0);
    CHECK(StoreDeleteValue(hKey, "Old") == 0);
    CHECK(ReadDword("Count") == ~0u);
    CHECK(ReadDword("Old") == 5);
    CHECK(QueryDword(hKey, "old", &dw) != 0);                // deleted in this change set
    StoreCloseKey(hKey);
    CHECK(ReadDword("Count") == ~0u);
    CHECK(ReadDword("Old") == 5);
    // A key opened only to set still reads what is stored.
    CHECK(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_CHECK_KEY, STORE_SET, &hKey) == 0);
    CHECK(QueryDword(hKey, "Old", &dw) == 0 && dw == 5);
    StoreCloseKey(hKey);

    // A commit applies sets and deletes; value names ignore case, and the
    // last change to a name wins.
    const uint32_t dwEight = 8;
    CHECK(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_CHECK_KEY, STORE_SET, &hKey) == 0);
    CHECK(StoreSetValue(hKey, "Count", STORE_REG_DWORD, &dwSeven, 4) == 0);
    CHECK(StoreSetValue(hKey, "COUNT", STORE_REG_DWORD, &dwEight, 4) == 0);
    CHECK(StoreSetValue(hKey, "Text", STORE_REG_SZ, "127.0.0.1", 9) == 0);
    CHECK(StoreDeleteValue(hKey, "old") == 0);
    CHECK(StoreDeleteValue(hKey, "Missing") != 0);
    CHECK(QueryDword(hKey, "count", &dw) == 0 && dw == 8);    // the key sees its own changes
    CHECK(QueryDword(hKey, "Text", &dw) != 0);               // a text is too large for 4 bytes
    CHECK(QueryDword(hKey, "Old", &dw) != 0);                // deleted in this change set
    CHECK(StoreCommitKey(hKey) == 0);
    StoreCloseKey(hKey);
    CHECK(ReadDword("Count") == 8);
    CHECK(ReadDword("Old") == ~0u);

    // A commit that fails part-way (a name longer than the registry takes)
    // puts back what it had changed, and keeps nothing of the change set.
    const uint32_t dwNine = 9;
    std::string sTooLong(20000, 'n');
    CHECK(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_CHECK_KEY, STORE_SET, &hKey) == 0);
    CHECK(StoreSetValue(hKey, "Count", STORE_REG_DWORD, &dwNine, 4) == 0);
    CHECK(StoreSetValue(hKey, "Fresh", STORE_REG_DWORD, &dwNine, 4) == 0);
    CHECK(StoreSetValue(hKey, sTooLong.c_str(), STORE_REG_DWORD, &dwNine, 4) == 0);
    CHECK(StoreDeleteValue(hKey, "Text") == 0);
    CHECK(StoreCommitKey(hKey) != 0);
    CHECK(StoreCommitKey(hKey) == 0);     // nothing is left to apply
    StoreCloseKey(hKey);
    CHECK(ReadDword("Count") == 8);
    CHECK(ReadDword("Fresh") == ~0u);

    // Reading: the stored length and type, and a buffer too small fails.
    CHECK(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_CHECK_KEY, STORE_QUERY, &hKey) == 0);
    char szText[16];
    std::memset(szText, 0, sizeof szText);
    uint32_t cb = 15, dwType = 0;
    CHECK(StoreQueryValue(hKey, "Text", &dwType, szText, &cb) == 0);
    CHECK(dwType == STORE_REG_SZ && std::strcmp(szText, "127.0.0.1") == 0);
    cb = 4;
    CHECK(StoreQueryValue(hKey, "Text", nullptr, szText, &cb) != 0);
    CHECK(StoreQueryValue(hKey, "Missing", nullptr, szText, &cb) != 0);
    // A key opened only to read changes nothing.
    CHECK(StoreSetValue(hKey, "Count", STORE_REG_DWORD, &dwSeven, 4) != 0);
    StoreCloseKey(hKey);

    RegCloseKey(hRaw);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, SZ_CHECK_KEY);
}

// ---------------------------------------------------------------------------
// The registration store's commits, stopped or failed at every step.

struct Slot {
    uint16_t wPort;
    uint32_t dwType;
    uint16_t wInternalPort;
    std::string sAddress;
    bool operator==(const Slot &o) const
    {
        return wPort == o.wPort && dwType == o.dwType && wInternalPort == o.wInternalPort && sAddress == o.sAddress;
    }
};
typedef std::vector<Slot> Slots;
typedef std::map<std::string, std::pair<DWORD, std::string>> RawValues;

static const Slot SLOT_X = {1001, 6, 2001, "127.0.0.1"};
static const Slot SLOT_Y = {1002, 17, 2002, "127.0.0.2"};
static const Slot SLOT_Z = {1003, 6, 2003, "127.0.0.3"};
static const Slot SLOT_NEW = {1004, 17, 2004, "127.0.0.4"};
static const Slot SLOT_NEXT = {1005, 6, 2005, "127.0.0.5"};

static void ReleaseList()
{
    while (Registration *lpReg = lpRegistrations) {
        lpRegistrations = lpReg->lpNext;
        ReleaseRegistration(lpReg);
    }
    dwNumRegistrations = 0;
}

static void SetRaw(HKEY hKey, const std::string &sName, DWORD dw)
{
    RegSetValueExA(hKey, sName.c_str(), 0, REG_DWORD, (const BYTE *)&dw, sizeof dw);
}

// A fresh key that holds the slots, written straight to the registry.
static void WriteSlots(const Slots &v)
{
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, SZ_REGISTRY_KEY);
    HKEY hKey = nullptr;
    CHECK(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SZ_REGISTRY_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                          nullptr) == ERROR_SUCCESS);
    SetRaw(hKey, "NumRegistrations", (DWORD)v.size());
    for (size_t n = 0; n < v.size(); ++n) {
        std::string sSlot = std::to_string(n);
        SetRaw(hKey, "Port" + sSlot, v[n].wPort);
        SetRaw(hKey, "Type" + sSlot, v[n].dwType);
        SetRaw(hKey, "InternalPort" + sSlot, v[n].wInternalPort);
        RegSetValueExA(hKey, ("InternalAddress" + sSlot).c_str(), 0, REG_SZ, (const BYTE *)v[n].sAddress.data(),
                       (DWORD)v[n].sAddress.size());
    }
    RegCloseKey(hKey);
}

// Every value of the key as the registry holds it.
static RawValues ReadRawValues()
{
    RawValues map;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SZ_REGISTRY_KEY, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return map;
    for (DWORD i = 0;; ++i) {
        char szName[256];
        BYTE ab[1024];
        DWORD cchName = sizeof szName, cbData = sizeof ab, dwType = 0;
        if (RegEnumValueA(hKey, i, szName, &cchName, nullptr, &dwType, ab, &cbData) != ERROR_SUCCESS)
            break;
        map[szName] = std::make_pair(dwType, std::string((const char *)ab, cbData));
    }
    RegCloseKey(hKey);
    return map;
}

static bool StartsWith(const std::string &s, const char *szWord)
{
    return s.compare(0, std::strlen(szWord), szWord) == 0;
}

// The slots as the registry itself holds them, for a reader that knows only
// the count and the slot values; empty when the key holds any other value.
static Slots SlotsFromRaw(const RawValues &map)
{
    for (const auto &value : map)
        if (value.first != "NumRegistrations" && !StartsWith(value.first, "Port") &&
            !StartsWith(value.first, "Type") && !StartsWith(value.first, "Internal"))
            return Slots();
    auto Number = [&](const std::string &sName) {
        auto it = map.find(sName);
        uint32_t dw = 0;
        if (it != map.end() && it->second.second.size() == 4)
            std::memcpy(&dw, it->second.second.data(), 4);
        return dw;
    };
    Slots v;
    for (uint32_t n = 0, nCount = Number("NumRegistrations"); n < nCount; ++n) {
        std::string sSlot = std::to_string(n);
        // The text up to a NUL, if the registry stored one.
        auto it = map.find("InternalAddress" + sSlot);
        std::string sAddress = it == map.end() ? "" : it->second.second.c_str();
        v.push_back(Slot{(uint16_t)Number("Port" + sSlot), Number("Type" + sSlot),
                         (uint16_t)Number("InternalPort" + sSlot), sAddress});
    }
    return v;
}

// What a start of the program loads from the key, in slot order.
static Slots LoadSlots()
{
    ReleaseList();
    LoadRegistrations();
    Slots v;
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
        v.push_back(Slot{lpReg->wPort, lpReg->dwType, lpReg->wInternalPort, lpReg->szInternalAddress});
    return v;
}

static Registration *MakeRecord(const Slot &slot)
{
    Registration *lpReg = CreateRegistration();
    lpReg->wPort = slot.wPort;
    lpReg->dwType = slot.dwType;
    lpReg->wInternalPort = slot.wInternalPort;
    std::strncpy(lpReg->szInternalAddress, slot.sAddress.c_str(), sizeof lpReg->szInternalAddress - 1);
    return lpReg;
}

// The store operations checked, each on a loaded X, Y, Z.
enum { OP_ADD, OP_DELETE_FIRST, OP_DELETE_LAST };

// Runs the operation; returns whether it reported success.
static bool RunStoreOperation(int nOp)
{
    if (nOp == OP_ADD) {
        Registration *lpReg = MakeRecord(SLOT_NEW);
        StoreKey hKey = nullptr;
        bool bDone = StoreNewRegistration(lpReg, &hKey) == 1 && CommitAndCloseRegistrationKey(hKey) == 1;
        ReleaseRegistration(lpReg);
        return bDone;
    }
    // The list holds the slots in order: X first, Z last.
    Registration *lpReg = lpRegistrations;
    while (nOp == OP_DELETE_LAST && lpReg->lpNext)
        lpReg = lpReg->lpNext;
    return DeleteStoredRegistration(lpReg) == 1;
}

// An add on the loaded slots v makes the registry itself hold v and the
// new slot, and nothing else.
static void CheckNextAddCompletes(Slots v)
{
    Registration *lpReg = MakeRecord(SLOT_NEXT);
    StoreKey hKey = nullptr;
    CHECK(StoreNewRegistration(lpReg, &hKey) == 1 && CommitAndCloseRegistrationKey(hKey) == 1);
    ReleaseRegistration(lpReg);
    v.push_back(SLOT_NEXT);
    CHECK(LoadSlots() == v);
    CHECK(SlotsFromRaw(ReadRawValues()) == v);
}

static void CheckStoreCommits()
{
    struct Case {
        int nOp;
        const char *szName;
        Slots vAfter;
    };
    const Case aCases[] = {
        {OP_ADD, "add", {SLOT_X, SLOT_Y, SLOT_Z, SLOT_NEW}},
        {OP_DELETE_FIRST, "delete of the first slot", {SLOT_Z, SLOT_Y}},
        {OP_DELETE_LAST, "delete of the last slot", {SLOT_X, SLOT_Y}},
    };
    const Slots vBefore = {SLOT_X, SLOT_Y, SLOT_Z};
    for (const Case &c : aCases) {
        WriteSlots(vBefore);
        LoadSlots();
        CHECK(RunStoreOperation(c.nOp));
        CHECK(LoadSlots() == c.vAfter);
        CHECK(SlotsFromRaw(ReadRawValues()) == c.vAfter);
        // Stopped before each of its registry writes and deletes in turn,
        // until it is stopped no more.
        uint32_t nSteps = 0;
        for (uint32_t n = 1; n < 100; ++n) {
            WriteSlots(vBefore);
            LoadSlots();
            StoreTestingStopCommit(n);
            bool bDone = RunStoreOperation(c.nOp);
            StoreTestingStopCommit(0);
            if (bDone) {
                nSteps = n - 1;
                break;
            }
            // A start after the stop finds the state before or after, and
            // the next change on the key completes what was cut short.
            Slots v = LoadSlots();
            if (!(v == vBefore || v == c.vAfter)) {
                std::printf("%s stopped before step %u: neither before nor after\n", c.szName, n);
                CHECK(v == vBefore || v == c.vAfter);
                continue;
            }
            CheckNextAddCompletes(v);
        }
        CHECK(nSteps > 0);
        // Failed at any step, the commit puts back what it changed.
        WriteSlots(vBefore);
        const RawValues mapBefore = ReadRawValues();
        for (uint32_t n = 1; n <= nSteps; ++n) {
            WriteSlots(vBefore);
            LoadSlots();
            StoreTestingFailCommit(n);
            bool bDone = RunStoreOperation(c.nOp);
            StoreTestingFailCommit(0);
            // Only the record's removal comes after the last change.
            CHECK(bDone == (n == nSteps));
            if (!bDone && ReadRawValues() != mapBefore) {
                std::printf("%s failed at step %u: not as before\n", c.szName, n);
                CHECK(false);
            }
            CHECK(dwNumRegistrations == (bDone ? c.vAfter : vBefore).size());
            Slots v = LoadSlots();
            CHECK(v == (bDone ? c.vAfter : vBefore));
            CheckNextAddCompletes(v);
        }
    }
    ReleaseList();
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, SZ_REGISTRY_KEY);
}

static NetSocket OpenListener(SockAddrIn *lpsa)
{
    NetSocket s = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    SockAddrIn sa;
    std::memset(&sa, 0, sizeof sa);
    sa.wFamily = NET_AF_INET;
    sa.dwAddress = NetInetAddr("127.0.0.1");
    CHECK(NetBind(s, &sa) == 0);
    CHECK(NetListen(s, NET_SOMAXCONN) == 0);
    // The system's choice of port, in the record with its family and address.
    SockAddrIn saBound;
    std::memset(&saBound, 0xff, sizeof saBound);
    CHECK(NetGetSockName(s, &saBound) == 0);
    sa.wPort = saBound.wPort;
    CHECK(sa.wPort != 0 && std::memcmp(&saBound, &sa, sizeof sa) == 0);
    *lpsa = sa;
    return s;
}

// Pairs of connected sockets.
struct Pair {
    NetSocket sClient;
    NetSocket sServer;
};

// The control loop watches its listener and every session through one
// poller: more sockets than one system wait takes, each reported when ready
// with its own tag, and an end of stream as readable.
static void CheckManySockets()
{
    const uint32_t N_PAIRS = 80;     // past the system wait's 64
    SockAddrIn sa;
    NetSocket sListen = OpenListener(&sa);
    std::vector<Pair> vPairs(N_PAIRS);
    NetPoller hPoller = NetCreatePoller();
    CHECK(hPoller != nullptr);
    for (uint32_t i = 0; i < N_PAIRS; ++i) {
        vPairs[i].sClient = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
        CHECK(NetConnect(vPairs[i].sClient, &sa) == NET_CONNECT_DONE);
        vPairs[i].sServer = NetAccept(sListen, nullptr);
        CHECK(vPairs[i].sServer != INVALID_NET_SOCKET);
        CHECK(NetSetInterestTag(hPoller, vPairs[i].sServer, NET_POLL_READ, i + 1) == 0);
    }
    NetReady aReady[128];
    CHECK(NetWaitPoller(hPoller, aReady, 128, 50) == 0);
    // Data on entries 70 and 2: both are reported, each with its tag.
    NetSend(vPairs[70].sClient, "a", 1, 0);
    NetSend(vPairs[2].sClient, "b", 1, 0);
    Sleep(100);
    int nReady = NetWaitPoller(hPoller, aReady, 128, 1000);
    CHECK(nReady == 2);
    uint32_t dwTags = 0;
    for (int i = 0; i < nReady; ++i)
        dwTags += aReady[i].dwTag;
    CHECK(dwTags == 3 + 71);
    char c = 0;
    CHECK(NetRecv(vPairs[2].sServer, &c, 1, 0) == 1 && c == 'b');
    CHECK(NetRecv(vPairs[70].sServer, &c, 1, 0) == 1 && c == 'a');
    CHECK(NetWaitPoller(hPoller, aReady, 128, 50) == 0);
    NetShutdown(vPairs[77].sClient, NET_SD_SEND);
    Sleep(100);
    CHECK(NetWaitPoller(hPoller, aReady, 128, 1000) == 1 && aReady[0].dwTag == 78);
    CHECK(NetRecv(vPairs[77].sServer, &c, 1, 0) == 0);

    // A time-limited wait for readability works on an accepted socket.
    CHECK(NetWaitReadable(vPairs[5].sServer, 10) == 0);

    for (Pair &p : vPairs) {
        NetSetInterest(hPoller, p.sServer, 0);
        NetClose(p.sClient);
        NetClose(p.sServer);
    }
    NetDestroyPoller(hPoller);
    NetClose(sListen);
}

static void CheckSockets()
{
    // A retired listener gives its port up at once, while its number stays
    // taken by a stand-in that a late waiter finds readable; the owner's
    // later close of the number closes no one else's socket.
    SockAddrIn sa;
    NetSocket sListen = OpenListener(&sa);
    NetRetire(sListen);
    NetSocket sAgain = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    CHECK(sAgain != sListen);
    CHECK(NetBind(sAgain, &sa) == 0);
    CHECK(NetWaitReadable(sListen, 0) == 1);
    CHECK(NetAccept(sListen, nullptr) == INVALID_NET_SOCKET);
    CHECK(NetClose(sListen) == 0);
    // A live listener keeps its port.
    CHECK(NetListen(sAgain, 4) == 0);
    NetSocket sThird = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    CHECK(NetBind(sThird, &sa) != 0);
    CHECK(NetLastError() == WSAEADDRINUSE);
    NetClose(sThird);
    NetClose(sAgain);

    // Datagrams: the largest size is known, and a datagram socket whose
    // earlier send found no receiver still receives.
    NetSocket sUdp = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    uint32_t dwMax = 0;
    CHECK(NetGetMaxMessageSize(sUdp, &dwMax) == 0 && dwMax >= 65507);
    SockAddrIn saUdp;
    std::memset(&saUdp, 0, sizeof saUdp);
    saUdp.wFamily = NET_AF_INET;
    saUdp.dwAddress = NetInetAddr("127.0.0.1");
    CHECK(NetBind(sUdp, &saUdp) == 0);
    CHECK(NetGetSockName(sUdp, &saUdp) == 0);
    SockAddrIn saNobody = saUdp;
    NetSocket sNobody = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    CHECK(NetBind(sNobody, &saNobody) != 0);       // the port is ours
    saNobody.wPort = 0;
    CHECK(NetBind(sNobody, &saNobody) == 0);
    CHECK(NetGetSockName(sNobody, &saNobody) == 0);
    NetClose(sNobody);
    NetSetLastError(0);
    CHECK(NetGetSockName(sNobody, &saNobody) == -1 && NetLastError() == WSAENOTSOCK);
    CHECK(NetSendTo(sUdp, "x", 1, &saNobody) == 1);
    Sleep(50);
    NetSocket sPeer = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    CHECK(NetSendTo(sPeer, "hello", 5, &saUdp) == 5);
    char ab[16];
    SockAddrIn saFrom;
    CHECK(NetRecvFrom(sUdp, ab, sizeof ab, &saFrom) == 5 && std::memcmp(ab, "hello", 5) == 0);
    CHECK(saFrom.dwAddress == NetInetAddr("127.0.0.1"));
    NetClose(sPeer);
    NetClose(sUdp);

    char szText[16];
    CHECK(std::strcmp(NetInetNtoa(NetInetAddr("127.0.0.2"), szText), "127.0.0.2") == 0);
    CHECK(std::strcmp(NetInetNtoa(NetInetAddr("255.255.10.0"), szText), "255.255.10.0") == 0);
    CHECK(NetInetAddr("no address") == NET_INADDR_NONE);
}

// A connected pair over loopback: the client end, and the accepted end.
static void ConnectPair(NetSocket sListen, const SockAddrIn *lpsa, NetSocket *lpsClient, NetSocket *lpsServer)
{
    *lpsClient = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    CHECK(NetConnect(*lpsClient, lpsa) == NET_CONNECT_DONE);
    *lpsServer = NetAccept(sListen, nullptr);
    CHECK(*lpsServer != INVALID_NET_SOCKET);
}

// One wait of the poller over s alone, with the given interest: the
// conditions reported for s, or 0 when the wait ended without a report.
static uint32_t PollOnce(NetPoller hPoller, NetSocket s, uint32_t dwInterest, int nTimeoutMs)
{
    CHECK(NetSetInterest(hPoller, s, dwInterest) == 0);
    NetReady ready[4];
    int n = NetWaitPoller(hPoller, ready, 4, nTimeoutMs);
    CHECK(n == 0 || (n == 1 && ready[0].s == s));
    return n == 1 ? ready[0].dwConditions : 0;
}

// The relays' wait reports a socket writable only when it has room or its
// connect failed; urgent data waiting on it is reported only to an interest
// in urgent data.
static void CheckPollerWritable()
{
    SockAddrIn sa;
    NetSocket sListen = OpenListener(&sa);
    NetSocket sClient, sServer;
    ConnectPair(sListen, &sa, &sClient, &sServer);
    NetPoller hPoller = NetCreatePoller();
    CHECK(hPoller != nullptr);

    // Fill the server end's way out while the client reads nothing.
    CHECK(NetSetBlocking(sServer, 0) == 0);
    static char ab[65536];
    int nSends = 0;
    while (nSends < 4096 && NetSend(sServer, ab, sizeof ab, 0) > 0)
        ++nSends;
    CHECK(nSends < 4096 && NetIsWouldBlock(NetLastError()));
    CHECK(PollOnce(hPoller, sServer, NET_POLL_WRITE, 100) == 0);
    CHECK(NetSend(sClient, "!", 1, NET_MSG_OOB) == 1);
    Sleep(100);
    // Waits over a full socket with urgent data waiting: nothing to write.
    int nWritable = 0;
    for (int i = 0; i < 20; ++i)
        nWritable += PollOnce(hPoller, sServer, NET_POLL_WRITE, 10) != 0;
    CHECK(nWritable == 0);
    CHECK(PollOnce(hPoller, sServer, NET_POLL_WRITE | NET_POLL_URGENT, 1000) == NET_POLL_URGENT);
    char c = 0;
    CHECK(NetRecv(sServer, &c, 1, NET_MSG_OOB) == 1 && c == '!');
    // Room again once the client reads: writable, and no error.
    CHECK(NetSetBlocking(sClient, 0) == 0);
    for (int i = 0; i < 4096 && NetRecv(sClient, ab, sizeof ab, 0) > 0; ++i) {
    }
    Sleep(100);
    CHECK(PollOnce(hPoller, sServer, NET_POLL_WRITE | NET_POLL_URGENT, 1000) == NET_POLL_WRITE);
    NetSetInterest(hPoller, sServer, 0);
    NetClose(sClient);
    NetClose(sServer);

    // A connect that fails is reported writable, with the error.
    NetSocket sRefused = NetOpenNonBlocking(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    SockAddrIn saNobody = sa;
    NetClose(sListen);
    CHECK(NetConnect(sRefused, &saNobody) == NET_CONNECT_PENDING);
    CHECK(PollOnce(hPoller, sRefused, NET_POLL_WRITE, 5000) == ((uint32_t)NET_POLL_WRITE | NET_POLL_ERROR));
    CHECK(NetSocketError(sRefused) == WSAECONNREFUSED);
    NetSetInterest(hPoller, sRefused, 0);
    NetClose(sRefused);
    NetDestroyPoller(hPoller);
}

// The program's icon: resource 102 with a 32x32 and a 16x16 image of 16
// colours.
// Datagrams in batches, one call per datagram here: a batch goes out whole
// and in order, each datagram to its destination, and every receive takes
// one, with its length (0 included) and its sender.
static NetSocket OpenDatagramSocket(NetAddress *lpAddress)
{
    NetSocket s = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    NetParseAddress("127.0.0.1", 0, lpAddress);
    CHECK(NetBindAddress(s, lpAddress) == 0);
    CHECK(NetGetSockNameAddress(s, lpAddress) == 0);
    CHECK(NetSetBlocking(s, 0) == 0);
    return s;
}

static void CheckDatagrams()
{
    CHECK(NET_DATAGRAM_BATCH == 1);
    NetAddress saFrom, saOne, saTwo;
    NetSocket sFrom = OpenDatagramSocket(&saFrom);
    NetSocket sOne = OpenDatagramSocket(&saOne);
    NetSocket sTwo = OpenDatagramSocket(&saTwo);
    static char aBytes[4][16];
    NetDatagram aOut[4] = {};
    const uint32_t adwLengths[4] = {1, 0, 16, 3};
    for (int i = 0; i < 4; ++i) {
        std::memset(aBytes[i], 'a' + i, sizeof aBytes[i]);
        aOut[i].lpData = aBytes[i];
        aOut[i].dwLength = adwLengths[i];
        aOut[i].saPeer = i % 2 ? saTwo : saOne;
    }
    CHECK(NetSendDatagrams(sFrom, aOut, 4, &saOne) == 4);
    CHECK(NetSendDatagramsToPeers(sFrom, aOut, 4) == 4);
    Sleep(100);
    char abIn[64];
    NetDatagram in = {};
    in.lpData = abIn;
    in.dwRoom = sizeof abIn;
    // sOne: the four in order, then the two of the second batch meant for it.
    const int anOne[6] = {0, 1, 2, 3, 0, 2};
    for (int i = 0; i < 6; ++i) {
        CHECK(NetRecvDatagrams(sOne, &in, 4, 1) == 1);
        CHECK(in.dwLength == adwLengths[anOne[i]]);
        CHECK(in.dwLength == 0 || abIn[0] == 'a' + anOne[i]);
        CHECK(std::memcmp(&in.saPeer, &saFrom, sizeof saFrom) == 0);
    }
    CHECK(NetRecvDatagrams(sOne, &in, 4, 1) == -1 && NetIsWouldBlock(NetLastError()));
    for (int i : {1, 3}) {
        CHECK(NetRecvDatagrams(sTwo, &in, 4, 0) == 1);
        CHECK(in.dwLength == adwLengths[i]);
    }
    // A destination that no send can reach stops the batch where it stands.
    NetAddress saNone = {};
    aOut[2].saPeer = saNone;
    CHECK(NetSendDatagramsToPeers(sFrom, aOut, 4) == 2);
    for (NetSocket s : {sFrom, sOne, sTwo})
        NetClose(s);
}

// The address a datagram came to, on a socket bound to every address: a
// datagram to 127.0.0.2 says so, and a reply can be sent from there.
static void CheckDatagramDetails()
{
    NetSocket sAll = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    NetAddress saAll, saTo, saFrom;
    NetParseAddress("0.0.0.0", 0, &saAll);
    CHECK(NetBindAddress(sAll, &saAll) == 0);
    CHECK(NetGetSockNameAddress(sAll, &saAll) == 0);
    CHECK(NetReportDatagramDetails(sAll, 1) == 0);
    CHECK(NetSetBlocking(sAll, 0) == 0);
    NetSocket sFrom = OpenDatagramSocket(&saFrom);
    NetParseAddress("127.0.0.2", ntohs(saAll.wPort), &saTo);
    char abOut[4] = {'p', 'k', 't', 0};
    NetDatagram out = {};
    out.lpData = abOut;
    out.dwLength = 3;
    CHECK(NetSendDatagrams(sFrom, &out, 1, &saTo) == 1);
    Sleep(100);
    char abIn[16];
    NetDatagram in = {};
    in.lpData = abIn;
    in.dwRoom = sizeof abIn;
    CHECK(NetRecvDatagrams(sAll, &in, 1, NET_RECV_SENDERS | NET_RECV_DETAILS) == 1);
    NetAddress saWant;
    NetParseAddress("127.0.0.2", 0, &saWant);
    CHECK(std::memcmp(&in.saLocal, &saWant, sizeof saWant) == 0);
    in.dwLength = 3;
    CHECK(NetSendDatagramsToPeers(sAll, &in, 1) == 1);
    Sleep(100);
    NetDatagram back = {};
    back.lpData = abIn;
    back.dwRoom = sizeof abIn;
    CHECK(NetRecvDatagrams(sFrom, &back, 1, NET_RECV_SENDERS) == 1);
    // Wine (8.0) passes no control data of a send on to its system, which
    // then picks the source itself: only told here, not checked.
    char szSource[64];
    std::printf("note: a reply sent from 127.0.0.2 came from %s\n",
                NetFormatAddress(&back.saPeer, szSource, sizeof szSource));
    NetClose(sAll);
    NetClose(sFrom);
}

// The owner of a connection from this very program is its own user.  Wine
// may not tell the owner at all: then the peer is unknown (refused), never
// another user.  The outcome and the time it took are printed.
static void CheckPeerOwner()
{
    SockAddrIn sa;
    NetSocket sListen = OpenListener(&sa);
    NetSocket sClient = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    CHECK(NetConnect(sClient, &sa) == 0);
    NetSocket sServer = NetAccept(sListen, nullptr);
    CHECK(sServer != INVALID_NET_SOCKET);
    char szUser[128];
    DWORD dwStart = GetTickCount();
    int nStanding = FindPeerStanding(sServer, nullptr, szUser, sizeof szUser);
    DWORD dwTook = GetTickCount() - dwStart;
    std::printf("peer owner: %s in %lu ms\n",
                nStanding == PEER_ADMINISTRATOR ? "administrator" : nStanding == PEER_UNKNOWN ? "unknown" : "other",
                (unsigned long)dwTook);
    CHECK(nStanding == PEER_ADMINISTRATOR || nStanding == PEER_UNKNOWN);
    // A socket that is not connected has no peer to find.
    CHECK(FindPeerStanding(sListen, nullptr, szUser, sizeof szUser) == PEER_UNKNOWN);
    NetClose(sServer);
    NetClose(sClient);
    NetClose(sListen);
}

static void CheckIcon(const char *szProgram)
{
    HMODULE hModule = LoadLibraryExA(szProgram, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    CHECK(hModule != nullptr);
    if (!hModule)
        return;
    HRSRC hGroup = FindResourceA(hModule, MAKEINTRESOURCEA(102), MAKEINTRESOURCEA(14));   // RT_GROUP_ICON
    CHECK(hGroup != nullptr);
    if (hGroup) {
        BYTE *lpDir = (BYTE *)LockResource(LoadResource(hModule, hGroup));
        for (int nSize : {32, 16}) {
            int nId = LookupIconIdFromDirectoryEx(lpDir, TRUE, nSize, nSize, LR_DEFAULTCOLOR);
            HRSRC hIcon = FindResourceA(hModule, MAKEINTRESOURCEA(nId), MAKEINTRESOURCEA(3));   // RT_ICON
            CHECK(hIcon != nullptr);
            if (!hIcon)
                continue;
            const BITMAPINFOHEADER *lpbih = (const BITMAPINFOHEADER *)LockResource(LoadResource(hModule, hIcon));
            CHECK(lpbih->biWidth == nSize && lpbih->biHeight == 2 * nSize && lpbih->biBitCount == 4);
        }
    }
    FreeLibrary(hModule);
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) {
        CHECK(NetStartup() == 0);
        CheckPeerOwner();
        NetCleanup();
        std::printf("%d failed checks\n", nFailures);
        return nFailures;
    }
    if (argc > 1)
        CheckIcon(argv[1]);
    CHECK(NetStartup() == 0);
    CheckStore();
    CheckStoreCommits();
    CheckManySockets();
    CheckSockets();
    CheckPollerWritable();
    CheckDatagrams();
    CheckDatagramDetails();
    NetCleanup();
    std::printf("%d failed checks\n", nFailures);
    return nFailures;
}
