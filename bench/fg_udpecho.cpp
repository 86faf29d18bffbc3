// fg-udpecho: answers every datagram with the same bytes, to its source.
//
//   fg-udpecho --port P [--threads N]
//
// Each thread has its own socket on the port (SO_REUSEPORT), takes datagrams
// in batches (recvmmsg) and answers them in one call (sendmmsg).
#include <sys/socket.h>

#include <thread>

#include "benchutil.h"

namespace {

const int BATCH = 64;
const size_t DATAGRAM_MAX = 65536;

void Serve(int nPort)
{
    int s = OpenListener(nPort, SOCK_DGRAM);
    int nBuf = 16 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &nBuf, sizeof nBuf) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof nBuf);
    std::vector<char> lpBuf(BATCH * DATAGRAM_MAX);
    mmsghdr amsg[BATCH];
    iovec aiov[BATCH];
    sockaddr_storage ass[BATCH];
    for (;;) {
        for (int i = 0; i < BATCH; i++) {
            aiov[i].iov_base = lpBuf.data() + i * DATAGRAM_MAX;
            aiov[i].iov_len = DATAGRAM_MAX;
            amsg[i] = mmsghdr{};
            amsg[i].msg_hdr.msg_iov = &aiov[i];
            amsg[i].msg_hdr.msg_iovlen = 1;
            amsg[i].msg_hdr.msg_name = &ass[i];
            amsg[i].msg_hdr.msg_namelen = sizeof ass[i];
        }
        int n = recvmmsg(s, amsg, BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0)
            continue;
        for (int i = 0; i < n; i++)
            aiov[i].iov_len = amsg[i].msg_len;
        int nSent = 0;
        while (nSent < n) {
            int r = sendmmsg(s, amsg + nSent, (unsigned)(n - nSent), 0);
            if (r <= 0)
                r = 1;  // a datagram that cannot be answered is passed over
            nSent += r;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = ParseOptions(argc, argv, 1);
    int nPort = (int)GetLong(o, "--port", 0);
    int nThreads = (int)GetLong(o, "--threads", 1);
    if (nPort <= 0 || nThreads <= 0) {
        std::fprintf(stderr, "usage: fg-udpecho --port P [--threads N]\n");
        return 2;
    }
    std::vector<std::thread> lpThreads;
    for (int i = 0; i < nThreads; i++)
        lpThreads.emplace_back(Serve, nPort);
    for (auto &th : lpThreads)
        th.join();
}
