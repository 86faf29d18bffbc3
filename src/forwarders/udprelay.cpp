// The UDP relay: one way, datagram for datagram, unchanged.
#include <cstdlib>

#include "../common/common.h"
#include "forwarder.h"
#include "texts.h"

uint32_t UdpRelayThread(void *lpArg)
{
    Registration *lpReg = (Registration *)lpArg;
    NetSocket sOut = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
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
    char *lpBuffer = (char *)std::malloc(dwBufferSize ? dwBufferSize : 1);
    if (!lpBuffer) {
        ReportError(SZ_UDP_BUFFER_BOX, (uint32_t)lpReg->wPort);
        NetClose(sOut);
        return 0;
    }
    while (!lpReg->bStop.load()) {
        SockAddrIn saFrom;
        int nReceived = NetRecvFrom(lpReg->sListen, lpBuffer, (int)dwBufferSize, &saFrom);
        if (lpReg->bStop.load())
            break;
        if (nReceived <= 0)
            continue;
        if (NetSendTo(sOut, lpBuffer, nReceived, &lpReg->saInternal) != nReceived) {
            ReportError(SZ_UDP_SEND_FAILED_BOX, (uint32_t)lpReg->wPort);
            lpReg->bStop.store(1);
        }
    }
    std::free(lpBuffer);
    NetClose(sOut);
    return 0;
}
