// Moving chunks, over real loopback sockets: an urgent byte that a reader in
// pipe mode meets is relayed as urgent data, in its place; a stream in full
// flow gets larger pipes, which go back to the free pipes small.
#include <gtest/gtest.h>

#include <algorithm>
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

// Waits, within a bound, until s has at least nWanted bytes to read or its
// count stops growing.
static void WaitForPending(NetSocket s, uint32_t nWanted)
{
    uint32_t dwPending = 0, dwBefore = 0;
    for (int i = 0; i < 400; ++i) {
        NetPendingBytes(s, &dwPending);
        if (dwPending >= nWanted || (i >= 20 && dwPending == dwBefore && dwPending > 0))
            return;
        dwBefore = dwPending;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(TcpRelayMoves, AFullStreamGrowsItsPipesAndGivesThemBackSmall)
{
    Registration reg{};
    TcpRelay relay;
    InitRelay(&relay, &reg);
    relay.lpRelayBuffer = new char[RELAY_BUFFER_SIZE];
    relay.bPipes = true;
    NetPipe hPipe = NetOpenPipe();
    if (!hPipe)
        GTEST_SKIP() << "no relay pipes here";
    NetClosePipe(hPipe);

    SocketPair in, out;
    NetSetBlocking(out.sRead, 1);
    const size_t nTotal = 24u << 20;
    std::thread sender([&] {
        std::string sBlock(1 << 16, 0);
        for (size_t nSent = 0; nSent < nTotal; nSent += sBlock.size()) {
            for (size_t i = 0; i < sBlock.size(); ++i)
                sBlock[i] = (char)((nSent + i) * 7 % 251);
            if (NetSend(in.sWrite, sBlock.data(), (int)sBlock.size(), 0) != (int)sBlock.size())
                return;
        }
        NetShutdown(in.sWrite, NET_SD_SEND);
    });
    size_t nReceived = 0;
    bool bInOrder = true;
    std::thread receiver([&] {
        std::string sBuf(1 << 16, 0);
        for (;;) {
            int n = NetRecv(out.sRead, &sBuf[0], (int)sBuf.size(), 0);
            if (n <= 0)
                return;
            for (int i = 0; i < n; ++i)
                bInOrder = bInOrder && sBuf[(size_t)i] == (char)((nReceived + (size_t)i) * 7 % 251);
            nReceived += (size_t)n;
        }
    });

    PairEnd reader{}, writer{};
    reader.sSocket = in.sRead;
    reader.bPipeReads = true;
    writer.sSocket = out.sWrite;
    uint32_t nLargest = 0;
    int nLargestShift = 0;
    bool bFreeSmall = true;
    size_t nRelayed = 0;
    for (int nPasses = 0; nPasses < 20000; ++nPasses) {
        // The reader lags, as a busy relay does: its socket fills up.
        WaitForPending(in.sRead, 1u << 20);
        RelayChunk chunk{};
        int nGot = ReceiveChunk(&relay, &reader, RELAY_BUFFER_SIZE, false, &chunk);
        if (nGot == RECEIVE_ENDED || nGot == RECEIVE_FAILED)
            break;
        if (nGot != RECEIVE_GOT)
            continue;
        nLargest = std::max(nLargest, chunk.nBytes);
        nLargestShift = std::max(nLargestShift, (int)reader.nPipeChunkShift);
        nRelayed += chunk.nBytes;
        // The writer's socket blocks: every send takes the whole chunk.
        while (chunk.nBytes && SendChunk(&writer, &chunk) != SEND_FAILED) {
        }
        ReleaseChunk(&relay, &chunk);
        for (NetPipe hFree : relay.vFreePipes)
            bFreeSmall = bFreeSmall && NetPipeCapacity(hFree) <= RELAY_BUFFER_SIZE;
    }
    NetShutdown(out.sWrite, NET_SD_SEND);
    sender.join();
    receiver.join();
    EXPECT_EQ(nRelayed, nTotal);
    EXPECT_EQ(nReceived, nTotal);
    EXPECT_TRUE(bInOrder);
    EXPECT_TRUE(bFreeSmall);
    if (NetMaxPipeCapacity() >= 2 * RELAY_BUFFER_SIZE) {
        EXPECT_GT(nLargest, (uint32_t)RELAY_BUFFER_SIZE);
        EXPECT_GT(nLargestShift, 0);
    }
    EXPECT_LE(nLargest, (uint32_t)NetMaxPipeCapacity());

    // Small moves take the chunks back down.
    std::string sSmall(20000, 's');
    for (int i = 0; i < 8 && reader.nPipeChunkShift; ++i) {
        SocketPair again;
        reader.sSocket = again.sRead;
        reader.bPipeReads = true;
        ASSERT_EQ(NetSend(again.sWrite, sSmall.data(), (int)sSmall.size(), 0), (int)sSmall.size());
        WaitForPending(again.sRead, (uint32_t)sSmall.size());
        RelayChunk chunk{};
        ASSERT_EQ(ReceiveChunk(&relay, &reader, RELAY_BUFFER_SIZE, false, &chunk), RECEIVE_GOT);
        ReleaseChunk(&relay, &chunk);  // closes the pipe with its bytes
    }
    EXPECT_EQ(reader.nPipeChunkShift, 0);
    CloseFreePipes(&relay);
    delete[] relay.lpRelayBuffer;
}

}  // namespace
