// The relay thread and its pass.
//
// A pass waits once and handles every socket that the wait reported:
// writable ones, then urgent data (an ordinary receive past an urgent mark
// drops the urgent byte), then readable ones, then errors of sockets in no
// list; each group in the order of the wait, the longest ready first.  A
// report is skipped when its socket was closed since (its tag tells, even
// under a number handed out again) or has left the list concerned.
#include "tcprelay.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "../common/common.h"
#include "forwarder.h"

// Ready sockets taken from one wait.  The cost of a pass does not depend on
// the number of connections.
static const int MAX_READY = 128;
// Clients taken from the listener in one pass: a burst of new clients is
// set up without a wait for each, and the pass still comes back to the
// connections under way soon.  A thread that shares the listener takes
// fewer, so that a burst spreads over the threads.
static const int ACCEPT_BATCH = 16;
static const int SHARED_ACCEPT_BATCH = 4;
// A thread that shares the listener lets the others be woken first once it
// holds this many pairs more than at its last yield (or its fewest since):
// connections that stay then spread evenly over the threads, and short ones,
// which come and go without its count growing, seldom make it yield.  A
// yield costs two changes of the listener's watch, which the threads'
// accepts and the kernel's wake-ups contend for: yielding after every
// accept cost the connection rate about 15 % at 4 threads.
static const size_t PAIRS_PER_YIELD = 4;

static bool IsReportFor(const TcpRelay *lpRelay, const NetReady *lpReady, uint32_t dwCondition,
                        const SocketList *lpList)
{
    return (lpReady->dwConditions & dwCondition) && IsCurrentReportInList(lpRelay, lpReady, lpList);
}

// The pairs are looked at for the idle option this often.
static const uint64_t IDLE_SCAN_MS = 1000;

static uint64_t MonotonicMs()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Without the idle option and without connects under way, or without
// pairs, the wait has no end; else it ends in time for the next look at the
// pairs.
static int ComputeWaitMs(const TcpRelay *lpRelay)
{
    bool bIdle = lpRelay->lpReg->Options.dwIdleSeconds && !lpRelay->vPairs.empty();
    uint64_t qwConnect = lpRelay->qwNextConnectScanMs;
    if (!bIdle && !qwConnect)
        return -1;
    uint64_t qwNext = bIdle && (!qwConnect || lpRelay->qwNextIdleScanMs < qwConnect) ? lpRelay->qwNextIdleScanMs
                                                                                       : qwConnect;
    uint64_t qwNow = MonotonicMs();
    return qwNext > qwNow ? (int)(qwNext - qwNow) : 0;
}

// With busy-poll=, a thread looks before it sleeps only after this many
// waits in a row that ended within the option's time.  A conversation
// with pauses has waits that alternate between short (the server's
// answer) and long (the client's pause): a look after one short wait would
// be spent in vain at every pause.
static const uint32_t SHORT_WAITS_TO_LOOK = 2;

// The wait of a pass.  With busy-poll=, a thread looks for ready sockets
// without sleeping for the option's time before it sleeps: in a
// conversation the next bytes often come sooner than a sleeping thread is
// woken.  It looks only while that pays, after short waits; a thread whose
// bytes come further apart, or whose sockets are idle, sleeps at once, as
// without the option, until its waits are short again.
static int WaitReady(TcpRelay *lpRelay, NetReady *lpReady)
{
    uint32_t dwBusyPollMicros = lpRelay->lpReg->Options.dwBusyPollMicros;
    if (!dwBusyPollMicros)
        return NetWaitPoller(lpRelay->hPoller, lpReady, MAX_READY, ComputeWaitMs(lpRelay));
    using namespace std::chrono;
    steady_clock::time_point until = steady_clock::now() + microseconds(dwBusyPollMicros);
    if (lpRelay->nShortWaits >= SHORT_WAITS_TO_LOOK) {
        do {
            int nReady = NetWaitPoller(lpRelay->hPoller, lpReady, MAX_READY, 0);
            if (nReady != 0)
                return nReady;
        } while (steady_clock::now() < until);
    }
    // After a look in vain this wait ends too late to count as short.
    int nReady = NetWaitPoller(lpRelay->hPoller, lpReady, MAX_READY, ComputeWaitMs(lpRelay));
    bool bShort = nReady > 0 && steady_clock::now() < until;
    lpRelay->nShortWaits = bShort ? std::min(lpRelay->nShortWaits + 1, SHORT_WAITS_TO_LOOK) : 0;
    return nReady;
}

// One wait and its ready sockets.  Returns false when the wait failed.
static bool RunPass(TcpRelay *lpRelay, NetReady *lpReady)
{
    CheckListsFollowStates(lpRelay);
    FlushInterest(lpRelay);
    int nReady = WaitReady(lpRelay, lpReady);
    if (nReady < 0)
        return false;
    lpRelay->qwNowMs = MonotonicMs();
    // The wake is in no list, so its report is passed over: it only ends the
    // wait, and bStop is looked at when the pass ends.
    for (int i = 0; i < nReady; ++i)
        if (IsReportFor(lpRelay, &lpReady[i], NET_POLL_WRITE, &lpRelay->WriteList))
            HandleWritable(lpRelay, lpReady[i].s, lpReady[i].dwConditions);
    for (int i = 0; i < nReady; ++i)
        if (IsReportFor(lpRelay, &lpReady[i], NET_POLL_URGENT, &lpRelay->ExceptList))
            RelayFrom(lpRelay, lpReady[i].s, true);
    NetSocket sListen = lpRelay->lpReg->sListen;
    int nBatch = lpRelay->bSharedListener ? SHARED_ACCEPT_BATCH : ACCEPT_BATCH;
    for (int i = 0; i < nReady; ++i) {
        if (!IsReportFor(lpRelay, &lpReady[i], NET_POLL_READ, &lpRelay->ReadList))
            continue;
        if (lpReady[i].s == sListen) {
            for (int n = 0; n < nBatch && AcceptClient(lpRelay); ++n) {
            }
        } else {
            RelayFrom(lpRelay, lpReady[i].s, false);
        }
    }
    // The next clients wake another of the registration's threads first, so
    // that clients spread over all of them even when they come one at a
    // time; one that is busy is passed over.
    if (lpRelay->bSharedListener) {
        size_t nPairs = lpRelay->vPairs.size();
        if (nPairs < lpRelay->nPairsAtYield)
            lpRelay->nPairsAtYield = nPairs;
        if (nPairs >= lpRelay->nPairsAtYield + PAIRS_PER_YIELD) {
            NetYieldListener(lpRelay->hPoller, sListen);
            lpRelay->nPairsAtYield = nPairs;
        }
    }
    for (int i = 0; i < nReady; ++i) {
        if (lpReady[i].dwConditions == NET_POLL_ERROR && IsCurrentReport(lpRelay, &lpReady[i]) &&
            IsWatchedForErrorsOnly(lpRelay, lpReady[i].s))
            HandleError(lpRelay, lpReady[i].s);
        else if ((lpReady[i].dwConditions & NET_POLL_HANGUP) && IsCurrentReport(lpRelay, &lpReady[i]))
            HandleHangup(lpRelay, lpReady[i].s);
    }
    if (lpRelay->qwNextConnectScanMs && lpRelay->qwNowMs >= lpRelay->qwNextConnectScanMs)
        CloseTimedOutConnects(lpRelay);
    if (lpRelay->lpReg->Options.dwIdleSeconds && lpRelay->qwNowMs >= lpRelay->qwNextIdleScanMs) {
        CloseIdlePairs(lpRelay);
        lpRelay->qwNextIdleScanMs = lpRelay->qwNowMs + IDLE_SCAN_MS;
    }
    return true;
}

// The poller, with sListen and the wake watched.  The relay buffer and the
// relay pipes come with the first client, so that a thread that never gets
// one holds no more than its poller.  False when the poller cannot be had.
static bool OpenRelay(TcpRelay *lpRelay)
{
    lpRelay->hPoller = NetCreatePoller();
    if (!lpRelay->hPoller)
        return false;
    lpRelay->bPipes = true;
    // The wake is watched outside the lists, for the thread's whole life.
    if (lpRelay->lpReg->hWake)
        NetSetInterest(lpRelay->hPoller, NetWakeWatch(lpRelay->lpReg->hWake), NET_POLL_READ);
    NetSocket sListen = lpRelay->lpReg->sListen;
    TrackSocket(lpRelay, sListen, NO_ENTRY);
    AddToList(lpRelay, &lpRelay->ReadList, sListen);
    return true;
}

// Every pair is shut down both ways and closed, whatever its state; then
// the relay's own memory and pipes go.
static void SweepPairs(TcpRelay *lpRelay)
{
    // The poller goes first: a socket must not be watched when it is closed.
    NetDestroyPoller(lpRelay->hPoller);
    lpRelay->hPoller = nullptr;
    AddToCounter(lpRelay->lpCounters->qwClosed, lpRelay->vPairs.size());
    // A thread ends with its pairs at a delete (or a reload that dropped its
    // registration), or when the program stops.
    int nReason = bTerminate.load() ? ENDED_SHUTDOWN : ENDED_DELETED;
    for (ConnectionPair &pair : lpRelay->vPairs) {
        NoteEndedPair(lpRelay, &pair, nReason);
        delete pair.lpLog;
        NetShutdown(pair.Server.sSocket, NET_SD_BOTH);
        NetShutdown(pair.Client.sSocket, NET_SD_BOTH);
        NetClose(pair.Server.sSocket);
        NetClose(pair.Client.sSocket);
        ReleaseChunk(lpRelay, &pair.Server.Rest);
        ReleaseChunk(lpRelay, &pair.Client.Rest);
    }
    lpRelay->vPairs.clear();
    lpRelay->mapSlots.clear();
    CloseFreePipes(lpRelay);
    delete[] lpRelay->lpRelayBuffer;
    lpRelay->lpRelayBuffer = nullptr;
}

uint32_t TcpRelayThread(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    TcpRelay *lpRelay = new TcpRelay;
    InitRelay(lpRelay, lpReg);
    lpRelay->lpCounters = TakeThreadCounters(lpReg);
    lpRelay->bSharedListener = CountRelayThreads(lpReg) > 1;
    if (!lpReg->bStop.load()) {
        // Without a poller the thread ends as after a failed wait.
        bool bFailed = !OpenRelay(lpRelay);
        NetReady aReady[MAX_READY];
        while (!bFailed) {
            bFailed = !RunPass(lpRelay, aReady);
            if (!bFailed && lpReg->bStop.load())
                break;
        }
        // A thread that fails alone ends alone: the registration's other
        // threads go on serving.
        if (bFailed && !lpRelay->bSharedListener)
            lpReg->bStop.store(1);
    }
    SweepPairs(lpRelay);
    delete lpRelay;
    return 0;
}
