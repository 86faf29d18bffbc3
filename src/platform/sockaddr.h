// The socket address record and the system's own form of it, for the
// socket backends only: the system's own code never sees the system's form.
#pragma once

#include "net.h"

struct sockaddr_in;

// The record as the system's IPv4 socket address (its unused bytes zero),
// and back.
void ToNative(const SockAddrIn *lpsa, sockaddr_in *lpsin);
void FromNative(const sockaddr_in *lpsin, SockAddrIn *lpsa);
