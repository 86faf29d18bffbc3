// The socket calls that take addresses of either family, on POSIX.
#include "../net.h"
#include "../sockaddr.h"
#include "net_posix.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Each call here wraps one or more socket calls around a conversion: an address going in passes
// through ToNativeAddress into a sockaddr_storage on the stack, and one coming out returns through
// FromNativeAddress. A family that cannot be converted is reported as EAFNOSUPPORT, and system
// errors go to FailWith. The calls share no state, so the socket itself carries everything between
// them.
int NetBindAddress(NetSocket s, const NetAddress *lpAddress)
{
    // A port that a closed connection still holds in TIME_WAIT can be bound
    // again at once, as on the other platform; UDP sockets never share.
    int fd = Fd(s);
    int nType = 0;
    socklen_t nTypeLen = sizeof nType;
    // The option has to be set before bind to have an effect. If either option call fails, bind is
    // still tried and its result decides.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &nType, &nTypeLen) == 0 && nType == SOCK_STREAM) {
        int nOn = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    }
    sockaddr_storage ss;
    socklen_t nLen = ToNativeAddress(lpAddress, &ss);
    if (!nLen)
        return FailWith(EAFNOSUPPORT);
    return bind(fd, (sockaddr *)&ss, nLen) == 0 ? 0 : FailWith(errno);
}

// Gives one of three outcomes: done, pending or failed. Pending means a non-blocking connect has
// started and its result comes later; EINPROGRESS still goes through FailWith first.
int NetConnectAddress(NetSocket s, const NetAddress *lpAddress)
{
    sockaddr_storage ss;
    socklen_t nLen = ToNativeAddress(lpAddress, &ss);
    if (!nLen) {
        FailWith(EAFNOSUPPORT);
        return NET_CONNECT_FAILED;
    }
    if (connect(Fd(s), (sockaddr *)&ss, nLen) == 0)
        return NET_CONNECT_DONE;
    // errno is copied first because FailWith may change it before the comparison below.
    int nError = errno;
    FailWith(nError);
    return nError == EINPROGRESS ? NET_CONNECT_PENDING : NET_CONNECT_FAILED;
}

int NetGetSockNameAddress(NetSocket s, NetAddress *lpAddress)
{
    sockaddr_storage ss;
    // getsockname reads this as the room available, so it must hold the full size beforehand.
    socklen_t nLen = sizeof ss;
    if (getsockname(Fd(s), (sockaddr *)&ss, &nLen) != 0)
        return FailWith(errno);
    return FromNativeAddress((sockaddr *)&ss, lpAddress) ? 0 : FailWith(EAFNOSUPPORT);
}

int NetGetPeerNameAddress(NetSocket s, NetAddress *lpAddress)
{
    sockaddr_storage ss;
    socklen_t nLen = sizeof ss;
    if (getpeername(Fd(s), (sockaddr *)&ss, &nLen) != 0)
        return FailWith(errno);
    return FromNativeAddress((sockaddr *)&ss, lpAddress) ? 0 : FailWith(EAFNOSUPPORT);
}

int NetRecvFromAddress(NetSocket s, void *lpBuf, int nLen, NetAddress *lpFrom)
{
    sockaddr_storage ss;
    socklen_t nAddrLen = sizeof ss;
    ssize_t r;
    do {
        // A negative length is passed as 0 rather than becoming a huge size_t. A signal that
        // interrupts the wait only restarts it.
        r = recvfrom(Fd(s), lpBuf, nLen < 0 ? 0 : (size_t)nLen, 0, (sockaddr *)&ss, &nAddrLen);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return FailWith(errno);
    // The data has already been taken from the socket, so an unconvertible sender does not fail
    // the call: the address is zeroed and the byte count still returned. A null lpFrom skips this.
    if (lpFrom && !FromNativeAddress((sockaddr *)&ss, lpFrom))
        std::memset(lpFrom, 0, sizeof *lpFrom);
    return (int)r;
}

int NetSendToAddress(NetSocket s, const void *lpBuf, int nLen, const NetAddress *lpTo)
{
    sockaddr_storage ss;
    socklen_t nAddrLen = ToNativeAddress(lpTo, &ss);
    if (!nAddrLen)
        return FailWith(EAFNOSUPPORT);
    ssize_t r;
    do {
        // With MSG_NOSIGNAL a broken connection comes back as an error instead of raising SIGPIPE.
        r = sendto(Fd(s), lpBuf, nLen < 0 ? 0 : (size_t)nLen, MSG_NOSIGNAL, (sockaddr *)&ss, nAddrLen);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? FailWith(errno) : (int)r;
}

int NetSetIpv6Only(NetSocket s, int bOnly)
{
    int nValue = bOnly ? 1 : 0;
    return setsockopt(Fd(s), IPPROTO_IPV6, IPV6_V6ONLY, &nValue, sizeof nValue) == 0 ? 0 : FailWith(errno);
}

// Accepted sockets are clones of their listener, keepalive settings
// included.
const bool NET_ACCEPT_KEEPS_KEEPALIVE = true;

int NetSetKeepalive(NetSocket s, uint32_t dwIdleS, uint32_t dwIntervalS, uint32_t dwCount)
{
    int fd = Fd(s);
    int nOn = 1, nIdle = (int)dwIdleS, nInterval = (int)dwIntervalS, nCount = (int)dwCount;
    // The first failure stops the chain, and options set before it stay set. With idle 60,
    // interval 10 and count 5, a silent peer is given up after about 60 + 5 * 10 = 110 seconds.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof nOn) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof nIdle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &nInterval, sizeof nInterval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &nCount, sizeof nCount) != 0)
        return FailWith(errno);
    return 0;
}
