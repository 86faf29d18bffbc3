// A session's replies over a socket whose send buffer is small: the system
// takes part of what waits at each send, and every byte still reaches the
// client whole and in order.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "common/common.h"
#include "control/session.h"

namespace {

// A connected loopback pair: the session's end with a 4 KiB send buffer,
// the client's with a 4 KiB receive buffer.
struct SessionPair {
    NetSocket sSession = INVALID_NET_SOCKET;
    NetSocket sClient = INVALID_NET_SOCKET;

    SessionPair()
    {
        int nSize = 4096;
        NetSocket sListen = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
        SockAddrIn sa = MakeSockAddr(LoopbackAddress(), 0);
        NetBind(sListen, &sa);
        NetListen(sListen, 1);
        NetGetSockName(sListen, &sa);
        sClient = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
        setsockopt((int)sClient, SOL_SOCKET, SO_RCVBUF, &nSize, sizeof nSize);
        NetConnect(sClient, &sa);
        sSession = NetAccept(sListen, nullptr);
        NetClose(sListen);
        setsockopt((int)sSession, SOL_SOCKET, SO_SNDBUF, &nSize, sizeof nSize);
        NetSetBlocking(sClient, 0);
    }
    ~SessionPair()
    {
        NetClose(sClient);
    }
};

TEST(SessionOutput, LongRepliesToASlowReaderArriveWholeAndInOrder)
{
    SessionPair pair;
    TimePoint tpNow = std::chrono::steady_clock::now();
    AdminSession *lpSession = CreateAdminSession(pair.sSession, tpNow);
    ASSERT_NE(lpSession, nullptr);
    // Lines of several lengths, each numbered, so that a lost piece shows.
    const int LINES = 20000;
    std::string sExpected;
    std::string sReceived;
    int nQueued = 0;
    char achChunk[1000];
    for (int nRounds = 0; nRounds < 1000000 && (nQueued < LINES || sReceived.size() < sExpected.size());
         ++nRounds) {
        // Replies are queued while fewer than the output limit wait, as the
        // session's commands do.
        while (nQueued < LINES && lpSession->vOutput.size() - lpSession->nOutputSent <= OUTPUT_LIMIT) {
            std::string sLine = "*line=" + std::to_string(nQueued) + " " + std::string((size_t)(nQueued % 97), 'x');
            SendReply(lpSession, "%s\r\n", sLine.c_str());
            sExpected += sLine + "\r\n";
            ++nQueued;
        }
        int nReceived = NetRecv(pair.sClient, achChunk, (int)sizeof achChunk, 0);
        if (nReceived > 0)
            sReceived.append(achChunk, (size_t)nReceived);
        ASSERT_TRUE(FlushSessionOutput(lpSession, std::chrono::steady_clock::now()));
    }
    EXPECT_FALSE(HasSessionOutput(lpSession));
    ASSERT_EQ(sReceived.size(), sExpected.size());
    EXPECT_TRUE(sReceived == sExpected);
    ReleaseAdminSession(lpSession);
}

} // namespace
