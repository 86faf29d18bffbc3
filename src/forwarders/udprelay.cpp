// The UDP relay: one way, datagram for datagram, unchanged.
//
// sListen is read without blocking, and the thread waits on a poller for it
// or for the registration's wake: a stop reaches the thread at once, and the
// traffic on the port is never part of it.
#include <new>

#include "../common/common.h"
#include "forwarder.h"
#include "texts.h"

// The wait between datagrams: sListen and the wake.  Null when no poller
// can be had; then sListen stays blocking and a stop reaches the thread only
// through the shutdown of sListen.
static NetPoller OpenUdpWait(Registration *lpReg)
{
    NetPoller hPoller = lpReg->hWake ? NetCreatePoller() : nullptr;
    if (!hPoller)
        return nullptr;
    if (NetSetInterest(hPoller, lpReg->sListen, NET_POLL_READ) != 0 ||
        NetSetInterest(hPoller, NetWakeWatch(lpReg->hWake), NET_POLL_READ) != 0 ||
        NetSetBlocking(lpReg->sListen, 0) != 0) {
        NetDestroyPoller(hPoller);
        NetSetBlocking(lpReg->sListen, 1);
        return nullptr;
    }
    return hPoller;
}

static void RelayDatagrams(Registration *lpReg, NetSocket sOut, char *lpBuffer, uint32_t dwBufferSize)
{
    RelayCounters *lpCounters = CountersOfThread(lpReg, 0);
    NetPoller hPoller = OpenUdpWait(lpReg);
    NetReady aReady[2];
    while (!lpReg->bStop.load()) {
        NetAddress saFrom;
        int nReceived = NetRecvFromAddress(lpReg->sListen, lpBuffer, (int)dwBufferSize, &saFrom);
        if (lpReg->bStop.load())
            break;
        if (nReceived < 0 && hPoller && NetIsWouldBlock(NetLastError())) {
            // A wait that fails ends the thread, as the TCP relay's does.
            if (NetWaitPoller(hPoller, aReady, 2, -1) < 0)
                lpReg->bStop.store(1);
            continue;
        }
        if (nReceived == 0)
            CountAdd(lpCounters->qwDatagramsDropped, 1);
        if (nReceived <= 0)
            continue;
        if (NetSendToAddress(sOut, lpBuffer, nReceived, &lpReg->saTarget) != nReceived) {
            CountAdd(lpCounters->qwDatagramsDropped, 1);
            CountError(lpCounters, NetLastError());
            ReportError(SZ_UDP_SEND_FAILED_BOX, (uint32_t)lpReg->wPort);
            lpReg->bStop.store(1);
            continue;
        }
        CountAdd(lpCounters->qwDatagramsForwarded, 1);
        CountAdd(lpCounters->qwBytesIn, (uint64_t)nReceived);
    }
    NetDestroyPoller(hPoller);
}

uint32_t UdpRelayThread(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    NetSocket sOut = NetOpen(lpReg->saTarget.wFamily, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    if (sOut == INVALID_NET_SOCKET) {
        ReportError(SZ_UDP_SOCKET_BOX);
        return 0;
    }
    uint32_t dwBufferSize = 0;
    if (NetGetMaxMessageSize(lpReg->sListen, &dwBufferSize) != 0) {
        ReportError(SZ_UDP_BUFFER_SIZE_BOX, (uint32_t)lpReg->wPort);
        NetClose(sOut);
        return 0;
    }
    char *lpBuffer = new (std::nothrow) char[dwBufferSize ? dwBufferSize : 1];
    if (!lpBuffer) {
        ReportError(SZ_UDP_BUFFER_BOX, (uint32_t)lpReg->wPort);
        NetClose(sOut);
        return 0;
    }
    RelayDatagrams(lpReg, sOut, lpBuffer, dwBufferSize);
    delete[] lpBuffer;
    NetClose(sOut);
    return 0;
}
