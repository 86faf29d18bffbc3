// Moving chunks: an urgent byte that a reader in pipe mode meets is relayed
// as urgent data, in its place, over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/common.h"
#include "forwarders/tcprelay.h"

namespace {

// A connected loopback pair: what sWrite sends, sRead receives.
struct SocketPair {
    NetSocket sWrite = INVALID_NET_SOCKET;
    NetSocket sRead = INVALID_NET_SOCKET;

    SocketPair()
    {
        NetSocket sListen = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
        // Port 0 lets the system pick a free port; NetGetSockName then writes the chosen one back
        // into sa, which NetConnect needs.
        SockAddrIn sa = MakeSockAddr(LoopbackAddress(), 0);
        NetBind(sListen, &sa);
        NetListen(sListen, 1);
        NetGetSockName(sListen, &sa);
        sWrite = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
        // The backlog lets this connect finish before the accept below, so one thread can play
        // both ends.
        NetConnect(sWrite, &sa);
        sRead = NetAccept(sListen, nullptr);
        NetClose(sListen);
        // Only the reading end stops blocking, so a receive on a drained socket returns and the
        // test's read loop can end.
        NetSetBlocking(sRead, 0);
    }
    ~SocketPair()
    {
        NetClose(sWrite);
        NetClose(sRead);
    }
};

TEST(TcpRelayMoves, AnUrgentByteMetInPipeModeIsRelayedAsUrgent)
{
    Registration reg{};
    TcpRelay relay;
    InitRelay(&relay, &reg);
    relay.lpRelayBuffer = new char[RELAY_BUFFER_SIZE];
    relay.bPipes = true;
    // Opened only to learn whether pipes can be had here, and closed again at once.
    NetPipe hPipe = NetOpenPipe();
    if (!hPipe)
        GTEST_SKIP() << "no relay pipes here";
    NetClosePipe(hPipe);

    SocketPair pair;
    const uint32_t nBefore = 40000, nAfter = 3000;
    std::string sBefore(nBefore, 'a'), sAfter(nAfter, 'b');
    ASSERT_EQ(NetSend(pair.sWrite, sBefore.data(), (int)nBefore, 0), (int)nBefore);
    ASSERT_EQ(NetSend(pair.sWrite, "U", 1, NET_MSG_OOB), 1);
    ASSERT_EQ(NetSend(pair.sWrite, sAfter.data(), (int)nAfter, 0), (int)nAfter);
    // Everything has arrived before the reader looks.
    uint32_t dwPending = 0;
    // Waits at most 200 * 5 ms, about a second, for 43000 pending bytes; after that the test goes
    // on with whatever has arrived.
    for (int i = 0; i < 200 && dwPending < nBefore + nAfter; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        NetPendingBytes(pair.sRead, &dwPending);
    }

    PairEnd reader{};
    reader.sSocket = pair.sRead;
    reader.bPipeReads = true;
    uint32_t nOrdinaryBefore = 0, nOrdinaryAfter = 0;
    std::string sUrgent;
    for (int i = 0; i < 100; ++i) {
        RelayChunk chunk{};
        int nReceived = ReceiveChunk(&relay, &reader, RELAY_BUFFER_SIZE, false, &chunk);
        if (nReceived != RECEIVE_GOT)
            break;
        if (chunk.bUrgent)
            sUrgent.append(chunk.lpBytes, chunk.nBytes);
        else
            (sUrgent.empty() ? nOrdinaryBefore : nOrdinaryAfter) += chunk.nBytes;
        ReleaseChunk(&relay, &chunk);
    }
    EXPECT_EQ(sUrgent, "U");
    EXPECT_EQ(nOrdinaryBefore, nBefore);
    EXPECT_EQ(nOrdinaryAfter, nAfter);
    CloseFreePipes(&relay);
    delete[] relay.lpRelayBuffer;
}

}  // namespace
