// What a registration's relay threads have done since it started: counted
// by each thread in a block of its own (so that threads never share a cache
// line for it), with relaxed atomic adds, and summed when read.  A sum is a
// snapshot of moments close together, each count exact.
#pragma once

#include <atomic>
#include <cstdint>

// Why a TCP connection ended, each counted apart.  The order is the order of
// the counts in the "c" reply and on the metrics page.
enum EndedReason {
    ENDED_CLIENT_CLOSED = 0,    // both streams ended, the client's first
    ENDED_SERVER_CLOSED,        // both streams ended, the internal server's first
    ENDED_CLIENT_RESET,         // the client's connection was reset or failed
    ENDED_SERVER_RESET,         // the internal server's connection was reset or failed
    ENDED_CONNECT_REFUSED,      // nothing listens at the internal address
    ENDED_CONNECT_TIMED_OUT,    // the connect ran out of time (connect-timeout, or the system's)
    ENDED_UNREACHABLE,          // the internal server cannot be reached (no route, a host or net unreachable)
    ENDED_IDLE,                 // nothing moved for the idle limit (idle=)
    ENDED_SEND_TIMEOUT,         // bytes sent stayed unacknowledged for the send limit (send-timeout=)
    ENDED_KEEPALIVE,            // keepalive probes went unanswered
    ENDED_NO_DESCRIPTOR,        // no descriptor or memory could be had for it
    ENDED_DELETED,              // its registration was deleted (or dropped at a reload)
    ENDED_SHUTDOWN,             // Ferrygate stopped
    ENDED_REASON_COUNT
};
// The reasons' names, as the "c" reply ("ended-NAME=") and the metrics page
// give them.
extern const char *const ENDED_REASON_NAMES[ENDED_REASON_COUNT];

// Each field of a block: written by the one relay thread that took the
// block (TakeThreadCounters), relaxed atomic; read by the control thread,
// which sums the blocks (the "c" reply, the metrics page) and never writes
// them.  A block of a registration whose threads have ended keeps its counts
// for the next start.
struct alignas(64) RelayCounters {
    std::atomic<uint64_t> qwAccepted;       // TCP clients taken
    std::atomic<uint64_t> qwClosed;         // of them, those whose connection has ended
    std::atomic<uint64_t> qwFailedConnects; // connects to the internal server that failed
    std::atomic<uint64_t> qwBytesIn;        // from clients (senders) towards the internal server
    std::atomic<uint64_t> qwBytesOut;       // from the internal server back to clients
    std::atomic<uint64_t> qwDatagramsForwarded;
    std::atomic<uint64_t> qwDatagramsDropped;
    std::atomic<uint64_t> aqwEnded[ENDED_REASON_COUNT];    // closed connections, by why they ended
    std::atomic<uint32_t> dwLastError;      // the platform's code of the last failure; 0: none yet
    std::atomic<int64_t> qwLastErrorTime;   // when it happened, seconds since 1970
};

// A sum of the blocks, the reader's own copy.
struct CounterSums {
    uint64_t qwAccepted;
    uint64_t qwClosed;
    uint64_t qwFailedConnects;
    uint64_t qwBytesIn;
    uint64_t qwBytesOut;
    uint64_t qwDatagramsForwarded;
    uint64_t qwDatagramsDropped;
    uint64_t aqwEnded[ENDED_REASON_COUNT];
    uint32_t dwLastError;
    int64_t qwLastErrorTime;
};

// Names: Count* says how many (CountRelayThreads, CountAssociations); Note*
// records one event in the counts (NoteEndedPair, NoteDropped, ...), through
// AddToCounter and NoteLastError.
inline void AddToCounter(std::atomic<uint64_t> &qwCount, uint64_t qwBy)
{
    qwCount.fetch_add(qwBy, std::memory_order_relaxed);
}

// A failure with the platform's code, now: the last error and its time.
void NoteLastError(RelayCounters *lpCounters, uint32_t dwError);
// The sum of nBlocks blocks (none: all zero); the last error is the latest.
CounterSums SumCounters(const RelayCounters *lpBlocks, uint32_t nBlocks);
