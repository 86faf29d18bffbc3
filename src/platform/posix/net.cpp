// Sockets on POSIX.  Socket numbers are file descriptors; the last socket
// error is errno, captured per thread right after the failing call.
#include "../net.h"
#include "../sockaddr.h"
#include "net_posix.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

static thread_local uint32_t dwThreadLastError = 0;

static int Fail()
{
    dwThreadLastError = (uint32_t)errno;
    return -1;
}

// One descriptor held in reserve for the process: when the descriptors run
// out, a pending client would keep a listener ready and its thread would
// spin on it.  The reserve makes room to take that client and close it, so
// that it learns at once that it was not served.  Once a thread has found
// the descriptors short, the relays' accepts and sockets onwards are taken
// under the reserve's lock, so that no other thread takes the number that
// the reserve lets go of for the turn-away; until then they run without it.
//
// A thread that found the descriptors plentiful may still be inside its
// accept or socket call, unlocked, when another finds them short: the
// turn-away waits for such calls (nUnlockedOpens) to end before it lets go
// of the reserve, or one of them could take the number and the reserve be
// lost while every descriptor is held, the pending clients then left
// waiting and the relays spinning on a listener that stays ready.
static std::mutex mtxReserve;
static int fdReserve = -1;
static bool bReserveKept = false;                   // between NetStartup and NetCleanup
static std::atomic<bool> bDescriptorsShort{false};
static std::atomic<int> nUnlockedOpens{0};

// Every relay thread holds a poller of its own, and every relayed connection
// two sockets: the usual soft limit of 1,024 descriptors would run out with
// a few dozen registrations.  Nothing here uses select, so the process may
// take all that its hard limit allows (where the service manager lets it:
// the unit file raises it too).
static void RaiseDescriptorLimit()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The kernel's table of a process's descriptors grows by doubling as
// higher numbers are handed out, and in a process with several threads each
// growth waits for an RCU grace period, which stops every thread of it that
// opens a descriptor meanwhile: up to tens of milliseconds on a busy machine,
// a stall at each doubling of a burst of new clients (the accept queue
// overflows meanwhile).  Growing it once at start, to the limit or to
// DESCRIPTOR_TABLE_START, costs 8 bytes of kernel memory per slot and spares
// the growths below that.  A descriptor duplicated to the highest number
// grows it (to the lowest free one from there, so that none that is open is
// touched); the table stays grown once that is closed.
static const rlim_t DESCRIPTOR_TABLE_START = 65536;

void NetMakeRoomForDescriptors()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 2)
        return;
    rlim_t nSlots = rl.rlim_cur < DESCRIPTOR_TABLE_START ? rl.rlim_cur : DESCRIPTOR_TABLE_START;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    int fdTop = (int)(nSlots - 1);
    if (fdTop > fd) {
        int fdCopy = fcntl(fd, F_DUPFD_CLOEXEC, fdTop);
        if (fdCopy >= 0)
            close(fdCopy);
    }
    close(fd);
}

uint32_t NetStartup()
{
    RaiseDescriptorLimit();
    std::lock_guard<std::mutex> lock(mtxReserve);
    bReserveKept = true;
    if (fdReserve < 0)
        fdReserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return 0;
}

// With mtxReserve held.  A reserve lost all the same (to a descriptor taken
// outside the relays' accepts) is had again as soon as one is free.
static void TurnAwayLocked(int fdListen)
{
    // bDescriptorsShort is set: every open from now on takes the lock, and
    // those that began before it end soon.
    while (nUnlockedOpens.load() != 0)
        std::this_thread::yield();
    if (fdReserve < 0 && bReserveKept)
        fdReserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fdReserve < 0)
        return;
    close(fdReserve);
    int fd = accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        close(fd);
    fdReserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TurnAwayPendingClient(int fdListen)
{
    bDescriptorsShort.store(true);
    std::lock_guard<std::mutex> lock(mtxReserve);
    TurnAwayLocked(fdListen);
}

// The count and the flag are both sequentially consistent: an open that
// misses the flag is counted before the turn-away looks at the count.
DescriptorOpenGuard GuardDescriptorOpen()
{
    DescriptorOpenGuard guard;
    guard.lock = std::unique_lock<std::mutex>(mtxReserve, std::defer_lock);
    nUnlockedOpens.fetch_add(1);
    if (!bDescriptorsShort.load()) {
        guard.bCounted = true;
        return guard;
    }
    nUnlockedOpens.fetch_sub(1);
    guard.lock.lock();
    return guard;
}

DescriptorOpenGuard::~DescriptorOpenGuard()
{
    if (bCounted)
        nUnlockedOpens.fetch_sub(1);
}

// From an unlocked open to a locked one: the count first, since the lock's
// holder may be waiting for it.
static void LockGuard(DescriptorOpenGuard *lpGuard)
{
    if (lpGuard->bCounted) {
        nUnlockedOpens.fetch_sub(1);
        lpGuard->bCounted = false;
    }
    if (!lpGuard->lock.owns_lock())
        lpGuard->lock.lock();
}

int AcceptKeepingReserve(int fdListen)
{
    DescriptorOpenGuard guard = GuardDescriptorOpen();
    int fd = accept4(fdListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int nError = errno;
    if (fd < 0 && (nError == EMFILE || nError == ENFILE)) {
        bDescriptorsShort.store(true);
        LockGuard(&guard);
        TurnAwayLocked(fdListen);
    } else if (fd >= 0 && guard.lock.owns_lock() && fdReserve < 0 && bReserveKept) {
        // The client is turned away for the reserve, so that the next ones
        // can be.
        close(fd);
        fdReserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fd = -1;
        nError = EMFILE;
    }
    errno = nError;
    return fd;
}

int OpenKeepingReserve(int nFamily, int nType)
{
    DescriptorOpenGuard guard = GuardDescriptorOpen();
    int fd = socket(nFamily, nType, 0);
    int nError = errno;
    // A socket had with the reserve kept: descriptors are no longer short.
    if (fd >= 0 && guard.lock.owns_lock() && fdReserve >= 0)
        bDescriptorsShort.store(false);
    errno = nError;
    return fd;
}

void NetCleanup()
{
    std::lock_guard<std::mutex> lock(mtxReserve);
    bReserveKept = false;
    if (fdReserve >= 0)
        close(fdReserve);
    fdReserve = -1;
}

uint32_t NetLastError()
{
    return dwThreadLastError;
}

void NetSetLastError(uint32_t dwError)
{
    dwThreadLastError = dwError;
}

int NetIsWouldBlock(uint32_t dwError)
{
    return dwError == EAGAIN || dwError == EWOULDBLOCK;
}

NetSocket NetOpen(int nFamily, int nType, int nProtocol)
{
    int nNativeType = nType == NET_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    int nNativeFamily = nFamily == NET_AF_INET ? AF_INET : nFamily == NET_AF_INET6 ? AF_INET6 : -1;
    int fd = socket(nNativeFamily, nNativeType | SOCK_CLOEXEC, nProtocol);
    if (fd < 0) {
        Fail();
        return INVALID_NET_SOCKET;
    }
    return (NetSocket)fd;
}

int NetBind(NetSocket s, const SockAddrIn *lpsa)
{
    NetAddress address = NetAddressFromIn(lpsa);
    return NetBindAddress(s, &address);
}

void SendAtOnce(int fd)
{
    int nOn = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
}

int NetListen(NetSocket s, int nBacklog)
{
    // Accepted connections inherit the listener's TCP_NODELAY.
    SendAtOnce(Fd(s));
    // The system lowers a larger backlog to its own maximum.
    return listen(Fd(s), nBacklog) == 0 ? 0 : Fail();
}

NetSocket NetAccept(NetSocket s, SockAddrIn *lpsaPeer)
{
    sockaddr_in sin;
    socklen_t nLen = sizeof sin;
    std::memset(&sin, 0, sizeof sin);
    int fd = accept4(Fd(s), (sockaddr *)&sin, &nLen, SOCK_CLOEXEC);
    if (fd < 0) {
        Fail();
        if (errno == EMFILE || errno == ENFILE)
            TurnAwayPendingClient(Fd(s));
        return INVALID_NET_SOCKET;
    }
    if (lpsaPeer)
        FromNative(&sin, lpsaPeer);
    return (NetSocket)fd;
}

int NetConnect(NetSocket s, const SockAddrIn *lpsa)
{
    NetAddress address = NetAddressFromIn(lpsa);
    return NetConnectAddress(s, &address);
}

int NetRecv(NetSocket s, void *lpBuf, int nLen, int nFlags)
{
    int nNative = (nFlags & NET_MSG_OOB) ? MSG_OOB : 0;
    if (nLen <= 0) {
        // A receive of no bytes answers 0 whatever the state: ask the socket
        // whether its stream ended or it failed.
        char c;
        ssize_t r = recv(Fd(s), &c, 1, nNative | MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail();
        return 0;
    }
    ssize_t r;
    do {
        r = recv(Fd(s), lpBuf, (size_t)nLen, nNative);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail() : (int)r;
}

int NetSend(NetSocket s, const void *lpBuf, int nLen, int nFlags)
{
    int nNative = MSG_NOSIGNAL | ((nFlags & NET_MSG_OOB) ? MSG_OOB : 0);
    ssize_t r;
    do {
        r = send(Fd(s), lpBuf, nLen < 0 ? 0 : (size_t)nLen, nNative);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail() : (int)r;
}

int NetRecvFrom(NetSocket s, void *lpBuf, int nLen, SockAddrIn *lpsaFrom)
{
    sockaddr_in sin;
    socklen_t nAddrLen = sizeof sin;
    std::memset(&sin, 0, sizeof sin);
    ssize_t r;
    do {
        r = recvfrom(Fd(s), lpBuf, nLen < 0 ? 0 : (size_t)nLen, 0, (sockaddr *)&sin, &nAddrLen);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return Fail();
    if (lpsaFrom)
        FromNative(&sin, lpsaFrom);
    return (int)r;
}

int NetSendTo(NetSocket s, const void *lpBuf, int nLen, const SockAddrIn *lpsaTo)
{
    sockaddr_in sin;
    ToNative(lpsaTo, &sin);
    ssize_t r;
    do {
        r = sendto(Fd(s), lpBuf, nLen < 0 ? 0 : (size_t)nLen, MSG_NOSIGNAL, (sockaddr *)&sin, sizeof sin);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail() : (int)r;
}

int NetShutdown(NetSocket s, int nHow)
{
    int nNative = nHow == NET_SD_RECEIVE ? SHUT_RD : nHow == NET_SD_SEND ? SHUT_WR : SHUT_RDWR;
    return shutdown(Fd(s), nNative) == 0 ? 0 : Fail();
}

int NetClose(NetSocket s)
{
    if (s == INVALID_NET_SOCKET) {
        dwThreadLastError = EBADF;
        return -1;
    }
    return close(Fd(s)) == 0 ? 0 : Fail();
}

int NetShutdownAndClose(NetSocket s)
{
    // With nothing left unread, the close of a stream socket sends its end
    // of stream after whatever is still queued, as the shutdown would.
    return NetClose(s);
}

int NetSetBlocking(NetSocket s, int bBlocking)
{
    int nFlags = fcntl(Fd(s), F_GETFL);
    if (nFlags < 0)
        return Fail();
    nFlags = bBlocking ? (nFlags & ~O_NONBLOCK) : (nFlags | O_NONBLOCK);
    return fcntl(Fd(s), F_SETFL, nFlags) == 0 ? 0 : Fail();
}

int NetPendingBytes(NetSocket s, uint32_t *lpdwBytes)
{
    int n = 0;
    if (ioctl(Fd(s), FIONREAD, &n) != 0)
        return Fail();
    *lpdwBytes = (uint32_t)n;
    return 0;
}

int NetGetSendBufferSize(NetSocket s, int32_t *lpnSize)
{
    int n = 0;
    socklen_t nLen = sizeof n;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_SNDBUF, &n, &nLen) != 0)
        return Fail();
    *lpnSize = n;
    return 0;
}

int NetSetAbortiveClose(NetSocket s)
{
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : Fail();
}

uint32_t NetSocketError(NetSocket s)
{
    int n = 0;
    socklen_t nLen = sizeof n;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &n, &nLen) != 0)
        return (uint32_t)errno;
    return (uint32_t)n;
}

int NetGetMaxMessageSize(NetSocket, uint32_t *lpdwSize)
{
    // No query exists here; this holds any IPv4 datagram.
    *lpdwSize = 65536;
    return 0;
}

int NetWaitReadable(NetSocket s, uint32_t dwTimeoutMs)
{
    pollfd pfd;
    pfd.fd = Fd(s);
    pfd.events = POLLIN | POLLPRI;
    pfd.revents = 0;
    int r;
    do {
        r = poll(&pfd, 1, (int)dwTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return Fail();
    return r > 0 ? 1 : 0;
}

void NetRetire(NetSocket s)
{
    int fd = Fd(s);
    if (fd < 0)
        return;
    shutdown(fd, SHUT_RDWR);
    // Closing the socket under its number frees the port; the stand-in keeps
    // the number taken until the owner closes it.
    int fdStandIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fdStandIn >= 0) {
        dup2(fdStandIn, fd);
        close(fdStandIn);
    }
}

uint32_t NetInetAddr(const char *szText)
{
    in_addr a;
    if (!szText || !inet_aton(szText, &a))
        return NET_INADDR_NONE;
    return a.s_addr;
}

const char *NetInetNtoa(uint32_t dwAddress, char *szOut)
{
    in_addr a;
    a.s_addr = dwAddress;
    if (!inet_ntop(AF_INET, &a, szOut, 16))
        szOut[0] = '\0';
    return szOut;
}
