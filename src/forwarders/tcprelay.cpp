// The TCP relay engine.
//
// Each pass waits for ready sockets and handles them: first the writable
// ones, then those with urgent data, then the readable ones, each group in
// the order in which the wait reports them, the longest ready first (taken
// the other way round, the socket that turned ready first waits for all the
// others of its wait, and the slowest replies grow with the number of
// connections).  Every ready socket of the wait is handled in the pass,
// whatever the handlers before it did: a report whose socket has been closed
// meanwhile is recognised by its tag (the number may already belong to a
// socket that an accept or a connect of this pass opened) and skipped, and
// one whose socket has left the list concerned is skipped too.
#include "tcprelay.h"

#include <cstdlib>
#include <cstring>

#include "../common/common.h"
#include "forwarder.h"
#include "texts.h"

// Ready sockets taken from one wait.  The cost of a pass does not depend on
// the number of connections.
static const int MAX_READY = 128;
// Empty relay pipes kept for reuse; more are closed.
static const size_t MAX_FREE_PIPES = 16;
// A pipe pays for itself on large chunks only: a reader goes through pipes
// once a receive gives at least this much, and back to memory once several
// moves in a row gave less.  A stream in full flow has a small move now and
// then (the rest of what arrived meanwhile waits in the socket's backlog);
// one of them alone would send the next chunk, a large one, through memory.
static const int PIPE_MIN_CHUNK = 16384;
static const uint32_t PIPE_SMALL_MOVES = 4;

// What a handler did: only looked, or changed lists or closed sockets.  The
// pass goes on either way.
enum { HANDLED_NEXT = 0, HANDLED_CHANGED = 1 };

static SocketList *SelectList(TcpRelay *lpRelay, int nList)
{
    return nList == LIST_READ ? &lpRelay->ReadList : nList == LIST_WRITE ? &lpRelay->WriteList : &lpRelay->ExceptList;
}

void InitRelay(TcpRelay *lpRelay, Registration *lpReg)
{
    lpRelay->lpReg = lpReg;
    lpRelay->lpPairs.clear();
    lpRelay->lpRelayBuffer = nullptr;
    lpRelay->ReadList.nList = LIST_READ;
    lpRelay->WriteList.nList = LIST_WRITE;
    lpRelay->ExceptList.nList = LIST_EXCEPT;
    for (int n = 0; n < LIST_COUNT; ++n)
        SelectList(lpRelay, n)->vSockets.clear();
    lpRelay->mapSlots.clear();
    lpRelay->hPoller = nullptr;
    lpRelay->vDirty.clear();
    lpRelay->vFreePipes.clear();
    lpRelay->bPipes = false;
    lpRelay->dwLastTag = 0;
}

void TrackSocket(TcpRelay *lpRelay, NetSocket s, uint32_t dwPair)
{
    SocketSlot slot;
    slot.dwPair = dwPair;
    for (int n = 0; n < LIST_COUNT; ++n)
        slot.adwPos[n] = NO_ENTRY;
    slot.bDirty = 0;
    slot.dwTag = ++lpRelay->dwLastTag;
    lpRelay->mapSlots[s] = slot;
}

bool IsCurrentReport(const TcpRelay *lpRelay, const NetReady *lpReady)
{
    auto it = lpRelay->mapSlots.find(lpReady->s);
    return it != lpRelay->mapSlots.end() && it->second.dwTag == lpReady->dwTag;
}

void ForgetSocket(TcpRelay *lpRelay, NetSocket s)
{
    lpRelay->mapSlots.erase(s);
}

static uint32_t ComputeInterest(const SocketSlot &slot)
{
    uint32_t dwConditions = 0;
    if (slot.adwPos[LIST_READ] != NO_ENTRY)
        dwConditions |= NET_POLL_READ;
    if (slot.adwPos[LIST_WRITE] != NO_ENTRY)
        dwConditions |= NET_POLL_WRITE;
    if (slot.adwPos[LIST_EXCEPT] != NO_ENTRY)
        dwConditions |= NET_POLL_URGENT;
    return dwConditions;
}

static void UpdateInterest(TcpRelay *lpRelay, NetSocket s, SocketSlot &slot)
{
    if (slot.bDirty)
        return;
    slot.bDirty = 1;
    lpRelay->vDirty.push_back(s);
}

void FlushInterest(TcpRelay *lpRelay)
{
    // A socket forgotten since is skipped; a number that an accept has
    // handed out again meanwhile gets the interest of its new socket.
    for (NetSocket s : lpRelay->vDirty) {
        auto it = lpRelay->mapSlots.find(s);
        if (it == lpRelay->mapSlots.end() || !it->second.bDirty)
            continue;
        it->second.bDirty = 0;
        if (lpRelay->hPoller)
            NetSetInterestTag(lpRelay->hPoller, s, ComputeInterest(it->second), it->second.dwTag);
    }
    lpRelay->vDirty.clear();
}

void AddToList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end() || it->second.adwPos[lpList->nList] != NO_ENTRY)
        return;
    it->second.adwPos[lpList->nList] = (uint32_t)lpList->vSockets.size();
    lpList->vSockets.push_back(s);
    UpdateInterest(lpRelay, s, it->second);
}

void RemoveFromList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end())
        return;
    uint32_t dwPos = it->second.adwPos[lpList->nList];
    if (dwPos == NO_ENTRY)
        return;
    NetSocket sLast = lpList->vSockets.back();
    if (sLast != s) {
        lpList->vSockets[dwPos] = sLast;
        lpRelay->mapSlots[sLast].adwPos[lpList->nList] = dwPos;
    }
    lpList->vSockets.pop_back();
    it->second.adwPos[lpList->nList] = NO_ENTRY;
    UpdateInterest(lpRelay, s, it->second);
}

bool IsInList(const TcpRelay *lpRelay, const SocketList *lpList, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    return it != lpRelay->mapSlots.end() && it->second.adwPos[lpList->nList] != NO_ENTRY;
}

bool FindPair(TcpRelay *lpRelay, NetSocket s, uint32_t *lpdwPair, PairEnd **lplpThis, PairEnd **lplpPeer)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end() || it->second.dwPair == NO_ENTRY)
        return false;
    ConnectionPair &pair = lpRelay->lpPairs[it->second.dwPair];
    bool bClient = pair.Client.sSocket == s;
    *lpdwPair = it->second.dwPair;
    *lplpThis = bClient ? &pair.Client : &pair.Server;
    *lplpPeer = bClient ? &pair.Server : &pair.Client;
    return true;
}

void RemovePair(TcpRelay *lpRelay, uint32_t dwPair)
{
    uint32_t dwLast = (uint32_t)lpRelay->lpPairs.size() - 1;
    if (dwPair != dwLast) {
        ConnectionPair &pair = lpRelay->lpPairs[dwPair];
        pair = lpRelay->lpPairs[dwLast];
        for (NetSocket s : {pair.Client.sSocket, pair.Server.sSocket}) {
            auto it = lpRelay->mapSlots.find(s);
            if (it != lpRelay->mapSlots.end())
                it->second.dwPair = dwPair;
        }
    }
    lpRelay->lpPairs.pop_back();
}

// ---------------------------------------------------------------------------
// Unsent rests and relay pipes.

static NetPipe TakePipe(TcpRelay *lpRelay)
{
    if (!lpRelay->vFreePipes.empty()) {
        NetPipe hPipe = lpRelay->vFreePipes.back();
        lpRelay->vFreePipes.pop_back();
        return hPipe;
    }
    return NetOpenPipe();
}

// Only an empty pipe may be given back.
static void GivePipeBack(TcpRelay *lpRelay, NetPipe hPipe)
{
    if (lpRelay->vFreePipes.size() < MAX_FREE_PIPES)
        lpRelay->vFreePipes.push_back(hPipe);
    else
        NetClosePipe(hPipe);
}

// Drop whatever this end has not taken yet.
static void DropPending(PairEnd *lpEnd)
{
    if (lpEnd->hPipe)
        NetClosePipe(lpEnd->hPipe);
    lpEnd->hPipe = nullptr;
    lpEnd->nPipeBytes = 0;
    std::free(lpEnd->lpPending);
    lpEnd->lpPending = nullptr;
    lpEnd->nPending = lpEnd->nPendingSent = 0;
    lpEnd->bPendingUrgent = 0;
}

static void KeepInMemory(PairEnd *lpEnd, const char *lpData, uint32_t nBytes, bool bUrgent)
{
    lpEnd->lpPending = (char *)std::malloc(nBytes);
    std::memcpy(lpEnd->lpPending, lpData, nBytes);
    lpEnd->nPending = nBytes;
    lpEnd->nPendingSent = 0;
    lpEnd->bPendingUrgent = bUrgent ? 1 : 0;
}

static bool HasPending(const PairEnd *lpEnd)
{
    return lpEnd->hPipe || lpEnd->lpPending;
}

enum { FLUSH_DONE = 0, FLUSH_PENDING = 1, FLUSH_FAILED = -1 };

// Send what this end has not taken yet, in order.
static int FlushPending(TcpRelay *lpRelay, PairEnd *lpEnd)
{
    if (lpEnd->hPipe) {
        int nSent = NetSendFromPipe(lpEnd->sSocket, lpEnd->hPipe, (int)lpEnd->nPipeBytes);
        if (nSent < 0)
            return NetIsWouldBlock(NetLastError()) ? FLUSH_PENDING : FLUSH_FAILED;
        lpEnd->nPipeBytes -= (uint32_t)nSent;
        if (lpEnd->nPipeBytes)
            return FLUSH_PENDING;
        GivePipeBack(lpRelay, lpEnd->hPipe);
        lpEnd->hPipe = nullptr;
        return FLUSH_DONE;
    }
    if (lpEnd->lpPending) {
        uint32_t nLeft = lpEnd->nPending - lpEnd->nPendingSent;
        int nSent = NetSend(lpEnd->sSocket, lpEnd->lpPending + lpEnd->nPendingSent, (int)nLeft,
                            lpEnd->bPendingUrgent ? NET_MSG_OOB : 0);
        if (nSent < 0)
            return NetIsWouldBlock(NetLastError()) ? FLUSH_PENDING : FLUSH_FAILED;
        lpEnd->nPendingSent += (uint32_t)nSent;
        if (lpEnd->nPendingSent < lpEnd->nPending)
            return FLUSH_PENDING;
        DropPending(lpEnd);
    }
    return FLUSH_DONE;
}

// ---------------------------------------------------------------------------
// Teardown.

// Out of every list and out of the poller at once: the socket is closed
// right after.
static void UnwatchEnd(TcpRelay *lpRelay, const PairEnd *lpEnd)
{
    for (int n = 0; n < LIST_COUNT; ++n)
        RemoveFromList(lpRelay, SelectList(lpRelay, n), lpEnd->sSocket);
    ForgetSocket(lpRelay, lpEnd->sSocket);
    NetUnwatchClosing(lpRelay->hPoller, lpEnd->sSocket);
}

// After a failed receive from T or a failed send to P: P's connection is
// reset, T's closed in order, so that the failure reaches the other side.
static int AbortPair(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpT, PairEnd *lpP)
{
    UnwatchEnd(lpRelay, lpT);
    UnwatchEnd(lpRelay, lpP);
    NetSetAbortiveClose(lpP->sSocket);
    NetClose(lpP->sSocket);
    NetClose(lpT->sSocket);
    DropPending(lpT);
    DropPending(lpP);
    RemovePair(lpRelay, dwPair);
    return HANDLED_CHANGED;
}

// Both streams have ended and T, the end that was left to send to, is
// writable.
static int ClosePair(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpT, PairEnd *lpP)
{
    UnwatchEnd(lpRelay, lpT);
    UnwatchEnd(lpRelay, lpP);
    NetShutdownAndClose(lpT->sSocket);
    NetClose(lpP->sSocket);
    DropPending(lpT);
    DropPending(lpP);
    RemovePair(lpRelay, dwPair);
    return HANDLED_CHANGED;
}

// ---------------------------------------------------------------------------
// The handlers.

static int32_t ReadSendBufferSize(NetSocket s)
{
    int32_t nSize = 0;
    if (NetGetSendBufferSize(s, &nSize) != 0 || nSize <= 0 || nSize > RELAY_BUFFER_SIZE)
        return RELAY_BUFFER_SIZE;
    return nSize;
}

static int Accept(TcpRelay *lpRelay)
{
    Registration *lpReg = lpRelay->lpReg;
    NetSocket sClient = NetAcceptNonBlocking(lpReg->sListen);
    if (sClient == INVALID_NET_SOCKET)
        return HANDLED_NEXT;
    NetSocket sServer = NetOpenNonBlocking(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    ConnectionPair pair{};
    pair.Client.sSocket = sClient;
    pair.Client.wState = END_OPEN;
    pair.Client.nSendBufSize = ReadSendBufferSize(sClient);
    pair.Server.sSocket = sServer;
    pair.Server.wState = END_CONNECTING;
    int nConnect = NetConnect(sServer, &lpReg->saInternal);
    uint32_t dwError = NetLastError();
    if (nConnect == NET_CONNECT_FAILED) {
        ReportError(SZ_CONNECT_FAILED_BOX, lpReg->szInternalAddress, (uint32_t)lpReg->wInternalPort,
                    (uint32_t)lpReg->wPort, dwError);
        NetClose(sClient);
        if (sServer != INVALID_NET_SOCKET)
            NetClose(sServer);
        return HANDLED_NEXT;
    }
    uint32_t dwPair = (uint32_t)lpRelay->lpPairs.size();
    TrackSocket(lpRelay, sClient, dwPair);
    TrackSocket(lpRelay, sServer, dwPair);
    if (nConnect == NET_CONNECT_DONE) {
        pair.Server.wState = END_OPEN;
        pair.Server.nSendBufSize = ReadSendBufferSize(sServer);
        lpRelay->lpPairs.push_back(pair);
        AddToList(lpRelay, &lpRelay->ReadList, sClient);
        AddToList(lpRelay, &lpRelay->ExceptList, sClient);
        AddToList(lpRelay, &lpRelay->ReadList, sServer);
        AddToList(lpRelay, &lpRelay->ExceptList, sServer);
        return HANDLED_NEXT;
    }
    // Until the connect completes the client is not read: what it sends
    // waits in its socket.
    lpRelay->lpPairs.push_back(pair);
    AddToList(lpRelay, &lpRelay->WriteList, sServer);
    AddToList(lpRelay, &lpRelay->ExceptList, sServer);
    return HANDLED_NEXT;
}

// T's reading waits until P has taken the rest.  A paused reader leaves the
// exception list too, so that its urgent data is not reported at every wait
// meanwhile; it comes when the reader resumes.
static int PauseReader(TcpRelay *lpRelay, PairEnd *lpT, PairEnd *lpP)
{
    AddToList(lpRelay, &lpRelay->WriteList, lpP->sSocket);
    RemoveFromList(lpRelay, &lpRelay->ReadList, lpT->sSocket);
    RemoveFromList(lpRelay, &lpRelay->ExceptList, lpT->sSocket);
    lpP->bPeerWaiting = 1;
    return HANDLED_CHANGED;
}

static int EndStream(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpT, PairEnd *lpP)
{
    if (lpT->wState == END_OPEN && lpP->wState == END_OPEN) {
        NetShutdown(lpP->sSocket, NET_SD_SEND);
        lpP->wState = END_SHUT;
        RemoveFromList(lpRelay, &lpRelay->ReadList, lpT->sSocket);
        RemoveFromList(lpRelay, &lpRelay->ExceptList, lpT->sSocket);
        return HANDLED_CHANGED;
    }
    // The second end: P's sending direction is shut down when the pair
    // closes.
    lpP->wState = END_SHUT;
    // A shutdown never waits for room in the send buffer: with nothing of
    // ours left for P, the pair closes now rather than after one more wait
    // for P to turn writable.
    if (!HasPending(lpP))
        return ClosePair(lpRelay, dwPair, lpP, lpT);
    RemoveFromList(lpRelay, &lpRelay->ReadList, lpT->sSocket);
    RemoveFromList(lpRelay, &lpRelay->ExceptList, lpT->sSocket);
    AddToList(lpRelay, &lpRelay->WriteList, lpP->sSocket);
    return HANDLED_CHANGED;
}

// Send a chunk that lies in the relay buffer; keep what P does not take.
static int SendFromBuffer(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpT, PairEnd *lpP, int nBytes, bool bUrgent)
{
    if (lpP->wState == END_SHUT)
        return HANDLED_CHANGED;
    int nSent = NetSend(lpP->sSocket, lpRelay->lpRelayBuffer, nBytes, bUrgent ? NET_MSG_OOB : 0);
    if (nSent == nBytes)
        return HANDLED_NEXT;
    if (nSent < 0) {
        if (!NetIsWouldBlock(NetLastError()))
            return AbortPair(lpRelay, dwPair, lpT, lpP);
        nSent = 0;
    }
    KeepInMemory(lpP, lpRelay->lpRelayBuffer + nSent, (uint32_t)(nBytes - nSent), bUrgent);
    return PauseReader(lpRelay, lpT, lpP);
}

// Send a chunk that lies in a relay pipe; the pipe stays with P while P has
// not taken all of it.
static int SendFromPipe(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpT, PairEnd *lpP, NetPipe hPipe, int nBytes)
{
    if (lpP->wState == END_SHUT) {
        NetClosePipe(hPipe);
        return HANDLED_CHANGED;
    }
    int nSent = NetSendFromPipe(lpP->sSocket, hPipe, nBytes);
    if (nSent == nBytes) {
        GivePipeBack(lpRelay, hPipe);
        return HANDLED_NEXT;
    }
    if (nSent < 0) {
        if (!NetIsWouldBlock(NetLastError())) {
            NetClosePipe(hPipe);
            return AbortPair(lpRelay, dwPair, lpT, lpP);
        }
        nSent = 0;
    }
    lpP->hPipe = hPipe;
    lpP->nPipeBytes = (uint32_t)(nBytes - nSent);
    return PauseReader(lpRelay, lpT, lpP);
}

// What RelayThroughPipe gives when the chunk is to be received into memory
// instead: no pipe could be had, or the move gave nothing, or it could not
// move anything just now (at an urgent mark, for one).
enum { PIPE_NOT_USED = -1, PIPE_WOULD_BLOCK = -2 };

// Through a relay pipe where one can be had; otherwise as RelayChunk.  A
// move that gives nothing leaves it to a plain receive to tell the end of
// the stream apart.
static int RelayThroughPipe(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpT, PairEnd *lpP, int nLen)
{
    NetPipe hPipe = TakePipe(lpRelay);
    if (!hPipe)
        return PIPE_NOT_USED;
    int nMoved = NetRecvToPipe(lpT->sSocket, hPipe, nLen);
    if (nMoved >= PIPE_MIN_CHUNK && nMoved < nLen) {
        // A large move that stopped short left the rest of what arrived in
        // the socket's backlog, which the move has just taken in: one more
        // move fills the chunk, so that the send, the dearer half, carries
        // a whole one.
        int nMore = NetRecvToPipe(lpT->sSocket, hPipe, nLen - nMoved);
        if (nMore > 0) {
            nMoved += nMore;
        } else if (nMore < 0 && !NetIsWouldBlock(NetLastError())) {
            NetClosePipe(hPipe);
            return AbortPair(lpRelay, dwPair, lpT, lpP);
        }
    }
    if (nMoved > 0) {
        lpT->nSmallMoves = nMoved < PIPE_MIN_CHUNK ? lpT->nSmallMoves + 1 : 0;
        if (lpT->nSmallMoves >= PIPE_SMALL_MOVES) {
            lpT->bPipeReads = 0;
            lpT->nSmallMoves = 0;
        }
        return SendFromPipe(lpRelay, dwPair, lpT, lpP, hPipe, nMoved);
    }
    uint32_t dwError = NetLastError();
    GivePipeBack(lpRelay, hPipe);
    if (nMoved == 0)
        return PIPE_NOT_USED;
    if (NetIsWouldBlock(dwError))
        return PIPE_WOULD_BLOCK;
    // A failure is the connection's own: a receive after it would no longer
    // see a reset that the move has just reported.
    return AbortPair(lpRelay, dwPair, lpT, lpP);
}

// Returns -1 when no urgent byte is there (the ordinary read took its
// place): that is no failure, and not the end of the stream either, which
// the ordinary read sees.
static int RelayUrgent(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpT, PairEnd *lpP)
{
    int nReceived = NetRecv(lpT->sSocket, lpRelay->lpRelayBuffer, lpP->nSendBufSize, NET_MSG_OOB);
    if (nReceived > 0)
        return SendFromBuffer(lpRelay, dwPair, lpT, lpP, nReceived, true);
    uint32_t dwError = NetLastError();
    if (nReceived < 0 && !NetIsWouldBlock(dwError) && NetSocketError(lpT->sSocket) != 0)
        return AbortPair(lpRelay, dwPair, lpT, lpP);
    return -1;
}

static int RelayChunk(TcpRelay *lpRelay, NetSocket s, bool bUrgent)
{
    uint32_t dwPair;
    PairEnd *lpT, *lpP;
    if (!FindPair(lpRelay, s, &dwPair, &lpT, &lpP))
        return HANDLED_NEXT;
    if (lpT->wState == END_CONNECTING) {
        // Only the exception list watches a connecting end.
        return NetSocketError(lpT->sSocket) ? AbortPair(lpRelay, dwPair, lpT, lpP) : HANDLED_NEXT;
    }
    if (bUrgent) {
        int nHandled = RelayUrgent(lpRelay, dwPair, lpT, lpP);
        return nHandled >= 0 ? nHandled : HANDLED_NEXT;
    }
    int nLen = lpP->nSendBufSize;
    if (lpT->bPipeReads) {
        int nHandled = RelayThroughPipe(lpRelay, dwPair, lpT, lpP, nLen);
        // A pipe move stops at an urgent mark; the plain receive below would
        // step over the urgent byte and lose it, so it goes first.
        if (nHandled == PIPE_WOULD_BLOCK)
            nHandled = RelayUrgent(lpRelay, dwPair, lpT, lpP);
        if (nHandled >= 0)
            return nHandled;
    }
    int nReceived = NetRecv(lpT->sSocket, lpRelay->lpRelayBuffer, nLen, 0);
    if (nReceived > 0) {
        if (nReceived >= PIPE_MIN_CHUNK && lpRelay->bPipes)
            lpT->bPipeReads = 1;
        return SendFromBuffer(lpRelay, dwPair, lpT, lpP, nReceived, false);
    }
    uint32_t dwError = NetLastError();
    if (nReceived == 0)
        return EndStream(lpRelay, dwPair, lpT, lpP);
    if (NetIsWouldBlock(dwError))
        return HANDLED_NEXT;
    return AbortPair(lpRelay, dwPair, lpT, lpP);
}

static int HandleWritable(TcpRelay *lpRelay, NetSocket s, uint32_t dwConditions)
{
    uint32_t dwPair;
    PairEnd *lpT, *lpP;
    if (!FindPair(lpRelay, s, &dwPair, &lpT, &lpP))
        return HANDLED_NEXT;
    if (lpT->wState == END_SHUT && lpP->wState == END_SHUT) {
        int nFlush = FlushPending(lpRelay, lpT);
        if (nFlush == FLUSH_FAILED)
            return AbortPair(lpRelay, dwPair, lpP, lpT);
        return nFlush == FLUSH_DONE ? ClosePair(lpRelay, dwPair, lpT, lpP) : HANDLED_NEXT;
    }
    if (lpT->wState == END_CONNECTING) {
        // A failed connect shows as writability with the error left on the
        // socket: the client's connection is reset.
        if ((dwConditions & NET_POLL_ERROR) && NetSocketError(lpT->sSocket) != 0)
            return AbortPair(lpRelay, dwPair, lpT, lpP);
        lpT->wState = END_OPEN;
        RemoveFromList(lpRelay, &lpRelay->WriteList, lpT->sSocket);
        AddToList(lpRelay, &lpRelay->ReadList, lpT->sSocket);
        AddToList(lpRelay, &lpRelay->ReadList, lpP->sSocket);
        AddToList(lpRelay, &lpRelay->ExceptList, lpP->sSocket);
        lpT->nSendBufSize = ReadSendBufferSize(lpT->sSocket);
        return HANDLED_CHANGED;
    }
    if (!lpT->bPeerWaiting)
        return HANDLED_NEXT;
    int nFlush = FlushPending(lpRelay, lpT);
    if (nFlush == FLUSH_FAILED)
        return AbortPair(lpRelay, dwPair, lpP, lpT);
    if (nFlush == FLUSH_PENDING)
        return HANDLED_NEXT;
    RemoveFromList(lpRelay, &lpRelay->WriteList, lpT->sSocket);
    AddToList(lpRelay, &lpRelay->ReadList, lpP->sSocket);
    AddToList(lpRelay, &lpRelay->ExceptList, lpP->sSocket);
    lpT->bPeerWaiting = 0;
    return HANDLED_NEXT;
}

// ---------------------------------------------------------------------------
// The thread.

// One wait and its ready sockets.  Returns false when the wait failed.
static bool RunPass(TcpRelay *lpRelay, NetReady *lpReady)
{
    FlushInterest(lpRelay);
    int nReady = NetWaitPoller(lpRelay->hPoller, lpReady, MAX_READY, -1);
    if (nReady < 0)
        return false;
    NetSocket sListen = lpRelay->lpReg->sListen;
    for (int i = 0; i < nReady; ++i) {
        NetSocket s = lpReady[i].s;
        if ((lpReady[i].dwConditions & NET_POLL_WRITE) && IsCurrentReport(lpRelay, &lpReady[i]) &&
            IsInList(lpRelay, &lpRelay->WriteList, s))
            HandleWritable(lpRelay, s, lpReady[i].dwConditions);
    }
    // Urgent bytes before ordinary ones: an ordinary receive that passes an
    // urgent mark drops the urgent byte.
    for (int i = 0; i < nReady; ++i) {
        NetSocket s = lpReady[i].s;
        if ((lpReady[i].dwConditions & NET_POLL_URGENT) && IsCurrentReport(lpRelay, &lpReady[i]) &&
            IsInList(lpRelay, &lpRelay->ExceptList, s))
            RelayChunk(lpRelay, s, true);
    }
    for (int i = 0; i < nReady; ++i) {
        NetSocket s = lpReady[i].s;
        if (!(lpReady[i].dwConditions & NET_POLL_READ) || !IsCurrentReport(lpRelay, &lpReady[i]) ||
            !IsInList(lpRelay, &lpRelay->ReadList, s))
            continue;
        if (s == sListen)
            Accept(lpRelay);
        else
            RelayChunk(lpRelay, s, false);
    }
    return true;
}

static void SweepPairs(TcpRelay *lpRelay)
{
    // The poller goes first: a socket must not be watched when it is closed.
    NetDestroyPoller(lpRelay->hPoller);
    lpRelay->hPoller = nullptr;
    for (ConnectionPair &pair : lpRelay->lpPairs) {
        NetShutdown(pair.Server.sSocket, NET_SD_BOTH);
        NetShutdown(pair.Client.sSocket, NET_SD_BOTH);
        NetClose(pair.Server.sSocket);
        NetClose(pair.Client.sSocket);
        DropPending(&pair.Server);
        DropPending(&pair.Client);
    }
    lpRelay->lpPairs.clear();
    lpRelay->mapSlots.clear();
    for (NetPipe hPipe : lpRelay->vFreePipes)
        NetClosePipe(hPipe);
    lpRelay->vFreePipes.clear();
    std::free(lpRelay->lpRelayBuffer);
    lpRelay->lpRelayBuffer = nullptr;
}

uint32_t TcpRelayThread(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    TcpRelay *lpRelay = new TcpRelay;
    InitRelay(lpRelay, lpReg);
    lpRelay->lpRelayBuffer = (char *)std::malloc(RELAY_BUFFER_SIZE);
    if (!lpReg->bStop.load()) {
        lpRelay->hPoller = NetCreatePoller();
        NetPipe hPipe = NetOpenPipe();
        lpRelay->bPipes = hPipe != nullptr;
        if (hPipe)
            lpRelay->vFreePipes.push_back(hPipe);
        TrackSocket(lpRelay, lpReg->sListen, NO_ENTRY);
        AddToList(lpRelay, &lpRelay->ReadList, lpReg->sListen);
        NetReady aReady[MAX_READY];
        // Without a poller or a buffer the thread ends as after a failed wait.
        bool bFailed = !lpRelay->hPoller || !lpRelay->lpRelayBuffer;
        while (!bFailed) {
            bFailed = !RunPass(lpRelay, aReady);
            if (!bFailed && lpReg->bStop.load())
                break;
        }
        if (bFailed)
            lpReg->bStop.store(1);
    }
    SweepPairs(lpRelay);
    delete lpRelay;
    return 0;
}
