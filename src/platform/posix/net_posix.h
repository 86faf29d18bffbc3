// Sockets on POSIX, inside the backend.
#pragma once

#include <mutex>
#include <utility>

#include "../net.h"

// A socket's descriptor; -1 for none.
inline int Fd(NetSocket s)
{
    return s == INVALID_NET_SOCKET ? -1 : (int)s;
}

// Records nError as the calling thread's last socket error; returns -1.
inline int FailWith(int nError)
{
    NetSetLastError((uint32_t)nError);
    return -1;
}

// When the process has run out of descriptors: take the next pending client
// of a listener with the descriptor held in reserve and close it at once.
// The reserve exists between NetStartup and NetCleanup.
void TurnAwayPendingClient(int fdListen);
// accept4 (non-blocking) and socket for the relays, kept from taking the
// number that a turn-away lets go of in another thread.  An accept that
// finds no descriptor turns the pending client away; one that finds the
// reserve lost turns its own client away and takes the reserve again
// (-1, EMFILE).  Both return -1 with errno on failure.
int AcceptKeepingReserve(int fdListen);
int OpenKeepingReserve(int nFamily, int nType);
// Held while a relay takes a descriptor (accept, socket, poller, pipe): the
// reserve's lock while descriptors are short; else none, the open counted so
// that a turn-away waits for it to end.  Nothing under it may wait for the
// lock.
struct DescriptorOpenGuard {
    std::unique_lock<std::mutex> lock;
    bool bCounted = false;
    DescriptorOpenGuard() = default;
    DescriptorOpenGuard(DescriptorOpenGuard &&other) noexcept
        : lock(std::move(other.lock)), bCounted(other.bCounted)
    {
        other.bCounted = false;
    }
    DescriptorOpenGuard &operator=(DescriptorOpenGuard &&) = delete;
    ~DescriptorOpenGuard();
};
DescriptorOpenGuard GuardDescriptorOpen();

// A relay passes on every chunk as soon as it has it: a stream socket sends
// without waiting to gather small segments (TCP_NODELAY), so that the tail
// of a reply is never held for an acknowledgement.
// For stream sockets only.
void SendAtOnce(int fd);
