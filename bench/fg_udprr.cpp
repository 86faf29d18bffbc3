// fg-udprr: UDP request and reply, one request outstanding per sender.
//
//   fg-udprr --port P [--senders N] [--threads T] [--seconds S] [--size B]
//            [--lost-ms L]
//
// Each sender has a socket of its own (its own source port), connected to
// 127.0.0.1:P, and sends a datagram of B bytes (64) that carries its number
// and a sequence number; the answer must come back, with the same bytes,
// before it sends the next.  An answer that has not come within L ms (200)
// counts as lost, and the sender goes on with a new request; an answer to
// an earlier request is passed over.  Round trips in a warm-up of 100 ms are
// not counted.  Prints one JSON line: round trips, their rate, p50 and p99
// latency, lost requests.
#include <sys/epoll.h>

#include <thread>

#include "benchutil.h"

namespace {

const uint64_t MS = 1000000ull;

struct UdpSender {
    int s;
    uint32_t dwId;
    uint32_t dwSeq;
    uint64_t qwSentNs;
};

struct RrStats {
    uint64_t qwTrips = 0;
    uint64_t qwLost = 0;
    uint64_t qwErrors = 0;
    std::vector<uint32_t> lpLat;    // units of 100 ns
};

void SendRequest(UdpSender *lpSender, std::vector<char> &lpBuf, RrStats *lpStats)
{
    lpSender->dwSeq++;
    std::memcpy(lpBuf.data(), &lpSender->dwId, 4);
    std::memcpy(lpBuf.data() + 4, &lpSender->dwSeq, 4);
    lpSender->qwSentNs = NowNs();
    if (send(lpSender->s, lpBuf.data(), lpBuf.size(), 0) != (ssize_t)lpBuf.size())
        lpStats->qwErrors++;
}

void RunSenders(std::vector<UdpSender> lpSenders, size_t nSize, uint64_t qwLostNs, uint64_t qwStart,
                uint64_t qwMeasure, uint64_t qwStop, RrStats *lpStats)
{
    int fdEpoll = epoll_create1(0);
    for (size_t i = 0; i < lpSenders.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(fdEpoll, EPOLL_CTL_ADD, lpSenders[i].s, &ev);
    }
    std::vector<char> lpOut(nSize, 'q'), lpIn(65536);
    while (NowNs() < qwStart)
        ;
    for (UdpSender &sender : lpSenders)
        SendRequest(&sender, lpOut, lpStats);
    epoll_event aev[64];
    uint64_t qwNextLossCheck = NowNs() + qwLostNs / 4;
    for (;;) {
        uint64_t qwNow = NowNs();
        if (qwNow >= qwStop)
            break;
        int n = epoll_wait(fdEpoll, aev, 64, 5);
        for (int i = 0; i < n; i++) {
            UdpSender &sender = lpSenders[aev[i].data.u64];
            for (;;) {
                ssize_t nGot = recv(sender.s, lpIn.data(), lpIn.size(), MSG_DONTWAIT);
                if (nGot < 0)
                    break;
                uint32_t dwId = 0, dwSeq = 0;
                if (nGot >= 8) {
                    std::memcpy(&dwId, lpIn.data(), 4);
                    std::memcpy(&dwSeq, lpIn.data() + 4, 4);
                }
                if ((size_t)nGot != nSize || dwId != sender.dwId || dwSeq != sender.dwSeq)
                    continue;  // an answer to an earlier request, or not ours
                uint64_t qwDone = NowNs();
                if (sender.qwSentNs >= qwMeasure && qwDone <= qwStop) {
                    lpStats->qwTrips++;
                    lpStats->lpLat.push_back((uint32_t)std::min<uint64_t>((qwDone - sender.qwSentNs) / 100,
                                                                         0xffffffffull));
                }
                SendRequest(&sender, lpOut, lpStats);
            }
        }
        qwNow = NowNs();
        if (qwNow >= qwNextLossCheck) {
            for (UdpSender &sender : lpSenders) {
                if (qwNow - sender.qwSentNs < qwLostNs)
                    continue;
                if (sender.qwSentNs >= qwMeasure)
                    lpStats->qwLost++;
                SendRequest(&sender, lpOut, lpStats);
            }
            qwNextLossCheck = qwNow + qwLostNs / 4;
        }
    }
    close(fdEpoll);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = ParseOptions(argc, argv, 1);
    int nPort = (int)GetLong(o, "--port", 0);
    int nSenders = (int)GetLong(o, "--senders", 1);
    int nThreads = std::max(1, std::min((int)GetLong(o, "--threads", 1), nSenders));
    double dSeconds = GetDouble(o, "--seconds", 1.0);
    size_t nSize = (size_t)std::max(8L, GetLong(o, "--size", 64));
    uint64_t qwLostNs = (uint64_t)GetLong(o, "--lost-ms", 200) * MS;
    if (nPort <= 0 || nSenders <= 0) {
        std::fprintf(stderr, "usage: fg-udprr --port P [--senders N] [--threads T] [--seconds S] [--size B]\n");
        return 2;
    }
    RaiseNoFile();
    std::vector<std::vector<UdpSender>> lpShares((size_t)nThreads);
    for (int i = 0; i < nSenders; i++) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in saLocal = LoopbackAddress(0);
        sockaddr_in saRelay = LoopbackAddress(nPort);
        if (s < 0 || bind(s, (sockaddr *)&saLocal, sizeof saLocal) != 0 ||
            connect(s, (sockaddr *)&saRelay, sizeof saRelay) != 0) {
            std::printf("{\"error\": \"socket: %s\"}\n", std::strerror(errno));
            return 1;
        }
        lpShares[(size_t)(i % nThreads)].push_back(UdpSender{s, (uint32_t)i + 1, 0, 0});
    }
    uint64_t qwStart = NowNs() + 20 * MS;
    uint64_t qwMeasure = qwStart + 100 * MS;
    uint64_t qwStop = qwMeasure + (uint64_t)(dSeconds * 1e9);
    std::vector<RrStats> lpStats((size_t)nThreads);
    std::vector<std::thread> lpThreads;
    for (int i = 0; i < nThreads; i++)
        lpThreads.emplace_back(RunSenders, lpShares[(size_t)i], nSize, qwLostNs, qwStart, qwMeasure, qwStop,
                               &lpStats[(size_t)i]);
    for (auto &th : lpThreads)
        th.join();
    uint64_t qwTrips = 0, qwLost = 0, qwErrors = 0;
    std::vector<uint32_t> lpAll;
    for (const RrStats &st : lpStats) {
        qwTrips += st.qwTrips;
        qwLost += st.qwLost;
        qwErrors += st.qwErrors;
        lpAll.insert(lpAll.end(), st.lpLat.begin(), st.lpLat.end());
    }
    double dP50 = PercentileUs(lpAll, 50), dP99 = PercentileUs(lpAll, 99);
    std::printf("{\"trips\": %llu, \"seconds\": %.4f, \"rate\": %.1f, \"p50_us\": %.2f, \"p99_us\": %.2f, "
                "\"lost\": %llu, \"errors\": %llu, \"senders\": %d}\n",
                (unsigned long long)qwTrips, dSeconds, (double)qwTrips / dSeconds, dP50, dP99,
                (unsigned long long)qwLost, (unsigned long long)qwErrors, nSenders);
    for (auto &share : lpShares)
        for (UdpSender &sender : share)
            close(sender.s);
    return 0;
}
