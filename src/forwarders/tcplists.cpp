// The relay's bookkeeping: which list holds which socket, the interest that
// follows from it, and the pair table.  Every lookup is by socket number;
// a pair's removal moves the last pair into its entry.
#include "tcprelay.h"

#include <string>

#include "../common/check.h"
#include "forwarder.h"

// Keeps the slots in mapSlots, the three socket lists and the pair table in step. A slot records
// its socket's position in each list and its pair, so adding, removing and finding need no search.
// Changes only mark a slot dirty; FlushInterest later gives the poller the final interest, however
// often it changed in between. A socket must go through TrackSocket before it can join a list,
// because AddToList ignores one without a slot.
static SocketList *SelectList(TcpRelay *lpRelay, int nList)
{
    return nList == LIST_READ ? &lpRelay->ReadList : nList == LIST_WRITE ? &lpRelay->WriteList : &lpRelay->ExceptList;
}

void InitRelay(TcpRelay *lpRelay, Registration *lpReg)
{
    lpRelay->lpReg = lpReg;
    lpRelay->lpCounters = CountersOfThread(lpReg, 0);
    lpRelay->vPairs.clear();
    lpRelay->lpRelayBuffer = nullptr;
    lpRelay->ReadList.nList = LIST_READ;
    lpRelay->WriteList.nList = LIST_WRITE;
    lpRelay->ExceptList.nList = LIST_EXCEPT;
    for (int n = 0; n < LIST_COUNT; ++n)
        SelectList(lpRelay, n)->nSockets = 0;
    lpRelay->mapSlots.clear();
    lpRelay->hPoller = nullptr;
    lpRelay->vDirty.clear();
    lpRelay->vFreePipes.clear();
    lpRelay->bPipes = false;
    lpRelay->qwPipeGrowMs = 0;
    lpRelay->bSharedListener = false;
    lpRelay->nPairsAtYield = 0;
    lpRelay->dwLastTag = 0;
    lpRelay->qwNowMs = 0;
    lpRelay->qwNextIdleScanMs = 0;
    lpRelay->nConnecting = 0;
    lpRelay->qwNextConnectScanMs = 0;
    lpRelay->nShortWaits = 0;
}

void TrackSocket(TcpRelay *lpRelay, NetSocket s, uint32_t dwPair)
{
    SocketSlot slot{};
    slot.dwPair = dwPair;
    slot.bExclusive = dwPair == NO_ENTRY && lpRelay->bSharedListener;
    lpRelay->dwLastTag = (lpRelay->dwLastTag + 1) & TAG_MASK;
    slot.dwTag = lpRelay->dwLastTag;
    lpRelay->mapSlots[s] = slot;
}

static bool IsListed(const SocketSlot &slot, int nList)
{
    return nList == LIST_READ ? slot.bInRead : nList == LIST_WRITE ? slot.bInWrite : slot.bInExcept;
}

static void SetListed(SocketSlot &slot, int nList, bool bListed)
{
    if (nList == LIST_READ)
        slot.bInRead = bListed;
    else if (nList == LIST_WRITE)
        slot.bInWrite = bListed;
    else
        slot.bInExcept = bListed;
}

bool IsCurrentReport(const TcpRelay *lpRelay, const NetReady *lpReady)
{
    auto it = lpRelay->mapSlots.find(lpReady->s);
    return it != lpRelay->mapSlots.end() && it->second.dwTag == lpReady->dwTag;
}

bool IsCurrentReportInList(const TcpRelay *lpRelay, const NetReady *lpReady, const SocketList *lpList)
{
    auto it = lpRelay->mapSlots.find(lpReady->s);
    return it != lpRelay->mapSlots.end() && it->second.dwTag == lpReady->dwTag &&
           IsListed(it->second, lpList->nList);
}

void ForgetSocket(TcpRelay *lpRelay, NetSocket s)
{
    lpRelay->mapSlots.erase(s);
}

void UnwatchSocket(TcpRelay *lpRelay, NetSocket s)
{
    // The lists come first: RemoveFromList finds the position through the slot, which ForgetSocket
    // erases.
    for (int n = 0; n < LIST_COUNT; ++n)
        RemoveFromList(lpRelay, SelectList(lpRelay, n), s);
    ForgetSocket(lpRelay, s);
    NetUnwatchClosing(lpRelay->hPoller, s);
}

static uint32_t ComputeInterest(const SocketSlot &slot)
{
    uint32_t dwConditions = 0;
    if (slot.bInRead)
        dwConditions |= NET_POLL_READ;
    if (slot.bInWrite)
        dwConditions |= NET_POLL_WRITE;
    if (slot.bInExcept)
        dwConditions |= NET_POLL_URGENT;
    if (slot.bWatchErrors)
        dwConditions |= NET_POLL_ERROR;
    if (slot.bWatchHangup)
        dwConditions |= NET_POLL_HANGUP;
    if (slot.bExclusive && dwConditions)
        dwConditions |= NET_POLL_EXCLUSIVE;
    return dwConditions;
}

static void MarkDirty(TcpRelay *lpRelay, NetSocket s, SocketSlot &slot)
{
    if (slot.bDirty)
        return;
    slot.bDirty = true;
    lpRelay->vDirty.push_back(s);
}

const char *DescribeEndState(int nState)
{
    switch (nState) {
    case END_OPEN: return "open";
    case END_CONNECTING: return "connecting";
    case END_SHUT: return "shut";
    default: return "?";
    }
}

const char *DescribeFlow(int nFlow)
{
    switch (nFlow) {
    case FLOW_WAITING: return "waiting";
    case FLOW_READING: return "reading";
    case FLOW_PAUSED: return "paused";
    case FLOW_ENDED: return "ended";
    default: return "?";
    }
}

std::string DescribeSocketStates(const TcpRelay *lpRelay, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end())
        return "socket " + std::to_string((uint64_t)s) + ": not tracked";
    const SocketSlot &slot = it->second;
    std::string sText = "socket " + std::to_string((uint64_t)s) + " lists";
    for (int n = 0; n < LIST_COUNT; ++n)
        if (IsListed(slot, n))
            sText += n == LIST_READ ? " read" : n == LIST_WRITE ? " write" : " except";
    if (slot.dwPair == NO_ENTRY)
        return sText + " (sListen)";
    const ConnectionPair &pair = lpRelay->vPairs[slot.dwPair];
    sText += "; pair " + std::to_string(slot.dwPair) + ": client " + DescribeEndState(pair.Client.wState) +
             " rest " + std::to_string(pair.Client.Rest.nBytes) + (pair.Client.bPeerWaiting ? " waited for" : "") +
             ", server " + DescribeEndState(pair.Server.wState) + " rest " + std::to_string(pair.Server.Rest.nBytes) +
             (pair.Server.bPeerWaiting ? " waited for" : "") + "; in " +
             DescribeFlow(FlowInto(&pair.Server, &pair.Client)) + ", out " +
             DescribeFlow(FlowInto(&pair.Client, &pair.Server));
    return sText;
}

// Invariants 1 to 3 for one tracked socket: its Rest, and its lists as its
// pair's states have them.
static bool IsListedByState(const TcpRelay *lpRelay, NetSocket s, const SocketSlot &slot)
{
    if (slot.dwPair == NO_ENTRY)
        return IsListed(slot, LIST_READ);
    const ConnectionPair &pair = lpRelay->vPairs[slot.dwPair];
    const PairEnd *lpEnd = pair.Client.sSocket == s ? &pair.Client : &pair.Server;
    const PairEnd *lpPeer = lpEnd == &pair.Client ? &pair.Server : &pair.Client;
    if (lpEnd->bPeerWaiting != (lpEnd->Rest.nBytes != 0))
        return false;
    if (lpEnd->wState == END_CONNECTING)
        return !IsListed(slot, LIST_READ) && IsListed(slot, LIST_WRITE) && IsListed(slot, LIST_EXCEPT);
    int nOut = FlowInto(lpPeer, lpEnd), nIn = FlowInto(lpEnd, lpPeer);
    bool bRead = nOut == FLOW_READING;
    return IsListed(slot, LIST_READ) == bRead && IsListed(slot, LIST_EXCEPT) == bRead &&
           IsListed(slot, LIST_WRITE) == (nIn == FLOW_PAUSED);
}

void CheckListsFollowStates(const TcpRelay *lpRelay)
{
    if (!CHECKS_ON)
        return;
    for (NetSocket s : lpRelay->vDirty) {
        auto it = lpRelay->mapSlots.find(s);
        if (it != lpRelay->mapSlots.end())
            CHECK_WITH(IsListedByState(lpRelay, s, it->second), "the lists follow the states, and Rest iff bPeerWaiting",
                       DescribeSocketStates(lpRelay, s).c_str());
    }
}

void FlushInterest(TcpRelay *lpRelay)
{
    // A socket forgotten since is skipped; a number that an accept has
    // handed out again meanwhile gets the interest of its new socket.
    for (NetSocket s : lpRelay->vDirty) {
        auto it = lpRelay->mapSlots.find(s);
        // A reused number can stand in vDirty twice; the first visit clears the mark and the
        // second is skipped here.
        if (it == lpRelay->mapSlots.end() || !it->second.bDirty)
            continue;
        it->second.bDirty = false;
        if (lpRelay->hPoller)
            NetSetInterestTag(lpRelay->hPoller, s, ComputeInterest(it->second), it->second.dwTag);
    }
    lpRelay->vDirty.clear();
}

void AddToList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end() || IsListed(it->second, lpList->nList))
        return;
    SetListed(it->second, lpList->nList, true);
    ++lpList->nSockets;
    MarkDirty(lpRelay, s, it->second);
}

void RemoveFromList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end() || !IsListed(it->second, lpList->nList))
        return;
    SetListed(it->second, lpList->nList, false);
    --lpList->nSockets;
    MarkDirty(lpRelay, s, it->second);
}

bool IsInList(const TcpRelay *lpRelay, const SocketList *lpList, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    return it != lpRelay->mapSlots.end() && IsListed(it->second, lpList->nList);
}

void WatchErrors(TcpRelay *lpRelay, NetSocket s, bool bWatch)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end() || it->second.bWatchErrors == bWatch)
        return;
    it->second.bWatchErrors = bWatch;
    MarkDirty(lpRelay, s, it->second);
}

void WatchHangup(TcpRelay *lpRelay, NetSocket s, bool bWatch)
{
    auto it = lpRelay->mapSlots.find(s);
    if (!NET_POLL_WATCHES_HANGUP || it == lpRelay->mapSlots.end() || it->second.bWatchHangup == bWatch)
        return;
    it->second.bWatchHangup = bWatch;
    MarkDirty(lpRelay, s, it->second);
}

bool IsWatchedForErrorsOnly(const TcpRelay *lpRelay, NetSocket s)
{
    auto it = lpRelay->mapSlots.find(s);
    // The match is exact: a reader paused by its writer, with no rest of its own to send, has left
    // every list and keeps just the error watch.
    return it != lpRelay->mapSlots.end() && ComputeInterest(it->second) == NET_POLL_ERROR;
}

bool FindPair(TcpRelay *lpRelay, NetSocket s, uint32_t *lpdwPair, PairEnd **lplpEnd, PairEnd **lplpPeer)
{
    auto it = lpRelay->mapSlots.find(s);
    if (it == lpRelay->mapSlots.end() || it->second.dwPair == NO_ENTRY)
        return false;
    // The pointers handed back lead into vPairs, so they go stale once a pair is added or removed.
    ConnectionPair &pair = lpRelay->vPairs[it->second.dwPair];
    bool bClient = pair.Client.sSocket == s;
    *lpdwPair = it->second.dwPair;
    *lplpEnd = bClient ? &pair.Client : &pair.Server;
    *lplpPeer = bClient ? &pair.Server : &pair.Client;
    return true;
}

PairEnd *PeerOf(TcpRelay *lpRelay, uint32_t dwPair, const PairEnd *lpEnd)
{
    ConnectionPair &pair = lpRelay->vPairs[dwPair];
    // Ends are told apart by address, so lpEnd must point into this table entry; a copy of the
    // Client end would be taken for the Server.
    return lpEnd == &pair.Client ? &pair.Server : &pair.Client;
}

void RemovePair(TcpRelay *lpRelay, uint32_t dwPair)
{
    CHECK(dwPair < lpRelay->vPairs.size(), "a pair removed is in the table");
    uint32_t dwLast = (uint32_t)lpRelay->vPairs.size() - 1;
    if (dwPair != dwLast) {
        ConnectionPair &pair = lpRelay->vPairs[dwPair];
        pair = lpRelay->vPairs[dwLast];
        for (NetSocket s : {pair.Client.sSocket, pair.Server.sSocket}) {
            auto it = lpRelay->mapSlots.find(s);
            if (it != lpRelay->mapSlots.end())
                it->second.dwPair = dwPair;
        }
    }
    lpRelay->vPairs.pop_back();
}
