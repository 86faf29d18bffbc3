// The options of a stream socket's connection beyond keepalive, and what a
// failure's code means, on Windows Sockets 2.
#include "../net.h"

#include "net_win32.h"
#include <ws2tcpip.h>

// The retransmission limit in seconds (TCP_MAXRT of the system's headers).
static const int TCP_MAX_RETRANSMIT_SECONDS = 5;

int NetSetSendTimeout(NetSocket s, uint32_t dwSeconds)
{
    // 0 leaves the system's own limit: the option is not set.
    if (!dwSeconds)
        return 0;
    DWORD dwValue = dwSeconds;
    if (setsockopt(Native(s), IPPROTO_TCP, TCP_MAX_RETRANSMIT_SECONDS, (const char *)&dwValue, sizeof dwValue) != 0)
        return NetFailWith((uint32_t)WSAGetLastError());
    return 0;
}

int NetQueuedSendBytes(NetSocket, uint32_t *)
{
    // The system does not tell how much of a socket's sending it still holds.
    return NetFailWith(WSAEOPNOTSUPP);
}

int ClassifyNetFailure(uint32_t dwError)
{
    switch (dwError) {
    case WSAECONNREFUSED:
        return NET_FAILURE_REFUSED;
    case WSAETIMEDOUT:
        return NET_FAILURE_TIMED_OUT;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETDOWN:
    case WSAEADDRNOTAVAIL:
        return NET_FAILURE_UNREACHABLE;
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return NET_FAILURE_RESET;
    case WSAEMFILE:
    case WSAENOBUFS:
        return NET_FAILURE_NO_DESCRIPTOR;
    default:
        return NET_FAILURE_OTHER;
    }
}

uint32_t NetTimedOutCode()
{
    return WSAETIMEDOUT;
}
