// The socket address conversions and NetGetSockName, written once for every
// backend: the system's IPv4 socket address has the same fields on every
// platform we serve.  What differs is only which header declares it, the
// type of an address length and where the last error is kept.
#include "sockaddr.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
typedef int AddressLength;
typedef SOCKET SystemSocket;
static uint32_t LastSystemError()
{
    return (uint32_t)WSAGetLastError();
}
#else
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
typedef socklen_t AddressLength;
typedef int SystemSocket;
static uint32_t LastSystemError()
{
    return (uint32_t)errno;
}
#endif

void ToNative(const SockAddrIn *lpsa, sockaddr_in *lpsin)
{
    std::memset(lpsin, 0, sizeof *lpsin);
    lpsin->sin_family = AF_INET;
    lpsin->sin_port = lpsa->wPort;
    lpsin->sin_addr.s_addr = lpsa->dwAddress;
}

void FromNative(const sockaddr_in *lpsin, SockAddrIn *lpsa)
{
    std::memset(lpsa, 0, sizeof *lpsa);
    lpsa->wFamily = NET_AF_INET;
    lpsa->wPort = lpsin->sin_port;
    lpsa->dwAddress = lpsin->sin_addr.s_addr;
}

int NetGetSockName(NetSocket s, SockAddrIn *lpsa)
{
    sockaddr_in sin;
    AddressLength nLen = sizeof sin;
    std::memset(&sin, 0, sizeof sin);
    // INVALID_NET_SOCKET becomes the system's own invalid socket.
    if (getsockname((SystemSocket)s, (sockaddr *)&sin, &nLen) != 0) {
        NetSetLastError(LastSystemError());
        return -1;
    }
    FromNative(&sin, lpsa);
    return 0;
}
