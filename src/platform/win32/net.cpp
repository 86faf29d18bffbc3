// Sockets on Windows Sockets 2.  The last socket error is captured per
// thread right after the failing call, so that no later system call between
// the failure and the reader can overwrite it.
#include "../net.h"
#include "../sockaddr.h"

#include "net_win32.h"
#include <windows.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

static thread_local uint32_t dwThreadLastError = 0;

static int Fail()
{
    dwThreadLastError = (uint32_t)WSAGetLastError();
    return -1;
}

int NetFailWith(uint32_t dwError)
{
    dwThreadLastError = dwError;
    return -1;
}

// Winsock's handles need no table made beforehand.
void NetMakeRoomForDescriptors()
{
}

uint32_t NetStartup()
{
    WSADATA wsa;
    int nError = WSAStartup(MAKEWORD(2, 0), &wsa);
    return (uint32_t)nError;
}

void NetCleanup()
{
    WSACleanup();
}

uint32_t NetLastError()
{
    return dwThreadLastError;
}

void NetSetLastError(uint32_t dwError)
{
    dwThreadLastError = dwError;
    WSASetLastError((int)dwError);
}

int NetIsWouldBlock(uint32_t dwError)
{
    return dwError == WSAEWOULDBLOCK;
}

// Retired numbers.  The system has no way to give up a socket's port while
// keeping its number, so NetRetire closes the socket and at once takes the
// number again with an inert stand-in (the system hands out the number just
// freed first, as a rule).  A number that the stand-in missed is "lost": the
// owner's later NetClose on it must close nothing, and a socket that comes
// back under that number becomes the stand-in itself, never the caller's.
struct RetiredNumbers {
    CRITICAL_SECTION cs;
    std::vector<SOCKET> vLost;
    RetiredNumbers() { InitializeCriticalSection(&cs); }
};

static RetiredNumbers &Retired()
{
    static RetiredNumbers retired;
    return retired;
}

static bool TakeLost(SOCKET s)
{
    RetiredNumbers &r = Retired();
    EnterCriticalSection(&r.cs);
    auto it = std::find(r.vLost.begin(), r.vLost.end(), s);
    bool bFound = it != r.vLost.end();
    if (bFound)
        r.vLost.erase(it);
    LeaveCriticalSection(&r.cs);
    return bFound;
}

static bool AnyLost()
{
    RetiredNumbers &r = Retired();
    EnterCriticalSection(&r.cs);
    bool bAny = !r.vLost.empty();
    LeaveCriticalSection(&r.cs);
    return bAny;
}

// A datagram socket that always has a datagram of its own waiting: a late
// thread that waits on the number wakes at once, and every call on it does
// nothing to anyone else.
static SOCKET OpenStandIn()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLen = sizeof sin;
    if (bind(s, (sockaddr *)&sin, sizeof sin) == 0 && getsockname(s, (sockaddr *)&sin, &nLen) == 0)
        sendto(s, "", 0, 0, (sockaddr *)&sin, sizeof sin);
    return s;
}

// Give every lost number that is free again a stand-in.
static void ReclaimLost()
{
    if (!AnyLost())
        return;
    std::vector<SOCKET> vOthers;
    for (;;) {
        SOCKET s = OpenStandIn();
        if (s == INVALID_SOCKET)
            break;
        if (!TakeLost(s)) {
            vOthers.push_back(s);
            break;
        }
    }
    for (SOCKET s : vOthers)
        closesocket(s);
}

NetSocket NetOpen(int nFamily, int nType, int nProtocol)
{
    int nNativeType = nType == NET_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    int nNativeFamily = nFamily == NET_AF_INET ? AF_INET : nFamily == NET_AF_INET6 ? AF_INET6 : AF_UNSPEC;
    ReclaimLost();
    SOCKET s = socket(nNativeFamily, nNativeType, nProtocol);
    // A socket under a number that a retired owner will still close stays
    // that number's stand-in; the caller gets another.
    while (s != INVALID_SOCKET && TakeLost(s))
        s = socket(nNativeFamily, nNativeType, nProtocol);
    if (s == INVALID_SOCKET) {
        Fail();
        return INVALID_NET_SOCKET;
    }
    // Child processes must not hold our ports.
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    if (nNativeType == SOCK_DGRAM) {
        // A datagram socket here never reports an earlier send's ICMP "port
        // unreachable" as a failed receive, as on the other platform.
        BOOL bReport = FALSE;
        DWORD cbReturned = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &bReport, sizeof bReport, nullptr, 0, &cbReturned, nullptr, nullptr);
    }
    return (NetSocket)s;
}

int NetBind(NetSocket s, const SockAddrIn *lpsa)
{
    NetAddress address = NetAddressFromIn(lpsa);
    return NetBindAddress(s, &address);
}

int NetListen(NetSocket s, int nBacklog)
{
    return listen(Native(s), nBacklog) == 0 ? 0 : Fail();
}

// The peer's address as the IPv4 record: an IPv4 peer, or one that an IPv6
// listener taking both families sees as an IPv4-mapped address, as itself;
// any other IPv6 peer as the family alone.
static void PeerAsIpv4(const sockaddr_storage *lpss, SockAddrIn *lpsa)
{
    if (lpss->ss_family == AF_INET) {
        FromNative((const sockaddr_in *)lpss, lpsa);
        return;
    }
    std::memset(lpsa, 0, sizeof *lpsa);
    lpsa->wFamily = NET_AF_INET6;
    const sockaddr_in6 *lpsin6 = (const sockaddr_in6 *)lpss;
    if (lpss->ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&lpsin6->sin6_addr)) {
        lpsa->wFamily = NET_AF_INET;
        lpsa->wPort = lpsin6->sin6_port;
        std::memcpy(&lpsa->dwAddress, &lpsin6->sin6_addr.s6_addr[12], 4);
    }
}

NetSocket NetAccept(NetSocket s, SockAddrIn *lpsaPeer)
{
    // Room for the peer of either family: the system fails the accept of a
    // client whose address does not fit, and an IPv6 listener's clients
    // come with IPv6 addresses, IPv4 ones (mapped) included.
    sockaddr_storage ss;
    int nLen = sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    ReclaimLost();
    SOCKET sNew = accept(Native(s), (sockaddr *)&ss, &nLen);
    if (sNew == INVALID_SOCKET) {
        Fail();
        return INVALID_NET_SOCKET;
    }
    // A connection cannot move to another number: should it come under a
    // lost one, the number stays lost, and the first close of it (most
    // likely the retired owner's, which comes soon) closes nothing.
    SetHandleInformation((HANDLE)sNew, HANDLE_FLAG_INHERIT, 0);
    // An accepted socket inherits the listener's event tie and with it the
    // non-blocking mode: start it untied and blocking, as on the other
    // platform.
    WSAEventSelect(sNew, nullptr, 0);
    u_long ulBlocking = 0;
    ioctlsocket(sNew, FIONBIO, &ulBlocking);
    if (lpsaPeer)
        PeerAsIpv4(&ss, lpsaPeer);
    return (NetSocket)sNew;
}

int NetConnect(NetSocket s, const SockAddrIn *lpsa)
{
    NetAddress address = NetAddressFromIn(lpsa);
    return NetConnectAddress(s, &address);
}

// Whether s can be read without waiting; -1 when the select fails.
static int PollReadable(SOCKET s)
{
    fd_set setRead;
    FD_ZERO(&setRead);
    FD_SET(s, &setRead);
    timeval tv = {0, 0};
    int r = select(0, &setRead, nullptr, nullptr, &tv);
    return r < 0 ? Fail() : r;
}

int NetRecv(NetSocket s, void *lpBuf, int nLen, int nFlags)
{
    int nNative = (nFlags & NET_MSG_OOB) ? MSG_OOB : 0;
    if (nLen <= 0) {
        // A receive of no bytes answers 0 whatever the state: ask the socket
        // whether it failed, without waiting.
        int nReady = PollReadable(Native(s));
        if (nReady < 0)
            return -1;
        char c;
        if (nReady > 0 && recv(Native(s), &c, 1, nNative | MSG_PEEK) < 0 &&
            WSAGetLastError() != WSAEWOULDBLOCK)
            return Fail();
        return 0;
    }
    int r = recv(Native(s), (char *)lpBuf, nLen, nNative);
    if (r < 0 && WSAGetLastError() == WSAESHUTDOWN)
        return 0;     // our own receive side was shut down: the stream ended
    return r < 0 ? Fail() : r;
}

int NetSend(NetSocket s, const void *lpBuf, int nLen, int nFlags)
{
    int nNative = (nFlags & NET_MSG_OOB) ? MSG_OOB : 0;
    int r = send(Native(s), (const char *)lpBuf, nLen < 0 ? 0 : nLen, nNative);
    return r < 0 ? Fail() : r;
}

int NetRecvFrom(NetSocket s, void *lpBuf, int nLen, SockAddrIn *lpsaFrom)
{
    sockaddr_in sin;
    int nAddrLen = sizeof sin;
    std::memset(&sin, 0, sizeof sin);
    int r = recvfrom(Native(s), (char *)lpBuf, nLen < 0 ? 0 : nLen, 0, (sockaddr *)&sin, &nAddrLen);
    if (r < 0 && WSAGetLastError() == WSAEMSGSIZE)
        r = nLen;     // the datagram was cut to the buffer, as elsewhere
    if (r < 0)
        return Fail();
    if (lpsaFrom)
        FromNative(&sin, lpsaFrom);
    return r;
}

int NetSendTo(NetSocket s, const void *lpBuf, int nLen, const SockAddrIn *lpsaTo)
{
    sockaddr_in sin;
    ToNative(lpsaTo, &sin);
    int r = sendto(Native(s), (const char *)lpBuf, nLen < 0 ? 0 : nLen, 0, (sockaddr *)&sin, sizeof sin);
    return r < 0 ? Fail() : r;
}

int NetShutdown(NetSocket s, int nHow)
{
    int nNative = nHow == NET_SD_RECEIVE ? SD_RECEIVE : nHow == NET_SD_SEND ? SD_SEND : SD_BOTH;
    return shutdown(Native(s), nNative) == 0 ? 0 : Fail();
}

int NetClose(NetSocket s)
{
    if (s == INVALID_NET_SOCKET) {
        dwThreadLastError = WSAENOTSOCK;
        return -1;
    }
    if (TakeLost(Native(s)))
        return 0;     // closed at its retirement; the number is not ours
    return closesocket(Native(s)) == 0 ? 0 : Fail();
}

int NetShutdownAndClose(NetSocket s)
{
    NetShutdown(s, NET_SD_SEND);
    return NetClose(s);
}

int NetSetBlocking(NetSocket s, int bBlocking)
{
    u_long ulNonBlocking = bBlocking ? 0 : 1;
    return ioctlsocket(Native(s), FIONBIO, &ulNonBlocking) == 0 ? 0 : Fail();
}

int NetPendingBytes(NetSocket s, uint32_t *lpdwBytes)
{
    u_long ulBytes = 0;
    if (ioctlsocket(Native(s), FIONREAD, &ulBytes) != 0)
        return Fail();
    *lpdwBytes = (uint32_t)ulBytes;
    return 0;
}

int NetGetSendBufferSize(NetSocket s, int32_t *lpnSize)
{
    int n = 0;
    int nLen = sizeof n;
    if (getsockopt(Native(s), SOL_SOCKET, SO_SNDBUF, (char *)&n, &nLen) != 0)
        return Fail();
    *lpnSize = n;
    return 0;
}

int NetSetAbortiveClose(NetSocket s)
{
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(Native(s), SOL_SOCKET, SO_LINGER, (const char *)&l, sizeof l) == 0 ? 0 : Fail();
}

uint32_t NetSocketError(NetSocket s)
{
    int n = 0;
    int nLen = sizeof n;
    if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, (char *)&n, &nLen) != 0)
        return (uint32_t)WSAGetLastError();
    return (uint32_t)n;
}

int NetGetMaxMessageSize(NetSocket s, uint32_t *lpdwSize)
{
    unsigned int nSize = 0;
    int nLen = sizeof nSize;
    if (getsockopt(Native(s), SOL_SOCKET, SO_MAX_MSG_SIZE, (char *)&nSize, &nLen) != 0)
        return Fail();
    *lpdwSize = nSize;
    return 0;
}

int NetWaitReadable(NetSocket s, uint32_t dwTimeoutMs)
{
    // Urgent data counts as readable, as on the other platform.
    fd_set setRead, setExcept;
    FD_ZERO(&setRead);
    FD_ZERO(&setExcept);
    FD_SET(Native(s), &setRead);
    FD_SET(Native(s), &setExcept);
    timeval tv;
    tv.tv_sec = (long)(dwTimeoutMs / 1000);
    tv.tv_usec = (long)(dwTimeoutMs % 1000) * 1000L;
    int r = select(0, &setRead, nullptr, &setExcept, &tv);
    if (r < 0)
        return Fail();
    return r > 0 ? 1 : 0;
}

void NetRetire(NetSocket s)
{
    if (s == INVALID_NET_SOCKET)
        return;
    // Shutting the socket down wakes a thread blocked on it; closing it
    // frees the port.
    shutdown(Native(s), SD_BOTH);
    closesocket(Native(s));
    std::vector<SOCKET> vOthers;
    bool bTaken = false;
    for (int i = 0; i < 8 && !bTaken; ++i) {
        SOCKET sStandIn = OpenStandIn();
        if (sStandIn == INVALID_SOCKET)
            break;
        bTaken = sStandIn == Native(s);
        if (!bTaken)
            vOthers.push_back(sStandIn);
    }
    for (SOCKET sOther : vOthers)
        closesocket(sOther);
    if (!bTaken) {
        RetiredNumbers &r = Retired();
        EnterCriticalSection(&r.cs);
        r.vLost.push_back(Native(s));
        LeaveCriticalSection(&r.cs);
    }
}

uint32_t NetInetAddr(const char *szText)
{
    if (!szText)
        return NET_INADDR_NONE;
    return (uint32_t)inet_addr(szText);
}

const char *NetInetNtoa(uint32_t dwAddress, char *szOut)
{
    const uint8_t *lpb = (const uint8_t *)&dwAddress;
    char *p = szOut;
    for (int i = 0; i < 4; ++i) {
        unsigned n = lpb[i];
        if (n >= 100)
            *p++ = (char)('0' + n / 100);
        if (n >= 10)
            *p++ = (char)('0' + n / 10 % 10);
        *p++ = (char)('0' + n % 10);
        if (i < 3)
            *p++ = '.';
    }
    *p = '\0';
    return szOut;
}
