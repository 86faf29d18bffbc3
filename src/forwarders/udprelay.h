// The UDP relay thread's own record, shared by its two ways of relaying:
// one way (udprelay.cpp), and with replies passed back (udpreply.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "../registrations/registration.h"
#include "udpassoc.h"

// Every field: its UDP relay thread only.  Shared are only what lpReg points
// to (read-only but bStop) and this thread's block of counts (relaxed atomic
// adds), and, in udpreply.cpp, the process-wide count of associations.
struct UdpRelay {
    Registration *lpReg;
    // The batch of datagrams: each entry's room is its own slot of
    // lpBuffer, dwSlotSize bytes, enough for the largest datagram.  Entries
    // may change places; their slots stay apart.
    char *lpBuffer;
    uint32_t dwSlotSize;
    std::vector<NetDatagram> vBatch;
    // Replies only: the wait over sListen, the wake and every association's
    // socket, and the associations.
    NetPoller hPoller;
    UdpAssociations Associations;
    uint64_t qwNowMs;               // when the current pass began, on a monotonic clock
    int nReplies;                   // replies gathered at the head of the batch, not yet sent
    uint32_t dwDropsSeen;           // the system's count of datagrams dropped on sListen, as last seen
    // What the relay did, kept up by the Count functions below: this
    // thread's block of the registration's counts.
    RelayCounters *lpCounters;
};

// The relay's events, one call each: a datagram sent on to the internal
// server, one passed back to its sender, one dropped (with the code of the
// failure that dropped it), and a failure that dropped nothing of its own
// (an internal server's refusal of an earlier datagram, reported later).
// An empty datagram is dropped with no failure (code 0).
void NoteForwarded(UdpRelay *lpRelay, uint32_t dwBytes);
void NoteReplied(UdpRelay *lpRelay, uint32_t dwBytes);
void NoteDropped(UdpRelay *lpRelay, uint32_t dwError);
void NoteFailure(UdpRelay *lpRelay, uint32_t dwError);
// The datagrams that the system dropped on sListen before those of a batch
// just received (their dwDropped), counted as dropped.
void NoteSystemDrops(UdpRelay *lpRelay, int nReceived);
// The same once sListen has been read to its end, from the system's count
// now: the drops at the end of a burst, which no later datagram tells of.
void NoteSystemDropsSoFar(UdpRelay *lpRelay);

// Received on sListen with every detail the system gives: the drop count,
// and with replies the address each datagram came to.
const int RECV_FROM_LISTENER = NET_RECV_SENDERS | NET_RECV_DETAILS;
// The receive buffer that sListen is given, or as near to it as the system
// allows: bursts of datagrams from many senders wait there for the relay.
const uint32_t UDP_RECEIVE_BUFFER = 4u << 20;

// Of the nCount entries of the batch from nFirst on, move those whose
// datagrams are not empty to the front, in their order, and return how many
// there are.  Empty datagrams are never forwarded, either way.
int SkipEmptyDatagrams(UdpRelay *lpRelay, int nFirst, int nCount);

// Relaying with replies passed back, until bStop is set or the wait fails
// (then bStop is set too).  sListen is made non-blocking.
void RelayWithReplies(UdpRelay *lpRelay);
