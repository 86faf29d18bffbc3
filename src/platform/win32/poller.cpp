// The relay engines' readiness wait on Windows: a select over sets that
// grow with the sockets watched.  The system has no copy-free relaying from
// one socket to another here, so there are no relay pipes.
#include "../net.h"

#include "net_win32.h"
#include <windows.h>

#include <unordered_map>
#include <vector>

// bConnected: the socket is known to be connected (it was writable, or
// urgent data reached it), so a connect on it can no longer fail and the
// exception set is asked about it only for urgent data.
// bHangupUnseen: watched for its peer's end (NET_POLL_HANGUP), it had bytes
// waiting in front of that end, which only a receive could get past: it is
// no longer asked about, until its interest changes.
struct PollEntry {
    SOCKET s;
    uint32_t dwInterest;
    uint32_t dwTag;
    bool bConnected;
    bool bHangupUnseen;
};

struct NetPollerRec {
    std::vector<PollEntry> vEntries;
    std::unordered_map<SOCKET, size_t> mapIndex;   // socket to its entry
    SocketSet setRead, setWrite, setExcept;
    std::unordered_map<SOCKET, uint32_t> mapReady;
    std::vector<NetReady> vReady;
    size_t nNextFirst;                             // where the next report starts
};

NetPoller NetCreatePoller()
{
    NetPollerRec *lpPoller = new NetPollerRec;
    lpPoller->nNextFirst = 0;
    return lpPoller;
}

void NetDestroyPoller(NetPoller hPoller)
{
    delete hPoller;
}

// select wakes every thread that waits on a socket: one listener is served
// by one thread here.
const bool NET_POLLERS_SHARE_LISTENER = false;
// select sees a peer's end only as readability: a socket watched for it
// alone is in the read set, and a look at its first byte tells its end (or
// a reset) from bytes, which end the watch (bHangupUnseen).
const bool NET_POLL_WATCHES_HANGUP = true;

int NetYieldListener(NetPoller, NetSocket)
{
    return 0;
}

int NetSetInterest(NetPoller hPoller, NetSocket s, uint32_t dwConditions)
{
    return NetSetInterestTag(hPoller, s, dwConditions, 0);
}

void NetUnwatchClosing(NetPoller hPoller, NetSocket s)
{
    NetSetInterestTag(hPoller, s, 0, 0);
}

int NetSetInterestTag(NetPoller hPoller, NetSocket s, uint32_t dwConditions, uint32_t dwTag)
{
    if (!hPoller || s == INVALID_NET_SOCKET)
        return NetFailWith(WSAENOTSOCK);
    SOCKET sNative = (SOCKET)s;
    dwConditions &= NET_POLL_READ | NET_POLL_WRITE | NET_POLL_URGENT | NET_POLL_HANGUP;
    auto it = hPoller->mapIndex.find(sNative);
    if (it == hPoller->mapIndex.end()) {
        if (dwConditions) {
            hPoller->mapIndex.emplace(sNative, hPoller->vEntries.size());
            hPoller->vEntries.push_back(PollEntry{sNative, dwConditions, dwTag, false, false});
        }
        return 0;
    }
    if (dwConditions) {
        PollEntry &entry = hPoller->vEntries[it->second];
        if (entry.dwInterest != dwConditions)
            entry.bHangupUnseen = false;
        entry.dwInterest = dwConditions;
        entry.dwTag = dwTag;
        return 0;
    }
    // The last entry moves into the hole.
    size_t nHole = it->second;
    hPoller->mapIndex.erase(it);
    if (nHole + 1 < hPoller->vEntries.size()) {
        hPoller->vEntries[nHole] = hPoller->vEntries.back();
        hPoller->mapIndex[hPoller->vEntries[nHole].s] = nHole;
    }
    hPoller->vEntries.pop_back();
    return 0;
}

static void MarkReady(NetPollerRec *lpPoller, const SocketSet *lpSet, uint32_t dwCondition)
{
    const SOCKET *lps = SocketSetSockets(lpSet);
    for (size_t i = 0, n = SocketSetCount(lpSet); i < n; ++i)
        lpPoller->mapReady[lps[i]] |= dwCondition;
}

// What an entry in the exception set means: a failed connect, reported as
// readable and writable so that the next call on the socket finds it, or
// urgent data, which is news only to an interest in it.  Urgent data also
// shows that the socket is connected.
static uint32_t ExceptionConditions(PollEntry *lpEntry)
{
    int nError = 0;
    int nLen = sizeof nError;
    bool bFailed = getsockopt(lpEntry->s, SOL_SOCKET, SO_ERROR, (char *)&nError, &nLen) == 0 && nError != 0;
    if (bFailed) {
        uint32_t dwBoth = lpEntry->dwInterest & (NET_POLL_READ | NET_POLL_WRITE);
        return (dwBoth ? dwBoth : lpEntry->dwInterest) | NET_POLL_ERROR;
    }
    lpEntry->bConnected = true;
    return lpEntry->dwInterest & NET_POLL_URGENT;
}

// Whether the read set holds a socket for its peer's end alone.
static bool WatchesHangupAlone(const PollEntry &e)
{
    return (e.dwInterest & NET_POLL_HANGUP) && !(e.dwInterest & NET_POLL_READ) && !e.bHangupUnseen;
}

// A socket watched for its peer's end alone was readable: its first byte,
// looked at and left where it is, tells the end (nothing more to read) or a
// reset from bytes that stand in front of the end.
static uint32_t HangupConditions(PollEntry *lpEntry)
{
    char b;
    int r = recv(lpEntry->s, &b, 1, MSG_PEEK);
    if (r == 0)
        return NET_POLL_HANGUP;
    if (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
        return NET_POLL_HANGUP | NET_POLL_ERROR;
    if (r > 0)
        lpEntry->bHangupUnseen = true;
    return 0;
}

// The exception set holds a socket for its urgent data, and for a failed
// connect while one may still be under way.
static bool WantsExceptionSet(const PollEntry &e)
{
    return (e.dwInterest & NET_POLL_URGENT) || ((e.dwInterest & NET_POLL_WRITE) && !e.bConnected);
}

// One select over every watched socket; fills vReady.  Returns the select's
// result, -1 with the last socket error set.
static int SelectOnce(NetPollerRec *lpPoller, int nTimeoutMs)
{
    size_t nWatched = lpPoller->vEntries.size();
    ResetSocketSet(&lpPoller->setRead, nWatched);
    ResetSocketSet(&lpPoller->setWrite, nWatched);
    ResetSocketSet(&lpPoller->setExcept, nWatched);
    for (const PollEntry &e : lpPoller->vEntries) {
        if ((e.dwInterest & NET_POLL_READ) || WatchesHangupAlone(e))
            AddToSocketSet(&lpPoller->setRead, e.s);
        if (e.dwInterest & NET_POLL_WRITE)
            AddToSocketSet(&lpPoller->setWrite, e.s);
        if (WantsExceptionSet(e))
            AddToSocketSet(&lpPoller->setExcept, e.s);
    }
    timeval tv;
    int r = select(0, NativeSocketSet(&lpPoller->setRead), NativeSocketSet(&lpPoller->setWrite),
                   NativeSocketSet(&lpPoller->setExcept), ToTimeval(nTimeoutMs, &tv));
    if (r < 0)
        return NetFailWith((uint32_t)WSAGetLastError());
    lpPoller->vReady.clear();
    if (r == 0)
        return 0;
    lpPoller->mapReady.clear();
    MarkReady(lpPoller, &lpPoller->setRead, NET_POLL_READ);
    MarkReady(lpPoller, &lpPoller->setWrite, NET_POLL_WRITE);
    const SOCKET *lpsExcept = SocketSetSockets(&lpPoller->setExcept);
    for (size_t i = 0, n = SocketSetCount(&lpPoller->setExcept); i < n; ++i) {
        auto it = lpPoller->mapIndex.find(lpsExcept[i]);
        if (it != lpPoller->mapIndex.end())
            lpPoller->mapReady[lpsExcept[i]] |= ExceptionConditions(&lpPoller->vEntries[it->second]);
    }
    for (const auto &ready : lpPoller->mapReady) {
        auto it = lpPoller->mapIndex.find(ready.first);
        if (it == lpPoller->mapIndex.end())
            continue;
        PollEntry &e = lpPoller->vEntries[it->second];
        if (ready.second & NET_POLL_WRITE)
            e.bConnected = true;
        uint32_t dw = ready.second & (e.dwInterest | NET_POLL_ERROR);
        if ((ready.second & NET_POLL_READ) && WatchesHangupAlone(e))
            dw |= HangupConditions(&e);
        if (dw & ~NET_POLL_ERROR)
            lpPoller->vReady.push_back(NetReady{(NetSocket)ready.first, dw, e.dwTag});
    }
    return r;
}

int NetWaitPoller(NetPoller hPoller, NetReady *lpReady, int nMax, int nTimeoutMs)
{
    if (!hPoller || nMax <= 0)
        return NetFailWith(WSAEINVAL);
    if (hPoller->vEntries.empty()) {
        // The system's select refuses empty sets.
        Sleep(nTimeoutMs < 0 ? INFINITE : (DWORD)nTimeoutMs);
        return 0;
    }
    // A select that found only urgent data nobody asked for reports
    // nothing; the wait goes on for the rest of its time, without those
    // sockets in the exception set.
    DWORD dwStart = GetTickCount();
    int nLeftMs = nTimeoutMs;
    for (;;) {
        int r = SelectOnce(hPoller, nLeftMs);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        if (!hPoller->vReady.empty())
            break;
        if (nTimeoutMs >= 0) {
            DWORD dwSpent = GetTickCount() - dwStart;
            if (dwSpent >= (DWORD)nTimeoutMs)
                return 0;
            nLeftMs = nTimeoutMs - (int)dwSpent;
        }
    }
    // More ready sockets than room: start the next report where this one
    // stopped, so that none waits for good.
    size_t nReady = hPoller->vReady.size();
    size_t nOut = nReady < (size_t)nMax ? nReady : (size_t)nMax;
    size_t nFirst = hPoller->nNextFirst % nReady;
    for (size_t i = 0; i < nOut; ++i)
        lpReady[i] = hPoller->vReady[(nFirst + i) % nReady];
    hPoller->nNextFirst = nFirst + nOut;
    return (int)nOut;
}

NetSocket NetAcceptNonBlocking(NetSocket s)
{
    NetSocket sNew = NetAccept(s, nullptr);
    if (sNew != INVALID_NET_SOCKET && NetSetBlocking(sNew, 0) != 0) {
        uint32_t dwError = NetLastError();
        NetClose(sNew);
        NetFailWith(dwError);
        return INVALID_NET_SOCKET;
    }
    return sNew;
}

NetSocket NetOpenNonBlocking(int nFamily, int nType, int nProtocol)
{
    NetSocket s = NetOpen(nFamily, nType, nProtocol);
    if (s != INVALID_NET_SOCKET && NetSetBlocking(s, 0) != 0) {
        uint32_t dwError = NetLastError();
        NetClose(s);
        NetFailWith(dwError);
        return INVALID_NET_SOCKET;
    }
    return s;
}

NetPipe NetOpenPipe()
{
    return nullptr;
}

void NetClosePipe(NetPipe)
{
}

int NetPipeCapacity(NetPipe)
{
    return 0;
}

int NetResizePipe(NetPipe, int)
{
    return 0;
}

int NetMaxPipeCapacity()
{
    return 0;
}

int NetRecvToPipe(NetSocket, NetPipe, int)
{
    return NetFailWith(WSAEOPNOTSUPP);
}

int NetSendFromPipe(NetSocket, NetPipe, int)
{
    return NetFailWith(WSAEOPNOTSUPP);
}
