// The registration record and the list of all registrations.
//
// Only ControlThread creates, links, searches, unlinks and releases records,
// and only it touches lpRegistrations, lpNext and dwIndex.  A relay thread
// gets a pointer to its own record and touches no other; of it, it writes
// only bStop.
#pragma once

#include <atomic>
#include <cstdint>

#include "../platform/net.h"
#include "../platform/thread.h"
#include "counters.h"
#include "options.h"

struct Registration {
    NetSocket sListen;              // external socket; INVALID_NET_SOCKET when none
    std::atomic<int32_t> bStop;     // 1 when the relay thread is to end
    uint16_t wPort;                 // external port, host order
    // Dotted IPv4 text as given, at most 15 characters; or an IPv6 literal,
    // whole.
    char szInternalAddress[ADDRESS_TEXT_SIZE];
    uint16_t wInternalPort;         // host order
    ThreadHandle hThread;           // relay thread; null when none was started
    SockAddrIn saInternal;          // where the relay sends, as an IPv4 address
    NetAddress saTarget;            // where the relay connects or sends: saInternal, or an IPv6 address
    NetWake hWake;                  // wakes the relay thread for a stop; the thread holds it too
    Registration *lpNext;
    uint32_t dwIndex;               // store slot
    uint32_t dwType;                // IP protocol number: 6 TCP, 17 UDP
    RegistrationOptions Options;    // what the add asked for beyond the four values
    // The stored listening address (kept in Options.szListen as its text)
    // is no address: the registration is never started.
    bool bListenUnusable;
    // What its relay threads counted, a block per thread (from the first
    // start on; released with the record).
    RelayCounters *lpCounters;
    uint32_t nCounterBlocks;
    std::atomic<uint32_t> dwCountersTaken;  // blocks handed to the threads of the current start
};

extern Registration *lpRegistrations;

// A new zero-filled record with no external socket; null when memory has
// run out.
Registration *CreateRegistration();
// Return a record's memory, with its thread handle and what is left of its
// external socket.  While its relay thread still runs, the record is kept
// aside and released by ReapRetiredRegistrations once the thread has ended,
// so that a late thread never touches released memory.
void ReleaseRegistration(Registration *lpReg);
void ReapRetiredRegistrations();

void AppendRegistration(Registration *lpReg);
// Link a chain of records (joined by lpNext, the last one's null) at the
// tail, in their order, with one walk of the list.
void AppendRegistrationChain(Registration *lpFirst);
void PushRegistration(Registration *lpReg);
Registration *FindRegistration(uint16_t wPort, uint32_t dwType);
Registration *FindRegistrationByPort(uint16_t wPort);
Registration *FindHighestSlot();
// Take the record out of the list and release it; reports through
// ReportError when the record is not in the list (and then keeps it).
void UnlinkRegistration(Registration *lpReg);
