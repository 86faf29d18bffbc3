// The relay engines' readiness wait on Linux (epoll, level-triggered) and
// zero-copy relaying through pipes (splice).
#include "../net.h"
#include "net_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <vector>

// What is registered for one descriptor.
struct PollEntry {
    uint32_t dwConditions;              // NET_POLL_*; 0 when not registered
    uint32_t dwTag;
};

// The entries by descriptor, in pages that exist only where a descriptor
// is watched: the registration's listener and wake, watched by each of its
// threads, may have high numbers, and a flat table up to them would cost
// every idle thread its memory.
const size_t POLL_PAGE = 256;

struct NetPollerRec {
    int fdEpoll;
    std::vector<std::unique_ptr<PollEntry[]>> vPages;
    std::vector<epoll_event> vEvents;
};

// The entry of fd; with bCreate its page is made where it is missing, else
// null there.
static PollEntry *FindEntry(NetPollerRec *lpPoller, int fd, bool bCreate)
{
    size_t nPage = (size_t)fd / POLL_PAGE;
    if (nPage >= lpPoller->vPages.size()) {
        if (!bCreate)
            return nullptr;
        lpPoller->vPages.resize(nPage + 1);
    }
    if (!lpPoller->vPages[nPage]) {
        if (!bCreate)
            return nullptr;
        lpPoller->vPages[nPage].reset(new PollEntry[POLL_PAGE]());
    }
    return &lpPoller->vPages[nPage][(size_t)fd % POLL_PAGE];
}

struct NetPipeRec {
    int fdRead;
    int fdWrite;
    int nCapacity;                      // bytes, as the system last said
};

NetPoller NetCreatePoller()
{
    int fd;
    {
        DescriptorOpenGuard guard = GuardDescriptorOpen();
        fd = epoll_create1(EPOLL_CLOEXEC);
    }
    if (fd < 0) {
        FailWith(errno);
        return nullptr;
    }
    NetPollerRec *lpPoller = new NetPollerRec;
    lpPoller->fdEpoll = fd;
    return lpPoller;
}

void NetDestroyPoller(NetPoller hPoller)
{
    if (!hPoller)
        return;
    close(hPoller->fdEpoll);
    delete hPoller;
}

const bool NET_POLLERS_SHARE_LISTENER = true;
const bool NET_POLL_WATCHES_HANGUP = true;

// NET_POLL_ERROR needs no bit: epoll reports an error or hang-up on every
// descriptor that it watches, even one watched for nothing else.
static uint32_t ToEpoll(uint32_t dwConditions)
{
    uint32_t dw = 0;
    if (dwConditions & NET_POLL_EXCLUSIVE)
        dw |= EPOLLEXCLUSIVE;
    if (dwConditions & NET_POLL_READ)
        dw |= EPOLLIN;
    if (dwConditions & NET_POLL_WRITE)
        dw |= EPOLLOUT;
    if (dwConditions & NET_POLL_URGENT)
        dw |= EPOLLPRI;
    if (dwConditions & NET_POLL_HANGUP)
        dw |= EPOLLRDHUP;
    return dw;
}

int NetSetInterestTag(NetPoller hPoller, NetSocket s, uint32_t dwConditions, uint32_t dwTag)
{
    int fd = Fd(s);
    if (!hPoller || fd < 0)
        return FailWith(EBADF);
    dwConditions &=
        NET_POLL_READ | NET_POLL_WRITE | NET_POLL_URGENT | NET_POLL_ERROR | NET_POLL_EXCLUSIVE | NET_POLL_HANGUP;
    PollEntry &entry = *FindEntry(hPoller, fd, true);
    if (entry.dwConditions == dwConditions && (dwConditions == 0 || entry.dwTag == dwTag))
        return 0;
    // An exclusive watch cannot be changed in place: it is taken away first.
    if (entry.dwConditions && dwConditions && ((entry.dwConditions | dwConditions) & NET_POLL_EXCLUSIVE)) {
        epoll_ctl(hPoller->fdEpoll, EPOLL_CTL_DEL, fd, nullptr);
        entry = PollEntry{0, 0};
    }
    epoll_event ev{};
    ev.events = ToEpoll(dwConditions);
    // The descriptor in the low half, the tag in the high half.
    ev.data.u64 = (uint64_t)(uint32_t)fd | ((uint64_t)dwTag << 32);
    int nOp = entry.dwConditions == 0 ? EPOLL_CTL_ADD : dwConditions == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    int r = epoll_ctl(hPoller->fdEpoll, nOp, fd, &ev);
    if (r != 0 && nOp == EPOLL_CTL_MOD && errno == ENOENT)
        r = epoll_ctl(hPoller->fdEpoll, EPOLL_CTL_ADD, fd, &ev);
    else if (r != 0 && nOp == EPOLL_CTL_ADD && errno == EEXIST)
        r = epoll_ctl(hPoller->fdEpoll, EPOLL_CTL_MOD, fd, &ev);
    else if (r != 0 && nOp == EPOLL_CTL_DEL)
        r = 0;  // already gone with its descriptor
    if (r != 0)
        return FailWith(errno);
    entry.dwConditions = dwConditions;
    entry.dwTag = dwTag;
    return 0;
}

int NetYieldListener(NetPoller hPoller, NetSocket s)
{
    // epoll wakes the exclusive watchers of a descriptor in the order in
    // which they were added, the first one that waits: watching it anew puts
    // this poller at the end of that order.
    int fd = Fd(s);
    const PollEntry *lpEntry = hPoller && fd >= 0 ? FindEntry(hPoller, fd, false) : nullptr;
    if (!lpEntry)
        return FailWith(EBADF);
    const PollEntry &entry = *lpEntry;
    if (!(entry.dwConditions & NET_POLL_EXCLUSIVE))
        return 0;
    epoll_event ev{};
    ev.events = ToEpoll(entry.dwConditions);
    ev.data.u64 = (uint64_t)(uint32_t)fd | ((uint64_t)entry.dwTag << 32);
    if (epoll_ctl(hPoller->fdEpoll, EPOLL_CTL_DEL, fd, nullptr) != 0 ||
        epoll_ctl(hPoller->fdEpoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        return FailWith(errno);
    return 0;
}

int NetSetInterest(NetPoller hPoller, NetSocket s, uint32_t dwConditions)
{
    return NetSetInterestTag(hPoller, s, dwConditions, 0);
}

void NetUnwatchClosing(NetPoller hPoller, NetSocket s)
{
    // The last close of a descriptor takes it out of every epoll set; the
    // relay's sockets are never duplicated, so its close is the last.
    int fd = Fd(s);
    if (PollEntry *lpEntry = hPoller && fd >= 0 ? FindEntry(hPoller, fd, false) : nullptr)
        *lpEntry = PollEntry{0, 0};
}

int NetWaitPoller(NetPoller hPoller, NetReady *lpReady, int nMax, int nTimeoutMs)
{
    if (!hPoller || nMax <= 0)
        return FailWith(EINVAL);
    if (hPoller->vEvents.size() < (size_t)nMax)
        hPoller->vEvents.resize((size_t)nMax);
    int n;
    do {
        n = epoll_wait(hPoller->fdEpoll, hPoller->vEvents.data(), nMax, nTimeoutMs < 0 ? -1 : nTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailWith(errno);
    int nOut = 0;
    for (int i = 0; i < n; ++i) {
        const epoll_event &ev = hPoller->vEvents[(size_t)i];
        int fd = (int)(uint32_t)ev.data.u64;
        const PollEntry *lpEntry = FindEntry(hPoller, fd, false);
        uint32_t dwInterest = lpEntry ? lpEntry->dwConditions : 0;
        uint32_t dw = 0;
        if (ev.events & EPOLLIN)
            dw |= NET_POLL_READ;
        if (ev.events & EPOLLOUT)
            dw |= NET_POLL_WRITE;
        if (ev.events & EPOLLPRI)
            dw |= NET_POLL_URGENT;
        if (ev.events & EPOLLRDHUP)
            dw |= NET_POLL_HANGUP;
        // An error or hang-up is found by the receive or send that follows
        // (a failed connect included, which the writable path examines).
        if (ev.events & (EPOLLERR | EPOLLHUP)) {
            uint32_t dwBoth = dwInterest & (NET_POLL_READ | NET_POLL_WRITE);
            dw |= dwBoth ? dwBoth : dwInterest;
        }
        dw &= dwInterest;
        if (!dw)
            continue;
        if (ev.events & (EPOLLERR | EPOLLHUP))
            dw |= NET_POLL_ERROR;
        lpReady[nOut].s = (NetSocket)fd;
        lpReady[nOut].dwConditions = dw;
        lpReady[nOut].dwTag = (uint32_t)(ev.data.u64 >> 32);
        ++nOut;
    }
    return nOut;
}

NetSocket NetAcceptNonBlocking(NetSocket s)
{
    int fd = AcceptKeepingReserve(Fd(s));
    if (fd < 0) {
        FailWith(errno);
        return INVALID_NET_SOCKET;
    }
    return (NetSocket)fd;
}

NetSocket NetOpenNonBlocking(int nFamily, int nType, int nProtocol)
{
    int nNativeType = nType == NET_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    int nNativeFamily = nFamily == NET_AF_INET ? AF_INET : nFamily == NET_AF_INET6 ? AF_INET6 : -1;
    int fd = nProtocol == 0 || nProtocol == IPPROTO_TCP || nProtocol == IPPROTO_UDP
                 ? OpenKeepingReserve(nNativeFamily, nNativeType | SOCK_NONBLOCK | SOCK_CLOEXEC)
                 : socket(nNativeFamily, nNativeType | SOCK_NONBLOCK | SOCK_CLOEXEC, nProtocol);
    if (fd < 0) {
        FailWith(errno);
        return INVALID_NET_SOCKET;
    }
    if (nNativeType == SOCK_STREAM)
        SendAtOnce(fd);
    return (NetSocket)fd;
}

NetPipe NetOpenPipe()
{
    // FERRYGATE_RELAY_PIPES=0 relays through memory only, as on a platform
    // without pipes.
    static const bool bDisabled = [] {
        const char *sz = std::getenv("FERRYGATE_RELAY_PIPES");
        return sz && std::strcmp(sz, "0") == 0;
    }();
    if (bDisabled) {
        FailWith(ENOSYS);
        return nullptr;
    }
    int afd[2];
    DescriptorOpenGuard guard = GuardDescriptorOpen();
    if (pipe2(afd, O_NONBLOCK | O_CLOEXEC) != 0) {
        FailWith(errno);
        return nullptr;
    }
    NetPipeRec *lpPipe = new NetPipeRec;
    lpPipe->fdRead = afd[0];
    lpPipe->fdWrite = afd[1];
    // Fewer than the default when the user's pipe memory is past its soft
    // limit.
    int nCapacity = fcntl(afd[1], F_GETPIPE_SZ);
    lpPipe->nCapacity = nCapacity > 0 ? nCapacity : 4096;
    return lpPipe;
}

int NetPipeCapacity(NetPipe hPipe)
{
    return hPipe ? hPipe->nCapacity : 0;
}

int NetResizePipe(NetPipe hPipe, int nBytes)
{
    if (!hPipe)
        return 0;
    if (nBytes != hPipe->nCapacity) {
        int nCapacity = fcntl(hPipe->fdWrite, F_SETPIPE_SZ, nBytes);
        if (nCapacity > 0)
            hPipe->nCapacity = nCapacity;
    }
    return hPipe->nCapacity;
}

int NetMaxPipeCapacity()
{
    // A privileged process may go past the system's limit; the relay keeps
    // to it all the same.
    static const int nMax = [] {
        int n = 0;
        if (FILE *lpFile = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
            if (std::fscanf(lpFile, "%d", &n) != 1)
                n = 0;
            std::fclose(lpFile);
        }
        return n > 0 ? n : 65536;
    }();
    return nMax;
}

void NetClosePipe(NetPipe hPipe)
{
    if (!hPipe)
        return;
    close(hPipe->fdRead);
    close(hPipe->fdWrite);
    delete hPipe;
}

int NetRecvToPipe(NetSocket s, NetPipe hPipe, int nLen)
{
    if (!hPipe || nLen <= 0)
        return FailWith(EINVAL);
    ssize_t r;
    do {
        r = splice(Fd(s), nullptr, hPipe->fdWrite, nullptr, (size_t)nLen, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? FailWith(errno) : (int)r;
}

// A splice to a reset connection raises SIGPIPE, and splice has no flag
// against it.  Ferrygate ignores the signal process-wide (PrepareSignals);
// for a program that keeps its default action, as the relay's test harness
// does, each thread that splices to a socket blocks it once.
static void BlockSigPipe()
{
    static thread_local bool bBlocked = false;
    if (bBlocked)
        return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    bBlocked = true;
}

int NetSendFromPipe(NetSocket s, NetPipe hPipe, int nLen)
{
    if (!hPipe || nLen <= 0)
        return FailWith(EINVAL);
    BlockSigPipe();
    ssize_t r;
    do {
        r = splice(hPipe->fdRead, nullptr, Fd(s), nullptr, (size_t)nLen, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? FailWith(errno) : (int)r;
}
