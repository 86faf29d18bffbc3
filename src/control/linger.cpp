#include "linger.h"

#include <vector>

struct LingeringSocket {
    NetSocket sSocket;
    TimePoint tpDeadline;
};

// Entry i has the tag LINGER_TAG | (i + 1); a closed one is the last's new
// place.  The entries stand in the order they came, but for those moves.
static std::vector<LingeringSocket> vLingering;

static uint32_t TagOf(size_t nIndex)
{
    return LINGER_TAG | (uint32_t)(nIndex + 1);
}

static void CloseLingeringAt(NetPoller hPoller, size_t nIndex)
{
    NetSocket s = vLingering[nIndex].sSocket;
    NetUnwatchClosing(hPoller, s);
    NetClose(s);
    if (nIndex + 1 < vLingering.size()) {
        vLingering[nIndex] = vLingering.back();
        NetSetInterestTag(hPoller, vLingering[nIndex].sSocket, NET_POLL_READ, TagOf(nIndex));
    }
    vLingering.pop_back();
}

void LingerAndClose(NetPoller hPoller, NetSocket s, TimePoint tpNow)
{
    if (vLingering.size() >= LINGER_MAX) {
        size_t nOldest = 0;
        for (size_t i = 1; i < vLingering.size(); ++i)
            if (vLingering[i].tpDeadline < vLingering[nOldest].tpDeadline)
                nOldest = i;
        CloseLingeringAt(hPoller, nOldest);
    }
    NetShutdown(s, NET_SD_SEND);
    vLingering.push_back(LingeringSocket{s, tpNow + std::chrono::milliseconds(LINGER_MS)});
    if (NetSetInterestTag(hPoller, s, NET_POLL_READ, TagOf(vLingering.size() - 1)) != 0)
        CloseLingeringAt(hPoller, vLingering.size() - 1);
}

bool IsLingerReport(const NetReady *lpReady)
{
    return (lpReady->dwTag & LINGER_TAG) != 0;
}

// Read and drop what waits, a few reads at most, so that a client that
// sends without end holds the loop no longer than any other report does.
// Returns false at the end of the client's stream or a failure.
static bool DropInput(NetSocket s)
{
    static char achDropped[16384];
    for (int i = 0; i < 4; ++i) {
        int nReceived = NetRecv(s, achDropped, (int)sizeof achDropped, 0);
        if (nReceived > 0)
            continue;
        return nReceived < 0 && NetIsWouldBlock(NetLastError());
    }
    return true;
}

void ServeLingerReport(NetPoller hPoller, const NetReady *lpReady)
{
    size_t nIndex = (size_t)(lpReady->dwTag & ~LINGER_TAG) - 1;
    if (nIndex >= vLingering.size() || vLingering[nIndex].sSocket != lpReady->s)
        return;
    if (!DropInput(lpReady->s))
        CloseLingeringAt(hPoller, nIndex);
}

TimePoint ExpireLingering(NetPoller hPoller, TimePoint tpNow, TimePoint tpLimit)
{
    TimePoint tpNext = tpLimit;
    for (size_t i = 0; i < vLingering.size();) {
        if (tpNow >= vLingering[i].tpDeadline) {
            // What came since the last report is dropped first: input left
            // unread would make the close a reset.
            DropInput(vLingering[i].sSocket);
            CloseLingeringAt(hPoller, i);
            continue;
        }
        if (vLingering[i].tpDeadline < tpNext)
            tpNext = vLingering[i].tpDeadline;
        ++i;
    }
    return tpNext;
}

void CloseLingering(NetPoller hPoller)
{
    while (!vLingering.empty())
        CloseLingeringAt(hPoller, vLingering.size() - 1);
    std::vector<LingeringSocket>().swap(vLingering);
}
