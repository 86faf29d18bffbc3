// Wakes on Windows: a datagram socket on an ephemeral port of 127.0.0.1 that
// a signal sends one byte to and nobody reads, so select keeps finding it
// readable.
#include "../net.h"
#include "../wake_holders.h"

#include "net_win32.h"

#include <atomic>

struct NetWakeRec {
    NetSocket s;
    SockAddrIn sa;              // the socket's own address
    std::atomic<int> nHolders;
};

NetWake NetCreateWake()
{
    NetSocket s = NetOpen(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    if (s == INVALID_NET_SOCKET)
        return nullptr;
    SockAddrIn sa{};
    sa.wFamily = NET_AF_INET;
    sa.dwAddress = htonl(INADDR_LOOPBACK);
    if (NetBind(s, &sa) != 0 || NetGetSockName(s, &sa) != 0 || NetSetBlocking(s, 0) != 0) {
        uint32_t dwError = NetLastError();
        NetClose(s);
        NetSetLastError(dwError);
        return nullptr;
    }
    NetWakeRec *lpWake = new NetWakeRec;
    lpWake->s = s;
    lpWake->sa = sa;
    lpWake->nHolders.store(1);
    return lpWake;
}

std::atomic<int> *WakeHolders(NetWake hWake)
{
    return &hWake->nHolders;
}

void DestroyWake(NetWake hWake)
{
    NetClose(hWake->s);
    delete hWake;
}

void NetSignalWake(NetWake hWake)
{
    const char c = 0;
    NetSendTo(hWake->s, &c, 1, &hWake->sa);
}

NetSocket NetWakeWatch(NetWake hWake)
{
    return hWake->s;
}
