// fg-udpsink: counts the datagrams that reach a UDP port.
//
//   fg-udpsink --port P --stats-port Q
//
// Each sender tags its datagrams with a run number of its own (bytes 8 to 11),
// and the sink counts every tag apart, so that datagrams that a relay still
// delivers from an earlier run are never counted for the next one.  A
// connection to the TCP stats port on 127.0.0.1 that sends "TAG\n" gets one
// line, "DATAGRAMS BYTES\n", the counts of that tag so far, and is closed.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "benchutil.h"

namespace {

struct TagCount {
    std::atomic<uint32_t> dwTag{0};     // 0: a free slot
    std::atomic<uint64_t> qwDatagrams{0};
    std::atomic<uint64_t> qwBytes{0};
};

const size_t TAG_SLOTS = 4096;
TagCount aTags[TAG_SLOTS];

// Only the receiving thread claims slots; the stats thread only reads.
TagCount *FindTag(uint32_t dwTag, bool bClaim)
{
    for (size_t i = 0; i < TAG_SLOTS; i++) {
        TagCount &t = aTags[(dwTag + i) % TAG_SLOTS];
        uint32_t dw = t.dwTag.load();
        if (dw == dwTag)
            return &t;
        if (dw == 0) {
            if (!bClaim)
                return nullptr;
            t.dwTag.store(dwTag);
            return &t;
        }
    }
    return nullptr;
}

void ServeStats(int sStats)
{
    for (;;) {
        int s = accept(sStats, nullptr, nullptr);
        if (s < 0)
            continue;
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char szLine[32];
        size_t nLine = 0;
        while (nLine + 1 < sizeof szLine) {
            ssize_t nRead = recv(s, szLine + nLine, 1, 0);
            if (nRead <= 0 || szLine[nLine] == '\n')
                break;
            nLine++;
        }
        szLine[nLine] = 0;
        uint32_t dwTag = (uint32_t)std::strtoul(szLine, nullptr, 10);
        TagCount *lpt = dwTag ? FindTag(dwTag, false) : nullptr;
        char sz[64];
        int n = std::snprintf(sz, sizeof sz, "%llu %llu\n",
                              (unsigned long long)(lpt ? lpt->qwDatagrams.load() : 0),
                              (unsigned long long)(lpt ? lpt->qwBytes.load() : 0));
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
        for (int i = 0; i < n; i++) {
            uint32_t dwTag = 0;
            if (amsg[i].msg_len >= 12)
                std::memcpy(&dwTag, (char *)aiov[i].iov_base + 8, 4);
            TagCount *lpt = dwTag ? FindTag(dwTag, true) : nullptr;
            if (lpt) {
                lpt->qwDatagrams.fetch_add(1, std::memory_order_relaxed);
                lpt->qwBytes.fetch_add(amsg[i].msg_len, std::memory_order_relaxed);
            }
        }
    }
}
