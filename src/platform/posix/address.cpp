// Addresses of either family on POSIX: numeric literals through getaddrinfo
// and getnameinfo (never a name look-up), and the socket calls that take
// them.
#include "../net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

static int Fd(NetSocket s)
{
    return s == INVALID_NET_SOCKET ? -1 : (int)s;
}

static int FailWith(int nError)
{
    NetSetLastError((uint32_t)nError);
    return -1;
}

// The native form; returns its length, 0 for an unknown family.
static socklen_t ToNative(const NetAddress *lpAddress, sockaddr_storage *lpss)
{
    std::memset(lpss, 0, sizeof *lpss);
    if (lpAddress->wFamily == NET_AF_INET) {
        sockaddr_in *lpsin = (sockaddr_in *)lpss;
        lpsin->sin_family = AF_INET;
        lpsin->sin_port = lpAddress->wPort;
        std::memcpy(&lpsin->sin_addr, lpAddress->abAddress, 4);
        return sizeof *lpsin;
    }
    if (lpAddress->wFamily == NET_AF_INET6) {
        sockaddr_in6 *lpsin6 = (sockaddr_in6 *)lpss;
        lpsin6->sin6_family = AF_INET6;
        lpsin6->sin6_port = lpAddress->wPort;
        lpsin6->sin6_scope_id = lpAddress->dwScopeId;
        std::memcpy(&lpsin6->sin6_addr, lpAddress->abAddress, 16);
        return sizeof *lpsin6;
    }
    return 0;
}

static bool FromNative(const sockaddr *lpsa, NetAddress *lpAddress)
{
    std::memset(lpAddress, 0, sizeof *lpAddress);
    if (lpsa->sa_family == AF_INET) {
        const sockaddr_in *lpsin = (const sockaddr_in *)lpsa;
        lpAddress->wFamily = NET_AF_INET;
        lpAddress->wPort = lpsin->sin_port;
        std::memcpy(lpAddress->abAddress, &lpsin->sin_addr, 4);
        return true;
    }
    if (lpsa->sa_family == AF_INET6) {
        const sockaddr_in6 *lpsin6 = (const sockaddr_in6 *)lpsa;
        lpAddress->wFamily = NET_AF_INET6;
        lpAddress->wPort = lpsin6->sin6_port;
        lpAddress->dwScopeId = lpsin6->sin6_scope_id;
        std::memcpy(lpAddress->abAddress, &lpsin6->sin6_addr, 16);
        return true;
    }
    return false;
}

int NetParseAddress(const char *szText, uint16_t wPort, NetAddress *lpAddress)
{
    if (!szText || !*szText)
        return FailWith(EINVAL);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *lpResult = nullptr;
    if (getaddrinfo(szText, nullptr, &hints, &lpResult) != 0 || !lpResult)
        return FailWith(EINVAL);
    bool bOk = FromNative(lpResult->ai_addr, lpAddress);
    freeaddrinfo(lpResult);
    if (!bOk)
        return FailWith(EAFNOSUPPORT);
    // A dotted quad in full only: getaddrinfo also takes the short forms
    // ("127.1") that inet_aton does.
    if (lpAddress->wFamily == NET_AF_INET) {
        in_addr a;
        if (inet_pton(AF_INET, szText, &a) != 1)
            return FailWith(EINVAL);
    }
    uint8_t ab[2] = {(uint8_t)(wPort >> 8), (uint8_t)wPort};
    std::memcpy(&lpAddress->wPort, ab, 2);
    return 0;
}

const char *NetFormatAddress(const NetAddress *lpAddress, char *szOut, size_t nSize)
{
    sockaddr_storage ss;
    socklen_t nLen = ToNative(lpAddress, &ss);
    if (!nLen || getnameinfo((sockaddr *)&ss, nLen, szOut, (socklen_t)nSize, nullptr, 0, NI_NUMERICHOST) != 0) {
        if (nSize)
            szOut[0] = '\0';
    }
    return szOut;
}

NetAddress NetAddressFromIn(const SockAddrIn *lpsa)
{
    NetAddress address{};
    address.wFamily = NET_AF_INET;
    address.wPort = lpsa->wPort;
    std::memcpy(address.abAddress, &lpsa->dwAddress, 4);
    return address;
}

int NetBindAddress(NetSocket s, const NetAddress *lpAddress)
{
    int fd = Fd(s);
    int nType = 0;
    socklen_t nTypeLen = sizeof nType;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &nType, &nTypeLen) == 0 && nType == SOCK_STREAM) {
        int nOn = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    }
    sockaddr_storage ss;
    socklen_t nLen = ToNative(lpAddress, &ss);
    if (!nLen)
        return FailWith(EAFNOSUPPORT);
    return bind(fd, (sockaddr *)&ss, nLen) == 0 ? 0 : FailWith(errno);
}

int NetConnectAddress(NetSocket s, const NetAddress *lpAddress)
{
    sockaddr_storage ss;
    socklen_t nLen = ToNative(lpAddress, &ss);
    if (!nLen) {
        FailWith(EAFNOSUPPORT);
        return NET_CONNECT_FAILED;
    }
    if (connect(Fd(s), (sockaddr *)&ss, nLen) == 0)
        return NET_CONNECT_DONE;
    int nError = errno;
    FailWith(nError);
    return nError == EINPROGRESS ? NET_CONNECT_PENDING : NET_CONNECT_FAILED;
}

int NetGetSockNameAddress(NetSocket s, NetAddress *lpAddress)
{
    sockaddr_storage ss;
    socklen_t nLen = sizeof ss;
    if (getsockname(Fd(s), (sockaddr *)&ss, &nLen) != 0)
        return FailWith(errno);
    return FromNative((sockaddr *)&ss, lpAddress) ? 0 : FailWith(EAFNOSUPPORT);
}

int NetGetPeerNameAddress(NetSocket s, NetAddress *lpAddress)
{
    sockaddr_storage ss;
    socklen_t nLen = sizeof ss;
    if (getpeername(Fd(s), (sockaddr *)&ss, &nLen) != 0)
        return FailWith(errno);
    return FromNative((sockaddr *)&ss, lpAddress) ? 0 : FailWith(EAFNOSUPPORT);
}

int NetRecvFromAddress(NetSocket s, void *lpBuf, int nLen, NetAddress *lpFrom)
{
    sockaddr_storage ss;
    socklen_t nAddrLen = sizeof ss;
    ssize_t r;
    do {
        r = recvfrom(Fd(s), lpBuf, nLen < 0 ? 0 : (size_t)nLen, 0, (sockaddr *)&ss, &nAddrLen);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return FailWith(errno);
    if (lpFrom && !FromNative((sockaddr *)&ss, lpFrom))
        std::memset(lpFrom, 0, sizeof *lpFrom);
    return (int)r;
}

int NetSendToAddress(NetSocket s, const void *lpBuf, int nLen, const NetAddress *lpTo)
{
    sockaddr_storage ss;
    socklen_t nAddrLen = ToNative(lpTo, &ss);
    if (!nAddrLen)
        return FailWith(EAFNOSUPPORT);
    ssize_t r;
    do {
        r = sendto(Fd(s), lpBuf, nLen < 0 ? 0 : (size_t)nLen, MSG_NOSIGNAL, (sockaddr *)&ss, nAddrLen);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? FailWith(errno) : (int)r;
}

int NetSetIpv6Only(NetSocket s, int bOnly)
{
    int nValue = bOnly ? 1 : 0;
    return setsockopt(Fd(s), IPPROTO_IPV6, IPV6_V6ONLY, &nValue, sizeof nValue) == 0 ? 0 : FailWith(errno);
}
