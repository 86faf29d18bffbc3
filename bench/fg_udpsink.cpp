// fg-udpsink: counts the datagrams that reach a UDP port.
//
//   fg-udpsink --port P --stats-port Q
//
// Every connection to the TCP stats port on 127.0.0.1 is answered with one
// line, "DATAGRAMS BYTES\n", the totals so far, and closed.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "benchutil.h"

namespace {

std::atomic<uint64_t> qwDatagrams{0};
std::atomic<uint64_t> qwBytes{0};

void ServeStats(int sStats)
{
    for (;;) {
        int s = accept(sStats, nullptr, nullptr);
        if (s < 0)
            continue;
        char sz[64];
        int n = std::snprintf(sz, sizeof sz, "%llu %llu\n",
                              (unsigned long long)qwDatagrams.load(),
                              (unsigned long long)qwBytes.load());
        SendAll(s, sz, (size_t)n);
        close(s);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = ParseOptions(argc, argv, 1);
    int nPort = (int)GetLong(o, "--port", 0);
    int nStatsPort = (int)GetLong(o, "--stats-port", 0);
    if (nPort <= 0 || nStatsPort <= 0) {
        std::fprintf(stderr, "usage: fg-udpsink --port P --stats-port Q\n");
        return 2;
    }
    int s = OpenListener(nPort, SOCK_DGRAM);
    // A deep queue, so that the sink is never where datagrams are lost.
    int nBuf = 64 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &nBuf, sizeof nBuf) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof nBuf);
    std::thread(ServeStats, OpenListener(nStatsPort, SOCK_STREAM)).detach();

    const int BATCH = 64;
    const size_t DATAGRAM_MAX = 65536;
    std::vector<char> lpBuf(BATCH * DATAGRAM_MAX);
    mmsghdr amsg[BATCH];
    iovec aiov[BATCH];
    for (;;) {
        for (int i = 0; i < BATCH; i++) {
            aiov[i].iov_base = lpBuf.data() + i * DATAGRAM_MAX;
            aiov[i].iov_len = DATAGRAM_MAX;
            amsg[i] = mmsghdr{};
            amsg[i].msg_hdr.msg_iov = &aiov[i];
            amsg[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(s, amsg, BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0)
            continue;
        uint64_t qw = 0;
        for (int i = 0; i < n; i++)
            qw += amsg[i].msg_len;
        qwDatagrams += (uint64_t)n;
        qwBytes += qw;
    }
}
