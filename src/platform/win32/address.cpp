// Addresses of either family on Windows Sockets 2: numeric literals through
// getaddrinfo and getnameinfo (never a name look-up), and the socket calls
// that take them.
#include "../net.h"

#include "net_win32.h"
#include <ws2tcpip.h>

#include <cstring>

static SOCKET Native(NetSocket s)
{
    return s == INVALID_NET_SOCKET ? INVALID_SOCKET : (SOCKET)s;
}

static int Fail()
{
    return NetFailWith((uint32_t)WSAGetLastError());
}

static int ToNative(const NetAddress *lpAddress, sockaddr_storage *lpss)
{
    std::memset(lpss, 0, sizeof *lpss);
    if (lpAddress->wFamily == NET_AF_INET) {
        sockaddr_in *lpsin = (sockaddr_in *)lpss;
        lpsin->sin_family = AF_INET;
        lpsin->sin_port = lpAddress->wPort;
        std::memcpy(&lpsin->sin_addr, lpAddress->abAddress, 4);
        return (int)sizeof *lpsin;
    }
    if (lpAddress->wFamily == NET_AF_INET6) {
        sockaddr_in6 *lpsin6 = (sockaddr_in6 *)lpss;
        lpsin6->sin6_family = AF_INET6;
        lpsin6->sin6_port = lpAddress->wPort;
        lpsin6->sin6_scope_id = lpAddress->dwScopeId;
        std::memcpy(&lpsin6->sin6_addr, lpAddress->abAddress, 16);
        return (int)sizeof *lpsin6;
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

// Four decimal numbers 0 to 255, without leading zeros, and nothing else:
// the system's parser takes shorter and octal forms too.
static bool IsDottedQuad(const char *szText)
{
    int nParts = 0;
    const char *p = szText;
    while (nParts < 4) {
        int nDigits = 0, nValue = 0;
        while (*p >= '0' && *p <= '9' && nDigits < 4) {
            nValue = nValue * 10 + (*p++ - '0');
            ++nDigits;
        }
        if (nDigits == 0 || nDigits > 3 || nValue > 255 || (nDigits > 1 && p[-nDigits] == '0'))
            return false;
        ++nParts;
        if (nParts < 4 && *p++ != '.')
            return false;
    }
    return *p == '\0';
}

int NetParseAddress(const char *szText, uint16_t wPort, NetAddress *lpAddress)
{
    if (!szText || !*szText)
        return NetFailWith(WSAEINVAL);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *lpResult = nullptr;
    if (getaddrinfo(szText, nullptr, &hints, &lpResult) != 0 || !lpResult)
        return NetFailWith(WSAEINVAL);
    bool bOk = FromNative(lpResult->ai_addr, lpAddress);
    freeaddrinfo(lpResult);
    if (!bOk)
        return NetFailWith(WSAEAFNOSUPPORT);
    if (lpAddress->wFamily == NET_AF_INET && !IsDottedQuad(szText))
        return NetFailWith(WSAEINVAL);
    lpAddress->wPort = htons(wPort);
    return 0;
}

const char *NetFormatAddress(const NetAddress *lpAddress, char *szOut, size_t nSize)
{
    sockaddr_storage ss;
    int nLen = ToNative(lpAddress, &ss);
    if (!nLen || getnameinfo((sockaddr *)&ss, nLen, szOut, (DWORD)nSize, nullptr, 0, NI_NUMERICHOST) != 0) {
        if (nSize)
            szOut[0] = '\0';
    }
    return szOut;
}

NetAddress NetAddressFromIn(const SockAddrIn *lpsa)
{
    NetAddress address;
    std::memset(&address, 0, sizeof address);
    address.wFamily = NET_AF_INET;
    address.wPort = lpsa->wPort;
    std::memcpy(address.abAddress, &lpsa->dwAddress, 4);
    return address;
}

int NetBindAddress(NetSocket s, const NetAddress *lpAddress)
{
    sockaddr_storage ss;
    int nLen = ToNative(lpAddress, &ss);
    if (!nLen)
        return NetFailWith(WSAEAFNOSUPPORT);
    return bind(Native(s), (sockaddr *)&ss, nLen) == 0 ? 0 : Fail();
}

int NetConnectAddress(NetSocket s, const NetAddress *lpAddress)
{
    sockaddr_storage ss;
    int nLen = ToNative(lpAddress, &ss);
    if (!nLen) {
        NetFailWith(WSAEAFNOSUPPORT);
        return NET_CONNECT_FAILED;
    }
    if (connect(Native(s), (sockaddr *)&ss, nLen) == 0)
        return NET_CONNECT_DONE;
    int nError = WSAGetLastError();
    NetFailWith((uint32_t)nError);
    return nError == WSAEWOULDBLOCK ? NET_CONNECT_PENDING : NET_CONNECT_FAILED;
}

int NetGetSockNameAddress(NetSocket s, NetAddress *lpAddress)
{
    sockaddr_storage ss;
    int nLen = (int)sizeof ss;
    if (getsockname(Native(s), (sockaddr *)&ss, &nLen) != 0)
        return Fail();
    return FromNative((sockaddr *)&ss, lpAddress) ? 0 : NetFailWith(WSAEAFNOSUPPORT);
}

int NetGetPeerNameAddress(NetSocket s, NetAddress *lpAddress)
{
    sockaddr_storage ss;
    int nLen = (int)sizeof ss;
    if (getpeername(Native(s), (sockaddr *)&ss, &nLen) != 0)
        return Fail();
    return FromNative((sockaddr *)&ss, lpAddress) ? 0 : NetFailWith(WSAEAFNOSUPPORT);
}

int NetRecvFromAddress(NetSocket s, void *lpBuf, int nLen, NetAddress *lpFrom)
{
    sockaddr_storage ss;
    int nAddrLen = (int)sizeof ss;
    int r = recvfrom(Native(s), (char *)lpBuf, nLen < 0 ? 0 : nLen, 0, (sockaddr *)&ss, &nAddrLen);
    if (r == SOCKET_ERROR)
        return Fail();
    if (lpFrom && !FromNative((sockaddr *)&ss, lpFrom))
        std::memset(lpFrom, 0, sizeof *lpFrom);
    return r;
}

int NetSendToAddress(NetSocket s, const void *lpBuf, int nLen, const NetAddress *lpTo)
{
    sockaddr_storage ss;
    int nAddrLen = ToNative(lpTo, &ss);
    if (!nAddrLen)
        return NetFailWith(WSAEAFNOSUPPORT);
    int r = sendto(Native(s), (const char *)lpBuf, nLen < 0 ? 0 : nLen, 0, (sockaddr *)&ss, nAddrLen);
    return r == SOCKET_ERROR ? Fail() : r;
}

int NetSetIpv6Only(NetSocket s, int bOnly)
{
    DWORD dwValue = bOnly ? 1 : 0;
    return setsockopt(Native(s), IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&dwValue, sizeof dwValue) == 0 ? 0
                                                                                                      : Fail();
}
