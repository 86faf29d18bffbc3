// The socket calls that take addresses of either family, on Windows Sockets
// 2.
#include "../net.h"
#include "../sockaddr.h"

#include "net_win32.h"
#include <ws2tcpip.h>

#include <cstring>

static int Fail()
{
    return NetFailWith((uint32_t)WSAGetLastError());
}

int NetBindAddress(NetSocket s, const NetAddress *lpAddress)
{
    // No SO_REUSEADDR: here it would let a second socket take a port that a
    // live listener holds.  Without it the system already lets a listener
    // rebind a port that only closed connections still hold.
    sockaddr_storage ss;
    int nLen = ToNativeAddress(lpAddress, &ss);
    if (!nLen)
        return NetFailWith(WSAEAFNOSUPPORT);
    return bind(Native(s), (sockaddr *)&ss, nLen) == 0 ? 0 : Fail();
}

int NetConnectAddress(NetSocket s, const NetAddress *lpAddress)
{
    sockaddr_storage ss;
    int nLen = ToNativeAddress(lpAddress, &ss);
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
    return FromNativeAddress((sockaddr *)&ss, lpAddress) ? 0 : NetFailWith(WSAEAFNOSUPPORT);
}

int NetGetPeerNameAddress(NetSocket s, NetAddress *lpAddress)
{
    sockaddr_storage ss;
    int nLen = (int)sizeof ss;
    if (getpeername(Native(s), (sockaddr *)&ss, &nLen) != 0)
        return Fail();
    return FromNativeAddress((sockaddr *)&ss, lpAddress) ? 0 : NetFailWith(WSAEAFNOSUPPORT);
}

int NetRecvFromAddress(NetSocket s, void *lpBuf, int nLen, NetAddress *lpFrom)
{
    sockaddr_storage ss;
    int nAddrLen = (int)sizeof ss;
    int r = recvfrom(Native(s), (char *)lpBuf, nLen < 0 ? 0 : nLen, 0, (sockaddr *)&ss, &nAddrLen);
    if (r == SOCKET_ERROR)
        return Fail();
    if (lpFrom && !FromNativeAddress((sockaddr *)&ss, lpFrom))
        std::memset(lpFrom, 0, sizeof *lpFrom);
    return r;
}

int NetSendToAddress(NetSocket s, const void *lpBuf, int nLen, const NetAddress *lpTo)
{
    sockaddr_storage ss;
    int nAddrLen = ToNativeAddress(lpTo, &ss);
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

// What an accepted socket keeps of its listener's options is not promised
// here: each one gets its own.
const bool NET_ACCEPT_KEEPS_KEEPALIVE = false;

int NetSetKeepalive(NetSocket s, uint32_t dwIdleS, uint32_t dwIntervalS, uint32_t)
{
    // The probe count is the system's own (10 since Vista).
    struct {
        u_long onoff;
        u_long keepalivetime;
        u_long keepaliveinterval;
    } vals = {1, dwIdleS * 1000, dwIntervalS * 1000};
    DWORD dwReturned = 0;
    BOOL bOn = TRUE;
    if (setsockopt(Native(s), SOL_SOCKET, SO_KEEPALIVE, (const char *)&bOn, sizeof bOn) != 0)
        return Fail();
    // The control code of the idle time and the interval (SIO_KEEPALIVE_VALS).
    const DWORD SIO_KEEPALIVE_VALUES = _WSAIOW(IOC_VENDOR, 4);
    if (WSAIoctl(Native(s), SIO_KEEPALIVE_VALUES, &vals, sizeof vals, nullptr, 0, &dwReturned, nullptr, nullptr) != 0)
        return Fail();
    return 0;
}
