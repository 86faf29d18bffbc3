#include "forwarder.h"

#include <cstring>
#include <new>
#include <vector>

#include "../common/common.h"
#include "texts.h"
#include "udprelay.h"

// How long a thread that the wake did not reach gets to notice that its
// socket was shut down under it.
const uint32_t SHUTDOWN_WAIT_MS = 100;

uint32_t CountRelayThreads(const Registration *lpReg)
{
    // Checked at start against the settings table: unset, or 1 to
    // MAX_RELAY_THREADS.
    static const uint32_t dwThreads = [] {
        if (!NET_POLLERS_SHARE_LISTENER)
            return 1u;
        uint32_t dw = ReadSettingNumber("FERRYGATE_RELAY_THREADS", 0);
        if (dw == 0)
            dw = CountUsableProcessors();
        return dw < 1 ? 1u : dw > MAX_RELAY_THREADS ? MAX_RELAY_THREADS : dw;
    }();
    return lpReg->dwType == PROTOCOL_UDP ? 1 : dwThreads;
}

// A registration's relay threads: StartFirstRelayThread creates the first,
// whose entry point is FirstRelayThreadMain; for TCP that one creates the
// further threads, whose entry point is FurtherTcpThreadMain.  Each entry
// point runs the relay loop, TcpRelayThread or UdpRelayThread, and what its
// thread does around the loop: the further threads, the wake.
//
// Every relay thread holds the wake and lets go of it as it ends, so that
// the wake lasts as long as its last user, the control thread or a late
// relay thread.
static uint32_t FurtherTcpThreadMain(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    uint32_t dwResult = TcpRelayThread(lpArg);
    NetCloseWake(lpReg->hWake);
    return dwResult;
}

// The registration's first relay thread, whose handle is hThread.  For TCP
// it starts the further threads and ends only once all of them have, so that
// hThread stands for them all: a stop that waits for it waits for every one,
// and a record kept for a late thread is kept until the last has ended.  A
// further thread that cannot be started leaves the others to serve.
static uint32_t FirstRelayThreadMain(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    if (lpReg->dwType == PROTOCOL_UDP) {
        uint32_t dwResult = UdpRelayThread(lpArg);
        NetCloseWake(lpReg->hWake);
        return dwResult;
    }
    std::vector<ThreadHandle> vFurther;
    for (uint32_t n = 1; n < CountRelayThreads(lpReg) && !lpReg->bStop.load(); ++n) {
        NetHoldWake(lpReg->hWake);
        ThreadHandle hThread = StartThread(FurtherTcpThreadMain, lpReg, nullptr);
        if (!hThread) {
            NetCloseWake(lpReg->hWake);
            break;
        }
        vFurther.push_back(hThread);
    }
    uint32_t dwResult = TcpRelayThread(lpArg);
    for (ThreadHandle hThread : vFurther) {
        while (WaitThread(hThread, STOP_WAIT_MS) != THREAD_ENDED) {
        }
        ReleaseThread(hThread);
    }
    NetCloseWake(lpReg->hWake);
    return dwResult;
}

// Where a relay thread counts when its registration has no block of counts
// (no memory could be had for one): the counts are lost, nothing else.
static RelayCounters CountsNobodyReads;

RelayCounters *CountersOfThread(Registration *lpReg, uint32_t dwThread)
{
    return dwThread < lpReg->nCounterBlocks ? &lpReg->lpCounters[dwThread] : &CountsNobodyReads;
}

RelayCounters *TakeThreadCounters(Registration *lpReg)
{
    return CountersOfThread(lpReg, lpReg->dwCountersTaken.fetch_add(1));
}

// The wake, held by the control thread and by the relay thread, and the
// thread.  Null with the platform's code when either cannot be had.
static ThreadHandle StartFirstRelayThread(Registration *lpReg, uint32_t *lpdwError)
{
    // The counts last from the first start to the record's release, over
    // stops and restarts: a block for each of its threads.
    if (!lpReg->lpCounters) {
        uint32_t nBlocks = CountRelayThreads(lpReg);
        lpReg->lpCounters = new (std::nothrow) RelayCounters[nBlocks]();
        lpReg->nCounterBlocks = lpReg->lpCounters ? nBlocks : 0;
    }
    lpReg->dwCountersTaken.store(0);
    lpReg->hWake = NetCreateWake();
    if (!lpReg->hWake) {
        *lpdwError = NetLastError();
        return nullptr;
    }
    NetHoldWake(lpReg->hWake);
    ThreadHandle hThread = StartThread(FirstRelayThreadMain, lpReg, lpdwError);
    if (!hThread) {
        NetCloseWake(lpReg->hWake);
        NetCloseWake(lpReg->hWake);
        lpReg->hWake = nullptr;
    }
    return hThread;
}

// The external socket, bound: to every IPv4 address, or to the one address
// of the listen option, "::" taking IPv4 clients too.  False when it cannot
// be had.
// A UDP socket gets its receive buffer and the details of each datagram
// (the address it came to, the system's drops) before it is bound, so that
// no datagram waits for the relay thread without them: a reply to one that
// came before would go out from the wrong address.
static void PrepareDatagramSocket(const Registration *lpReg, bool bUdp)
{
    if (!bUdp || lpReg->sListen == INVALID_NET_SOCKET)
        return;
    NetRaiseReceiveBuffer(lpReg->sListen, UDP_RECEIVE_BUFFER, nullptr);
    NetReportDatagramDetails(lpReg->sListen, lpReg->Options.nUdpMode == UDP_REPLIES);
}

static bool OpenExternalSocket(Registration *lpReg, bool bUdp)
{
    int nKind = bUdp ? NET_SOCK_DGRAM : NET_SOCK_STREAM;
    if (!lpReg->Options.szListen[0]) {
        lpReg->sListen = NetOpen(NET_AF_INET, nKind, (int)lpReg->dwType);
        PrepareDatagramSocket(lpReg, bUdp);
        SockAddrIn saBind = MakeSockAddr(ADDRESS_ANY, lpReg->wPort);
        return lpReg->sListen != INVALID_NET_SOCKET && NetBind(lpReg->sListen, &saBind) == 0;
    }
    NetAddress saBind;
    if (NetParseAddress(lpReg->Options.szListen, lpReg->wPort, &saBind) != 0)
        return false;
    lpReg->sListen = NetOpen(saBind.wFamily, nKind, (int)lpReg->dwType);
    if (lpReg->sListen == INVALID_NET_SOCKET)
        return false;
    static const uint8_t abAny[16] = {0};
    if (saBind.wFamily == NET_AF_INET6)
        NetSetIpv6Only(lpReg->sListen, std::memcmp(saBind.abAddress, abAny, sizeof abAny) != 0);
    PrepareDatagramSocket(lpReg, bUdp);
    return NetBindAddress(lpReg->sListen, &saBind) == 0;
}

// Where the relay connects or sends: an IPv6 literal as it is, anything else
// as the IPv4 address that inet_addr makes of it.
static void FillTarget(Registration *lpReg)
{
    lpReg->saInternal = MakeSockAddr(NetInetAddr(lpReg->szInternalAddress), lpReg->wInternalPort);
    NetAddress saIpv6;
    if (NetParseAddress(lpReg->szInternalAddress, lpReg->wInternalPort, &saIpv6) == 0 &&
        saIpv6.wFamily == NET_AF_INET6)
        lpReg->saTarget = saIpv6;
    else
        lpReg->saTarget = NetAddressFromIn(&lpReg->saInternal);
}

int StartForwarder(Registration *lpReg, uint32_t *lpdwError)
{
    // A stored listening address that is no address was reported by the
    // load; such a registration never listens anywhere else instead.
    if (lpReg->bListenUnusable) {
        lpReg->hThread = nullptr;
        return START_BIND_FAILED;
    }
    bool bUdp = lpReg->dwType == PROTOCOL_UDP;
    // A stream socket that is bound but does not listen would be reported
    // ready at every wait of its relay: a failed listen fails as a bind does.
    // Its keepalive and send limit pass to the connections it accepts.
    bool bBound = OpenExternalSocket(lpReg, bUdp);
    if (bBound && !bUdp)
        ApplyPairOptions(lpReg, lpReg->sListen, true, false);
    if (!bBound || (!bUdp && NetListen(lpReg->sListen, NET_SOMAXCONN) != 0)) {
        ReportError(SZ_BIND_FAILED_BOX, (uint32_t)lpReg->wPort);
        if (lpReg->sListen != INVALID_NET_SOCKET) {
            if (!bUdp)
                NetShutdown(lpReg->sListen, NET_SD_BOTH);
            NetClose(lpReg->sListen);
        }
        lpReg->sListen = INVALID_NET_SOCKET;
        lpReg->hThread = nullptr;
        return START_BIND_FAILED;
    }
    // The relay threads accept from it without blocking: another thread may
    // have taken the client whose arrival woke this one.
    if (!bUdp)
        NetSetBlocking(lpReg->sListen, 0);
    FillTarget(lpReg);
    lpReg->bStop.store(0);
    uint32_t dwError = 0;
    lpReg->hThread = StartFirstRelayThread(lpReg, &dwError);
    if (!lpReg->hThread) {
        ReportError(SZ_THREAD_FAILED_BOX, (uint32_t)lpReg->wPort, dwError);
        if (!bUdp)
            NetShutdown(lpReg->sListen, NET_SD_BOTH);
        NetClose(lpReg->sListen);
        lpReg->sListen = INVALID_NET_SOCKET;
        if (lpdwError)
            *lpdwError = dwError;
        return START_THREAD_FAILED;
    }
    return START_OK;
}

void StartAllForwarders()
{
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext) {
        uint32_t dwError = 0;
        StartForwarder(lpReg, &dwError);
    }
}

// After the wait: a thread that ended gives back its socket and handle; one
// that did not has its socket retired, so that the port is free at once while
// the number stays harmless, and its record is released once it ends.  The
// control thread lets go of the wake either way.
static void CloseForwarder(Registration *lpReg, uint32_t dwWait)
{
    NetCloseWake(lpReg->hWake);
    if (dwWait == THREAD_ENDED) {
        lpReg->hWake = nullptr;
        NetShutdown(lpReg->sListen, NET_SD_BOTH);
        NetClose(lpReg->sListen);
        lpReg->sListen = INVALID_NET_SOCKET;
        ReleaseThread(lpReg->hThread);
        lpReg->hThread = nullptr;
        return;
    }
    NetRetire(lpReg->sListen);
}

int StopForwarder(Registration *lpReg)
{
    if (!lpReg->hThread)
        return STOP_INACTIVE;
    lpReg->bStop.store(1);
    NetSignalWake(lpReg->hWake);
    int nOutcome = STOP_WOKEN;
    uint32_t dwWait = WaitThread(lpReg->hThread, STOP_WAIT_MS);
    if (dwWait != THREAD_ENDED) {
        // The thread may be held where the wake does not reach it (by a box
        // of its own, say): shutting its socket down ends a wait on it.
        NetShutdown(lpReg->sListen, NET_SD_BOTH);
        dwWait = WaitThread(lpReg->hThread, SHUTDOWN_WAIT_MS);
        nOutcome = dwWait == THREAD_ENDED ? STOP_FALLBACK : STOP_RUNNING;
    }
    CloseForwarder(lpReg, dwWait);
    return nOutcome;
}

void StopAllForwarders()
{
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
        StopForwarder(lpReg);
}

static bool IsTcpKeepaliveOn()
{
    // Checked at start against the settings table: unset, "1" or "0".
    static const bool bOn = ReadSettingNumber("FERRYGATE_TCP_KEEPALIVE", 1) != 0;
    return bOn;
}

void ApplyPairOptions(const Registration *lpReg, NetSocket s, bool bListener, bool bAccepted)
{
    // A listener passes them on, or, where it does not, each client gets
    // them after its accept.
    if ((bListener || bAccepted) && bListener != NET_ACCEPT_KEEPS_KEEPALIVE)
        return;
    const RegistrationOptions &options = lpReg->Options;
    if (IsTcpKeepaliveOn() && options.dwKeepaliveIdleSeconds)
        NetSetKeepalive(s, options.dwKeepaliveIdleSeconds, options.dwKeepaliveIntervalSeconds,
                        options.dwKeepaliveProbes);
    if (options.dwSendTimeoutSeconds)
        NetSetSendTimeout(s, options.dwSendTimeoutSeconds);
}
