// fg-splice: the zero-copy reference relay of the benchmarks.
//
//   fg-splice --port P --target T [--threads N] [--pipe-size B]
//
// The plainest relay that never copies a byte through user space: each
// thread has a listener of its own on 127.0.0.1:P (SO_REUSEPORT) and an
// edge-triggered epoll; each accepted client gets a non-blocking connect to
// 127.0.0.1:T and one pipe per direction (the system's default size, or B
// bytes with --pipe-size), and every event moves both directions with
// splice until the reader is dry or the writer full.  It keeps no state but
// the pipes' fill, never changes a watch after the connect, and never grows
// a pipe: the figure a relay reaches with splice and nothing else.
// Six descriptors per connection (two sockets, two pipes).
#include <sys/epoll.h>

#include <csignal>
#include <thread>

#include "benchutil.h"

namespace {

int nTarget = 0;
int nPipeSize = 0;

struct Pair;

// What epoll reports: one end of a pair.
struct End {
    Pair *lpPair;
    int nSide;  // 0: the client, 1: the server
};

struct Pair {
    int afd[2];          // client, server
    int aPipe[2][2];     // aPipe[d]: bytes from afd[d] to afd[1 - d]
    size_t anFill[2];    // bytes in aPipe[d]
    bool abEnded[2];     // afd[d]'s stream has ended
    bool abShut[2];      // afd[1 - d] was shut down for writing
    size_t nCapacity;    // of each pipe
    bool bConnected;
    End aEnd[2];
};

size_t PipeCapacity(int fd)
{
    int n = fcntl(fd, F_GETPIPE_SZ);
    return n > 0 ? (size_t)n : 65536;
}

void ClosePair(Pair *lpPair)
{
    for (int d = 0; d < 2; d++) {
        close(lpPair->afd[d]);
        close(lpPair->aPipe[d][0]);
        close(lpPair->aPipe[d][1]);
    }
    delete lpPair;
}

// Move direction d as far as it goes now.  False when the pair failed.
bool Pump(Pair *lpPair, int d)
{
    int fdFrom = lpPair->afd[d], fdTo = lpPair->afd[1 - d];
    size_t nCap = lpPair->nCapacity;
    for (;;) {
        bool bMoved = false;
        if (!lpPair->abEnded[d] && lpPair->anFill[d] < nCap) {
            ssize_t n = splice(fdFrom, nullptr, lpPair->aPipe[d][1], nullptr, nCap - lpPair->anFill[d],
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                lpPair->anFill[d] += (size_t)n;
                bMoved = true;
            } else if (n == 0) {
                lpPair->abEnded[d] = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        if (lpPair->anFill[d] > 0) {
            ssize_t n = splice(lpPair->aPipe[d][0], nullptr, fdTo, nullptr, lpPair->anFill[d],
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                lpPair->anFill[d] -= (size_t)n;
                bMoved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        if (!bMoved)
            break;
    }
    if (lpPair->abEnded[d] && lpPair->anFill[d] == 0 && !lpPair->abShut[d]) {
        shutdown(fdTo, SHUT_WR);
        lpPair->abShut[d] = true;
    }
    return true;
}

void Accept(int fdEpoll, int sListen)
{
    for (;;) {
        int s = accept4(sListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0)
            return;
        int sOut = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sOut < 0) {
            close(s);
            continue;
        }
        SetNoDelay(sOut);
        sockaddr_in sa = LoopbackAddress(nTarget);
        if (connect(sOut, (sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
            close(s);
            close(sOut);
            continue;
        }
        Pair *lpPair = new Pair{};
        lpPair->afd[0] = s;
        lpPair->afd[1] = sOut;
        bool bPipes = pipe2(lpPair->aPipe[0], O_NONBLOCK | O_CLOEXEC) == 0;
        if (bPipes && pipe2(lpPair->aPipe[1], O_NONBLOCK | O_CLOEXEC) != 0) {
            close(lpPair->aPipe[0][0]);
            close(lpPair->aPipe[0][1]);
            bPipes = false;
        }
        if (!bPipes) {
            close(s);
            close(sOut);
            delete lpPair;
            continue;
        }
        if (nPipeSize > 0) {
            fcntl(lpPair->aPipe[0][1], F_SETPIPE_SZ, nPipeSize);
            fcntl(lpPair->aPipe[1][1], F_SETPIPE_SZ, nPipeSize);
        }
        lpPair->nCapacity = PipeCapacity(lpPair->aPipe[0][1]);
        for (int d = 0; d < 2; d++) {
            lpPair->aEnd[d] = End{lpPair, d};
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = &lpPair->aEnd[d];
            epoll_ctl(fdEpoll, EPOLL_CTL_ADD, lpPair->afd[d], &ev);
        }
    }
}

void Serve(int nPort)
{
    int sListen = OpenListener(nPort, SOCK_STREAM);
    SetNonBlocking(sListen);
    SetNoDelay(sListen);  // inherited by the accepted clients
    int fdEpoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    End listenEnd{nullptr, -1};
    ev.data.ptr = &listenEnd;
    epoll_ctl(fdEpoll, EPOLL_CTL_ADD, sListen, &ev);
    std::vector<epoll_event> aEvents(256);
    for (;;) {
        int n = epoll_wait(fdEpoll, aEvents.data(), (int)aEvents.size(), -1);
        for (int i = 0; i < n; i++) {
            End *lpEnd = (End *)aEvents[(size_t)i].data.ptr;
            if (!lpEnd)
                continue;  // its pair was closed earlier in this batch
            if (lpEnd == &listenEnd) {
                Accept(fdEpoll, sListen);
                continue;
            }
            Pair *lpPair = lpEnd->lpPair;
            if (!lpPair->bConnected) {
                // Nothing moves until the server end's connect has ended.
                if (lpEnd->nSide != 1 || !(aEvents[(size_t)i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                    continue;
                int nError = 0;
                socklen_t nLen = sizeof nError;
                getsockopt(lpPair->afd[1], SOL_SOCKET, SO_ERROR, &nError, &nLen);
                if (nError != 0) {
                    for (int j = i + 1; j < n; j++)
                        if (aEvents[(size_t)j].data.ptr == &lpPair->aEnd[0])
                            aEvents[(size_t)j].data.ptr = nullptr;
                    ClosePair(lpPair);
                    continue;
                }
                lpPair->bConnected = true;
            }
            // One report may be followed by another for the same pair in
            // this batch: a closed pair is marked in its ends first.
            if (!Pump(lpPair, 0) || !Pump(lpPair, 1) || (lpPair->abShut[0] && lpPair->abShut[1])) {
                for (int j = i + 1; j < n; j++)
                    if (aEvents[(size_t)j].data.ptr == &lpPair->aEnd[0] ||
                        aEvents[(size_t)j].data.ptr == &lpPair->aEnd[1])
                        aEvents[(size_t)j].data.ptr = nullptr;
                ClosePair(lpPair);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = ParseOptions(argc, argv, 1);
    int nPort = (int)GetLong(o, "--port", 0);
    nTarget = (int)GetLong(o, "--target", 0);
    int nThreads = (int)GetLong(o, "--threads", 1);
    nPipeSize = (int)GetLong(o, "--pipe-size", 0);
    if (nPort <= 0 || nTarget <= 0 || nThreads < 1) {
        std::fprintf(stderr, "usage: fg-splice --port P --target T [--threads N] [--pipe-size B]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    RaiseNoFile();
    std::vector<std::thread> vThreads;
    for (int i = 1; i < nThreads; i++)
        vThreads.emplace_back(Serve, nPort);
    Serve(nPort);
    return 0;
}
