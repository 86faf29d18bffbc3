// Datagrams in batches on Windows Sockets 2, which has no batched calls: a
// receive takes one datagram, a send makes one call per datagram.
#include "../net.h"
#include "../sockaddr.h"

#include "net_win32.h"
#include <ws2tcpip.h>

#include <cstring>

const int NET_DATAGRAM_BATCH = 1;

int NetRecvDatagrams(NetSocket s, NetDatagram *lpBatch, int nMax, int bSenders)
{
    if (nMax <= 0)
        return NetFailWith(WSAEINVAL);
    sockaddr_storage ss;
    int nAddressLength = (int)sizeof ss;
    int r = recvfrom(Native(s), lpBatch->lpData, (int)lpBatch->dwRoom, 0, bSenders ? (sockaddr *)&ss : nullptr,
                     bSenders ? &nAddressLength : nullptr);
    if (r == SOCKET_ERROR)
        return NetFailWith((uint32_t)WSAGetLastError());
    lpBatch->dwLength = (uint32_t)r;
    if (bSenders && !FromNativeAddress((sockaddr *)&ss, &lpBatch->saPeer))
        std::memset(&lpBatch->saPeer, 0, sizeof lpBatch->saPeer);
    return 1;
}

// Each datagram to lpTo, to its own saPeer (bPeers), or on a connected
// socket to its peer (neither).
static int SendEach(NetSocket s, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo, bool bPeers)
{
    for (int i = 0; i < nCount; ++i) {
        sockaddr_storage ss;
        int nAddressLength = 0;
        if (lpTo || bPeers) {
            nAddressLength = ToNativeAddress(lpTo ? lpTo : &lpBatch[i].saPeer, &ss);
            if (!nAddressLength) {
                NetFailWith(WSAEAFNOSUPPORT);
                return i;
            }
        }
        int r = sendto(Native(s), lpBatch[i].lpData, (int)lpBatch[i].dwLength, 0,
                       nAddressLength ? (sockaddr *)&ss : nullptr, nAddressLength);
        if (r == SOCKET_ERROR) {
            NetFailWith((uint32_t)WSAGetLastError());
            return i;
        }
    }
    return nCount;
}

int NetSendDatagrams(NetSocket s, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo)
{
    return SendEach(s, lpBatch, nCount, lpTo, false);
}

int NetSendDatagramsToPeers(NetSocket s, const NetDatagram *lpBatch, int nCount)
{
    return SendEach(s, lpBatch, nCount, nullptr, true);
}

// Winsock sets no limit on the sockets of a process; memory is the bound.
uint32_t NetDescriptorLimit()
{
    return 0;
}

int NetIsOutOfSockets(uint32_t dwError)
{
    return dwError == WSAEMFILE || dwError == WSAENOBUFS;
}
