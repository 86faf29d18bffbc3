// The socket address record and the system's own form of it, for the
// socket backends only: the system's own code never sees the system's form.
#pragma once

#include "net.h"

struct sockaddr;
struct sockaddr_in;
struct sockaddr_storage;

// The record as the system's IPv4 socket address (its unused bytes zero),
// and back.
void ToNative(const SockAddrIn *lpsa, sockaddr_in *lpsin);
void FromNative(const sockaddr_in *lpsin, SockAddrIn *lpsa);

// An address of either family as the system's socket address; returns its
// length, 0 for a family that is neither.
int ToNativeAddress(const NetAddress *lpAddress, sockaddr_storage *lpss);
// The system's socket address as a NetAddress; false (and a zeroed record)
// for a family that is neither IPv4 nor IPv6.
bool FromNativeAddress(const sockaddr *lpsa, NetAddress *lpAddress);
