// The registration record and the list of all registrations.
//
// Only ControlThread creates, links, searches, unlinks and releases records.
// The relay threads of a registration (StartForwarder starts them) share its
// record; each field group below says who writes it.  A stop sets bStop and
// waits for the threads to end before the control thread writes the record
// again; a record whose thread outlives the wait is kept aside, unwritten,
// until it ends (ReleaseRegistration).
#pragma once

#include <atomic>
#include <cstdint>

#include "../platform/net.h"
#include "../platform/thread.h"
#include "counters.h"
#include "options.h"

// A registration's dwType: the IP protocol's number.
const uint32_t PROTOCOL_TCP = 6;
const uint32_t PROTOCOL_UDP = 17;

struct Registration {
    // Control thread only, before a start (the add command, the store's
    // load) and after the stop; read-only while the relay threads run.
    uint16_t wPort;                 // external port, host order
    // Dotted IPv4 text as given, at most 15 characters; or an IPv6 literal,
    // whole.
    char szInternalAddress[ADDRESS_TEXT_SIZE];
    uint16_t wInternalPort;         // host order
    uint32_t dwType;                // IP protocol number: 6 TCP, 17 UDP
    RegistrationOptions Options;    // what the add asked for beyond the four values
    // The stored listening address (kept in Options.szListen as its text)
    // is no address: the registration is never started.
    bool bListenUnusable;

    // Control thread only, in StartForwarder before the relay threads start
    // and after they ended; the threads read them.  While a thread runs the
    // control thread only shuts sListen down or retires its number, never
    // assigns it.
    NetSocket sListen;              // external socket; INVALID_NET_SOCKET when none
    ThreadHandle hThread;           // first relay thread; null when none was started (never read by them)
    SockAddrIn saInternal;          // szInternalAddress as inet_addr reads it: the IPv4 form of saTarget
    NetAddress saTarget;            // where every relay connects or sends: saInternal, or an IPv6 address
    NetWake hWake;                  // wakes the relay threads for a stop; each thread holds it too

    // Control thread only, never read by the relay threads.
    Registration *lpNext;
    uint32_t dwIndex;               // store slot

    // The control thread sets it to 0 before a start and to 1 for a stop; a
    // relay thread sets it to 1 when its wait fails, so that the others end
    // too.  Atomic.
    std::atomic<int32_t> bStop;     // 1 when the relay threads are to end

    // The blocks are allocated by the control thread at the first start and
    // released with the record.  Each relay thread takes one block with an
    // atomic add to dwCountersTaken (reset by the control thread before a
    // start) and counts in it alone, with relaxed atomic adds; the control
    // thread sums them to read them (counters.h).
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
