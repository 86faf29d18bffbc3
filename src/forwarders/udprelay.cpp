// The UDP relay thread: its set-up, and the one-way relay, datagram for
// datagram, unchanged, in the order of arrival.
//
// sListen is read without blocking, and the thread waits on a poller for it
// or for the registration's wake: a stop reaches the thread at once, and the
// traffic on the port is never part of it.  Each receive takes every
// datagram waiting, up to a batch, and one send passes the batch on.
#include <new>
#include <utility>

#include "../common/common.h"
#include "forwarder.h"
#include "texts.h"
#include "udprelay.h"

void NoteForwarded(UdpRelay *lpRelay, uint32_t dwBytes)
{
    AddToCounter(lpRelay->lpCounters->qwDatagramsForwarded, 1);
    AddToCounter(lpRelay->lpCounters->qwBytesIn, dwBytes);
}

void NoteReplied(UdpRelay *lpRelay, uint32_t dwBytes)
{
    AddToCounter(lpRelay->lpCounters->qwBytesOut, dwBytes);
}

void NoteDropped(UdpRelay *lpRelay, uint32_t dwError)
{
    AddToCounter(lpRelay->lpCounters->qwDatagramsDropped, 1);
    if (dwError)
        NoteLastError(lpRelay->lpCounters, dwError);
}

void NoteFailure(UdpRelay *lpRelay, uint32_t dwError)
{
    NoteLastError(lpRelay->lpCounters, dwError);
}

// The system's count only grows (and wraps): a reading behind the last one
// seen (a datagram queued before the count was read) adds nothing.
static void NoteSystemDropCount(UdpRelay *lpRelay, uint32_t dwDropped)
{
    uint32_t dwNew = dwDropped - lpRelay->dwDropsSeen;
    if (dwNew == 0 || dwNew > 0x7fffffffu)
        return;
    AddToCounter(lpRelay->lpCounters->qwDatagramsDropped, dwNew);
    lpRelay->dwDropsSeen = dwDropped;
}

void NoteSystemDrops(UdpRelay *lpRelay, int nReceived)
{
    for (int i = 0; i < nReceived; ++i)
        NoteSystemDropCount(lpRelay, lpRelay->vBatch[(size_t)i].dwDropped);
}

void NoteSystemDropsSoFar(UdpRelay *lpRelay)
{
    uint32_t dwDropped = 0;
    if (NetReadDatagramDrops(lpRelay->lpReg->sListen, &dwDropped) == 0)
        NoteSystemDropCount(lpRelay, dwDropped);
}

int SkipEmptyDatagrams(UdpRelay *lpRelay, int nFirst, int nCount)
{
    // Swapping keeps every slot in the batch, each in one entry.
    NetDatagram *lpBatch = lpRelay->vBatch.data() + nFirst;
    int nKept = 0;
    for (int i = 0; i < nCount; ++i) {
        if (lpBatch[i].dwLength == 0) {
            NoteDropped(lpRelay, 0);
            continue;
        }
        if (i != nKept)
            std::swap(lpBatch[i], lpBatch[nKept]);
        ++nKept;
    }
    return nKept;
}

// The wait between datagrams: sListen and the wake.  Null when no poller
// can be had; then sListen stays blocking and a stop reaches the thread only
// through the shutdown of sListen.
static NetPoller OpenOneWayWait(Registration *lpReg)
{
    NetPoller hPoller = lpReg->hWake ? NetCreatePoller() : nullptr;
    if (!hPoller)
        return nullptr;
    if (NetSetInterest(hPoller, lpReg->sListen, NET_POLL_READ) != 0 ||
        NetSetInterest(hPoller, NetWakeWatch(lpReg->hWake), NET_POLL_READ) != 0 ||
        NetSetBlocking(lpReg->sListen, 0) != 0) {
        NetDestroyPoller(hPoller);
        NetSetBlocking(lpReg->sListen, 1);
        return nullptr;
    }
    return hPoller;
}

// Send the first nCount datagrams of the batch to the internal server.
// False when one of them could not be sent; those after it are not sent.
static bool ForwardBatch(UdpRelay *lpRelay, NetSocket sOut, int nCount)
{
    int nSent = NetSendDatagrams(sOut, lpRelay->vBatch.data(), nCount, &lpRelay->lpReg->saTarget);
    for (int i = 0; i < nSent; ++i)
        NoteForwarded(lpRelay, lpRelay->vBatch[(size_t)i].dwLength);
    if (nSent == nCount)
        return true;
    NoteDropped(lpRelay, NetLastError());
    return false;
}

static void RelayOneWay(UdpRelay *lpRelay, NetSocket sOut)
{
    Registration *lpReg = lpRelay->lpReg;
    NetPoller hPoller = OpenOneWayWait(lpReg);
    NetReady aReady[2];
    while (!lpReg->bStop.load()) {
        int nReceived = NetRecvDatagrams(lpReg->sListen, lpRelay->vBatch.data(), (int)lpRelay->vBatch.size(),
                                         NET_RECV_DETAILS);
        // A batch that arrives once the stop is asked for is not forwarded.
        if (lpReg->bStop.load())
            break;
        NoteSystemDrops(lpRelay, nReceived);
        if (nReceived < 0 && hPoller && NetIsWouldBlock(NetLastError())) {
            NoteSystemDropsSoFar(lpRelay);
            // A wait that fails ends the thread, as the TCP relay's does.
            if (NetWaitPoller(hPoller, aReady, 2, -1) < 0)
                lpReg->bStop.store(1);
            continue;
        }
        int nCount = nReceived > 0 ? SkipEmptyDatagrams(lpRelay, 0, nReceived) : 0;
        if (nCount > 0 && !ForwardBatch(lpRelay, sOut, nCount)) {
            ReportError(SZ_UDP_SEND_FAILED_BOX, (uint32_t)lpReg->wPort);
            lpReg->bStop.store(1);
        }
    }
    NetDestroyPoller(hPoller);
}

// The batch's slots, each of the largest datagram's size.  False when the
// memory cannot be had.
static bool OpenBatch(UdpRelay *lpRelay, uint32_t dwSlotSize)
{
    size_t nSlots = (size_t)NET_DATAGRAM_BATCH;
    lpRelay->dwSlotSize = dwSlotSize ? dwSlotSize : 1;
    lpRelay->lpBuffer = new (std::nothrow) char[nSlots * lpRelay->dwSlotSize];
    if (!lpRelay->lpBuffer)
        return false;
    lpRelay->vBatch.resize(nSlots);
    for (size_t i = 0; i < nSlots; ++i) {
        lpRelay->vBatch[i].lpData = lpRelay->lpBuffer + i * lpRelay->dwSlotSize;
        lpRelay->vBatch[i].dwRoom = lpRelay->dwSlotSize;
        lpRelay->vBatch[i].dwLength = 0;
    }
    return true;
}

static void InitUdpRelay(UdpRelay *lpRelay, Registration *lpReg)
{
    lpRelay->lpReg = lpReg;
    lpRelay->lpBuffer = nullptr;
    lpRelay->dwSlotSize = 0;
    lpRelay->hPoller = nullptr;
    InitAssociations(&lpRelay->Associations);
    lpRelay->qwNowMs = 0;
    lpRelay->nReplies = 0;
    lpRelay->dwDropsSeen = 0;
    lpRelay->lpCounters = TakeThreadCounters(lpReg);
}

// The set-up, as far as either way needs it: the outbound socket (one way
// only: with replies each sender gets its own), the size of the largest
// datagram and the batch.  False, with the failure reported and what was
// opened closed, when one of them cannot be had.
static bool OpenUdpRelay(UdpRelay *lpRelay, bool bReplies, NetSocket *lpsOut)
{
    Registration *lpReg = lpRelay->lpReg;
    *lpsOut = INVALID_NET_SOCKET;
    if (!bReplies) {
        *lpsOut = NetOpen(lpReg->saTarget.wFamily, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
        if (*lpsOut == INVALID_NET_SOCKET) {
            ReportError(SZ_UDP_SOCKET_BOX);
            return false;
        }
    }
    // Neither is needed to relay: where the system refuses, the relay runs
    // with its default buffer and without the counts.
    NetRaiseReceiveBuffer(lpReg->sListen, UDP_RECEIVE_BUFFER, nullptr);
    NetReportDatagramDetails(lpReg->sListen, bReplies);
    uint32_t dwSlotSize = 0;
    const char *szFailure = nullptr;
    if (NetGetMaxMessageSize(lpReg->sListen, &dwSlotSize) != 0)
        szFailure = SZ_UDP_BUFFER_SIZE_BOX;
    else if (!OpenBatch(lpRelay, dwSlotSize))
        szFailure = SZ_UDP_BUFFER_BOX;
    if (!szFailure)
        return true;
    ReportError(szFailure, (uint32_t)lpReg->wPort);
    if (*lpsOut != INVALID_NET_SOCKET)
        NetClose(*lpsOut);
    *lpsOut = INVALID_NET_SOCKET;
    return false;
}

uint32_t UdpRelayThread(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    bool bReplies = lpReg->Options.nUdpMode == UDP_REPLIES;
    UdpRelay *lpRelay = new UdpRelay;
    InitUdpRelay(lpRelay, lpReg);
    NetSocket sOut = INVALID_NET_SOCKET;
    if (OpenUdpRelay(lpRelay, bReplies, &sOut)) {
        if (bReplies)
            RelayWithReplies(lpRelay);
        else
            RelayOneWay(lpRelay, sOut);
    }
    delete[] lpRelay->lpBuffer;
    if (sOut != INVALID_NET_SOCKET)
        NetClose(sOut);
    delete lpRelay;
    return 0;
}
