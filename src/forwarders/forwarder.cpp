#include "forwarder.h"

#include "../common/common.h"
#include "texts.h"

// How long a thread that the wake-up did not reach gets to notice that its
// socket was shut down under it.
const uint32_t SHUTDOWN_WAIT_MS = 100;

static uint32_t RunRelayThread(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    return lpReg->dwType == PROTOCOL_UDP ? UdpRelayThread(lpArg) : TcpRelayThread(lpArg);
}

int StartForwarder(Registration *lpReg, uint32_t *lpdwError)
{
    bool bUdp = lpReg->dwType == PROTOCOL_UDP;
    lpReg->sListen = NetOpen(NET_AF_INET, bUdp ? NET_SOCK_DGRAM : NET_SOCK_STREAM, (int)lpReg->dwType);
    SockAddrIn saBind = MakeSockAddr(ADDRESS_ANY, lpReg->wPort);
    if (lpReg->sListen == INVALID_NET_SOCKET || NetBind(lpReg->sListen, &saBind) != 0) {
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
    if (!bUdp)
        NetListen(lpReg->sListen, NET_SOMAXCONN);
    lpReg->saInternal = MakeSockAddr(NetInetAddr(lpReg->szInternalAddress), lpReg->wInternalPort);
    lpReg->bStop.store(0);
    uint32_t dwError = 0;
    lpReg->hThread = StartThread(RunRelayThread, lpReg, &dwError);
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

// Send traffic to the registration's own port on 127.0.0.1, so that a relay
// thread blocked on it returns and sees bStop.
static void WakeRelayThread(const Registration *lpReg, bool bDatagram)
{
    SockAddrIn saWake = MakeSockAddr(LoopbackAddress(), lpReg->wPort);
    NetSocket s = bDatagram ? NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP)
                            : NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    if (s == INVALID_NET_SOCKET)
        return;
    if (bDatagram) {
        const char abWake[4] = {0, 0, 0, 0};
        NetSendTo(s, abWake, sizeof abWake, &saWake);
    } else {
        NetConnect(s, &saWake);
        NetShutdown(s, NET_SD_BOTH);
    }
    NetClose(s);
}

// After the wait: a thread that ended gives back its socket and handle; one
// that did not has its socket retired, so that the port is free at once while
// the number stays harmless, and its record is released once it ends.
static void CloseForwarder(Registration *lpReg, uint32_t dwWait)
{
    if (dwWait == THREAD_ENDED) {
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
    WakeRelayThread(lpReg, lpReg->dwType == PROTOCOL_UDP);
    int nOutcome = STOP_WOKEN;
    uint32_t dwWait = WaitThread(lpReg->hThread, STOP_WAIT_MS);
    if (dwWait != THREAD_ENDED) {
        // The thread may be blocked where no wake-up reaches it: shutting its
        // socket down ends a blocked wait or receive.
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
