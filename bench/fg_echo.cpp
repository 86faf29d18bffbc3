// fg-echo: a TCP echo server for the benchmarks.
//
//   fg-echo --port P [--threads N] [--delay-tag 0|1]
//
// Every thread has its own listener on the shared port (SO_REUSEPORT) and its
// own epoll loop.  Bytes are sent back as they arrive; a side whose send is
// not taken whole is read again only when the rest has gone.  At the end of
// the client's stream the server sends what is left and closes.
//
// With --delay-tag 1 a connection whose first byte is 'D' is answered only
// after the client has ended its stream and a further second has passed:
// then everything is sent back at once and the connection is closed.  This
// is the half-close case in which the reply comes long after the request.
#include <sys/epoll.h>

#include <thread>

#include "benchutil.h"

namespace {

const uint64_t DELAY_NS = 1000000000ull;

struct EchoConn {
    int s;
    std::vector<char> lpPending;   // bytes received and not yet sent back
    size_t nSent;                  // of lpPending
    bool bEof;                     // the client ended its stream
    bool bTagSeen;
    bool bDelayed;                 // 'D' connection: hold everything
    uint64_t qwReplyAt;            // when a delayed reply goes out
    bool bWatchingOut;             // paused reading until lpPending is sent
};

struct EchoThread {
    int hEpoll;
    int sListen;
    bool bDelayTag;
    std::vector<EchoConn *> lpWaiting;  // delayed connections not yet answered
};

void WatchConn(EchoThread &t, EchoConn *lpc, uint32_t dwEvents, int nOp)
{
    epoll_event ev{};
    ev.events = dwEvents;
    ev.data.ptr = lpc;
    epoll_ctl(t.hEpoll, nOp, lpc->s, &ev);
}

void CloseConn(EchoThread &t, EchoConn *lpc)
{
    epoll_ctl(t.hEpoll, EPOLL_CTL_DEL, lpc->s, nullptr);
    close(lpc->s);
    delete lpc;
}

// Send what is pending.  Returns false when the connection was closed.
bool FlushConn(EchoThread &t, EchoConn *lpc)
{
    while (lpc->nSent < lpc->lpPending.size()) {
        ssize_t n = send(lpc->s, lpc->lpPending.data() + lpc->nSent,
                         lpc->lpPending.size() - lpc->nSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!lpc->bWatchingOut)
                WatchConn(t, lpc, EPOLLOUT, EPOLL_CTL_MOD);
            lpc->bWatchingOut = true;
            return true;
        }
        if (n <= 0) {
            CloseConn(t, lpc);
            return false;
        }
        lpc->nSent += (size_t)n;
    }
    lpc->lpPending.clear();
    lpc->nSent = 0;
    if (lpc->bEof) {
        CloseConn(t, lpc);
        return false;
    }
    if (lpc->bWatchingOut)
        WatchConn(t, lpc, EPOLLIN, EPOLL_CTL_MOD);
    lpc->bWatchingOut = false;
    return true;
}

void ReadConn(EchoThread &t, EchoConn *lpc, char *lpBuf, size_t nBuf)
{
    for (;;) {
        ssize_t n = recv(lpc->s, lpBuf, nBuf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0) {
            CloseConn(t, lpc);
            return;
        }
        if (n == 0) {
            lpc->bEof = true;
            if (lpc->bDelayed) {
                lpc->qwReplyAt = NowNs() + DELAY_NS;
                epoll_ctl(t.hEpoll, EPOLL_CTL_DEL, lpc->s, nullptr);
                t.lpWaiting.push_back(lpc);
                return;
            }
            if (lpc->lpPending.empty())
                CloseConn(t, lpc);
            return;
        }
        if (!lpc->bTagSeen) {
            lpc->bTagSeen = true;
            lpc->bDelayed = t.bDelayTag && lpBuf[0] == 'D';
        }
        if (lpc->bDelayed) {
            lpc->lpPending.insert(lpc->lpPending.end(), lpBuf, lpBuf + n);
            continue;
        }
        // Echo at once; what the send did not take pauses the reading.
        ssize_t nSent = send(lpc->s, lpBuf, (size_t)n, MSG_NOSIGNAL);
        if (nSent < 0 && errno != EAGAIN) {
            CloseConn(t, lpc);
            return;
        }
        if (nSent < n) {
            size_t nTaken = nSent < 0 ? 0 : (size_t)nSent;
            lpc->lpPending.assign(lpBuf + nTaken, lpBuf + n);
            lpc->nSent = 0;
            lpc->bWatchingOut = true;
            WatchConn(t, lpc, EPOLLOUT, EPOLL_CTL_MOD);
            return;
        }
        if ((size_t)n < nBuf)
            return;
    }
}

void AnswerDelayed(EchoThread &t)
{
    uint64_t qwNow = NowNs();
    for (size_t i = 0; i < t.lpWaiting.size();) {
        EchoConn *lpc = t.lpWaiting[i];
        if (lpc->qwReplyAt > qwNow) {
            i++;
            continue;
        }
        t.lpWaiting[i] = t.lpWaiting.back();
        t.lpWaiting.pop_back();
        lpc->bWatchingOut = true;
        WatchConn(t, lpc, EPOLLOUT, EPOLL_CTL_ADD);
        FlushConn(t, lpc);
    }
}

int NextTimeoutMs(const EchoThread &t)
{
    if (t.lpWaiting.empty())
        return -1;
    uint64_t qwFirst = ~0ull;
    for (const EchoConn *lpc : t.lpWaiting)
        qwFirst = std::min(qwFirst, lpc->qwReplyAt);
    uint64_t qwNow = NowNs();
    return qwFirst <= qwNow ? 0 : (int)((qwFirst - qwNow) / 1000000 + 1);
}

void RunEchoThread(int nPort, bool bDelayTag)
{
    EchoThread t{};
    t.bDelayTag = bDelayTag;
    t.hEpoll = epoll_create1(0);
    t.sListen = OpenListener(nPort, SOCK_STREAM);
    SetNonBlocking(t.sListen);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(t.hEpoll, EPOLL_CTL_ADD, t.sListen, &ev);
    std::vector<char> lpBuf(1 << 18);
    epoll_event aev[256];
    for (;;) {
        int n = epoll_wait(t.hEpoll, aev, 256, NextTimeoutMs(t));
        for (int i = 0; i < n; i++) {
            EchoConn *lpc = (EchoConn *)aev[i].data.ptr;
            if (!lpc) {
                for (;;) {
                    int s = accept4(t.sListen, nullptr, nullptr, SOCK_NONBLOCK);
                    if (s < 0)
                        break;
                    SetNoDelay(s);
                    EchoConn *lpNew = new EchoConn{};
                    lpNew->s = s;
                    WatchConn(t, lpNew, EPOLLIN, EPOLL_CTL_ADD);
                }
                continue;
            }
            if (aev[i].events & EPOLLOUT)
                FlushConn(t, lpc);
            else
                ReadConn(t, lpc, lpBuf.data(), lpBuf.size());
        }
        AnswerDelayed(t);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = ParseOptions(argc, argv, 1);
    int nPort = (int)GetLong(o, "--port", 0);
    int nThreads = (int)GetLong(o, "--threads", 4);
    bool bDelayTag = GetLong(o, "--delay-tag", 0) != 0;
    if (nPort <= 0) {
        std::fprintf(stderr, "usage: fg-echo --port P [--threads N] [--delay-tag 0|1]\n");
        return 2;
    }
    RaiseNoFile();
    std::vector<std::thread> lpThreads;
    for (int i = 0; i < nThreads; i++)
        lpThreads.emplace_back(RunEchoThread, nPort, bDelayTag);
    for (auto &th : lpThreads)
        th.join();
    return 0;
}
