// What a registration's relay threads have done since it started: counted
// by each thread in a block of its own (so that threads never share a cache
// line for it), with relaxed atomic adds, and summed when read.  A sum is a
// snapshot of moments close together, each count exact.
#pragma once

#include <atomic>
#include <cstdint>

struct alignas(64) RelayCounters {
    std::atomic<uint64_t> qwAccepted;       // TCP clients taken
    std::atomic<uint64_t> qwClosed;         // of them, those whose connection has ended
    std::atomic<uint64_t> qwFailedConnects; // connects to the internal server that failed
    std::atomic<uint64_t> qwBytesIn;        // from clients (senders) towards the internal server
    std::atomic<uint64_t> qwBytesOut;       // from the internal server back to clients
    std::atomic<uint64_t> qwDatagramsForwarded;
    std::atomic<uint64_t> qwDatagramsDropped;
    std::atomic<uint32_t> dwLastError;      // the platform's code of the last failure; 0: none yet
    std::atomic<int64_t> qwLastErrorTime;   // when it happened, seconds since 1970
};

struct CounterSums {
    uint64_t qwAccepted;
    uint64_t qwClosed;
    uint64_t qwFailedConnects;
    uint64_t qwBytesIn;
    uint64_t qwBytesOut;
    uint64_t qwDatagramsForwarded;
    uint64_t qwDatagramsDropped;
    uint32_t dwLastError;
    int64_t qwLastErrorTime;
};

inline void CountAdd(std::atomic<uint64_t> &qwCount, uint64_t qwBy)
{
    qwCount.fetch_add(qwBy, std::memory_order_relaxed);
}

// A failure with the platform's code, now.
void CountError(RelayCounters *lpCounters, uint32_t dwError);
// The sum of nBlocks blocks (none: all zero); the last error is the latest.
CounterSums SumCounters(const RelayCounters *lpBlocks, uint32_t nBlocks);
