// The options of a stream socket's connection beyond keepalive, and what a
// failure's code means, on POSIX.
#include "../net.h"
#include "net_posix.h"

#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

int NetSetSendTimeout(NetSocket s, uint32_t dwSeconds)
{
    // 0 is the system's own limit here too.
    unsigned int nMs = dwSeconds * 1000u;
    // TCP_USER_TIMEOUT takes milliseconds, so 30 seconds is passed as 30000. It limits how long
    // sent data may stay unacknowledged before the kernel drops the connection with ETIMEDOUT.
    if (setsockopt(Fd(s), IPPROTO_TCP, TCP_USER_TIMEOUT, &nMs, sizeof nMs) != 0)
        return FailWith(errno);
    return 0;
}

int NetQueuedSendBytes(NetSocket s, uint32_t *lpdwBytes)
{
    int n = 0;
    // SIOCOUTQ also counts bytes sent but not yet acknowledged, so 0 means the peer's TCP has
    // taken everything, not that its program has read it. On failure *lpdwBytes is left unwritten.
    if (ioctl(Fd(s), SIOCOUTQ, &n) != 0)
        return FailWith(errno);
    *lpdwBytes = (uint32_t)n;
    return 0;
}

int ClassifyNetFailure(uint32_t dwError)
{
    switch ((int)dwError) {
    case ECONNREFUSED:
        return NET_FAILURE_REFUSED;
    case ETIMEDOUT:
        return NET_FAILURE_TIMED_OUT;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EADDRNOTAVAIL:
        return NET_FAILURE_UNREACHABLE;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
        return NET_FAILURE_RESET;
    // Shortages on this machine, of descriptors or of memory, share one class; they say nothing
    // about the peer.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return NET_FAILURE_NO_DESCRIPTOR;
    default:
        return NET_FAILURE_OTHER;
    }
}

uint32_t NetTimedOutCode()
{
    return ETIMEDOUT;
}
