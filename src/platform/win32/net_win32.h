// Sockets on Windows, inside the backend: what the socket calls and the
// relays' readiness wait share.
#pragma once

#include <winsock2.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "../net.h"

// A socket's handle; INVALID_SOCKET for none.
inline SOCKET Native(NetSocket s)
{
    return s == INVALID_NET_SOCKET ? INVALID_SOCKET : (SOCKET)s;
}

// Record the calling thread's last socket error; returns -1.
int NetFailWith(uint32_t dwError);

// A set of sockets for select, of any size: the system reads as many
// entries as the set's count says, whatever FD_SETSIZE was at compile time.
// The words are the count (a u_int padded to a socket's width), then the
// sockets.
struct SocketSet {
    std::vector<SOCKET> vWords;
};
static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET), "fd_set: a count, then the sockets");

inline void ResetSocketSet(SocketSet *lpSet, size_t nRoom)
{
    lpSet->vWords.assign(1, 0);
    lpSet->vWords.reserve(nRoom + 1);
}

inline void AddToSocketSet(SocketSet *lpSet, SOCKET s)
{
    lpSet->vWords.push_back(s);
}

// The set in the system's form, with its count filled in.
inline fd_set *NativeSocketSet(SocketSet *lpSet)
{
    u_int nCount = (u_int)(lpSet->vWords.size() - 1);
    std::memset(lpSet->vWords.data(), 0, sizeof(SOCKET));
    std::memcpy(lpSet->vWords.data(), &nCount, sizeof nCount);
    return (fd_set *)lpSet->vWords.data();
}

// After a select: the sockets that are left in the set.
inline size_t SocketSetCount(const SocketSet *lpSet)
{
    u_int nCount;
    std::memcpy(&nCount, lpSet->vWords.data(), sizeof nCount);
    return nCount;
}

inline const SOCKET *SocketSetSockets(const SocketSet *lpSet)
{
    return lpSet->vWords.data() + 1;
}

// A select's time-out; null (no end) for a negative nTimeoutMs.
inline timeval *ToTimeval(long nTimeoutMs, timeval *lptv)
{
    if (nTimeoutMs < 0)
        return nullptr;
    lptv->tv_sec = nTimeoutMs / 1000;
    lptv->tv_usec = (nTimeoutMs % 1000) * 1000L;
    return lptv;
}
