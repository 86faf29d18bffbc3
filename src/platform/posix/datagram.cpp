// Datagrams in batches on Linux: one recvmmsg or sendmmsg system call for a
// whole batch.
#include "../net.h"
#include "../sockaddr.h"
#include "net_posix.h"

#include <cerrno>
#include <cstring>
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

int NetRecvDatagrams(NetSocket s, NetDatagram *lpBatch, int nMax, int bSenders)
{
    if (nMax > NET_DATAGRAM_BATCH)
        nMax = NET_DATAGRAM_BATCH;
    if (nMax <= 0)
        return FailWith(EINVAL);
    mmsghdr amsg[NET_DATAGRAM_BATCH];
    iovec aiov[NET_DATAGRAM_BATCH];
    sockaddr_storage ass[NET_DATAGRAM_BATCH];
    for (int i = 0; i < nMax; ++i) {
        AimMessage(&amsg[i], &aiov[i], lpBatch[i].lpData, lpBatch[i].dwRoom);
        if (bSenders) {
            amsg[i].msg_hdr.msg_name = &ass[i];
            amsg[i].msg_hdr.msg_namelen = sizeof ass[i];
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
    }
    return n;
}

// One sendmmsg for at most a batch: to lpTo, to each datagram's saPeer
// (bPeers), or on a connected socket to its peer (neither).  Returns the
// count sent, or -1.
static int SendBatchOnce(int fd, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo, bool bPeers)
{
    mmsghdr amsg[NET_DATAGRAM_BATCH];
    iovec aiov[NET_DATAGRAM_BATCH];
    sockaddr_storage ass[NET_DATAGRAM_BATCH];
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
