// Forwarders: the external socket and relay thread of each registration.
// The four lifecycle operations run on ControlThread only.
#pragma once

#include <cstdint>

#include "../registrations/registration.h"

enum { START_OK = 0, START_BIND_FAILED = 1, START_THREAD_FAILED = 2 };
// How a stop went: nothing to stop; the thread was woken and ended within
// the wait; it ended only once its socket was shut down under it; it still
// runs (its record is then kept until it ends, ReleaseRegistration).
enum { STOP_INACTIVE = 0, STOP_WOKEN = 1, STOP_FALLBACK = 2, STOP_RUNNING = 3 };

const uint32_t STOP_WAIT_MS = 1000;

// Open lpReg's external socket and its wake, and start its relay thread,
// which holds the wake too and starts the further threads of a TCP
// registration (CountRelayThreads).  On failure the failure is already
// reported, the socket closed, sListen none and hThread null;
// START_THREAD_FAILED leaves the platform's code in *lpdwError.  A record
// whose stored listening address is no address (bListenUnusable) is not
// started: START_BIND_FAILED, with no further report.
int StartForwarder(Registration *lpReg, uint32_t *lpdwError);
// Start every registration in the list, head first; failures stay inactive.
void StartAllForwarders();
// Stop the relay thread and release the external port: bStop set and the
// wake signalled (which neither blocks nor sends anything), a wait of
// STOP_WAIT_MS, then sListen shut down and a short wait more.  Nothing
// happens when the registration is not active.  Returns STOP_*.
int StopForwarder(Registration *lpReg);
// Stop every active registration; the last thing ControlThread does.
void StopAllForwarders();

// The one place where the sockets of a TCP registration's pairs get their
// options: keepalive as the registration asks (unless FERRYGATE_TCP_KEEPALIVE
// is 0, which turns it off everywhere) and the send limit.  bListener: s is
// the listener, which hands them on to what it accepts where the platform
// does (NET_ACCEPT_KEEPS_KEEPALIVE); bAccepted: s is an accepted client,
// which needs its own only where the platform does not.
void ApplyPairOptions(const Registration *lpReg, NetSocket s, bool bListener, bool bAccepted);

// How many relay threads serve the registration: one for UDP; for TCP
// FERRYGATE_RELAY_THREADS, by default the processors that the process may
// run on, at most MAX_RELAY_THREADS, and one where the platform's pollers
// cannot share a listener.  The threads of one registration each run their
// own engine over their own pairs; they share its record, its listener, from
// which each accepts, and its wake.
const uint32_t MAX_RELAY_THREADS = 256;
uint32_t CountRelayThreads(const Registration *lpReg);

// The block of counts of a registration's relay thread dwThread (0 for a
// registration with one thread); never null.
RelayCounters *CountersOfThread(Registration *lpReg, uint32_t dwThread);
// The next block of the current start's threads: each relay thread takes
// one as it begins.
RelayCounters *TakeThreadCounters(Registration *lpReg);

// The relay loops, each run on a relay thread by that thread's entry point
// (forwarder.cpp), never started on their own; the argument is the thread's
// own Registration.
uint32_t TcpRelayThread(void *lpArg);
uint32_t UdpRelayThread(void *lpArg);
