// The UDP relay's association table against a plain model, and the batched
// datagram calls it is fed by, over real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <string>

#include "forwarders/udpassoc.h"

#ifndef _WIN32
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

NetAddress Sender(uint32_t dwHost, uint16_t wPort, uint16_t wFamily = NET_AF_INET, uint32_t dwScope = 0)
{
    NetAddress sa{};
    sa.wFamily = wFamily;
    sa.wPort = wPort;
    sa.dwScopeId = dwScope;
    std::memcpy(sa.abAddress, &dwHost, sizeof dwHost);
    return sa;
}

// The table's order from oldest to newest, and its free list, agree with
// the model's; every live entry is found by its sender.
void ExpectAsModel(const UdpAssociations &table, const std::list<std::pair<uint32_t, NetSocket>> &model)
{
    std::vector<NetSocket> vOrder;
    uint32_t dwPrevious = NO_ASSOCIATION;
    for (uint32_t dw = FindOldestAssociation(&table); dw != NO_ASSOCIATION; dw = table.vEntries[dw].dwNewer) {
        ASSERT_EQ(table.vEntries[dw].dwOlder, dwPrevious);
        ASSERT_EQ(FindAssociation(&table, &table.vEntries[dw].saSender), dw);
        ASSERT_TRUE(IsAssociationSocket(&table, dw, table.vEntries[dw].sServer));
        vOrder.push_back(table.vEntries[dw].sServer);
        dwPrevious = dw;
    }
    ASSERT_EQ(table.dwNewest, dwPrevious);
    std::vector<NetSocket> vModel;
    for (const auto &entry : model)
        vModel.push_back(entry.second);
    ASSERT_EQ(vOrder, vModel);
    ASSERT_EQ(CountAssociations(&table), model.size());
    size_t nFree = 0;
    for (uint32_t dw = table.dwFree; dw != NO_ASSOCIATION; dw = table.vEntries[dw].dwNewer) {
        ASSERT_FALSE(IsAssociationSocket(&table, dw, table.vEntries[dw].sServer));
        ++nFree;
    }
    ASSERT_EQ(nFree + model.size(), table.vEntries.size());
}

// Adds, touches and removes at random, as a relay at its limit makes them:
// the order of last use, the lookup by sender and the reuse of freed
// entries stay in step with a list kept in that order.
TEST(UdpAssociations, RandomUseKeepsTheOrderOfLastTraffic)
{
    UdpAssociations table;
    InitAssociations(&table);
    std::list<std::pair<uint32_t, NetSocket>> model;    // (sender host, socket), oldest first
    std::map<uint32_t, uint32_t> mapEntry;              // sender host to entry
    std::mt19937 rng(7);
    NetSocket sNext = 100;
    uint64_t qwNow = 0;
    for (int nStep = 0; nStep < 20000; ++nStep) {
        qwNow += rng() % 3;
        uint32_t dwHost = rng() % 64;
        NetAddress sa = Sender(dwHost, 5353);
        auto it = std::find_if(model.begin(), model.end(), [&](const auto &e) { return e.first == dwHost; });
        uint32_t dwFound = FindAssociation(&table, &sa);
        ASSERT_EQ(dwFound != NO_ASSOCIATION, it != model.end());
        if (it == model.end()) {
            if (model.size() >= 40) {
                uint32_t dwOldest = FindOldestAssociation(&table);
                ASSERT_EQ(RemoveAssociation(&table, dwOldest), model.front().second);
                mapEntry.erase(model.front().first);
                model.pop_front();
            }
            uint32_t dw = AddAssociation(&table, &sa, sNext, qwNow);
            ASSERT_EQ(table.vEntries[dw].sServer, sNext);
            model.emplace_back(dwHost, sNext++);
            mapEntry[dwHost] = dw;
        } else if (rng() % 4 == 0) {
            ASSERT_EQ(RemoveAssociation(&table, dwFound), it->second);
            EXPECT_FALSE(IsAssociationSocket(&table, dwFound, it->second));
            model.erase(it);
            mapEntry.erase(dwHost);
        } else {
            ASSERT_EQ(dwFound, mapEntry[dwHost]);
            TouchAssociation(&table, dwFound, qwNow);
            model.splice(model.end(), model, it);
        }
        ExpectAsModel(table, model);
    }
    // Entries were handed out again: the table never grew past its most.
    EXPECT_LE(table.vEntries.size(), 40u);
}

// Senders that differ in one field only are different senders.
TEST(UdpAssociations, SendersDifferInEveryField)
{
    UdpAssociations table;
    InitAssociations(&table);
    const NetAddress aSenders[] = {
        Sender(0x0100007f, 1000),
        Sender(0x0100007f, 1001),
        Sender(0x0200007f, 1000),
        Sender(0x0100007f, 1000, NET_AF_INET6),
        Sender(0x0100007f, 1000, NET_AF_INET6, 2),
    };
    for (size_t i = 0; i < std::size(aSenders); ++i) {
        ASSERT_EQ(FindAssociation(&table, &aSenders[i]), NO_ASSOCIATION) << i;
        AddAssociation(&table, &aSenders[i], (NetSocket)(10 + i), i);
    }
    for (size_t i = 0; i < std::size(aSenders); ++i)
        EXPECT_EQ(table.vEntries[FindAssociation(&table, &aSenders[i])].sServer, (NetSocket)(10 + i)) << i;
}

// Scoped literals keep their interface: two senders that differ only in
// their scope are two associations.  The literals are only parsed here.
TEST(UdpAssociations, ScopedLiteralsStayApart)
{
    NetAddress saOne, saTwo;
    ASSERT_EQ(NetParseAddress("fe80::1%1", 5353, &saOne), 0);
    ASSERT_EQ(NetParseAddress("fe80::1%2", 5353, &saTwo), 0);
    EXPECT_EQ(saOne.dwScopeId, 1u);
    EXPECT_EQ(saTwo.dwScopeId, 2u);
    UdpAssociations table;
    InitAssociations(&table);
    uint32_t dwOne = AddAssociation(&table, &saOne, (NetSocket)10, 0);
    EXPECT_EQ(FindAssociation(&table, &saTwo), NO_ASSOCIATION);
    uint32_t dwTwo = AddAssociation(&table, &saTwo, (NetSocket)11, 0);
    EXPECT_NE(dwOne, dwTwo);
    EXPECT_EQ(CountAssociations(&table), 2u);
    EXPECT_EQ(FindAssociation(&table, &saOne), dwOne);
}


// ---------------------------------------------------------------- batches

NetSocket OpenBoundDatagramSocket(NetAddress *lpAddress)
{
    NetSocket s = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    EXPECT_NE(s, INVALID_NET_SOCKET);
    NetParseAddress("127.0.0.1", 0, lpAddress);
    EXPECT_EQ(NetBindAddress(s, lpAddress), 0);
    EXPECT_EQ(NetGetSockNameAddress(s, lpAddress), 0);
    return s;
}

struct Slots {
    std::vector<char> vBuffer;
    std::vector<NetDatagram> vBatch;
};

void OpenSlots(Slots *lpSlots, int nCount, uint32_t dwRoom)
{
    lpSlots->vBuffer.assign((size_t)nCount * dwRoom, 0);
    lpSlots->vBatch.assign((size_t)nCount, NetDatagram{});
    for (int i = 0; i < nCount; ++i) {
        lpSlots->vBatch[(size_t)i].lpData = lpSlots->vBuffer.data() + (size_t)i * dwRoom;
        lpSlots->vBatch[(size_t)i].dwRoom = dwRoom;
    }
}

// Datagrams of every length, an empty one and the largest included, go out
// in one batch and come in as they went: whole, in order, each with its
// sender, as many to a receive as the system takes.
TEST(Datagrams, ABatchGoesAndComesWholeAndInOrder)
{
    NetAddress saFrom, saTo;
    NetSocket sFrom = OpenBoundDatagramSocket(&saFrom);
    NetSocket sTo = OpenBoundDatagramSocket(&saTo);
    ASSERT_EQ(NetSetBlocking(sTo, 0), 0);
    const uint32_t aLengths[] = {1, 0, 64, 1400, 65507, 9000, 2, 0, 3};
    const int nCount = (int)std::size(aLengths);
    Slots out;
    OpenSlots(&out, nCount, 65536);
    for (int i = 0; i < nCount; ++i) {
        out.vBatch[(size_t)i].dwLength = aLengths[i];
        std::memset(out.vBatch[(size_t)i].lpData, 'a' + i, aLengths[i]);
    }
    ASSERT_EQ(NetSendDatagrams(sFrom, out.vBatch.data(), nCount, &saTo), nCount);

    Slots in;
    OpenSlots(&in, NET_DATAGRAM_BATCH, 65536);
    int nSeen = 0;
    while (nSeen < nCount) {
        int n = NetRecvDatagrams(sTo, in.vBatch.data(), NET_DATAGRAM_BATCH, 1);
        ASSERT_GT(n, 0) << "after " << nSeen;
        ASSERT_LE(n, NET_DATAGRAM_BATCH);
        for (int i = 0; i < n; ++i, ++nSeen) {
            const NetDatagram &d = in.vBatch[(size_t)i];
            ASSERT_EQ(d.dwLength, aLengths[nSeen]) << nSeen;
            EXPECT_EQ(std::count(d.lpData, d.lpData + d.dwLength, 'a' + nSeen), (long)d.dwLength);
            EXPECT_EQ(std::memcmp(&d.saPeer, &saFrom, sizeof saFrom), 0) << nSeen;
        }
    }
    EXPECT_EQ(NetRecvDatagrams(sTo, in.vBatch.data(), NET_DATAGRAM_BATCH, 1), -1);
    EXPECT_TRUE(NetIsWouldBlock(NetLastError()));
    NetClose(sFrom);
    NetClose(sTo);
}

// A send that fails is told with the count of those that went before it,
// and the system's code.
TEST(Datagrams, ASendThatFailsTellsWhereAndWhy)
{
    NetAddress saFrom;
    NetSocket s = OpenBoundDatagramSocket(&saFrom);
    Slots out;
    OpenSlots(&out, 3, 16);
    for (NetDatagram &d : out.vBatch)
        d.dwLength = 4;
    NetAddress saNowhere;
    ASSERT_EQ(NetParseAddress("127.0.0.1", 0, &saNowhere), 0);   // port 0 is refused, nothing is sent
    NetSetLastError(0);
    EXPECT_EQ(NetSendDatagrams(s, out.vBatch.data(), 3, &saNowhere), 0);
    EXPECT_NE(NetLastError(), 0u);
    NetClose(s);
}

// Each datagram to its own peer, in order; one that cannot be sent stops
// the call where it stands, and the rest can be sent after it.
TEST(Datagrams, EachGoesToItsOwnPeer)
{
    NetAddress saFrom, saOne, saTwo;
    NetSocket sFrom = OpenBoundDatagramSocket(&saFrom);
    NetSocket sOne = OpenBoundDatagramSocket(&saOne);
    NetSocket sTwo = OpenBoundDatagramSocket(&saTwo);
    Slots out;
    OpenSlots(&out, 5, 16);
    const NetAddress aPeers[] = {saOne, saTwo, NetAddress{}, saTwo, saOne};   // the third has no family
    for (int i = 0; i < 5; ++i) {
        out.vBatch[(size_t)i].dwLength = 1;
        out.vBatch[(size_t)i].lpData[0] = (char)('0' + i);
        out.vBatch[(size_t)i].saPeer = aPeers[i];
    }
    EXPECT_EQ(NetSendDatagramsToPeers(sFrom, out.vBatch.data(), 5), 2);
    EXPECT_EQ(NetSendDatagramsToPeers(sFrom, out.vBatch.data() + 3, 2), 2);
    Slots in;
    OpenSlots(&in, 1, 16);
    for (auto [s, szExpected] : {std::pair{sOne, "04"}, std::pair{sTwo, "13"}}) {
        std::string sGot;
        ASSERT_EQ(NetSetBlocking(s, 0), 0);
        while (NetRecvDatagrams(s, in.vBatch.data(), 1, 0) == 1)
            sGot += std::string(in.vBatch[0].lpData, in.vBatch[0].dwLength);
        EXPECT_EQ(sGot, szExpected);
    }
    for (NetSocket s : {sFrom, sOne, sTwo})
        NetClose(s);
}

#ifndef _WIN32
// In a network namespace of the test's own, with a link-local address on its
// loopback interface (nothing else is in it): a socket binds and connects to
// the scoped literal, and a datagram's sender comes with the interface.  The
// child process reports the first step that failed as its exit status.
int RunScopedDatagramsInOwnNamespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return 100;
    if (std::system("ip link set lo up && ip -6 addr add fe80::1/64 dev lo nodad 2>/dev/null") != 0)
        return 100;
    // The system makes the address one of its own (its local route) a moment
    // later, on a work queue of its own: until then a datagram to it is
    // dropped.  Waited for, at most 10 s.
    if (std::system("for i in $(seq 200); do ip -6 route show table local | grep -q '^local fe80::1 ' &&"
                    " [ -z \"$(ip -6 addr show dev lo tentative)\" ] && exit 0; sleep 0.05; done; exit 1") != 0)
        return 11;
    const uint32_t dwLo = if_nametoindex("lo");
    NetAddress saServer, saClient, saSeen;
    if (NetParseAddress("fe80::1%lo", 0, &saServer) != 0 || saServer.dwScopeId != dwLo)
        return 1;
    saClient = saServer;
    NetSocket sServer = NetOpen(NET_AF_INET6, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    NetSocket sClient = NetOpen(NET_AF_INET6, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    if (NetBindAddress(sServer, &saServer) != 0 || NetGetSockNameAddress(sServer, &saServer) != 0)
        return 2;
    if (saServer.dwScopeId != dwLo)
        return 3;
    if (NetBindAddress(sClient, &saClient) != 0 || NetGetSockNameAddress(sClient, &saClient) != 0)
        return 4;
    if (NetConnectAddress(sClient, &saServer) != NET_CONNECT_DONE)
        return 5;
    if (NetGetPeerNameAddress(sClient, &saSeen) != 0 || std::memcmp(&saSeen, &saServer, sizeof saSeen) != 0)
        return 6;
    Slots out, in;
    OpenSlots(&out, 1, 16);
    OpenSlots(&in, 1, 16);
    out.vBatch[0].dwLength = 5;
    std::memcpy(out.vBatch[0].lpData, "scope", 5);
    if (NetSendDatagrams(sClient, out.vBatch.data(), 1, nullptr) != 1)
        return 7;
    if (NetWaitReadable(sServer, 10000) != 1)
        return 10;
    if (NetRecvDatagrams(sServer, in.vBatch.data(), 1, 1) != 1 || in.vBatch[0].dwLength != 5)
        return 8;
    if (std::memcmp(&in.vBatch[0].saPeer, &saClient, sizeof saClient) != 0)
        return 9;
    NetClose(sClient);
    NetClose(sServer);
    return 0;
}

TEST(Datagrams, AScopedLinkLocalAddressKeepsItsInterface)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(RunScopedDatagramsInOwnNamespace());
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    if (WEXITSTATUS(nStatus) == 100)
        GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "the first step that failed";
}
#endif

}  // namespace
