// The UDP relay with replies passed back.
//
// Each sender gets its own socket, connected to the internal server, so the
// server sees one source per sender, and what the server sends back on that
// socket goes to that sender alone, from the external port.  A pass waits
// once for sListen, the wake and every association's socket, serves what
// the wait reported, and then ends the associations that have been idle too
// long, the least recently used first.  A new sender at the limit of
// associations, at the share of descriptors that the associations of all
// registrations may hold, or when no socket can be had, ends the least
// recently used association of its registration.
//
// No failure here ends the registration, and none shows a box, which would
// hold every sender for one: a datagram that cannot be sent on, either way,
// is dropped and counted.  The internal server's refusals come back (as
// ICMP errors) on the one association whose datagram it refused, and only
// as a failed receive or send on that socket; the association stays.
#include <atomic>
#include <chrono>
#include <climits>

#include "udprelay.h"

#include "../common/check.h"

// Ready sockets taken from one wait.
static const int MAX_READY = 128;
// Batches taken from sListen in one pass at most, so that replies waiting
// on the associations' sockets are not held up by a flood of requests.
static const int REQUEST_BATCHES_PER_PASS = 8;

static uint64_t MonotonicMs()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static uint64_t IdleLimitMs(const UdpRelay *lpRelay)
{
    return (uint64_t)lpRelay->lpReg->Options.dwUdpIdleSeconds * 1000;
}

// Without associations the wait has no end; with them, it ends when the
// least recently used one has been idle for the limit.
static int ComputeWaitMs(const UdpRelay *lpRelay)
{
    uint32_t dwOldest = FindOldestAssociation(&lpRelay->Associations);
    if (dwOldest == NO_ASSOCIATION)
        return -1;
    uint64_t qwEnd = lpRelay->Associations.vEntries[dwOldest].qwLastMs + IdleLimitMs(lpRelay);
    uint64_t qwNow = MonotonicMs();
    if (qwEnd <= qwNow)
        return 0;
    return qwEnd - qwNow > (uint64_t)INT_MAX ? INT_MAX : (int)(qwEnd - qwNow);
}

// The associations of every registration's relay together hold at most a
// share of the descriptors that the process may have, whatever the senders
// do: the rest stays for the administrative port, the TCP relays and the
// store.  Kept up by every relay thread as it opens and closes them.
static std::atomic<uint32_t> dwAssociationsOfAll{0};
static const uint32_t ASSOCIATION_SHARE_DIVISOR = 2;

// The share now (the limit may change while the program runs); 0 where the
// platform sets no limit.
static uint32_t ComputeAssociationShare()
{
    uint32_t dwLimit = NetDescriptorLimit();
    if (!dwLimit)
        return 0;
    return dwLimit / ASSOCIATION_SHARE_DIVISOR ? dwLimit / ASSOCIATION_SHARE_DIVISOR : 1;
}

static void CloseAssociation(UdpRelay *lpRelay, uint32_t dwEntry)
{
    NetSocket s = RemoveAssociation(&lpRelay->Associations, dwEntry);
    dwAssociationsOfAll.fetch_sub(1);
    NetUnwatchClosing(lpRelay->hPoller, s);
    NetClose(s);
}

static void CloseOldestAssociation(UdpRelay *lpRelay)
{
    CloseAssociation(lpRelay, FindOldestAssociation(&lpRelay->Associations));
}

// The socket of a new association.  When the associations of all hold their
// share, or no socket can be had for want of descriptors, the least
// recently used association of this registration makes room, as many as it
// takes; INVALID_NET_SOCKET with the code of the failure (0 when only the
// share stood in the way) when this registration has none left to give.
static NetSocket OpenAssociationSocket(UdpRelay *lpRelay, uint32_t *lpdwError)
{
    uint32_t dwShare = ComputeAssociationShare();
    while (dwShare && dwAssociationsOfAll.load() >= dwShare) {
        if (CountAssociations(&lpRelay->Associations) == 0) {
            *lpdwError = 0;
            return INVALID_NET_SOCKET;
        }
        CloseOldestAssociation(lpRelay);
    }
    for (;;) {
        NetSocket s = NetOpenNonBlocking(lpRelay->lpReg->saTarget.wFamily, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
        if (s != INVALID_NET_SOCKET)
            return s;
        *lpdwError = NetLastError();
        if (!NetIsOutOfSockets(*lpdwError) || CountAssociations(&lpRelay->Associations) == 0)
            return INVALID_NET_SOCKET;
        CloseOldestAssociation(lpRelay);
    }
}

// A new association for the sender, its socket connected to the internal
// server and watched.  At the limit of associations the least recently used
// one goes first.  NO_ASSOCIATION, with the failure counted, when the socket
// cannot be had: the sender's datagram is dropped.
static uint32_t OpenAssociation(UdpRelay *lpRelay, const NetAddress *lpSender)
{
    Registration *lpReg = lpRelay->lpReg;
    uint32_t dwMax = lpReg->Options.dwUdpMax ? lpReg->Options.dwUdpMax : 1;
    while (CountAssociations(&lpRelay->Associations) >= dwMax)
        CloseOldestAssociation(lpRelay);
    uint32_t dwOpenError = 0;
    NetSocket s = OpenAssociationSocket(lpRelay, &dwOpenError);
    if (s == INVALID_NET_SOCKET) {
        NoteDropped(lpRelay, dwOpenError);
        return NO_ASSOCIATION;
    }
    uint32_t dwEntry = NO_ASSOCIATION;
    if (NetConnectAddress(s, &lpReg->saTarget) != NET_CONNECT_FAILED) {
        dwEntry = AddAssociation(&lpRelay->Associations, lpSender, s, lpRelay->qwNowMs);
        CHECK(CountAssociations(&lpRelay->Associations) <= dwMax, "the table holds at most udpmax associations");
        dwAssociationsOfAll.fetch_add(1);
        // The tag is the entry's index, one up: sListen and the wake carry 0.
        if (NetSetInterestTag(lpRelay->hPoller, s, NET_POLL_READ, dwEntry + 1) == 0)
            return dwEntry;
        RemoveAssociation(&lpRelay->Associations, dwEntry);
        dwAssociationsOfAll.fetch_sub(1);
    }
    uint32_t dwError = NetLastError();
    NetUnwatchClosing(lpRelay->hPoller, s);
    NetClose(s);
    NoteDropped(lpRelay, dwError);
    return NO_ASSOCIATION;
}

// One datagram from a sender, on to the internal server through the
// sender's own association.
static void ForwardRequest(UdpRelay *lpRelay, const NetDatagram *lpDatagram)
{
    uint32_t dwEntry = FindAssociation(&lpRelay->Associations, &lpDatagram->saPeer);
    if (dwEntry == NO_ASSOCIATION)
        dwEntry = OpenAssociation(lpRelay, &lpDatagram->saPeer);
    if (dwEntry == NO_ASSOCIATION)
        return;
    TouchAssociation(&lpRelay->Associations, dwEntry, lpRelay->qwNowMs);
    lpRelay->Associations.vEntries[dwEntry].saLocal = lpDatagram->saLocal;
    NetSocket sServer = lpRelay->Associations.vEntries[dwEntry].sServer;
    if (NetSendDatagrams(sServer, lpDatagram, 1, nullptr) == 1)
        NoteForwarded(lpRelay, lpDatagram->dwLength);
    else
        NoteDropped(lpRelay, NetLastError());
}

// What waits on sListen, a batch at a time, up to a few batches.
static void ReceiveRequests(UdpRelay *lpRelay)
{
    NetSocket sListen = lpRelay->lpReg->sListen;
    int nBatch = (int)lpRelay->vBatch.size();
    for (int nRound = 0; nRound < REQUEST_BATCHES_PER_PASS; ++nRound) {
        int nReceived = NetRecvDatagrams(sListen, lpRelay->vBatch.data(), nBatch, RECV_FROM_LISTENER);
        if (nReceived < 0) {
            if (!NetIsWouldBlock(NetLastError()))
                NoteFailure(lpRelay, NetLastError());
            else
                NoteSystemDropsSoFar(lpRelay);
            return;
        }
        NoteSystemDrops(lpRelay, nReceived);
        int nCount = SkipEmptyDatagrams(lpRelay, 0, nReceived);
        for (int i = 0; i < nCount; ++i)
            ForwardRequest(lpRelay, &lpRelay->vBatch[(size_t)i]);
        // A batch that was not full took everything there was.
        if (nReceived < nBatch) {
            NoteSystemDropsSoFar(lpRelay);
            return;
        }
    }
}

// The replies gathered so far, each to its sender, from sListen, in one
// call.  A datagram that cannot be sent is passed over.
static void SendReplies(UdpRelay *lpRelay)
{
    const NetDatagram *lpBatch = lpRelay->vBatch.data();
    int nCount = lpRelay->nReplies;
    int nDone = 0;
    while (nDone < nCount) {
        int nSent = NetSendDatagramsToPeers(lpRelay->lpReg->sListen, lpBatch + nDone, nCount - nDone);
        for (int i = 0; i < nSent; ++i)
            NoteReplied(lpRelay, lpBatch[nDone + i].dwLength);
        nDone += nSent;
        if (nDone < nCount) {
            NoteDropped(lpRelay, NetLastError());
            ++nDone;
        }
    }
    lpRelay->nReplies = 0;
}

// What waits on one association's socket, as much as the batch has room
// for, gathered behind the replies of the associations before it in this
// pass, with its sender as the peer.
static void GatherReplies(UdpRelay *lpRelay, uint32_t dwEntry)
{
    int nRoom = (int)lpRelay->vBatch.size() - lpRelay->nReplies;
    if (nRoom == 0) {
        SendReplies(lpRelay);
        nRoom = (int)lpRelay->vBatch.size();
    }
    UdpAssociation *lpEntry = &lpRelay->Associations.vEntries[dwEntry];
    int nReceived = NetRecvDatagrams(lpEntry->sServer, &lpRelay->vBatch[(size_t)lpRelay->nReplies], nRoom, 0);
    if (nReceived < 0) {
        if (!NetIsWouldBlock(NetLastError()))
            NoteFailure(lpRelay, NetLastError());
        return;
    }
    int nCount = SkipEmptyDatagrams(lpRelay, lpRelay->nReplies, nReceived);
    if (nCount == 0)
        return;
    TouchAssociation(&lpRelay->Associations, dwEntry, lpRelay->qwNowMs);
    // Each goes out from the address its sender's last datagram came to, so
    // that a sender that checks where the reply comes from takes it on a
    // socket bound to every address too.
    for (int i = 0; i < nCount; ++i) {
        lpRelay->vBatch[(size_t)(lpRelay->nReplies + i)].saPeer = lpEntry->saSender;
        lpRelay->vBatch[(size_t)(lpRelay->nReplies + i)].saLocal = lpEntry->saLocal;
    }
    lpRelay->nReplies += nCount;
}

static void EndIdleAssociations(UdpRelay *lpRelay)
{
    uint64_t qwLimit = IdleLimitMs(lpRelay);
    for (;;) {
        uint32_t dwOldest = FindOldestAssociation(&lpRelay->Associations);
        if (dwOldest == NO_ASSOCIATION ||
            lpRelay->qwNowMs - lpRelay->Associations.vEntries[dwOldest].qwLastMs < qwLimit)
            return;
        CloseAssociation(lpRelay, dwOldest);
    }
}

// One wait and what it reported.  False when the wait failed.
static bool RunPass(UdpRelay *lpRelay, NetReady *lpReady)
{
    int nReady = NetWaitPoller(lpRelay->hPoller, lpReady, MAX_READY, ComputeWaitMs(lpRelay));
    if (nReady < 0)
        return false;
    if (lpRelay->lpReg->bStop.load())
        return true;
    lpRelay->qwNowMs = MonotonicMs();
    NetSocket sListen = lpRelay->lpReg->sListen;
    // Replies first: a request of this pass may end an association (the
    // limit) whose reply has come.
    for (int i = 0; i < nReady; ++i) {
        uint32_t dwEntry = lpReady[i].dwTag - 1;
        if (lpReady[i].dwTag && IsAssociationSocket(&lpRelay->Associations, dwEntry, lpReady[i].s))
            GatherReplies(lpRelay, dwEntry);
    }
    SendReplies(lpRelay);
    for (int i = 0; i < nReady; ++i)
        if (lpReady[i].s == sListen && lpReady[i].dwTag == 0)
            ReceiveRequests(lpRelay);
    EndIdleAssociations(lpRelay);
    return true;
}

// The poller, watching sListen and the wake; sListen non-blocking.  False
// when either cannot be had.
static bool OpenReplyWait(UdpRelay *lpRelay)
{
    Registration *lpReg = lpRelay->lpReg;
    if (!lpReg->hWake)
        return false;
    lpRelay->hPoller = NetCreatePoller();
    return lpRelay->hPoller && NetSetBlocking(lpReg->sListen, 0) == 0 &&
           NetSetInterest(lpRelay->hPoller, lpReg->sListen, NET_POLL_READ) == 0 &&
           NetSetInterest(lpRelay->hPoller, NetWakeWatch(lpReg->hWake), NET_POLL_READ) == 0;
}

// Every association's socket, closed once nothing watches it.
static void CloseRelay(UdpRelay *lpRelay)
{
    NetDestroyPoller(lpRelay->hPoller);
    lpRelay->hPoller = nullptr;
    for (UdpAssociation &entry : lpRelay->Associations.vEntries)
        if (entry.sServer != INVALID_NET_SOCKET)
            NetClose(entry.sServer);
    dwAssociationsOfAll.fetch_sub(CountAssociations(&lpRelay->Associations));
    InitAssociations(&lpRelay->Associations);
}

void RelayWithReplies(UdpRelay *lpRelay)
{
    Registration *lpReg = lpRelay->lpReg;
    // Without a poller the thread ends as after a failed wait.
    bool bFailed = !OpenReplyWait(lpRelay);
    NetReady aReady[MAX_READY];
    while (!bFailed && !lpReg->bStop.load())
        bFailed = !RunPass(lpRelay, aReady);
    if (bFailed)
        lpReg->bStop.store(1);
    CloseRelay(lpRelay);
}
