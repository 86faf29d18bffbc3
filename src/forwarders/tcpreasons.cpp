// Why a pair ended: its reason counted, its line written where the
// registration or the setting asks for one, and the line of failed connects.
#include "tcprelay.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "../common/common.h"
#include "../common/repeats.h"
#include "../platform/desktop.h"
#include "../platform/sysinfo.h"

// A registration writes at most this many lines of ended connections in a
// window of the repeated lines; the rest are counted.
static const uint32_t CONNECTION_LINES_PER_WINDOW = 100;

uint64_t ComputeMonotonicMs()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int ReasonOfFailedConnect(uint32_t dwError)
{
    switch (ClassifyNetFailure(dwError)) {
    case NET_FAILURE_REFUSED:
        return ENDED_CONNECT_REFUSED;
    case NET_FAILURE_TIMED_OUT:
        return ENDED_CONNECT_TIMED_OUT;
    case NET_FAILURE_NO_DESCRIPTOR:
        return ENDED_NO_DESCRIPTOR;
    default:
        return ENDED_UNREACHABLE;
    }
}

int ReasonOfFailure(const PairEnd *lpEnd, bool bClient, uint32_t dwError)
{
    switch (ClassifyNetFailure(dwError)) {
    case NET_FAILURE_TIMED_OUT: {
        // Keepalive probes go out only while nothing waits to be sent: with
        // bytes still queued, it was the send limit.
        uint32_t dwQueued = 0;
        if (NetQueuedSendBytes(lpEnd->sSocket, &dwQueued) == 0 && dwQueued == 0)
            return ENDED_KEEPALIVE;
        return ENDED_SEND_TIMEOUT;
    }
    case NET_FAILURE_UNREACHABLE:
        return ENDED_UNREACHABLE;
    case NET_FAILURE_NO_DESCRIPTOR:
        return ENDED_NO_DESCRIPTOR;
    default:
        return bClient ? ENDED_CLIENT_RESET : ENDED_SERVER_RESET;
    }
}

bool IsConnectionLogOn(const Registration *lpReg)
{
    // Checked at start against the settings table: unset, "1" or "0".
    static const bool bAll = ReadSettingNumber("FERRYGATE_LOG_CONNECTIONS", 0) != 0;
    return bAll || lpReg->Options.bLogConnections;
}

static std::string FormatEndpoint(const NetAddress *lpAddress)
{
    char sz[ADDRESS_TEXT_SIZE + 16];
    NetFormatAddress(lpAddress, sz, ADDRESS_TEXT_SIZE);
    std::string s = lpAddress->wFamily == NET_AF_INET6 ? std::string("[") + sz + "]" : std::string(sz);
    return s + ":" + std::to_string(NetToHost16(lpAddress->wPort));
}

void NoteEndedPair(TcpRelay *lpRelay, const ConnectionPair *lpPair, int nReason)
{
    AddToCounter(lpRelay->lpCounters->aqwEnded[nReason], 1);
    const Registration *lpReg = lpRelay->lpReg;
    const PairLog *lpLog = lpPair->lpLog;
    if (!lpLog)
        return;
    std::string sClient = lpLog->saClient.wFamily ? FormatEndpoint(&lpLog->saClient) : std::string("?");
    std::string sKey = "ferrygate: connection ended port=" + std::to_string(lpReg->wPort);
    uint64_t qwMs = ComputeMonotonicMs() - lpLog->qwStartMs;
    char szRest[256];
    std::snprintf(szRest, sizeof szRest, " internal=%s%s%s:%u bytes-in=%" PRIu64 " bytes-out=%" PRIu64
                  " duration=%" PRIu64 ".%03u reason=%s",
                  lpReg->saTarget.wFamily == NET_AF_INET6 ? "[" : "", lpReg->szInternalAddress,
                  lpReg->saTarget.wFamily == NET_AF_INET6 ? "]" : "", (unsigned)lpReg->wInternalPort,
                  lpLog->qwBytesIn, lpLog->qwBytesOut, qwMs / 1000, (unsigned)(qwMs % 1000),
                  ENDED_REASON_NAMES[nReason]);
    std::string sLine = sKey + " client=" + sClient + szRest;
    WriteRepeatedLine(sKey.c_str(), LINE_PRIORITY_INFO, sLine.c_str(), CONNECTION_LINES_PER_WINDOW);
}

void ReportFailedConnect(TcpRelay *lpRelay, uint32_t dwError, bool bLine)
{
    AddToCounter(lpRelay->lpCounters->qwFailedConnects, 1);
    NoteLastError(lpRelay->lpCounters, dwError);
    if (!bLine)
        return;
    const Registration *lpReg = lpRelay->lpReg;
    bool bIpv6 = lpReg->saTarget.wFamily == NET_AF_INET6;
    char szKey[ADDRESS_TEXT_SIZE + 96];
    FormatText(szKey, sizeof szKey, "ferrygate: connects to %s%s%s:%u for clients of port %u failed", bIpv6 ? "[" : "",
               lpReg->szInternalAddress, bIpv6 ? "]" : "", (uint32_t)lpReg->wInternalPort, (uint32_t)lpReg->wPort);
    std::string sName = GetSystemErrorText(dwError);
    std::string sLine =
        std::string(szKey) + ": error " + std::to_string(dwError) + (sName.empty() ? "" : " (" + sName + ")");
    WriteRepeatedLine(szKey, LINE_PRIORITY_WARNING, sLine.c_str(), 1);
}
