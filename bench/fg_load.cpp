// fg-load: the load generator of the benchmarks.
//
//   fg-load bulk      --port P [--conns N] [--seconds S]
//   fg-load pingpong  --port P [--conns N] [--threads T] [--seconds S] [--size B]
//                     [--pause-us U]  (a pause after each round trip of a connection,
//                                      which holds up the others of its thread)
//   fg-load connrate  --port P [--workers W] [--threads T] [--seconds S]
//   fg-load hold      --port P [--conns N] [--threads T] [--rounds R]
//                     [--interval-ms I] [--connect-seconds C]
//   fg-load halfclose --port P [--cases I:64,D:1048576,...] [--timeout S]
//   fg-load udp       --port P --stats-port Q [--size B] [--rate R] [--seconds S]
//
// Every mode is bounded in time and prints one JSON object on standard
// output.  "hold" also prints a line "HELD n" once its connections are open
// and have done their first round trip, and then waits (at most a minute)
// for a line on standard input before it closes them, so that the caller can
// measure the relay while every connection is up.
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <thread>

#include "benchutil.h"

namespace {

// Times in this program are nanoseconds from NowNs(). These two factors turn milliseconds and
// seconds into that unit, and dividing by MS gives the milliseconds that poll and epoll_wait take.
const uint64_t MS = 1000000ull;
const uint64_t SECOND = 1000000000ull;

// Keeps fractions of a second: 0.25 becomes 250000000. d must not be negative, because the result
// is unsigned.
uint64_t SecondsNs(double d)
{
    return (uint64_t)(d * 1e9);
}

// The term i >> 8 is what tells one 256-byte block from the next, as i * 131 alone repeats every
// 256 bytes. With seed 5, byte 0 is 35 and byte 256 is 36. The modes use different seeds, so their
// data differ as well.
void FillPattern(std::vector<char> &lp, uint32_t dwSeed)
{
    for (size_t i = 0; i < lp.size(); i++)
        lp[i] = (char)((i * 131 + dwSeed * 7 + (i >> 8)) & 0xff);
}

void MergeLatencies(std::vector<uint32_t> &lpAll, const std::vector<uint32_t> &lp)
{
    lpAll.insert(lpAll.end(), lp.begin(), lp.end());
}

// Latencies are kept in units of 100 ns: 32 bits then hold up to 429 s.
uint32_t ClampNs(uint64_t qw)
{
    // 1234567 ns becomes 12345 units, which PercentileUs later reports as 1234.5 microseconds.
    // Longer times are held at the largest 32-bit value instead of wrapping round to a small one.
    qw /= 100;
    return qw > 0xffffffffull ? 0xffffffffu : (uint32_t)qw;
}

// ---------------------------------------------------------------- bulk

struct BulkResult {
    // One thread fills each result and RunBulk reads it only after the join, so no lock is needed.
    // The fields must start at zero, because qwCounted is put together with |= and bFailed is
    // tested before it is first written.
    uint64_t qwSent;
    uint64_t qwCounted;   // what the sink said it received
    bool bCounted;
    uint64_t qwEndNs;
    bool bFailed;
};

// Sends until qwStop, ends its own direction of the stream and then reads until the peer closes.
// The first eight bytes of the answer are taken as the peer's count of received bytes, so this
// mode needs a peer that answers with such a count and not with an echo.
void RunBulkConn(int s, uint64_t qwStart, uint64_t qwStop, BulkResult *lpr)
{
    std::vector<char> lpBuf(1 << 18);
    FillPattern(lpBuf, 1);
    // Spinning instead of sleeping lets the threads begin within a very short time of each other.
    // It costs a full core per thread during the short lead.
    while (NowNs() < qwStart)
        ;
    uint64_t qwSent = 0;
    // The socket is blocking and the clock is read only between sends, so the last send can run
    // past qwStop. The rate stays right, as it is worked out from the real end time and not from
    // the seconds asked for.
    while (!lpr->bFailed && NowNs() < qwStop) {
        ssize_t n = send(s, lpBuf.data(), lpBuf.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lpr->bFailed = true;
            break;
        }
        qwSent += (uint64_t)n;
    }
    lpr->qwSent = qwSent;
    // Only the sending side is closed: the peer sees the end of the data, while its answer can
    // still come back on the same socket.
    shutdown(s, SHUT_WR);
    // Bounds each wait for the answer to ten seconds. When it runs out, recv returns -1 and the
    // connection is marked as failed instead of hanging the run.
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char ab[8];
    size_t nGot = 0;
    for (;;) {
        ssize_t n = recv(s, lpBuf.data(), lpBuf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                lpr->bFailed = true;
            break;
        }
        // The count may arrive in several pieces, so nGot carries on across reads. Bytes after the
        // eighth are read and dropped, which lets the loop reach the end of the stream.
        for (ssize_t i = 0; i < n && nGot < 8; i++)
            ab[nGot++] = (unsigned char)lpBuf[(size_t)i];
    }
    // Taken after the peer has closed, so the measured time includes the data that was still on
    // its way when sending stopped.
    lpr->qwEndNs = NowNs();
    if (nGot == 8) {
        lpr->bCounted = true;
        // The count comes with its lowest byte first: the bytes 0, 1, 0, 0, 0, 0, 0, 0 mean 256.
        for (int i = 0; i < 8; i++)
            lpr->qwCounted |= (uint64_t)ab[i] << (8 * i);
    }
    close(s);
}

// Opens all connections before any thread starts, so connecting is not part of the measured time.
// The threads then share one start and one stop, and the throughput is the sum of their bytes over
// the time from the start to the last connection's end.
int RunBulk(const Options &o)
{
    int nPort = (int)GetLong(o, "--port", 0);
    int nConns = (int)GetLong(o, "--conns", 1);
    double dSeconds = GetDouble(o, "--seconds", 1.0);
    std::vector<int> lps;
    for (int i = 0; i < nConns; i++) {
        int s = ConnectBlocking(nPort);
        if (s < 0) {
            std::printf("{\"error\": \"connect failed: %s\"}\n", std::strerror(errno));
            return 1;
        }
        lps.push_back(s);
    }
    // The 20 ms lead gives the threads time to be created and to fill their buffers before the
    // common start.
    uint64_t qwStart = NowNs() + 20 * MS;
    uint64_t qwStop = qwStart + SecondsNs(dSeconds);
    // Sized once and not changed afterwards, as each thread holds a pointer to its own element.
    std::vector<BulkResult> lpr(nConns);
    std::vector<std::thread> lpThreads;
    for (int i = 0; i < nConns; i++)
        lpThreads.emplace_back(RunBulkConn, lps[i], qwStart, qwStop, &lpr[i]);
    for (auto &th : lpThreads)
        th.join();
    uint64_t qwBytes = 0, qwSent = 0, qwEnd = qwStart;
    int nCounted = 0, nFailed = 0;
    for (const BulkResult &r : lpr) {
        qwSent += r.qwSent;
        // Without an answer from the sink, the bytes handed to the socket stand in for the bytes
        // received. The printed "counted" tells for how many connections the real count was there.
        qwBytes += r.bCounted ? r.qwCounted : r.qwSent;
        nCounted += r.bCounted;
        nFailed += r.bFailed;
        qwEnd = std::max(qwEnd, r.qwEndNs);
    }
    double dElapsed = (double)(qwEnd - qwStart) / 1e9;
    std::printf("{\"bytes\": %llu, \"sent\": %llu, \"seconds\": %.4f, \"gbps\": %.4f, "
                "\"counted\": %d, \"failed\": %d, \"conns\": %d}\n",
                (unsigned long long)qwBytes, (unsigned long long)qwSent, dElapsed,
                (double)qwBytes / dElapsed / 1e9, nCounted, nFailed, nConns);
    return 0;
}

// ---------------------------------------------------------------- ping-pong

struct PingConn {
    // A connection has at most one message under way. nGot is how much of the current reply has
    // come, and bDead makes the event loop pass over a connection that has failed.
    int s;
    size_t nGot;
    uint64_t qwSentAt;
    bool bDead;
};

// One per thread, merged after the join. In spite of its name, lpLatNs holds the 100 ns units that
// ClampNs makes.
struct PingStats {
    uint64_t qwTrips;
    uint64_t qwErrors;
    std::vector<uint32_t> lpLatNs;
};

// The clock is read before the send, so time spent blocked in the send counts as latency. nGot
// must go back to zero here, or the next reply would be compared from the wrong place.
bool SendPing(PingConn &c, const std::vector<char> &lpMsg)
{
    c.nGot = 0;
    c.qwSentAt = NowNs();
    return SendAll(c.s, lpMsg.data(), lpMsg.size());
}

// Each connection sends its next message only after the whole reply to the last one is in, so the
// rate follows from the latency and the number of connections. The vector of sockets is this
// thread's own copy.
void RunPingThread(std::vector<int> lps, size_t nSize, uint64_t qwPauseUs, uint64_t qwStart, uint64_t qwMeasure,
                   uint64_t qwStop, PingStats *lpStats)
{
    int hEpoll = epoll_create1(0);
    std::vector<PingConn> lpc(lps.size());
    std::vector<char> lpMsg(nSize), lpBuf(nSize);
    FillPattern(lpMsg, 2);
    for (size_t i = 0; i < lps.size(); i++) {
        lpc[i].s = lps[i];
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the index into lpc, which has its final size already. The loop finds
        // the connection from it without a search.
        ev.data.u64 = i;
        epoll_ctl(hEpoll, EPOLL_CTL_ADD, lps[i], &ev);
    }
    while (NowNs() < qwStart)
        ;
    for (PingConn &c : lpc)
        if (!SendPing(c, lpMsg))
            c.bDead = true, lpStats->qwErrors++;
    lpStats->lpLatNs.reserve(1 << 20);
    epoll_event aev[128];
    size_t nLive = lpc.size();
    for (;;) {
        uint64_t qwNow = NowNs();
        if (qwNow >= qwStop || nLive == 0)
            break;
        // The division rounds down, so one is added: with 0.4 ms left the wait is 1 ms and not 0,
        // which would spin. If the wait fails, n is -1 and the loop below does nothing.
        int n = epoll_wait(hEpoll, aev, 128, (int)((qwStop - qwNow) / MS + 1));
        for (int i = 0; i < n; i++) {
            PingConn &c = lpc[aev[i].data.u64];
            if (c.bDead)
                continue;
            // Asks for no more than the rest of the current reply, so a read can't run past the
            // end of lpBuf.
            ssize_t nRead = recv(c.s, lpBuf.data() + c.nGot, nSize - c.nGot, 0);
            if (nRead < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // Only the new piece is compared, at its own offset, so a reply in many pieces is
            // checked once in all. nRead <= 0 must be tested first, since a negative length would
            // turn into a huge size for memcmp.
            if (nRead <= 0 || std::memcmp(lpBuf.data() + c.nGot, lpMsg.data() + c.nGot, (size_t)nRead)) {
                c.bDead = true;
                nLive--;
                lpStats->qwErrors++;
                // Epoll reports a closed or unread socket again and again. Taking it out keeps a
                // dead connection from waking the loop until the stop.
                epoll_ctl(hEpoll, EPOLL_CTL_DEL, c.s, nullptr);
                continue;
            }
            c.nGot += (size_t)nRead;
            if (c.nGot < nSize)
                continue;
            uint64_t qwDone = NowNs();
            // A trip counts only if it began after the warm-up and ended before the stop. One sent
            // at 99 ms of the 100 ms warm-up is left out even if its reply comes at 101 ms.
            if (c.qwSentAt >= qwMeasure && qwDone <= qwStop) {
                lpStats->qwTrips++;
                lpStats->lpLatNs.push_back(ClampNs(qwDone - c.qwSentAt));
            }
            // The pause comes after this trip's time was taken and before the next message is
            // stamped, so it does not enter this connection's own latency.
            if (qwPauseUs)
                std::this_thread::sleep_for(std::chrono::microseconds(qwPauseUs));
            if (!SendPing(c, lpMsg)) {
                c.bDead = true;
                nLive--;
                lpStats->qwErrors++;
            }
        }
    }
    close(hEpoll);
}

int RunPingPong(const Options &o)
{
    int nPort = (int)GetLong(o, "--port", 0);
    int nConns = (int)GetLong(o, "--conns", 1);
    // No more threads than connections, so that no thread is started with an empty share.
    int nThreads = std::min((int)GetLong(o, "--threads", 1), nConns);
    double dSeconds = GetDouble(o, "--seconds", 1.0);
    size_t nSize = (size_t)GetLong(o, "--size", 64);
    uint64_t qwPauseUs = (uint64_t)GetLong(o, "--pause-us", 0);
    std::vector<std::vector<int>> lpShares(nThreads);
    for (int i = 0; i < nConns; i++) {
        int s = ConnectBlocking(nPort);
        if (s < 0) {
            std::printf("{\"error\": \"connect failed: %s\"}\n", std::strerror(errno));
            return 1;
        }
        SetNoDelay(s);
        // Deals the connections out in turn: seven connections on three threads give shares of 3,
        // 2 and 2.
        lpShares[i % nThreads].push_back(s);
    }
    uint64_t qwStart = NowNs() + 20 * MS;
    uint64_t qwMeasure = qwStart + 100 * MS;  // a short warm-up is not counted
    uint64_t qwStop = qwMeasure + SecondsNs(dSeconds);
    std::vector<PingStats> lpStats(nThreads);
    std::vector<std::thread> lpThreads;
    for (int i = 0; i < nThreads; i++)
        lpThreads.emplace_back(RunPingThread, lpShares[i], nSize, qwPauseUs, qwStart, qwMeasure, qwStop,
                               &lpStats[i]);
    for (auto &th : lpThreads)
        th.join();
    uint64_t qwTrips = 0, qwErrors = 0;
    std::vector<uint32_t> lpAll;
    for (const PingStats &st : lpStats) {
        qwTrips += st.qwTrips;
        qwErrors += st.qwErrors;
        MergeLatencies(lpAll, st.lpLatNs);
    }
    double dP50 = PercentileUs(lpAll, 50), dP99 = PercentileUs(lpAll, 99);
    // The rate divides by the seconds asked for, not by the time run, because only trips inside
    // the window from qwMeasure to qwStop were counted.
    std::printf("{\"trips\": %llu, \"seconds\": %.4f, \"rate\": %.1f, \"p50_us\": %.2f, "
                "\"p99_us\": %.2f, \"errors\": %llu, \"conns\": %d}\n",
                (unsigned long long)qwTrips, dSeconds, (double)qwTrips / dSeconds, dP50, dP99,
                (unsigned long long)qwErrors, nConns);
    return 0;
}

// ---------------------------------------------------------------- connection rate

enum { CR_CONNECTING, CR_READING };

// A slot that is used for one connection after another. BeginCycle sets the fields anew each time,
// and nState says whether the next event means the end of the connect or a part of the reply.
struct RateWorker {
    int s;
    int nState;
    size_t nGot;
    uint64_t qwBegan;
};

struct RateStats {
    uint64_t qwDone;
    uint64_t qwFailed;
    std::vector<uint32_t> lpLatNs;
};

// Clients come from many loopback addresses, so that the ports that closed
// connections hold for a while are spread over many address pairs and the
// system's search for a free port stays short.
void BindSpreadSource(int s)
{
    // Each thread has its own counter, so no lock is needed. The thread id added below makes the
    // threads start at different places in the range.
    static thread_local uint32_t dwNext = 0;
    int b = 1;
    // Tells the system that this bind fixes only the address. The port is then chosen in connect,
    // when the destination is known, so a port in use towards one address pair can still serve
    // another.
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &b, sizeof b);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000000u | (2 + (dwNext++ * 7919 + (uint32_t)gettid()) % 60000));
    bind(s, (sockaddr *)&sa, sizeof sa);
}

// Starts one connection in slot w. True means that the socket is registered and an event will
// follow; false means that the slot has no open socket, and the caller counts the failure.
bool BeginCycle(int hEpoll, RateWorker &w, size_t nIndex, int nPort)
{
    w.s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (w.s < 0)
        return false;
    SetNoDelay(w.s);
    BindSpreadSource(w.s);
    w.nGot = 0;
    // Stamped before the connect, so the latency of a cycle covers the connect, the request and
    // the whole reply.
    w.qwBegan = NowNs();
    w.nState = CR_CONNECTING;
    sockaddr_in sa = LoopbackAddress(nPort);
    // EINPROGRESS is the usual answer of a non-blocking connect. A connect that succeeds at once
    // takes the same path, as its socket is reported writable too.
    if (connect(w.s, (sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
        close(w.s);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = nIndex;
    epoll_ctl(hEpoll, EPOLL_CTL_ADD, w.s, &ev);
    return true;
}

// Keeps nWorkers connections going side by side on one thread. Each slot connects, sends 64 bytes,
// reads 64 bytes, closes and begins again until the stop.
void RunRateThread(int nWorkers, int nPort, uint64_t qwStart, uint64_t qwStop, RateStats *lpStats)
{
    int hEpoll = epoll_create1(0);
    std::vector<RateWorker> lpw(nWorkers);
    std::vector<char> lpMsg(64), lpBuf(64);
    FillPattern(lpMsg, 3);
    while (NowNs() < qwStart)
        ;
    for (int i = 0; i < nWorkers; i++)
        if (!BeginCycle(hEpoll, lpw[i], (size_t)i, nPort))
            lpStats->qwFailed++;
    epoll_event aev[64];
    for (;;) {
        uint64_t qwNow = NowNs();
        // Cycles still open at the stop are counted neither as done nor as failed.
        if (qwNow >= qwStop)
            break;
        int n = epoll_wait(hEpoll, aev, 64, (int)((qwStop - qwNow) / MS + 1));
        for (int i = 0; i < n; i++) {
            size_t nIndex = aev[i].data.u64;
            RateWorker &w = lpw[nIndex];
            bool bFail = false, bDone = false;
            if (w.nState == CR_CONNECTING) {
                // A socket becomes writable when its connect has ended, well or badly. SO_ERROR
                // tells which of the two it was.
                int nErr = 0;
                socklen_t nLen = sizeof nErr;
                getsockopt(w.s, SOL_SOCKET, SO_ERROR, &nErr, &nLen);
                // The message is small and the send buffer of a new connection is empty, so
                // anything but a full send is treated as a failure and there is no code for the
                // rest.
                if (nErr != 0 || send(w.s, lpMsg.data(), 64, MSG_NOSIGNAL) != 64) {
                    bFail = true;
                } else {
                    w.nState = CR_READING;
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u64 = nIndex;
                    // From here only the reply matters. Left on EPOLLOUT, the writable socket
                    // would be reported at every wait.
                    epoll_ctl(hEpoll, EPOLL_CTL_MOD, w.s, &ev);
                }
            } else {
                // The reply is judged by its length alone: a cycle is done when 64 bytes have
                // come, in however many pieces.
                ssize_t nRead = recv(w.s, lpBuf.data() + w.nGot, 64 - w.nGot, 0);
                if (nRead < 0 && errno == EAGAIN)
                    continue;
                if (nRead <= 0)
                    bFail = true;
                else if ((w.nGot += (size_t)nRead) == 64)
                    bDone = true;
            }
            if (!bFail && !bDone)
                continue;
            // Closing the only descriptor of the socket also takes it out of the epoll set. A slot
            // has one registered socket and so at most one event in this batch, which means that
            // the new connection started below can't meet a leftover event of the old one.
            close(w.s);
            if (bDone) {
                lpStats->qwDone++;
                lpStats->lpLatNs.push_back(ClampNs(NowNs() - w.qwBegan));
            } else {
                lpStats->qwFailed++;
            }
            if (NowNs() < qwStop && !BeginCycle(hEpoll, w, nIndex, nPort))
                lpStats->qwFailed++;
        }
    }
    for (RateWorker &w : lpw)
        close(w.s);
    close(hEpoll);
}

int RunConnRate(const Options &o)
{
    int nPort = (int)GetLong(o, "--port", 0);
    int nWorkers = (int)GetLong(o, "--workers", 32);
    int nThreads = std::min((int)GetLong(o, "--threads", 4), nWorkers);
    double dSeconds = GetDouble(o, "--seconds", 1.0);
    uint64_t qwStart = NowNs() + 20 * MS;
    uint64_t qwStop = qwStart + SecondsNs(dSeconds);
    std::vector<RateStats> lpStats(nThreads);
    std::vector<std::thread> lpThreads;
    for (int i = 0; i < nThreads; i++) {
        // The first nWorkers % nThreads threads take one more: ten workers on four threads give 3,
        // 3, 2 and 2.
        int nShare = nWorkers / nThreads + (i < nWorkers % nThreads);
        lpThreads.emplace_back(RunRateThread, nShare, nPort, qwStart, qwStop, &lpStats[i]);
    }
    for (auto &th : lpThreads)
        th.join();
    uint64_t qwDone = 0, qwFailed = 0;
    std::vector<uint32_t> lpAll;
    for (const RateStats &st : lpStats) {
        qwDone += st.qwDone;
        qwFailed += st.qwFailed;
        MergeLatencies(lpAll, st.lpLatNs);
    }
    double dP50 = PercentileUs(lpAll, 50), dP99 = PercentileUs(lpAll, 99);
    std::printf("{\"done\": %llu, \"failed\": %llu, \"seconds\": %.4f, \"rate\": %.1f, "
                "\"p50_us\": %.2f, \"p99_us\": %.2f, \"workers\": %d}\n",
                (unsigned long long)qwDone, (unsigned long long)qwFailed, dSeconds,
                (double)qwDone / dSeconds, dP50, dP99, nWorkers);
    return 0;
}

// ---------------------------------------------------------------- hold

struct HoldConn {
    int s;
    bool bOpen;
    bool bDead;
    bool bBusy;         // a ping is outstanding
    bool bOwed;         // a ping fell due while the last one was outstanding
    int nRounds;        // replies received
    size_t nGot;
    uint64_t qwSentAt;
    uint64_t qwOffset;  // within each round
};

// Lives in RunHold and is shared by its threads, which are joined before it goes away. The plain
// fields are set before the threads start and only read after that; the atomics carry the steps
// between RunHold and the threads. A time of 0 means not set yet.
struct HoldShared {
    int nPort;
    int nRounds;
    uint64_t qwInterval;
    uint64_t qwConnectStop;
    std::atomic<uint64_t> qwT0{0};     // start of the first round, set once all are open
    std::atomic<uint64_t> qwT1{0};     // start of the second, set once all had the first
    std::atomic<int> nFirstDone{0};    // threads through the first round
    std::atomic<int> nOpened{0};
    std::atomic<int> nConnectsDone{0};  // threads done with their connects
};

// Each thread writes its own and RunHold reads them after the join. The two latency lists are in
// units of 100 ns.
struct HoldStats {
    int nOpened;
    int nFailedConnect;
    int nCompleted;
    uint64_t qwTrips;
    uint64_t qwErrors;
    std::vector<uint32_t> lpFirstNs;  // the first round: the relay may still be setting up
    std::vector<uint32_t> lpLatNs;    // the later rounds: connections that are all set up
    std::vector<int> lps;   // kept open until the caller says so
};

// The limit is per thread: four threads may have 256 connects under way. It keeps a large run from
// flooding the listener's queue.
const int HOLD_CONNECTS_IN_FLIGHT = 64;

// Opens one thread's share with a moving window of connects until all are settled or qwConnectStop
// has come. On return every connection is either open or dead, and nOpened plus nFailedConnect
// equals the size of the share.
void OpenHoldConns(int hEpoll, std::vector<HoldConn> &lpc, HoldShared &sh, HoldStats &st)
{
    size_t nNext = 0;
    int nInFlight = 0;
    epoll_event aev[128];
    while ((nNext < lpc.size() || nInFlight > 0) && NowNs() < sh.qwConnectStop) {
        while (nNext < lpc.size() && nInFlight < HOLD_CONNECTS_IN_FLIGHT) {
            HoldConn &c = lpc[nNext];
            c.s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in sa = LoopbackAddress(sh.nPort);
            if (c.s < 0 || (connect(c.s, (sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS)) {
                if (c.s >= 0)
                    close(c.s);
                // This socket is closed here and was not put into st.lps, so RunHold will not
                // close its number a second time.
                c.s = -1;
                c.bDead = true;
                st.nFailedConnect++;
                nNext++;
                continue;
            }
            SetNoDelay(c.s);
            // Recorded before the result of the connect is known. RunHold closes everything in
            // this list, which is why the failure branch below only takes the socket out of epoll
            // and leaves it open.
            st.lps.push_back(c.s);
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u64 = nNext;
            epoll_ctl(hEpoll, EPOLL_CTL_ADD, c.s, &ev);
            nInFlight++;
            nNext++;
        }
        // The short wait makes the loop look at qwConnectStop even when no connect makes progress.
        int n = epoll_wait(hEpoll, aev, 128, 10);
        for (int i = 0; i < n; i++) {
            HoldConn &c = lpc[aev[i].data.u64];
            // An open connection now listens for input and may already be reported again. It must
            // not lower nInFlight twice; whatever it has to say is left for RunHoldRounds.
            if (c.bOpen || c.bDead)
                continue;
            nInFlight--;
            int nErr = 0;
            socklen_t nLen = sizeof nErr;
            getsockopt(c.s, SOL_SOCKET, SO_ERROR, &nErr, &nLen);
            if (nErr != 0) {
                c.bDead = true;
                st.nFailedConnect++;
                epoll_ctl(hEpoll, EPOLL_CTL_DEL, c.s, nullptr);
                continue;
            }
            c.bOpen = true;
            st.nOpened++;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = aev[i].data.u64;
            epoll_ctl(hEpoll, EPOLL_CTL_MOD, c.s, &ev);
        }
    }
    // Reached with work left only when the time ran out. It covers connects still under way as
    // well as connections that were never tried.
    for (HoldConn &c : lpc)
        if (!c.bOpen && !c.bDead) {
            c.bDead = true;
            st.nFailedConnect++;
        }
}

// The caller must see to it that no ping is outstanding. A send that fails or is cut short kills
// the connection and adds it to nFinished, so that RunHoldRounds does not wait for its reply.
void SendHoldPing(HoldConn &c, const std::vector<char> &lpMsg, HoldStats &st, size_t &nFinished)
{
    c.bOwed = false;
    c.bBusy = true;
    c.nGot = 0;
    c.qwSentAt = NowNs();
    if (send(c.s, lpMsg.data(), lpMsg.size(), MSG_NOSIGNAL) != (ssize_t)lpMsg.size()) {
        c.bDead = true;
        nFinished++;
        st.qwErrors++;
    }
}

// Rounds nFirst to nLast - 1 (of every connection), the first one falling due
// at qwT0.  Returns when every connection has had its replies of those rounds
// or has failed, or at qwStop.
void RunHoldRounds(int hEpoll, std::vector<HoldConn> &lpc, const HoldShared &sh, HoldStats &st,
                   uint64_t qwT0, int nFirst, int nLast, uint64_t qwStop)
{
    // One receive buffer serves all connections, because each piece is compared as soon as it is
    // read and is not needed again.
    std::vector<char> lpMsg(64), lpBuf(64);
    FillPattern(lpMsg, 4);
    // Connections are kept in order of their offset, so one cursor walks
    // through the pings as they fall due, round after round.
    size_t nCursor = 0;
    int nRound = nFirst;
    size_t nFinished = 0;  // connections dead or through the rounds
    // Connections already dead count as finished from the start, or the return test below could
    // not be met before qwStop.
    for (const HoldConn &c : lpc)
        nFinished += c.bDead;
    epoll_event aev[256];
    for (;;) {
        uint64_t qwNow = NowNs();
        while (nRound < nLast && !lpc.empty()) {
            HoldConn &c = lpc[nCursor];
            // With rounds counted from nFirst = 1, an interval of 500 ms and an offset of 125 ms,
            // the ping of round 2 is due at qwT0 + 625 ms.
            uint64_t qwDue = qwT0 + (uint64_t)(nRound - nFirst) * sh.qwInterval + c.qwOffset;
            // Stopping at the first ping not yet due is right only because the offsets rise within
            // lpc and stay below one interval, so nothing behind the cursor's place is due
            // earlier.
            if (qwDue > qwNow)
                break;
            if (!c.bDead) {
                if (c.bBusy)
                    c.bOwed = true;
                else
                    SendHoldPing(c, lpMsg, st, nFinished);
            }
            if (++nCursor == lpc.size()) {
                nCursor = 0;
                nRound++;
            }
        }
        if (nFinished == lpc.size() || qwNow >= qwStop)
            return;
        uint64_t qwWake = qwStop;
        if (nRound < nLast)
            qwWake = std::min(qwWake, qwT0 + (uint64_t)(nRound - nFirst) * sh.qwInterval + lpc[nCursor].qwOffset);
        // Rounded down, unlike the waits of the other modes: with 2.7 ms to go it waits 2 ms, then
        // polls without waiting until the ping is due. Rounding up would send pings late.
        int nWaitMs = qwWake > qwNow ? (int)((qwWake - qwNow) / MS) : 0;
        int n = epoll_wait(hEpoll, aev, 256, nWaitMs);
        for (int i = 0; i < n; i++) {
            HoldConn &c = lpc[aev[i].data.u64];
            if (c.bDead)
                continue;
            if (!c.bBusy) {
                // Bytes or an end of stream nobody asked for.
                c.bDead = true;
                // A connection that has all its rounds was added to nFinished when its last reply
                // came, so only one with rounds left is added now.
                nFinished += c.nRounds < nLast;
                st.qwErrors++;
                epoll_ctl(hEpoll, EPOLL_CTL_DEL, c.s, nullptr);
                continue;
            }
            ssize_t nRead = recv(c.s, lpBuf.data() + c.nGot, 64 - c.nGot, 0);
            if (nRead < 0 && errno == EAGAIN)
                continue;
            if (nRead <= 0 || std::memcmp(lpBuf.data() + c.nGot, lpMsg.data() + c.nGot, (size_t)nRead)) {
                c.bDead = true;
                nFinished++;
                st.qwErrors++;
                epoll_ctl(hEpoll, EPOLL_CTL_DEL, c.s, nullptr);
                continue;
            }
            c.nGot += (size_t)nRead;
            if (c.nGot < 64)
                continue;
            c.bBusy = false;
            (c.nRounds == 0 ? st.lpFirstNs : st.lpLatNs).push_back(ClampNs(NowNs() - c.qwSentAt));
            // nRounds goes on from the first call of this function to the second. It meets nLast
            // exactly once, so a connection is counted as finished once. The line above must come
            // first, as it picks the list by the old value.
            nFinished += ++c.nRounds == nLast;
            st.qwTrips++;
            if (c.bOwed)
                SendHoldPing(c, lpMsg, st, nFinished);
        }
    }
}

// Polls every 200 microseconds. RunHold sets the times 20 ms ahead, so a thread normally learns of
// the start before it comes.
uint64_t WaitForTime(const std::atomic<uint64_t> &qw)
{
    uint64_t qwT;
    while ((qwT = qw.load()) == 0)
        usleep(200);
    return qwT;
}

// Takes its share through the phases in step with the other threads: connect, wait for all, first
// round, wait for all, later rounds. lpc is the thread's own copy; results leave only through lpst
// and the shared counters.
void RunHoldThread(std::vector<HoldConn> lpc, HoldShared *lpsh, int nThreads, HoldStats *lpst)
{
    HoldShared &sh = *lpsh;
    HoldStats &st = *lpst;
    int hEpoll = epoll_create1(0);
    OpenHoldConns(hEpoll, lpc, sh, st);
    // Must come before nConnectsDone goes up: once RunHold sees all threads done, the total it
    // prints is complete.
    sh.nOpened += st.nOpened;
    sh.nConnectsDone++;
    while (sh.nConnectsDone.load() < nThreads)
        usleep(1000);
    // The first round proves every connection set up through the relay; the
    // later rounds start only once all connections have had it.
    uint64_t qwT0 = WaitForTime(sh.qwT0);
    // Ends at the latest four seconds after the round's interval, 4.5 s after qwT0 with 500 ms.
    // This bound matters to the whole run, because RunHold waits for nFirstDone from every thread.
    RunHoldRounds(hEpoll, lpc, sh, st, qwT0, 0, 1, qwT0 + sh.qwInterval + 4 * SECOND);
    sh.nFirstDone++;
    uint64_t qwT1 = WaitForTime(sh.qwT1);
    RunHoldRounds(hEpoll, lpc, sh, st, qwT1, 1, sh.nRounds,
                  qwT1 + (uint64_t)(sh.nRounds - 1) * sh.qwInterval + 4 * SECOND);
    for (const HoldConn &c : lpc)
        st.nCompleted += !c.bDead && c.nRounds == sh.nRounds;
    // Only the epoll descriptor is closed. The sockets stay open through st.lps until RunHold has
    // heard from the caller.
    close(hEpoll);
}

// Starts the threads, gives out the start times once all of them have reached each step, reports
// the held connections, and closes the sockets only after the caller's word.
int RunHold(const Options &o)
{
    // Each connection needs a descriptor, and the usual soft limit may be lower than the number of
    // connections asked for.
    RaiseNoFile();
    HoldShared sh;
    sh.nPort = (int)GetLong(o, "--port", 0);
    int nConns = (int)GetLong(o, "--conns", 1000);
    int nThreads = std::min((int)GetLong(o, "--threads", 4), nConns);
    sh.nRounds = (int)GetLong(o, "--rounds", 3);
    sh.qwInterval = (uint64_t)GetLong(o, "--interval-ms", 500) * MS;
    double dConnectSeconds = GetDouble(o, "--connect-seconds", 10.0);
    uint64_t qwBegin = NowNs();
    sh.qwConnectStop = qwBegin + SecondsNs(dConnectSeconds);

    std::vector<std::vector<HoldConn>> lpShares(nThreads);
    for (int i = 0; i < nConns; i++) {
        HoldConn c{};
        c.s = -1;
        // Spreads the pings evenly over the interval: with 1000 connections and 500 ms, connection
        // 10 is due 5 ms into each round. Multiplying first keeps the division from losing the
        // fraction for each connection.
        c.qwOffset = sh.qwInterval * (uint64_t)i / (uint64_t)nConns;
        // Dealing out in turn leaves each share sorted by offset, which the cursor in
        // RunHoldRounds depends on.
        lpShares[i % nThreads].push_back(c);
    }
    std::vector<HoldStats> lpStats(nThreads);
    std::vector<std::thread> lpThreads;
    for (int i = 0; i < nThreads; i++)
        lpThreads.emplace_back(RunHoldThread, lpShares[i], &sh, nThreads, &lpStats[i]);
    while (sh.nConnectsDone.load() < nThreads)
        usleep(1000);
    double dConnectTook = (double)(NowNs() - qwBegin) / 1e9;
    sh.qwT0 = NowNs() + 20 * MS;
    while (sh.nFirstDone.load() < nThreads)
        usleep(1000);
    uint64_t qwT1 = NowNs() + 20 * MS;
    sh.qwT1 = qwT1;
    // Every connection is open and set up by now, and the second round is
    // half done.
    uint64_t qwHeld = qwT1 + sh.qwInterval / 2;
    while (NowNs() < qwHeld)
        usleep(1000);
    // Counts the connections that were opened, including those that have failed since.
    std::printf("HELD %d\n", sh.nOpened.load());
    // Standard output to a pipe is buffered in blocks. Without the flush the caller would not see
    // the line and would not know when to measure.
    std::fflush(stdout);
    for (auto &th : lpThreads)
        th.join();

    // Wait for the caller's word (a line, or the end of standard input).
    pollfd pfd{0, POLLIN, 0};
    // A timeout or an error goes on to the clean-up as a line would. The bytes are read one at a
    // time, so nothing after the newline is taken.
    if (poll(&pfd, 1, 60000) > 0) {
        char c;
        while (read(0, &c, 1) == 1 && c != '\n')
            ;
    }
    int nOpened = 0, nFailed = 0, nCompleted = 0;
    uint64_t qwTrips = 0, qwErrors = 0;
    std::vector<uint32_t> lpAll, lpFirst;
    for (HoldStats &st : lpStats) {
        MergeLatencies(lpFirst, st.lpFirstNs);
        nOpened += st.nOpened;
        nFailed += st.nFailedConnect;
        nCompleted += st.nCompleted;
        qwTrips += st.qwTrips;
        qwErrors += st.qwErrors;
        MergeLatencies(lpAll, st.lpLatNs);
        for (int s : st.lps)
            close(s);
    }
    double dP50 = PercentileUs(lpAll, 50), dP99 = PercentileUs(lpAll, 99);
    double dFirstP99 = PercentileUs(lpFirst, 99);
    std::printf("{\"conns\": %d, \"opened\": %d, \"failed_connect\": %d, \"completed\": %d, "
                "\"trips\": %llu, \"errors\": %llu, \"p50_us\": %.2f, \"p99_us\": %.2f, "
                "\"first_p99_us\": %.2f, \"connect_seconds\": %.3f}\n",
                nConns, nOpened, nFailed, nCompleted, (unsigned long long)qwTrips,
                (unsigned long long)qwErrors, dP50, dP99, dFirstP99, dConnectTook);
    return 0;
}

// ---------------------------------------------------------------- half-close

struct HalfCloseCase {
    // Everything after the tag and the size is a result. It starts at zero and is written by the
    // case's own thread.
    char cTag;        // 'I': echoed at once; 'D': echoed a second after the end
    size_t nBytes;
    bool bPass;
    bool bEof;
    bool bReset;
    bool bTimedOut;
    size_t nGot;
    size_t nFirstWrong;
    double dSeconds;
};

// Sends and receives in one poll loop. A large echo comes back while the request is still being
// sent, and if neither side read, both could stop with full buffers.
void RunHalfCloseCase(int nPort, double dTimeout, HalfCloseCase *lpc)
{
    std::vector<char> lpMsg(lpc->nBytes);
    FillPattern(lpMsg, 5);
    // Needs at least one byte, which RunHalfClose ensures. The tag is part of the expected echo,
    // since the comparison below uses this same buffer.
    lpMsg[0] = lpc->cTag;
    std::vector<char> lpGot;
    lpGot.reserve(lpc->nBytes);
    // The largest size_t stands for "no wrong byte" and is printed as -1.
    lpc->nFirstWrong = (size_t)-1;
    uint64_t qwBegin = NowNs();
    uint64_t qwStop = qwBegin + SecondsNs(dTimeout);
    int s = ConnectBlocking(nPort);
    if (s < 0) {
        // A connect that fails is reported as a reset, with no bytes and no time.
        lpc->bReset = true;
        return;
    }
    SetNonBlocking(s);
    size_t nSent = 0;
    bool bShut = false;
    std::vector<char> lpBuf(1 << 16);
    for (;;) {
        uint64_t qwNow = NowNs();
        if (qwNow >= qwStop) {
            lpc->bTimedOut = true;
            break;
        }
        // After the shutdown POLLOUT has to go, as the socket would be reported writable at once
        // and the loop would spin while it waits for the reply.
        pollfd pfd{s, (short)(POLLIN | (bShut ? 0 : POLLOUT)), 0};
        if (poll(&pfd, 1, (int)((qwStop - qwNow) / MS + 1)) <= 0)
            continue;
        if ((pfd.revents & POLLOUT) && !bShut) {
            ssize_t n = send(s, lpMsg.data() + nSent, lpMsg.size() - nSent, MSG_NOSIGNAL);
            if (n > 0)
                nSent += (size_t)n;
            else if (n < 0 && errno != EAGAIN) {
                lpc->bReset = true;
                break;
            }
            if (nSent == lpMsg.size()) {
                // Done as soon as the socket has taken the last byte. The end of the stream
                // follows the data, and the receiving side stays open for the echo, which is the
                // case under test.
                shutdown(s, SHUT_WR);
                bShut = true;
            }
        }
        // poll reports POLLHUP and POLLERR without being asked. The recv then tells an orderly end
        // from an error and still delivers data that came before.
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(s, lpBuf.data(), lpBuf.size(), 0);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n < 0) {
                lpc->bReset = true;
                break;
            }
            if (n == 0) {
                lpc->bEof = true;
                break;
            }
            lpGot.insert(lpGot.end(), lpBuf.data(), lpBuf.data() + n);
        }
    }
    close(s);
    lpc->dSeconds = (double)(NowNs() - qwBegin) / 1e9;
    lpc->nGot = lpGot.size();
    for (size_t i = 0; i < lpGot.size() && i < lpMsg.size(); i++)
        if (lpGot[i] != lpMsg[i]) {
            lpc->nFirstWrong = i;
            break;
        }
    // The bytes are compared only up to the shorter length, so the size is tested as well: 63
    // right bytes of 64 followed by an orderly end have no wrong byte but do not pass.
    lpc->bPass = lpc->bEof && !lpc->bReset && lpGot.size() == lpMsg.size() &&
                 lpc->nFirstWrong == (size_t)-1;
}

// Runs all cases at the same time, so the delays of the 'D' cases overlap instead of adding up. A
// failed case shows in the JSON and not in the exit status.
int RunHalfClose(const Options &o)
{
    int nPort = (int)GetLong(o, "--port", 0);
    double dTimeout = GetDouble(o, "--timeout", 5.0);
    std::string szCases = GetString(o, "--cases", "I:64,I:1048576,D:64,D:1048576");
    std::vector<HalfCloseCase> lpCases;
    size_t nPos = 0;
    while (nPos < szCases.size()) {
        size_t nEnd = szCases.find(',', nPos);
        if (nEnd == std::string::npos)
            nEnd = szCases.size();
        std::string sz = szCases.substr(nPos, nEnd - nPos);
        HalfCloseCase c{};
        c.cTag = sz[0];
        // Each item must be a letter, one separator and a number: "D:1048576" gives the tag 'D'
        // and, from the third character on, 1048576. A size of 0 is raised to 1 to leave room for
        // the tag.
        c.nBytes = std::max<size_t>(1, std::strtoul(sz.c_str() + 2, nullptr, 10));
        lpCases.push_back(c);
        nPos = nEnd + 1;
    }
    std::vector<std::thread> lpThreads;
    // Threads start only when the list is complete, because a growing vector would move the cases
    // that they point to.
    for (HalfCloseCase &c : lpCases)
        lpThreads.emplace_back(RunHalfCloseCase, nPort, dTimeout, &c);
    for (auto &th : lpThreads)
        th.join();
    std::printf("{\"cases\": [");
    for (size_t i = 0; i < lpCases.size(); i++) {
        const HalfCloseCase &c = lpCases[i];
        std::printf("%s{\"case\": \"%c:%zu\", \"pass\": %s, \"got\": %zu, \"eof\": %s, "
                    "\"reset\": %s, \"timed_out\": %s, \"first_wrong\": %lld, \"seconds\": %.3f}",
                    i ? ", " : "", c.cTag, c.nBytes, c.bPass ? "true" : "false", c.nGot,
                    c.bEof ? "true" : "false", c.bReset ? "true" : "false",
                    c.bTimedOut ? "true" : "false",
                    c.nFirstWrong == (size_t)-1 ? -1LL : (long long)c.nFirstWrong, c.dSeconds);
    }
    std::printf("]}\n");
    return 0;
}

// ---------------------------------------------------------------- UDP

bool QueryUdpSink(int nStatsPort, uint32_t dwTag, uint64_t *lpqwDatagrams, uint64_t *lpqwBytes)
{
    // Sends the tag as a line of decimal digits and reads until the peer closes. The answer must
    // begin with two numbers, datagrams and bytes; if it does not, the caller's values are left as
    // they were.
    int s = ConnectBlocking(nStatsPort);
    if (s < 0)
        return false;
    char sz[128];
    int nLine = std::snprintf(sz, sizeof sz, "%u\n", dwTag);
    SendAll(s, sz, (size_t)nLine);
    size_t n = 0;
    for (;;) {
        // Leaves one byte of the buffer free for the terminating zero that sscanf needs.
        ssize_t nRead = recv(s, sz + n, sizeof sz - 1 - n, 0);
        if (nRead <= 0)
            break;
        n += (size_t)nRead;
    }
    close(s);
    sz[n] = 0;
    unsigned long long qwd = 0, qwb = 0;
    if (std::sscanf(sz, "%llu %llu", &qwd, &qwb) != 2)
        return false;
    *lpqwDatagrams = qwd;
    *lpqwBytes = qwb;
    return true;
}

// Compares what was sent with what the sink counted under this run's tag. Each datagram starts
// with an 8-byte number, followed by the 4-byte tag at offset 8.
int RunUdp(const Options &o)
{
    int nPort = (int)GetLong(o, "--port", 0);
    int nStatsPort = (int)GetLong(o, "--stats-port", 0);
    // The number and the tag take 12 bytes, so a smaller size is raised to that.
    size_t nSize = std::max<size_t>(12, (size_t)GetLong(o, "--size", 64));
    double dRate = GetDouble(o, "--rate", 0);  // datagrams per second; 0 sends flat out
    double dSeconds = GetDouble(o, "--seconds", 1.0);
    // This run's own tag: the sink counts it apart from every other run.
    uint32_t dwTag = (uint32_t)(NowNs() ^ ((uint64_t)getpid() << 16)) | 1u;
    uint64_t qwBefore = 0, qwBytesBefore = 0, qwAfter = 0, qwBytesAfter = 0;
    // Asked before the first datagram, this gives the counts to subtract later and also shows that
    // the sink can be reached before any load is made.
    if (!QueryUdpSink(nStatsPort, dwTag, &qwBefore, &qwBytesBefore)) {
        std::printf("{\"error\": \"no UDP sink statistics\"}\n");
        return 1;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = LoopbackAddress(nPort);
    // Connecting a UDP socket only fixes its destination, so the messages below need no address of
    // their own.
    if (s < 0 || connect(s, (sockaddr *)&sa, sizeof sa) != 0)
        Die("udp connect");
    const int BATCH = 32;
    std::vector<char> lpBuf(BATCH * nSize);
    FillPattern(lpBuf, 6);
    // The tag is written once, as later only the first eight bytes of each datagram change.
    for (int i = 0; i < BATCH; i++)
        std::memcpy(lpBuf.data() + (size_t)i * nSize + 8, &dwTag, 4);
    mmsghdr amsg[BATCH];
    iovec aiov[BATCH];
    for (int i = 0; i < BATCH; i++) {
        aiov[i].iov_base = lpBuf.data() + (size_t)i * nSize;
        aiov[i].iov_len = nSize;
        amsg[i] = mmsghdr{};
        amsg[i].msg_hdr.msg_iov = &aiov[i];
        amsg[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t qwSent = 0, qwSendErrors = 0;
    uint64_t qwStart = NowNs();
    uint64_t qwStop = qwStart + SecondsNs(dSeconds);
    for (;;) {
        uint64_t qwNow = NowNs();
        if (qwNow >= qwStop)
            break;
        int nBatch = BATCH;
        if (dRate > 0) {
            // Paced: as many as are due by now, then a short sleep.
            uint64_t qwDue = (uint64_t)((double)(qwNow - qwStart) / 1e9 * dRate);
            // At 10000 a second, 50 datagrams are due after 5 ms. With 40 sent, the batch is 10. A
            // sender that has fallen 100 behind sends 32 at a time without sleeping until it has
            // caught up.
            if (qwDue <= qwSent) {
                usleep(200);
                continue;
            }
            nBatch = (int)std::min<uint64_t>(BATCH, qwDue - qwSent);
        }
        // All datagrams of a batch carry the same number, the count sent before it.
        for (int i = 0; i < nBatch; i++)
            std::memcpy(aiov[i].iov_base, &qwSent, sizeof qwSent);
        // The system may take only the first part of a batch, so qwSent grows by what it reports.
        // A failed call adds one error, however many datagrams it held.
        int n = sendmmsg(s, amsg, (unsigned)nBatch, 0);
        if (n > 0)
            qwSent += (uint64_t)n;
        else
            qwSendErrors++;
    }
    // Taken before the grace period, which would otherwise lower both rates.
    double dElapsed = (double)(NowNs() - qwStart) / 1e9;
    close(s);
    // Whatever the relay still holds arrives within this grace.
    usleep(200000);
    QueryUdpSink(nStatsPort, dwTag, &qwAfter, &qwBytesAfter);
    uint64_t qwGot = qwAfter - qwBefore;
    // 990 received of 1000 sent gives 0.01. A run that sent nothing reports no loss instead of
    // dividing by zero.
    double dLoss = qwSent ? 1.0 - (double)qwGot / (double)qwSent : 0.0;
    std::printf("{\"sent\": %llu, \"received\": %llu, \"bytes\": %llu, \"seconds\": %.4f, "
                "\"sent_rate\": %.1f, \"rate\": %.1f, \"loss\": %.6f, \"send_errors\": %llu, "
                "\"size\": %zu}\n",
                (unsigned long long)qwSent, (unsigned long long)qwGot,
                (unsigned long long)(qwBytesAfter - qwBytesBefore), dElapsed,
                (double)qwSent / dElapsed, (double)qwGot / dElapsed, dLoss,
                (unsigned long long)qwSendErrors, nSize);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fg-load bulk|pingpong|connrate|hold|halfclose|udp --port P ...\n");
        return 2;
    }
    std::string szMode = argv[1];
    Options o = ParseOptions(argc, argv, 2);
    // Checked once here for all modes, which then read the port without a test of their own. Text
    // that is not a number is read as 0 and refused as well.
    if (GetLong(o, "--port", 0) <= 0) {
        std::fprintf(stderr, "fg-load: --port is required\n");
        return 2;
    }
    if (szMode == "bulk")
        return RunBulk(o);
    if (szMode == "pingpong")
        return RunPingPong(o);
    if (szMode == "connrate")
        return RunConnRate(o);
    if (szMode == "hold")
        return RunHold(o);
    if (szMode == "halfclose")
        return RunHalfClose(o);
    if (szMode == "udp")
        return RunUdp(o);
    std::fprintf(stderr, "fg-load: unknown mode %s\n", szMode.c_str());
    return 2;
}
