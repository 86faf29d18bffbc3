// What each event does to a pair.  Every function here moves a pair from one
// state to the next (tcprelay.h) and changes the lists to match.
#include "tcprelay.h"

#include <new>

#include "../common/check.h"
#include "../common/common.h"
#include "forwarder.h"
#include "proxyheader.h"
#include "texts.h"

int FlowInto(const PairEnd *lpWriter, const PairEnd *lpReader)
{
    if (lpWriter->wState == END_CONNECTING || lpReader->wState == END_CONNECTING)
        return FLOW_WAITING;
    if (lpWriter->wState == END_SHUT)
        return FLOW_ENDED;
    return lpWriter->bPeerWaiting ? FLOW_PAUSED : FLOW_READING;
}

static void StartReading(TcpRelay *lpRelay, const PairEnd *lpReader)
{
    AddToList(lpRelay, &lpRelay->ReadList, lpReader->sSocket);
    AddToList(lpRelay, &lpRelay->ExceptList, lpReader->sSocket);
}

static void StopReading(TcpRelay *lpRelay, const PairEnd *lpReader)
{
    RemoveFromList(lpRelay, &lpRelay->ReadList, lpReader->sSocket);
    RemoveFromList(lpRelay, &lpRelay->ExceptList, lpReader->sSocket);
}

// The writer holds a rest: its reader waits until the writer has taken it.
static void PauseReader(TcpRelay *lpRelay, const PairEnd *lpReader, PairEnd *lpWriter)
{
    CHECK(lpWriter->Rest.nBytes && !lpWriter->bPeerWaiting, "a direction pauses once, on a Rest");
    lpWriter->bPeerWaiting = true;
    AddToList(lpRelay, &lpRelay->WriteList, lpWriter->sSocket);
    StopReading(lpRelay, lpReader);
}

static void AbortPair(TcpRelay *lpRelay, uint32_t dwPair, const PairEnd *lpReset, int nReason);

// The PROXY header goes to the internal server before any byte of the
// client's: what the server does not take at once is the Server end's rest,
// and the client is not read until it has gone.
static void SendProxyHeader(TcpRelay *lpRelay, uint32_t dwPair)
{
    ConnectionPair &pair = lpRelay->vPairs[dwPair];
    NetAddress saClient, saLocal;
    if (NetGetPeerNameAddress(pair.Client.sSocket, &saClient) != 0 ||
        NetGetSockNameAddress(pair.Client.sSocket, &saLocal) != 0)
        saClient.wFamily = saLocal.wFamily = 0;
    char achHeader[PROXY_HEADER_MAX];
    size_t nHeader = BuildProxyHeader(lpRelay->lpReg->Options.nProxy, &saClient, &saLocal, achHeader);
    RelayChunk chunk{nullptr, nullptr, achHeader, (uint32_t)nHeader, false};
    int nSend = SendChunk(&pair.Server, &chunk);
    if (nSend == SEND_WHOLE)
        return;
    if (nSend == SEND_FAILED) {
        AbortPair(lpRelay, dwPair, &pair.Server, ReasonOfFailure(&pair.Server, false, NetLastError()));
        return;
    }
    if (!KeepRest(&pair.Server, &chunk)) {
        AbortPair(lpRelay, dwPair, &pair.Server, ENDED_NO_DESCRIPTOR);
        return;
    }
    PauseReader(lpRelay, &pair.Client, &pair.Server);
}

// Both directions start reading, and both sockets are watched for errors
// until they close; a PROXY header goes first where the registration asks
// for one.
static void OpenPair(TcpRelay *lpRelay, uint32_t dwPair)
{
    const ConnectionPair &pair = lpRelay->vPairs[dwPair];
    StartReading(lpRelay, &pair.Client);
    StartReading(lpRelay, &pair.Server);
    WatchErrors(lpRelay, pair.Client.sSocket, true);
    WatchErrors(lpRelay, pair.Server.sSocket, true);
    if (lpRelay->lpReg->Options.nProxy != PROXY_NONE)
        SendProxyHeader(lpRelay, dwPair);
}

// A connect is no longer under way.  With none left, nothing is due and
// the wait has no end again: a deadline left behind would give every wait a
// timer to set and cancel, for as long as the connect's limit.
static void NoteConnectEnded(TcpRelay *lpRelay)
{
    if (--lpRelay->nConnecting == 0)
        lpRelay->qwNextConnectScanMs = 0;
}

// The teardown that every end of a pair shares: its end counted with its
// reason (ENDED_*), both ends out of the lists and the poller, their rests
// dropped, the entry given back.  The caller closes the sockets right after.
static void DropPair(TcpRelay *lpRelay, uint32_t dwPair, int nReason)
{
    AddToCounter(lpRelay->lpCounters->qwClosed, 1);
    ConnectionPair &pair = lpRelay->vPairs[dwPair];
    NoteEndedPair(lpRelay, &pair, nReason);
    delete pair.lpLog;
    pair.lpLog = nullptr;
    CHECK(pair.Server.wState != END_CONNECTING || lpRelay->nConnecting, "nConnecting counts the connects");
    if (pair.Server.wState == END_CONNECTING)
        NoteConnectEnded(lpRelay);
    for (PairEnd *lpEnd : {&pair.Client, &pair.Server}) {
        UnwatchSocket(lpRelay, lpEnd->sSocket);
        ReleaseChunk(lpRelay, &lpEnd->Rest);
    }
    RemovePair(lpRelay, dwPair);
}

// After a failure: lpReset's connection is reset and the other end's closed
// in order, so that a failed receive reaches the other side as a reset, and
// a failed send falls on the end that it failed on.
static void AbortPair(TcpRelay *lpRelay, uint32_t dwPair, const PairEnd *lpReset, int nReason)
{
    NetSocket sReset = lpReset->sSocket;
    NetSocket sOther = PeerOf(lpRelay, dwPair, lpReset)->sSocket;
    DropPair(lpRelay, dwPair, nReason);
    NetSetAbortiveClose(sReset);
    NetClose(sReset);
    NetClose(sOther);
}

// Both streams have ended: lpLast's sending direction is shut down as it
// closes (the other end's was shut down when the first stream ended).  The
// end whose stream ended first closed the pair: lpLast's own.
static void ClosePair(TcpRelay *lpRelay, uint32_t dwPair, const PairEnd *lpLast)
{
    NetSocket sLast = lpLast->sSocket;
    NetSocket sOther = PeerOf(lpRelay, dwPair, lpLast)->sSocket;
    bool bClientFirst = lpLast == &lpRelay->vPairs[dwPair].Client;
    DropPair(lpRelay, dwPair, bClientFirst ? ENDED_CLIENT_CLOSED : ENDED_SERVER_CLOSED);
    NetShutdownAndClose(sLast);
    NetClose(sOther);
}

// The relay's failure of a pair: the end that failed (lpFailed) and its
// error give the reason, and the pair is aborted with lpReset's connection
// reset.
static void FailPair(TcpRelay *lpRelay, uint32_t dwPair, const PairEnd *lpFailed, uint32_t dwError,
                     const PairEnd *lpReset)
{
    bool bClient = lpFailed == &lpRelay->vPairs[dwPair].Client;
    AbortPair(lpRelay, dwPair, lpReset, ReasonOfFailure(lpFailed, bClient, dwError));
}

// A connect that failed under way with dwError, or ran out of its limit
// (nReason): counted with its line, and the client's connection reset, so
// that it learns at once that it was not served.
static void FailConnectUnderWay(TcpRelay *lpRelay, uint32_t dwPair, uint32_t dwError, int nReason)
{
    ReportFailedConnect(lpRelay, dwError, true);
    AbortPair(lpRelay, dwPair, &lpRelay->vPairs[dwPair].Client, nReason);
}

// The connects under way are looked at again by qwDeadline at the latest.
static void ScheduleConnectScan(TcpRelay *lpRelay, uint64_t qwDeadline)
{
    if (!lpRelay->qwNextConnectScanMs || qwDeadline < lpRelay->qwNextConnectScanMs)
        lpRelay->qwNextConnectScanMs = qwDeadline;
}

// The facts of a new client's line: its accept and its address.
static void StartPairLog(const TcpRelay *lpRelay, NetSocket sClient, PairLog *lpLog)
{
    lpLog->qwStartMs = lpRelay->qwNowMs;
    if (NetGetPeerNameAddress(sClient, &lpLog->saClient) != 0)
        lpLog->saClient.wFamily = 0;
}

// A connect that failed at once (or no socket for it): no pair is made, the
// failure is counted, the box tells of it (no line besides) and the client
// is closed in order.  lpLog, the facts of the client's line where one is
// written, goes with it.
static void FailConnectAtOnce(TcpRelay *lpRelay, NetSocket sClient, NetSocket sServer, uint32_t dwError,
                              PairLog *lpLog)
{
    const Registration *lpReg = lpRelay->lpReg;
    ReportFailedConnect(lpRelay, dwError, false);
    AddToCounter(lpRelay->lpCounters->qwClosed, 1);
    ConnectionPair gone{};
    gone.lpLog = lpLog;
    NoteEndedPair(lpRelay, &gone, ReasonOfFailedConnect(dwError));
    delete lpLog;
    ReportError(SZ_CONNECT_FAILED_BOX, lpReg->szInternalAddress, (uint32_t)lpReg->wInternalPort,
                (uint32_t)lpReg->wPort, dwError);
    NetClose(sClient);
    if (sServer != INVALID_NET_SOCKET)
        NetClose(sServer);
}

bool AcceptClient(TcpRelay *lpRelay)
{
    Registration *lpReg = lpRelay->lpReg;
    NetSocket sClient = NetAcceptNonBlocking(lpReg->sListen);
    if (sClient == INVALID_NET_SOCKET)
        return false;
    // The relay buffer comes with the first client; without it the client
    // is turned away, as one without a descriptor would be.
    if (!lpRelay->lpRelayBuffer && !(lpRelay->lpRelayBuffer = new (std::nothrow) char[RELAY_BUFFER_SIZE])) {
        NetClose(sClient);
        return true;
    }
    // So is a client whose line is to be written but whose facts have no
    // room; its address is asked for only then.
    PairLog *lpLog = nullptr;
    if (IsConnectionLogOn(lpReg)) {
        if (!(lpLog = new (std::nothrow) PairLog{})) {
            NetClose(sClient);
            return true;
        }
        StartPairLog(lpRelay, sClient, lpLog);
    }
    AddToCounter(lpRelay->lpCounters->qwAccepted, 1);
    NetSocket sServer = NetOpenNonBlocking(lpReg->saTarget.wFamily, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    // A socket that cannot be had fails as a connect would, with its own code
    // (no descriptor left, say), not the code of a connect on no socket.
    uint32_t dwError = NetLastError();
    int nConnect = NET_CONNECT_FAILED;
    if (sServer != INVALID_NET_SOCKET) {
        ApplyPairOptions(lpReg, sServer, false, false);
        nConnect = NetConnectAddress(sServer, &lpReg->saTarget);
        dwError = NetLastError();
    }
    if (nConnect == NET_CONNECT_FAILED) {
        FailConnectAtOnce(lpRelay, sClient, sServer, dwError, lpLog);
        return true;
    }
    ApplyPairOptions(lpReg, sClient, false, true);
    ConnectionPair pair{};
    pair.qwLastMoveMs = lpRelay->qwNowMs;
    pair.lpLog = lpLog;
    pair.Client.dwQueuedAtLook = pair.Server.dwQueuedAtLook = NO_ENTRY;
    pair.Client.sSocket = sClient;
    pair.Client.wState = END_OPEN;
    pair.Server.sSocket = sServer;
    pair.Server.wState = END_CONNECTING;
    uint32_t dwPair = (uint32_t)lpRelay->vPairs.size();
    TrackSocket(lpRelay, sClient, dwPair);
    TrackSocket(lpRelay, sServer, dwPair);
    if (nConnect == NET_CONNECT_DONE) {
        pair.Server.wState = END_OPEN;
        lpRelay->vPairs.push_back(pair);
        OpenPair(lpRelay, dwPair);
        return true;
    }
    // Until the connect ends the client is not read: what it sends waits in
    // its socket.  It is watched for its end meanwhile, so that a client
    // that leaves takes its pair with it, and the connect has a time limit.
    lpRelay->vPairs.push_back(pair);
    AddToList(lpRelay, &lpRelay->WriteList, sServer);
    AddToList(lpRelay, &lpRelay->ExceptList, sServer);
    WatchHangup(lpRelay, sClient, true);
    ++lpRelay->nConnecting;
    lpRelay->vPairs.back().qwConnectDeadlineMs =
        lpRelay->qwNowMs + (uint64_t)lpReg->Options.dwConnectTimeoutSeconds * 1000;
    ScheduleConnectScan(lpRelay, lpRelay->vPairs.back().qwConnectDeadlineMs);
    return true;
}

static void CompleteConnect(TcpRelay *lpRelay, uint32_t dwPair, PairEnd *lpServer)
{
    CHECK(lpServer->wState == END_CONNECTING && lpRelay->nConnecting, "END_OPEN only from END_CONNECTING");
    lpServer->wState = END_OPEN;
    NoteConnectEnded(lpRelay);
    RemoveFromList(lpRelay, &lpRelay->WriteList, lpServer->sSocket);
    WatchHangup(lpRelay, PeerOf(lpRelay, dwPair, lpServer)->sSocket, false);
    OpenPair(lpRelay, dwPair);
}

static void ResumeReader(TcpRelay *lpRelay, const PairEnd *lpReader, PairEnd *lpWriter)
{
    CHECK(lpWriter->bPeerWaiting && !lpWriter->Rest.nBytes, "a direction resumes once its Rest is gone");
    lpWriter->bPeerWaiting = false;
    RemoveFromList(lpRelay, &lpRelay->WriteList, lpWriter->sSocket);
    StartReading(lpRelay, lpReader);
}

// The reader's stream has ended; its writer is told.  The first direction of
// a pair to end leaves the other flowing; the second closes the pair.
static void EndStream(TcpRelay *lpRelay, uint32_t dwPair, const PairEnd *lpReader, PairEnd *lpWriter)
{
    CHECK(FlowInto(lpWriter, lpReader) == FLOW_READING, "END_SHUT only from END_OPEN, while reading");
    lpWriter->wState = END_SHUT;
    if (lpReader->wState == END_SHUT) {
        ClosePair(lpRelay, dwPair, lpWriter);
        return;
    }
    NetShutdown(lpWriter->sSocket, NET_SD_SEND);
    StopReading(lpRelay, lpReader);
}

void RelayFrom(TcpRelay *lpRelay, NetSocket s, bool bUrgent)
{
    uint32_t dwPair;
    PairEnd *lpReader, *lpWriter;
    if (!FindPair(lpRelay, s, &dwPair, &lpReader, &lpWriter))
        return;
    if (FlowInto(lpWriter, lpReader) == FLOW_WAITING) {
        // A connecting end is in WriteList and ExceptList, and both pollers
        // report a failed connect as writable with an error, which
        // HandleWritable takes first (the pass handles writability before
        // urgent data).  An urgent report alone for it comes here: a failed
        // connect resets the client's connection.
        uint32_t dwError = NetSocketError(s);
        if (dwError != 0)
            FailConnectUnderWay(lpRelay, dwPair, dwError, ReasonOfFailedConnect(dwError));
        return;
    }
    CHECK(!lpWriter->bPeerWaiting, "a chunk is received only while its direction is reading");
    // A chunk is cut to the relay buffer, not to the writer's send buffer:
    // what the writer cannot take at once is kept as its rest, so that
    // asking the send buffer's size for every connection would buy nothing.
    RelayChunk chunk{};
    switch (ReceiveChunk(lpRelay, lpReader, RELAY_BUFFER_SIZE, bUrgent, &chunk)) {
    case RECEIVE_NOTHING:
        return;
    case RECEIVE_GOT: {
        ConnectionPair &pair = lpRelay->vPairs[dwPair];
        pair.qwLastMoveMs = lpRelay->qwNowMs;
        bool bIn = lpReader == &pair.Client;
        if (pair.lpLog)
            (bIn ? pair.lpLog->qwBytesIn : pair.lpLog->qwBytesOut) += chunk.nBytes;
        AddToCounter(bIn ? lpRelay->lpCounters->qwBytesIn : lpRelay->lpCounters->qwBytesOut, chunk.nBytes);
        break;
    }
    case RECEIVE_ENDED:
        EndStream(lpRelay, dwPair, lpReader, lpWriter);
        return;
    case RECEIVE_FAILED:
        FailPair(lpRelay, dwPair, lpReader, NetLastError(), lpWriter);
        return;
    }
    switch (SendChunk(lpWriter, &chunk)) {
    case SEND_WHOLE:
        ReleaseChunk(lpRelay, &chunk);
        return;
    case SEND_FAILED: {
        uint32_t dwError = NetLastError();
        ReleaseChunk(lpRelay, &chunk);
        FailPair(lpRelay, dwPair, lpWriter, dwError, lpWriter);
        return;
    }
    }
    // A rest that cannot be kept is lost: the writer learns it by a reset.
    if (!KeepRest(lpWriter, &chunk)) {
        ReleaseChunk(lpRelay, &chunk);
        AbortPair(lpRelay, dwPair, lpWriter, ENDED_NO_DESCRIPTOR);
        return;
    }
    PauseReader(lpRelay, lpReader, lpWriter);
}

void HandleWritable(TcpRelay *lpRelay, NetSocket s, uint32_t dwConditions)
{
    uint32_t dwPair;
    PairEnd *lpEnd, *lpPeer;
    if (!FindPair(lpRelay, s, &dwPair, &lpEnd, &lpPeer))
        return;
    switch (FlowInto(lpEnd, lpPeer)) {
    case FLOW_WAITING: {
        // A failed connect shows as writability with the error left on the
        // socket: the client's connection is reset.
        uint32_t dwError = (dwConditions & NET_POLL_ERROR) ? NetSocketError(s) : 0;
        if (dwError != 0)
            FailConnectUnderWay(lpRelay, dwPair, dwError, ReasonOfFailedConnect(dwError));
        else
            CompleteConnect(lpRelay, dwPair, lpEnd);
        return;
    }
    case FLOW_PAUSED:
        lpRelay->vPairs[dwPair].qwLastMoveMs = lpRelay->qwNowMs;
        switch (SendChunk(lpEnd, &lpEnd->Rest)) {
        case SEND_WHOLE:
            ReleaseChunk(lpRelay, &lpEnd->Rest);
            ResumeReader(lpRelay, lpPeer, lpEnd);
            return;
        case SEND_FAILED:
            FailPair(lpRelay, dwPair, lpEnd, NetLastError(), lpEnd);
            return;
        }
        return;
    }
}

void HandleError(TcpRelay *lpRelay, NetSocket s)
{
    uint32_t dwPair;
    PairEnd *lpEnd, *lpPeer;
    if (!FindPair(lpRelay, s, &dwPair, &lpEnd, &lpPeer))
        return;
    // A reset is passed on; a hang-up alone leaves the stream to end in
    // order once the socket is read again.
    uint32_t dwError = NetSocketError(s);
    if (dwError != 0) {
        FailPair(lpRelay, dwPair, lpEnd, dwError, lpPeer);
        return;
    }
    WatchErrors(lpRelay, s, false);
}

void HandleHangup(TcpRelay *lpRelay, NetSocket s)
{
    uint32_t dwPair;
    PairEnd *lpClient, *lpServer;
    if (!FindPair(lpRelay, s, &dwPair, &lpClient, &lpServer) || lpServer->wState != END_CONNECTING ||
        lpClient != &lpRelay->vPairs[dwPair].Client)
        return;
    // A connect that has ended since the wait opens the pair: what the
    // client sent before its end is delivered, and its end follows in order
    // (or its reset is passed on) once it is read.
    NetAddress saServer;
    if (NetSocketError(lpServer->sSocket) == 0 && NetGetPeerNameAddress(lpServer->sSocket, &saServer) == 0) {
        CompleteConnect(lpRelay, dwPair, lpServer);
        return;
    }
    NetSocket sClient = lpClient->sSocket, sServer = lpServer->sSocket;
    bool bReset = NetSocketError(sClient) != 0;
    // Bytes before the end: perhaps only the client's sending has ended.
    uint32_t dwPending = 0;
    ConnectionPair &pair = lpRelay->vPairs[dwPair];
    if (!bReset && !pair.bClientLeft && NetPendingBytes(sClient, &dwPending) == 0 && dwPending) {
        pair.bClientLeft = true;
        WatchHangup(lpRelay, sClient, false);
        uint64_t qwGrace = lpRelay->qwNowMs + CLIENT_LEFT_GRACE_MS;
        if (qwGrace < pair.qwConnectDeadlineMs)
            pair.qwConnectDeadlineMs = qwGrace;
        ScheduleConnectScan(lpRelay, pair.qwConnectDeadlineMs);
        return;
    }
    // Nobody is left to relay for: the connect is given up and nothing
    // reaches the internal server.
    DropPair(lpRelay, dwPair, bReset ? ENDED_CLIENT_RESET : ENDED_CLIENT_CLOSED);
    NetClose(sServer);
    NetClose(sClient);
}

// Connects are looked at again no sooner than this after a look, so that a
// burst of clients, each with a deadline of its own, costs a few looks.
static const uint64_t CONNECT_SCAN_MIN_MS = 100;

void CloseTimedOutConnects(TcpRelay *lpRelay)
{
    uint64_t qwNext = 0;
    for (uint32_t dwPair = 0; dwPair < lpRelay->vPairs.size();) {
        ConnectionPair &pair = lpRelay->vPairs[dwPair];
        if (pair.Server.wState != END_CONNECTING) {
            ++dwPair;
            continue;
        }
        uint64_t qwDeadline = pair.qwConnectDeadlineMs;
        if (lpRelay->qwNowMs < qwDeadline) {
            qwNext = qwNext && qwNext < qwDeadline ? qwNext : qwDeadline;
            ++dwPair;
            continue;
        }
        // The last pair moves into this entry, which is looked at again.
        if (pair.bClientLeft) {
            NetSocket sClient = pair.Client.sSocket, sServer = pair.Server.sSocket;
            DropPair(lpRelay, dwPair, ENDED_CLIENT_CLOSED);
            NetClose(sServer);
            NetClose(sClient);
            continue;
        }
        FailConnectUnderWay(lpRelay, dwPair, NetTimedOutCode(), ENDED_CONNECT_TIMED_OUT);
    }
    if (qwNext && qwNext < lpRelay->qwNowMs + CONNECT_SCAN_MIN_MS)
        qwNext = lpRelay->qwNowMs + CONNECT_SCAN_MIN_MS;
    lpRelay->qwNextConnectScanMs = lpRelay->nConnecting ? qwNext : 0;
}

// What the look at an end's send queue found.
enum { QUEUE_STILL = 0, QUEUE_SHRANK = 1, QUEUE_FIRST_LOOK = 2 };

static int LookAtSendQueue(PairEnd *lpEnd)
{
    uint32_t dwQueued = 0;
    // Where the system cannot tell, the relay's own events alone count.
    if (NetQueuedSendBytes(lpEnd->sSocket, &dwQueued) != 0)
        return QUEUE_STILL;
    uint32_t dwBefore = lpEnd->dwQueuedAtLook;
    lpEnd->dwQueuedAtLook = dwQueued ? dwQueued : NO_ENTRY;
    if (!dwQueued)
        return QUEUE_STILL;
    // More than at the last look: the relay has sent since, and this look
    // is the first of the bytes now queued.
    if (dwBefore == NO_ENTRY || dwQueued > dwBefore)
        return QUEUE_FIRST_LOOK;
    return dwQueued < dwBefore ? QUEUE_SHRANK : QUEUE_STILL;
}

void CloseIdlePairs(TcpRelay *lpRelay)
{
    uint64_t qwIdleMs = (uint64_t)lpRelay->lpReg->Options.dwIdleSeconds * 1000;
    for (uint32_t dwPair = 0; dwPair < lpRelay->vPairs.size();) {
        ConnectionPair &pair = lpRelay->vPairs[dwPair];
        if (lpRelay->qwNowMs - pair.qwLastMoveMs < qwIdleMs) {
            ++dwPair;
            continue;
        }
        // Both ends are looked at, so that each keeps what it held.
        int nClient = LookAtSendQueue(&pair.Client), nServer = LookAtSendQueue(&pair.Server);
        if (nClient == QUEUE_SHRANK || nServer == QUEUE_SHRANK)
            pair.qwLastMoveMs = lpRelay->qwNowMs;
        if (nClient != QUEUE_STILL || nServer != QUEUE_STILL) {
            ++dwPair;
            continue;
        }
        NetSocket sClient = pair.Client.sSocket, sServer = pair.Server.sSocket;
        // The last pair moves into this entry, which is looked at again.
        DropPair(lpRelay, dwPair, ENDED_IDLE);
        for (NetSocket s : {sClient, sServer}) {
            NetShutdown(s, NET_SD_BOTH);
            NetClose(s);
        }
    }
}
