// Datagrams in batches on Linux: one recvmmsg or sendmmsg system call for a
// whole batch.
#include "../net.h"
#include "../sockaddr.h"
#include "net_posix.h"

#include <cerrno>
#include <cstring>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

const int NET_DATAGRAM_BATCH = 32;

// A message of one buffer, with no address yet.
static void AimMessage(mmsghdr *lpMsg, iovec *lpIov, void *lpData, size_t nLength)
{
    lpIov->iov_base = lpData;
    lpIov->iov_len = nLength;
    std::memset(lpMsg, 0, sizeof *lpMsg);
    lpMsg->msg_hdr.msg_iov = lpIov;
    lpMsg->msg_hdr.msg_iovlen = 1;
}

// Room for what a receive with details may bring: the address a datagram
// came to (the larger of the two families' records) and the drop count.
static const size_t DETAILS_ROOM = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint32_t));
// Room for the source address of a send.
static const size_t SOURCE_ROOM = CMSG_SPACE(sizeof(in6_pktinfo));
union DetailsRoom {
    cmsghdr hdr;                // for its alignment
    char ab[DETAILS_ROOM];
};
union SourceRoom {
    cmsghdr hdr;
    char ab[SOURCE_ROOM];
};

static bool IsLinkLocal(const in6_addr &addr)
{
    return addr.s6_addr[0] == 0xfe && (addr.s6_addr[1] & 0xc0) == 0x80;
}

// The address a datagram came to and the drop count, from the control data
// of its message.  An IPv4 datagram gives the local address that the system
// would answer from (the one it came to, or the interface's own for a
// broadcast); an IPv6 one its destination, unless that is a multicast
// group, which is no source.
static void ReadDetails(const msghdr *lpMsg, NetDatagram *lpDatagram)
{
    std::memset(&lpDatagram->saLocal, 0, sizeof lpDatagram->saLocal);
    lpDatagram->dwDropped = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(lpMsg); c; c = CMSG_NXTHDR((msghdr *)lpMsg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            lpDatagram->saLocal.wFamily = NET_AF_INET;
            std::memcpy(lpDatagram->saLocal.abAddress, &info.ipi_spec_dst, 4);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            if (info.ipi6_addr.s6_addr[0] == 0xff)
                continue;
            lpDatagram->saLocal.wFamily = NET_AF_INET6;
            std::memcpy(lpDatagram->saLocal.abAddress, &info.ipi6_addr, 16);
            if (IsLinkLocal(info.ipi6_addr))
                lpDatagram->saLocal.dwScopeId = (uint32_t)info.ipi6_ifindex;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                   c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(&lpDatagram->dwDropped, CMSG_DATA(c), sizeof(uint32_t));
        }
    }
}

int NetRecvDatagrams(NetSocket s, NetDatagram *lpBatch, int nMax, int dwWhat)
{
    if (nMax > NET_DATAGRAM_BATCH)
        nMax = NET_DATAGRAM_BATCH;
    if (nMax <= 0)
        return FailWith(EINVAL);
    bool bSenders = (dwWhat & NET_RECV_SENDERS) != 0;
    bool bDetails = (dwWhat & NET_RECV_DETAILS) != 0;
    mmsghdr amsg[NET_DATAGRAM_BATCH];
    iovec aiov[NET_DATAGRAM_BATCH];
    sockaddr_storage ass[NET_DATAGRAM_BATCH];
    DetailsRoom aDetails[NET_DATAGRAM_BATCH];
    for (int i = 0; i < nMax; ++i) {
        AimMessage(&amsg[i], &aiov[i], lpBatch[i].lpData, lpBatch[i].dwRoom);
        if (bSenders) {
            amsg[i].msg_hdr.msg_name = &ass[i];
            amsg[i].msg_hdr.msg_namelen = sizeof ass[i];
        }
        if (bDetails) {
            amsg[i].msg_hdr.msg_control = aDetails[i].ab;
            amsg[i].msg_hdr.msg_controllen = sizeof aDetails[i].ab;
        }
    }
    // MSG_WAITFORONE: a blocking socket waits for the first datagram, and
    // the call then takes only what is already there.
    int n;
    do {
        n = recvmmsg(Fd(s), amsg, (unsigned)nMax, MSG_WAITFORONE, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailWith(errno);
    for (int i = 0; i < n; ++i) {
        lpBatch[i].dwLength = amsg[i].msg_len;
        if (bSenders && !FromNativeAddress((sockaddr *)&ass[i], &lpBatch[i].saPeer))
            std::memset(&lpBatch[i].saPeer, 0, sizeof lpBatch[i].saPeer);
        if (bDetails) {
            ReadDetails(&amsg[i].msg_hdr, &lpBatch[i]);
        } else {
            std::memset(&lpBatch[i].saLocal, 0, sizeof lpBatch[i].saLocal);
            lpBatch[i].dwDropped = 0;
        }
    }
    return n;
}

// The control data that makes a datagram go out from saLocal: in the
// family of the socket (an IPv4 address on an IPv6 socket as mapped), with
// the interface only for a link-local address.  Returns its length, 0 for
// none.
static size_t WriteSource(int nSocketFamily, const NetAddress *lpLocal, SourceRoom *lpRoom)
{
    std::memset(lpRoom, 0, sizeof *lpRoom);
    cmsghdr *c = &lpRoom->hdr;
    if (lpLocal->wFamily == NET_AF_INET && nSocketFamily == AF_INET) {
        in_pktinfo info;
        std::memset(&info, 0, sizeof info);
        std::memcpy(&info.ipi_spec_dst, lpLocal->abAddress, 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    if (nSocketFamily != AF_INET6 || (lpLocal->wFamily != NET_AF_INET && lpLocal->wFamily != NET_AF_INET6))
        return 0;
    in6_pktinfo info;
    std::memset(&info, 0, sizeof info);
    if (lpLocal->wFamily == NET_AF_INET) {
        info.ipi6_addr.s6_addr[10] = 0xff;
        info.ipi6_addr.s6_addr[11] = 0xff;
        std::memcpy(&info.ipi6_addr.s6_addr[12], lpLocal->abAddress, 4);
    } else {
        std::memcpy(&info.ipi6_addr, lpLocal->abAddress, 16);
        info.ipi6_ifindex = lpLocal->dwScopeId;
    }
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

static int SocketFamily(int fd)
{
    sockaddr_storage ss;
    socklen_t nLen = sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    return getsockname(fd, (sockaddr *)&ss, &nLen) == 0 ? ss.ss_family : AF_UNSPEC;
}

// One sendmmsg for at most a batch: to lpTo, to each datagram's saPeer
// (bPeers), or on a connected socket to its peer (neither).  Returns the
// count sent, or -1.
static int SendBatchOnce(int fd, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo, bool bPeers)
{
    mmsghdr amsg[NET_DATAGRAM_BATCH];
    iovec aiov[NET_DATAGRAM_BATCH];
    sockaddr_storage ass[NET_DATAGRAM_BATCH];
    SourceRoom aSources[NET_DATAGRAM_BATCH];
    socklen_t nToLength = lpTo ? (socklen_t)ToNativeAddress(lpTo, &ass[0]) : 0;
    if (lpTo && !nToLength)
        return FailWith(EAFNOSUPPORT);
    for (int i = 0; i < nCount; ++i) {
        AimMessage(&amsg[i], &aiov[i], lpBatch[i].lpData, lpBatch[i].dwLength);
        if (lpTo) {
            amsg[i].msg_hdr.msg_name = &ass[0];
            amsg[i].msg_hdr.msg_namelen = nToLength;
        } else if (bPeers) {
            socklen_t nLength = (socklen_t)ToNativeAddress(&lpBatch[i].saPeer, &ass[i]);
            if (!nLength) {
                // The batch ends before the datagram without an address,
                // which then fails on its own.
                if (i == 0)
                    return FailWith(EAFNOSUPPORT);
                nCount = i;
                break;
            }
            amsg[i].msg_hdr.msg_name = &ass[i];
            amsg[i].msg_hdr.msg_namelen = nLength;
            if (lpBatch[i].saLocal.wFamily) {
                // A peer has the family of the socket it is reached on (an
                // IPv6 socket sees IPv4 peers as mapped addresses).
                int nSocketFamily = lpBatch[i].saPeer.wFamily == NET_AF_INET6 ? AF_INET6 : AF_INET;
                size_t nControl = WriteSource(nSocketFamily, &lpBatch[i].saLocal, &aSources[i]);
                if (nControl) {
                    amsg[i].msg_hdr.msg_control = aSources[i].ab;
                    amsg[i].msg_hdr.msg_controllen = nControl;
                }
            }
        }
    }
    int n;
    do {
        n = sendmmsg(fd, amsg, (unsigned)nCount, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? FailWith(errno) : n;
}

// The system stops a batch at the first datagram that fails and reports
// only the count before it: the rest is offered again, so that the failure
// itself is seen.
static int SendBatches(NetSocket s, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo, bool bPeers)
{
    int nSent = 0;
    while (nSent < nCount) {
        int nPart = nCount - nSent < NET_DATAGRAM_BATCH ? nCount - nSent : NET_DATAGRAM_BATCH;
        int n = SendBatchOnce(Fd(s), lpBatch + nSent, nPart, lpTo, bPeers);
        if (n < 0)
            break;
        if (n == 0) {
            FailWith(EIO);
            break;
        }
        nSent += n;
    }
    return nSent;
}

int NetSendDatagrams(NetSocket s, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo)
{
    return SendBatches(s, lpBatch, nCount, lpTo, false);
}

int NetSendDatagramsToPeers(NetSocket s, const NetDatagram *lpBatch, int nCount)
{
    return SendBatches(s, lpBatch, nCount, nullptr, true);
}

uint32_t NetDescriptorLimit()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 0;
    return rl.rlim_cur > 0xffffffffu ? 0xffffffffu : (uint32_t)rl.rlim_cur;
}

int NetIsOutOfSockets(uint32_t dwError)
{
    return dwError == EMFILE || dwError == ENFILE || dwError == ENOBUFS || dwError == ENOMEM;
}

int NetReportDatagramDetails(NetSocket s, int bLocalAddress)
{
    int nOn = 1;
    bool bAny = setsockopt(Fd(s), SOL_SOCKET, SO_RXQ_OVFL, &nOn, sizeof nOn) == 0;
    if (bLocalAddress) {
        // An IPv6 socket reports IPv4 datagrams (mapped) the IPv6 way.
        int nFamily = SocketFamily(Fd(s));
        if (nFamily == AF_INET)
            bAny = setsockopt(Fd(s), IPPROTO_IP, IP_PKTINFO, &nOn, sizeof nOn) == 0 || bAny;
        else if (nFamily == AF_INET6)
            bAny = setsockopt(Fd(s), IPPROTO_IPV6, IPV6_RECVPKTINFO, &nOn, sizeof nOn) == 0 || bAny;
    }
    return bAny ? 0 : FailWith(errno);
}

// The system keeps twice the size asked for (the rest is its own
// bookkeeping) and says so when asked: what it says is compared as it is.
int NetRaiseReceiveBuffer(NetSocket s, uint32_t dwBytes, uint32_t *lpdwBytes)
{
    int nHave = 0;
    socklen_t nLen = sizeof nHave;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_RCVBUF, &nHave, &nLen) != 0)
        return FailWith(errno);
    int nWant = dwBytes > 0x3fffffffu ? 0x3fffffff : (int)dwBytes;
    if (nHave < 2 * nWant) {
        // Past the system's bound (net.core.rmem_max) with the right to
        // administer the network; else up to that bound.
        if (setsockopt(Fd(s), SOL_SOCKET, SO_RCVBUFFORCE, &nWant, sizeof nWant) != 0 &&
            setsockopt(Fd(s), SOL_SOCKET, SO_RCVBUF, &nWant, sizeof nWant) != 0)
            return FailWith(errno);
        nLen = sizeof nHave;
        if (getsockopt(Fd(s), SOL_SOCKET, SO_RCVBUF, &nHave, &nLen) != 0)
            return FailWith(errno);
    }
    if (lpdwBytes)
        *lpdwBytes = (uint32_t)nHave;
    return 0;
}

int NetReadDatagramDrops(NetSocket s, uint32_t *lpdwDropped)
{
    uint32_t adwInfo[SK_MEMINFO_VARS];
    socklen_t nLen = sizeof adwInfo;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_MEMINFO, adwInfo, &nLen) != 0)
        return FailWith(errno);
    if (nLen <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return FailWith(EINVAL);
    *lpdwDropped = adwInfo[SK_MEMINFO_DROPS];
    return 0;
}
