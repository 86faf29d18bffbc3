// The relay engine's bookkeeping (lists with O(1) removal, the pair table
// whose last entry moves into a hole) checked against a plain model, and what
// it asks of the poller and the wake, over real loopback sockets.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "forwarders/tcprelay.h"

namespace {

// The lists hold exactly the model's sockets, each once.
void ExpectConsistent(TcpRelay &relay, const std::set<NetSocket> (&model)[LIST_COUNT])
{
    SocketList *alp[LIST_COUNT] = {&relay.ReadList, &relay.WriteList, &relay.ExceptList};
    for (int n = 0; n < LIST_COUNT; ++n) {
        ASSERT_EQ(alp[n]->nSockets, model[n].size()) << "list " << n;
        for (NetSocket s = 0; s < 50; ++s)
            ASSERT_EQ(IsInList(&relay, alp[n], s), model[n].count(s) == 1) << "list " << n << ", socket " << s;
    }
}

TEST(TcpRelayLists, RandomAddsAndRemovesFollowAModel)
{
    Registration reg{};
    TcpRelay relay;
    InitRelay(&relay, &reg);
    for (NetSocket s = 10; s < 40; ++s)
        TrackSocket(&relay, s, NO_ENTRY);
    std::set<NetSocket> model[LIST_COUNT];
    SocketList *alp[LIST_COUNT] = {&relay.ReadList, &relay.WriteList, &relay.ExceptList};
    std::mt19937 rng(4);
    for (int i = 0; i < 5000; ++i) {
        int n = (int)(rng() % LIST_COUNT);
        NetSocket s = 10 + rng() % 30;
        if (rng() % 2) {
            AddToList(&relay, alp[n], s);
            model[n].insert(s);
        } else {
            RemoveFromList(&relay, alp[n], s);
            model[n].erase(s);
        }
        ASSERT_EQ(IsInList(&relay, alp[n], s), model[n].count(s) == 1);
    }
    ExpectConsistent(relay, model);
    // An untracked socket is in no list, and adding it changes nothing.
    AddToList(&relay, &relay.ReadList, 99);
    RemoveFromList(&relay, &relay.WriteList, 99);
    EXPECT_FALSE(IsInList(&relay, &relay.ReadList, 99));
    ExpectConsistent(relay, model);
    // A socket forgotten once out of its lists leaves them as they were.
    for (int n = 0; n < LIST_COUNT; ++n)
        RemoveFromList(&relay, alp[n], 10);
    ForgetSocket(&relay, 10);
    for (std::set<NetSocket> &m : model)
        m.erase(10);
    ExpectConsistent(relay, model);
}

TEST(TcpRelayPairs, FindPairFollowsAPairMovedByRemovePair)
{
    Registration reg{};
    TcpRelay relay;
    InitRelay(&relay, &reg);
    TrackSocket(&relay, 3, NO_ENTRY);
    for (uint32_t i = 0; i < 4; ++i) {
        ConnectionPair pair{};
        pair.Client.sSocket = 100 + i;
        pair.Server.sSocket = 200 + i;
        TrackSocket(&relay, pair.Client.sSocket, i);
        TrackSocket(&relay, pair.Server.sSocket, i);
        relay.vPairs.push_back(pair);
    }
    // Pair 1 leaves; pair 3 takes its place.
    ForgetSocket(&relay, 101);
    ForgetSocket(&relay, 201);
    RemovePair(&relay, 1);
    ASSERT_EQ(relay.vPairs.size(), 3u);
    uint32_t dwPair;
    PairEnd *lpThis, *lpPeer;
    ASSERT_TRUE(FindPair(&relay, 203, &dwPair, &lpThis, &lpPeer));
    EXPECT_EQ(dwPair, 1u);
    EXPECT_EQ(lpThis->sSocket, 203u);
    EXPECT_EQ(lpPeer->sSocket, 103u);
    ASSERT_TRUE(FindPair(&relay, 100, &dwPair, &lpThis, &lpPeer));
    EXPECT_EQ(dwPair, 0u);
    EXPECT_EQ(lpPeer->sSocket, 200u);
    EXPECT_FALSE(FindPair(&relay, 101, &dwPair, &lpThis, &lpPeer));
    EXPECT_FALSE(FindPair(&relay, 3, &dwPair, &lpThis, &lpPeer));  // the listener has no pair
    RemovePair(&relay, 2);  // the last entry: nothing moves
    ASSERT_TRUE(FindPair(&relay, 103, &dwPair, &lpThis, &lpPeer));
    EXPECT_EQ(dwPair, 1u);
}

TEST(TcpRelayPairs, ReportsOfAClosedSocketAreToldFromItsSuccessor)
{
    Registration reg{};
    TcpRelay relay;
    InitRelay(&relay, &reg);
    relay.dwLastTag = TAG_MASK - 1;  // the tags wrap on the way
    TrackSocket(&relay, 9, 0);
    NetReady old{9, NET_POLL_WRITE, relay.mapSlots.at(9).dwTag};
    EXPECT_TRUE(IsCurrentReport(&relay, &old));
    ForgetSocket(&relay, 9);
    EXPECT_FALSE(IsCurrentReport(&relay, &old));
    // The number handed out again, to another socket.
    TrackSocket(&relay, 9, 1);
    NetReady fresh{9, NET_POLL_WRITE, relay.mapSlots.at(9).dwTag};
    EXPECT_FALSE(IsCurrentReport(&relay, &old));
    EXPECT_TRUE(IsCurrentReport(&relay, &fresh));
    EXPECT_EQ(fresh.dwTag, 0u);
    AddToList(&relay, &relay.ReadList, 9);
    EXPECT_TRUE(IsCurrentReportInList(&relay, &fresh, &relay.ReadList));
    EXPECT_FALSE(IsCurrentReportInList(&relay, &fresh, &relay.WriteList));
    EXPECT_FALSE(IsCurrentReportInList(&relay, &old, &relay.ReadList));
    RemoveFromList(&relay, &relay.ReadList, 9);
    ForgetSocket(&relay, 9);
    TrackSocket(&relay, 9, 2);
    NetReady third{9, NET_POLL_WRITE, 1};
    EXPECT_TRUE(IsCurrentReport(&relay, &third));
    EXPECT_FALSE(IsCurrentReport(&relay, &fresh));
}

// A connected loopback socket of ours, its peer, and a listener.
struct LoopbackPair {
    NetSocket sListen, sOurs, sPeer;
};

LoopbackPair OpenLoopbackPair()
{
    LoopbackPair lp{};
    SockAddrIn sa{};
    sa.wFamily = NET_AF_INET;
    sa.dwAddress = NetInetAddr("127.0.0.1");
    lp.sListen = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    EXPECT_EQ(NetBind(lp.sListen, &sa), 0);
    EXPECT_EQ(NetListen(lp.sListen, 8), 0);
    EXPECT_EQ(NetGetSockName(lp.sListen, &sa), 0);
    lp.sPeer = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    EXPECT_EQ(NetConnect(lp.sPeer, &sa), NET_CONNECT_DONE);
    lp.sOurs = NetAccept(lp.sListen, nullptr);
    return lp;
}

// The poller's reports carry the tag of the socket's interest; a socket
// closed after NetUnwatchClosing is no longer reported, and a new socket
// under its number is watched afresh with its own tag.
TEST(Poller, ReportsCarryTheTagOfTheSocketNowUnderTheNumber)
{
    NetPoller hPoller = NetCreatePoller();
    ASSERT_NE(hPoller, nullptr);
    LoopbackPair lp = OpenLoopbackPair();
    ASSERT_EQ(NetSetInterestTag(hPoller, lp.sOurs, NET_POLL_READ, 7), 0);
    ASSERT_EQ(NetSend(lp.sPeer, "x", 1, 0), 1);
    NetReady aReady[4];
    ASSERT_EQ(NetWaitPoller(hPoller, aReady, 4, 5000), 1);
    EXPECT_EQ(aReady[0].s, lp.sOurs);
    EXPECT_EQ(aReady[0].dwTag, 7u);

    // A second connection waits in the backlog; closing ours frees its
    // number, which the accept takes again (the lowest free descriptor).
    SockAddrIn sa{};
    ASSERT_EQ(NetGetSockName(lp.sListen, &sa), 0);
    NetSocket sPeer2 = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    ASSERT_EQ(NetConnect(sPeer2, &sa), NET_CONNECT_DONE);
    NetSocket sOld = lp.sOurs;
    NetUnwatchClosing(hPoller, sOld);
    NetClose(sOld);
    EXPECT_EQ(NetWaitPoller(hPoller, aReady, 4, 50), 0);
    NetSocket sNew = NetAccept(lp.sListen, nullptr);
    ASSERT_EQ(sNew, sOld);
    ASSERT_EQ(NetSetInterestTag(hPoller, sNew, NET_POLL_READ, 8), 0);
    EXPECT_EQ(NetWaitPoller(hPoller, aReady, 4, 50), 0);  // nothing sent on it yet
    ASSERT_EQ(NetSend(sPeer2, "y", 1, 0), 1);
    ASSERT_EQ(NetWaitPoller(hPoller, aReady, 4, 5000), 1);
    EXPECT_EQ(aReady[0].s, sNew);
    EXPECT_EQ(aReady[0].dwTag, 8u);
    // Only a change of tag, same conditions: the reports follow it.
    ASSERT_EQ(NetSetInterestTag(hPoller, sNew, NET_POLL_READ, 9), 0);
    ASSERT_EQ(NetWaitPoller(hPoller, aReady, 4, 5000), 1);
    EXPECT_EQ(aReady[0].dwTag, 9u);

    NetDestroyPoller(hPoller);
    for (NetSocket s : {sNew, sPeer2, lp.sPeer, lp.sListen})
        NetClose(s);
}

// A listener that the pollers of several relay threads share: its exclusive
// watch can be given a new tag, moved to the back of the line and dropped
// (epoll refuses to change an exclusive watch in place), and two pollers
// that watch it both see a waiting client when neither waits.
TEST(Poller, AListenerSharedByPollersIsWatchedExclusively)
{
    NetPoller ahPollers[2] = {NetCreatePoller(), NetCreatePoller()};
    ASSERT_NE(ahPollers[0], nullptr);
    ASSERT_NE(ahPollers[1], nullptr);
    LoopbackPair lp = OpenLoopbackPair();
    NetSocket sClient = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    SockAddrIn sa{};
    ASSERT_EQ(NetGetSockName(lp.sListen, &sa), 0);
    ASSERT_EQ(NetConnect(sClient, &sa), NET_CONNECT_DONE);
    NetReady aReady[4];
    for (NetPoller hPoller : ahPollers) {
        ASSERT_EQ(NetSetInterestTag(hPoller, lp.sListen, (uint32_t)NET_POLL_READ | NET_POLL_EXCLUSIVE, 3), 0);
        ASSERT_EQ(NetWaitPoller(hPoller, aReady, 4, 5000), 1);
        EXPECT_EQ(aReady[0].s, lp.sListen);
        EXPECT_EQ(aReady[0].dwConditions, (uint32_t)NET_POLL_READ);
        EXPECT_EQ(aReady[0].dwTag, 3u);
    }
    ASSERT_EQ(NetSetInterestTag(ahPollers[0], lp.sListen, (uint32_t)NET_POLL_READ | NET_POLL_EXCLUSIVE, 4), 0);
    ASSERT_EQ(NetYieldListener(ahPollers[0], lp.sListen), 0);
    ASSERT_EQ(NetWaitPoller(ahPollers[0], aReady, 4, 5000), 1);
    EXPECT_EQ(aReady[0].dwTag, 4u);
    ASSERT_EQ(NetSetInterestTag(ahPollers[0], lp.sListen, 0, 0), 0);
    EXPECT_EQ(NetWaitPoller(ahPollers[0], aReady, 4, 50), 0);
    ASSERT_EQ(NetWaitPoller(ahPollers[1], aReady, 4, 5000), 1);

    for (NetPoller hPoller : ahPollers)
        NetDestroyPoller(hPoller);
    for (NetSocket s : {sClient, lp.sOurs, lp.sPeer, lp.sListen})
        NetClose(s);
}

// A relay with a poller and one open pair, both of whose sockets are in no
// list and watched for errors only, as a paused or an ended reader is.
struct WatchedPair {
    Registration reg{};
    TcpRelay relay;
    LoopbackPair lpClient, lpServer;
};

void OpenWatchedPair(WatchedPair *lpw)
{
    InitRelay(&lpw->relay, &lpw->reg);
    lpw->relay.hPoller = NetCreatePoller();
    ASSERT_NE(lpw->relay.hPoller, nullptr);
    lpw->lpClient = OpenLoopbackPair();
    lpw->lpServer = OpenLoopbackPair();
    ConnectionPair pair{};
    pair.Client.sSocket = lpw->lpClient.sOurs;
    pair.Server.sSocket = lpw->lpServer.sOurs;
    lpw->relay.vPairs.push_back(pair);
    for (NetSocket s : {pair.Client.sSocket, pair.Server.sSocket}) {
        TrackSocket(&lpw->relay, s, 0);
        WatchErrors(&lpw->relay, s, true);
    }
    FlushInterest(&lpw->relay);
}

// A reset of one end, seen while no list holds it, aborts the pair and
// resets the other end's connection.
TEST(TcpRelayErrors, AResetOfAnEndInNoListIsPassedOn)
{
    WatchedPair w{};
    OpenWatchedPair(&w);
    NetReady aReady[4];
    ASSERT_EQ(NetSend(w.lpClient.sPeer, "abc", 3, 0), 3);
    EXPECT_EQ(NetWaitPoller(w.relay.hPoller, aReady, 4, 50), 0) << "bytes alone are not watched";
    NetSetAbortiveClose(w.lpClient.sPeer);
    NetClose(w.lpClient.sPeer);
    ASSERT_EQ(NetWaitPoller(w.relay.hPoller, aReady, 4, 5000), 1);
    EXPECT_EQ(aReady[0].s, w.lpClient.sOurs);
    EXPECT_EQ(aReady[0].dwConditions, (uint32_t)NET_POLL_ERROR);
    ASSERT_TRUE(IsWatchedForErrorsOnly(&w.relay, aReady[0].s));
    HandleError(&w.relay, aReady[0].s);
    EXPECT_TRUE(w.relay.vPairs.empty());
    char ab[8];
    EXPECT_EQ(NetRecv(w.lpServer.sPeer, ab, sizeof ab, 0), -1) << "the other end was not reset";
    NetDestroyPoller(w.relay.hPoller);
    for (NetSocket s : {w.lpServer.sPeer, w.lpClient.sListen, w.lpServer.sListen})
        NetClose(s);
}

// A hang-up alone (the socket shut both ways, bytes still to read) leaves
// the pair as it is and ends the watch, which would report it at every wait.
TEST(TcpRelayErrors, AHangUpAloneIsWatchedNoLonger)
{
    WatchedPair w{};
    OpenWatchedPair(&w);
    NetReady aReady[4];
    ASSERT_EQ(NetSend(w.lpClient.sPeer, "abc", 3, 0), 3);
    ASSERT_EQ(NetShutdown(w.lpClient.sPeer, NET_SD_SEND), 0);
    ASSERT_EQ(NetShutdown(w.lpClient.sOurs, NET_SD_SEND), 0);
    ASSERT_EQ(NetWaitPoller(w.relay.hPoller, aReady, 4, 5000), 1);
    EXPECT_EQ(aReady[0].s, w.lpClient.sOurs);
    EXPECT_EQ(aReady[0].dwConditions, (uint32_t)NET_POLL_ERROR);
    HandleError(&w.relay, aReady[0].s);
    ASSERT_EQ(w.relay.vPairs.size(), 1u);
    FlushInterest(&w.relay);
    EXPECT_EQ(NetWaitPoller(w.relay.hPoller, aReady, 4, 50), 0);
    NetDestroyPoller(w.relay.hPoller);
    for (const LoopbackPair &lp : {w.lpClient, w.lpServer})
        for (NetSocket s : {lp.sOurs, lp.sPeer, lp.sListen})
            NetClose(s);
}

// A client accepted by the relay whose connect to the internal server then
// ends: while the connect is under way a look at it is due (the wait has
// an end), and once no connect is under way nothing is due any more, so
// that the waits of an open pair have no end to set and cancel.
TEST(TcpRelayConnects, NoLookIsDueOnceNoConnectIsUnderWay)
{
    LoopbackPair lpOuter = OpenLoopbackPair(), lpInner = OpenLoopbackPair();
    Registration reg{};
    InitRegistrationOptions(&reg.Options);
    reg.sListen = lpOuter.sListen;
    SockAddrIn saInner{};
    ASSERT_EQ(NetGetSockName(lpInner.sListen, &saInner), 0);
    reg.saTarget = NetAddressFromIn(&saInner);
    TcpRelay relay;
    InitRelay(&relay, &reg);
    relay.hPoller = NetCreatePoller();
    ASSERT_NE(relay.hPoller, nullptr);
    relay.qwNowMs = 1000;
    SockAddrIn saOuter{};
    ASSERT_EQ(NetGetSockName(lpOuter.sListen, &saOuter), 0);
    NetSocket sClient = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    ASSERT_EQ(NetConnect(sClient, &saOuter), NET_CONNECT_DONE);
    ASSERT_TRUE(AcceptClient(&relay));
    ASSERT_EQ(relay.vPairs.size(), 1u);
    // A connect on loopback that ended within the call opens the pair at
    // once, and then there is nothing to look at in the first place.
    if (relay.vPairs[0].Server.wState == END_CONNECTING) {
        EXPECT_EQ(relay.nConnecting, 1u);
        EXPECT_EQ(relay.qwNextConnectScanMs, 1000 + (uint64_t)reg.Options.dwConnectTimeoutSeconds * 1000);
        FlushInterest(&relay);
        NetReady aReady[4];
        ASSERT_EQ(NetWaitPoller(relay.hPoller, aReady, 4, 5000), 1);
        ASSERT_EQ(aReady[0].s, relay.vPairs[0].Server.sSocket);
        HandleWritable(&relay, aReady[0].s, aReady[0].dwConditions);
    }
    ASSERT_EQ(relay.vPairs.size(), 1u);
    EXPECT_EQ(relay.vPairs[0].Server.wState, (uint16_t)END_OPEN);
    EXPECT_EQ(relay.nConnecting, 0u);
    EXPECT_EQ(relay.qwNextConnectScanMs, 0u);
    NetDestroyPoller(relay.hPoller);
    NetSocket sServer = NetAccept(lpInner.sListen, nullptr);
    for (NetSocket s : {relay.vPairs[0].Client.sSocket, relay.vPairs[0].Server.sSocket, sClient, sServer,
                        lpOuter.sOurs, lpOuter.sPeer, lpOuter.sListen, lpInner.sOurs, lpInner.sPeer,
                        lpInner.sListen})
        NetClose(s);
    delete[] relay.lpRelayBuffer;
}

// A wake, once signalled, is reported at every wait of every poller that
// watches it, and lasts while anyone holds it.
TEST(Wake, ASignalIsSeenByEveryWatcherAtEveryWait)
{
    NetWake hWake = NetCreateWake();
    ASSERT_NE(hWake, nullptr);
    NetPoller ahPollers[2] = {NetCreatePoller(), NetCreatePoller()};
    for (NetPoller hPoller : ahPollers)
        ASSERT_EQ(NetSetInterest(hPoller, NetWakeWatch(hWake), NET_POLL_READ), 0);
    NetReady aReady[2];
    EXPECT_EQ(NetWaitPoller(ahPollers[0], aReady, 2, 50), 0);
    NetHoldWake(hWake);
    NetSignalWake(hWake);
    for (int nWait = 0; nWait < 3; ++nWait) {
        for (NetPoller hPoller : ahPollers) {
            ASSERT_EQ(NetWaitPoller(hPoller, aReady, 2, 5000), 1);
            EXPECT_EQ(aReady[0].s, NetWakeWatch(hWake));
            EXPECT_EQ(aReady[0].dwConditions, (uint32_t)NET_POLL_READ);
        }
    }
    NetCloseWake(hWake);
    ASSERT_EQ(NetWaitPoller(ahPollers[1], aReady, 2, 5000), 1);  // the second holder still has it
    for (NetPoller hPoller : ahPollers)
        NetDestroyPoller(hPoller);
    NetCloseWake(hWake);
}

}  // namespace
