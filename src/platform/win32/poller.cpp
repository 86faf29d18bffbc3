// The relay engines' readiness wait on Windows: a select over sets that
// grow with the sockets watched.  The system has no copy-free relaying from
// one socket to another here, so there are no relay pipes.
#include "../net.h"

#include "net_win32.h"
#include <windows.h>

#include <unordered_map>
#include <vector>

struct PollEntry {
    SOCKET s;
    uint32_t dwInterest;
    uint32_t dwTag;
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
    dwConditions &= NET_POLL_READ | NET_POLL_WRITE | NET_POLL_URGENT;
    auto it = hPoller->mapIndex.find(sNative);
    if (it == hPoller->mapIndex.end()) {
        if (dwConditions) {
            hPoller->mapIndex.emplace(sNative, hPoller->vEntries.size());
            hPoller->vEntries.push_back(PollEntry{sNative, dwConditions, dwTag});
        }
        return 0;
    }
    if (dwConditions) {
        hPoller->vEntries[it->second].dwInterest = dwConditions;
        hPoller->vEntries[it->second].dwTag = dwTag;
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

// What an entry in the exception set means: urgent data, or (for a socket
// whose connect is under way) a failed connect, which is reported as
// readable and writable so that the next call on the socket finds it.
static uint32_t ExceptionConditions(SOCKET s, uint32_t dwInterest)
{
    int nError = 0;
    int nLen = sizeof nError;
    bool bFailed = getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&nError, &nLen) == 0 && nError != 0;
    uint32_t dwBoth = dwInterest & (NET_POLL_READ | NET_POLL_WRITE);
    if (bFailed)
        return (dwBoth ? dwBoth : dwInterest) | NET_POLL_ERROR;
    if (!(dwInterest & NET_POLL_URGENT))
        return dwBoth ? dwBoth : dwInterest;
    return NET_POLL_URGENT;
}

int NetWaitPoller(NetPoller hPoller, NetReady *lpReady, int nMax, int nTimeoutMs)
{
    if (!hPoller || nMax <= 0)
        return NetFailWith(WSAEINVAL);
    size_t nWatched = hPoller->vEntries.size();
    if (nWatched == 0) {
        // The system's select refuses empty sets.
        Sleep(nTimeoutMs < 0 ? INFINITE : (DWORD)nTimeoutMs);
        return 0;
    }
    ResetSocketSet(&hPoller->setRead, nWatched);
    ResetSocketSet(&hPoller->setWrite, nWatched);
    ResetSocketSet(&hPoller->setExcept, nWatched);
    for (const PollEntry &e : hPoller->vEntries) {
        if (e.dwInterest & NET_POLL_READ)
            AddToSocketSet(&hPoller->setRead, e.s);
        if (e.dwInterest & NET_POLL_WRITE)
            AddToSocketSet(&hPoller->setWrite, e.s);
        // A failed connect shows only in the exception set.
        if (e.dwInterest & (NET_POLL_WRITE | NET_POLL_URGENT))
            AddToSocketSet(&hPoller->setExcept, e.s);
    }
    timeval tv;
    int r = select(0, NativeSocketSet(&hPoller->setRead), NativeSocketSet(&hPoller->setWrite),
                   NativeSocketSet(&hPoller->setExcept), ToTimeval(nTimeoutMs, &tv));
    if (r < 0)
        return NetFailWith((uint32_t)WSAGetLastError());
    if (r == 0)
        return 0;
    hPoller->mapReady.clear();
    MarkReady(hPoller, &hPoller->setRead, NET_POLL_READ);
    MarkReady(hPoller, &hPoller->setWrite, NET_POLL_WRITE);
    hPoller->vReady.clear();
    const SOCKET *lpsExcept = SocketSetSockets(&hPoller->setExcept);
    for (size_t i = 0, n = SocketSetCount(&hPoller->setExcept); i < n; ++i) {
        auto it = hPoller->mapIndex.find(lpsExcept[i]);
        if (it != hPoller->mapIndex.end())
            hPoller->mapReady[lpsExcept[i]] |= ExceptionConditions(lpsExcept[i], hPoller->vEntries[it->second].dwInterest);
    }
    for (const auto &ready : hPoller->mapReady) {
        auto it = hPoller->mapIndex.find(ready.first);
        if (it == hPoller->mapIndex.end())
            continue;
        const PollEntry &e = hPoller->vEntries[it->second];
        uint32_t dw = ready.second & (e.dwInterest | NET_POLL_ERROR);
        if (dw & ~NET_POLL_ERROR)
            hPoller->vReady.push_back(NetReady{(NetSocket)ready.first, dw, e.dwTag});
    }
    // More ready sockets than room: start the next report where this one
    // stopped, so that none waits for good.
    size_t nReady = hPoller->vReady.size();
    size_t nOut = nReady < (size_t)nMax ? nReady : (size_t)nMax;
    size_t nFirst = nReady ? hPoller->nNextFirst % nReady : 0;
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

int NetRecvToPipe(NetSocket, NetPipe, int)
{
    return NetFailWith(WSAEOPNOTSUPP);
}

int NetSendFromPipe(NetSocket, NetPipe, int)
{
    return NetFailWith(WSAEOPNOTSUPP);
}
