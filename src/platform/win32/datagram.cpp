// Datagrams in batches on Windows Sockets 2, which has no batched calls: a
// receive takes one datagram, a send makes one call per datagram.
#include "../net.h"
#include "../sockaddr.h"

#include "net_win32.h"
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstring>

const int NET_DATAGRAM_BATCH = 1;

// The message calls, which the system hands out through its extension
// table (WSASendMsg only from Windows Vista on): null where it has none.
typedef INT(WINAPI *RecvMsgCall)(SOCKET, LPWSAMSG, LPDWORD, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE);
typedef INT(WSAAPI *SendMsgCall)(SOCKET, LPWSAMSG, DWORD, LPDWORD, LPWSAOVERLAPPED,
                                 LPWSAOVERLAPPED_COMPLETION_ROUTINE);

static void *FindExtension(SOCKET s, GUID guid)
{
    void *lpfn = nullptr;
    DWORD dwBytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &lpfn, sizeof lpfn, &dwBytes, nullptr,
                 nullptr) != 0)
        return nullptr;
    return lpfn;
}

// Looked up once, on the first socket that asks; the table is the same for
// every socket of the process.
static RecvMsgCall FindRecvMsg(SOCKET s)
{
    static RecvMsgCall lpfn = (RecvMsgCall)FindExtension(
        s, GUID{0xf689d7c8, 0x6f1f, 0x436b, {0x8a, 0x53, 0xe5, 0x4f, 0xe3, 0x51, 0xc3, 0x22}});
    return lpfn;
}

static SendMsgCall FindSendMsg(SOCKET s)
{
    static SendMsgCall lpfn = (SendMsgCall)FindExtension(
        s, GUID{0xa441e712, 0x754f, 0x43ca, {0x84, 0xa7, 0x0d, 0xee, 0x44, 0xcf, 0x60, 0x6d}});
    return lpfn;
}

// Room for the address a datagram came to, of either family.
static const size_t DETAILS_ROOM = WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + WSA_CMSG_SPACE(sizeof(IN_PKTINFO));
union DetailsRoom {
    WSACMSGHDR hdr;
    char ab[DETAILS_ROOM];
};

static bool IsLinkLocal(const IN6_ADDR &addr)
{
    return addr.s6_addr[0] == 0xfe && (addr.s6_addr[1] & 0xc0) == 0x80;
}

static bool IsMapped(const IN6_ADDR &addr)
{
    static const unsigned char abPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(addr.s6_addr, abPrefix, sizeof abPrefix) == 0;
}

// The address a datagram came to, from the control data of its message; an
// IPv4-mapped one as IPv4, a multicast group not at all (it is no source).
static void ReadDetails(WSAMSG *lpMsg, NetDatagram *lpDatagram)
{
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(lpMsg); c; c = WSA_CMSG_NXTHDR(lpMsg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            if ((info.ipi_addr.s_addr & 0xf0) == 0xe0 || info.ipi_addr.s_addr == 0xffffffffu)
                continue;
            lpDatagram->saLocal.wFamily = NET_AF_INET;
            std::memcpy(lpDatagram->saLocal.abAddress, &info.ipi_addr, 4);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN6_PKTINFO))) {
            IN6_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            if (info.ipi6_addr.s6_addr[0] == 0xff)
                continue;
            if (IsMapped(info.ipi6_addr)) {
                lpDatagram->saLocal.wFamily = NET_AF_INET;
                std::memcpy(lpDatagram->saLocal.abAddress, &info.ipi6_addr.s6_addr[12], 4);
                continue;
            }
            lpDatagram->saLocal.wFamily = NET_AF_INET6;
            std::memcpy(lpDatagram->saLocal.abAddress, &info.ipi6_addr, 16);
            if (IsLinkLocal(info.ipi6_addr))
                lpDatagram->saLocal.dwScopeId = (uint32_t)info.ipi6_ifindex;
        }
    }
}

int NetRecvDatagrams(NetSocket s, NetDatagram *lpBatch, int nMax, int dwWhat)
{
    if (nMax <= 0)
        return NetFailWith(WSAEINVAL);
    bool bSenders = (dwWhat & NET_RECV_SENDERS) != 0;
    RecvMsgCall lpfnRecvMsg = (dwWhat & NET_RECV_DETAILS) ? FindRecvMsg(Native(s)) : nullptr;
    std::memset(&lpBatch->saLocal, 0, sizeof lpBatch->saLocal);
    lpBatch->dwDropped = 0;
    sockaddr_storage ss;
    int nAddressLength = (int)sizeof ss;
    int r;
    if (lpfnRecvMsg) {
        DetailsRoom room;
        WSAMSG msg;
        WSABUF buf;
        std::memset(&msg, 0, sizeof msg);
        buf.buf = lpBatch->lpData;
        buf.len = (ULONG)lpBatch->dwRoom;
        msg.name = (sockaddr *)&ss;
        msg.namelen = nAddressLength;
        msg.lpBuffers = &buf;
        msg.dwBufferCount = 1;
        msg.Control.buf = room.ab;
        msg.Control.len = (ULONG)sizeof room.ab;
        DWORD dwBytes = 0;
        r = lpfnRecvMsg(Native(s), &msg, &dwBytes, nullptr, nullptr) == 0 ? (int)dwBytes : SOCKET_ERROR;
        if (r != SOCKET_ERROR)
            ReadDetails(&msg, lpBatch);
    } else {
        r = recvfrom(Native(s), lpBatch->lpData, (int)lpBatch->dwRoom, 0, bSenders ? (sockaddr *)&ss : nullptr,
                     bSenders ? &nAddressLength : nullptr);
    }
    if (r == SOCKET_ERROR)
        return NetFailWith((uint32_t)WSAGetLastError());
    lpBatch->dwLength = (uint32_t)r;
    if (bSenders && !FromNativeAddress((sockaddr *)&ss, &lpBatch->saPeer))
        std::memset(&lpBatch->saPeer, 0, sizeof lpBatch->saPeer);
    return 1;
}

static int SocketFamily(SOCKET s)
{
    sockaddr_storage ss;
    int nLen = (int)sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    return getsockname(s, (sockaddr *)&ss, &nLen) == 0 ? ss.ss_family : AF_UNSPEC;
}

// One datagram to lpTo, going out from its saLocal: an IPv4 source at the
// IPv4 level, on an IPv6 socket that takes IPv4 clients too as well (the
// system's way for their traffic), an IPv6 one at the IPv6 level.  Where
// the system has no WSASendMsg, the system picks the source.
static int SendFrom(SOCKET s, const NetDatagram *lpDatagram, const sockaddr_storage *lpTo, int nToLength)
{
    SendMsgCall lpfnSendMsg = FindSendMsg(s);
    // A peer has the family of the socket it is reached on (an IPv6 socket
    // sees IPv4 peers as mapped addresses).
    int nFamily = !lpfnSendMsg ? AF_UNSPEC : lpDatagram->saPeer.wFamily == NET_AF_INET6 ? AF_INET6 : AF_INET;
    DetailsRoom room;
    std::memset(&room, 0, sizeof room);
    WSACMSGHDR *c = &room.hdr;
    const NetAddress *lpLocal = &lpDatagram->saLocal;
    if ((nFamily == AF_INET || nFamily == AF_INET6) && lpLocal->wFamily == NET_AF_INET) {
        IN_PKTINFO info;
        std::memset(&info, 0, sizeof info);
        std::memcpy(&info.ipi_addr, lpLocal->abAddress, 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = WSA_CMSG_LEN(sizeof info);
        std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    } else if (nFamily == AF_INET6 && lpLocal->wFamily == NET_AF_INET6) {
        IN6_PKTINFO info;
        std::memset(&info, 0, sizeof info);
        std::memcpy(&info.ipi6_addr, lpLocal->abAddress, 16);
        info.ipi6_ifindex = lpLocal->dwScopeId;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = WSA_CMSG_LEN(sizeof info);
        std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    } else {
        return sendto(s, lpDatagram->lpData, (int)lpDatagram->dwLength, 0, (const sockaddr *)lpTo, nToLength);
    }
    WSAMSG msg;
    WSABUF buf;
    std::memset(&msg, 0, sizeof msg);
    buf.buf = lpDatagram->lpData;
    buf.len = (ULONG)lpDatagram->dwLength;
    msg.name = (sockaddr *)lpTo;
    msg.namelen = nToLength;
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    msg.Control.buf = room.ab;
    msg.Control.len = (ULONG)WSA_CMSG_SPACE(c->cmsg_level == IPPROTO_IP ? sizeof(IN_PKTINFO) : sizeof(IN6_PKTINFO));
    DWORD dwBytes = 0;
    return lpfnSendMsg(s, &msg, 0, &dwBytes, nullptr, nullptr) == 0 ? (int)dwBytes : SOCKET_ERROR;
}

// Each datagram to lpTo, to its own saPeer (bPeers), or on a connected
// socket to its peer (neither).
static int SendEach(NetSocket s, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo, bool bPeers)
{
    for (int i = 0; i < nCount; ++i) {
        sockaddr_storage ss;
        int nAddressLength = 0;
        if (lpTo || bPeers) {
            nAddressLength = ToNativeAddress(lpTo ? lpTo : &lpBatch[i].saPeer, &ss);
            if (!nAddressLength) {
                NetFailWith(WSAEAFNOSUPPORT);
                return i;
            }
        }
        int r = bPeers && lpBatch[i].saLocal.wFamily
                    ? SendFrom(Native(s), &lpBatch[i], &ss, nAddressLength)
                    : sendto(Native(s), lpBatch[i].lpData, (int)lpBatch[i].dwLength, 0,
                             nAddressLength ? (sockaddr *)&ss : nullptr, nAddressLength);
        if (r == SOCKET_ERROR) {
            NetFailWith((uint32_t)WSAGetLastError());
            return i;
        }
    }
    return nCount;
}

int NetSendDatagrams(NetSocket s, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo)
{
    return SendEach(s, lpBatch, nCount, lpTo, false);
}

int NetSendDatagramsToPeers(NetSocket s, const NetDatagram *lpBatch, int nCount)
{
    return SendEach(s, lpBatch, nCount, nullptr, true);
}

// Winsock sets no limit on the sockets of a process; memory is the bound.
uint32_t NetDescriptorLimit()
{
    return 0;
}

int NetIsOutOfSockets(uint32_t dwError)
{
    return dwError == WSAEMFILE || dwError == WSAENOBUFS;
}

// Winsock keeps no count of the datagrams it drops.
int NetReadDatagramDrops(NetSocket, uint32_t *)
{
    return NetFailWith(WSAEOPNOTSUPP);
}

// The address each datagram came to: on an IPv6 socket that takes IPv4
// clients too, the system reports theirs the IPv4 way.  Winsock keeps no
// count of drops.
int NetReportDatagramDetails(NetSocket s, int bLocalAddress)
{
    if (!bLocalAddress || !FindRecvMsg(Native(s)))
        return NetFailWith(WSAEOPNOTSUPP);
    DWORD dwOn = 1;
    int nFamily = SocketFamily(Native(s));
    bool bAny = false;
    if (nFamily == AF_INET6)
        bAny = setsockopt(Native(s), IPPROTO_IPV6, IPV6_PKTINFO, (const char *)&dwOn, sizeof dwOn) == 0;
    bAny = setsockopt(Native(s), IPPROTO_IP, IP_PKTINFO, (const char *)&dwOn, sizeof dwOn) == 0 || bAny;
    return bAny ? 0 : NetFailWith((uint32_t)WSAGetLastError());
}

int NetRaiseReceiveBuffer(NetSocket s, uint32_t dwBytes, uint32_t *lpdwBytes)
{
    int nHave = 0;
    int nLen = (int)sizeof nHave;
    if (getsockopt(Native(s), SOL_SOCKET, SO_RCVBUF, (char *)&nHave, &nLen) != 0)
        return NetFailWith((uint32_t)WSAGetLastError());
    int nWant = dwBytes > 0x7fffffffu ? 0x7fffffff : (int)dwBytes;
    if (nHave < nWant) {
        if (setsockopt(Native(s), SOL_SOCKET, SO_RCVBUF, (const char *)&nWant, sizeof nWant) != 0)
            return NetFailWith((uint32_t)WSAGetLastError());
        nHave = nWant;
    }
    if (lpdwBytes)
        *lpdwBytes = (uint32_t)nHave;
    return 0;
}
