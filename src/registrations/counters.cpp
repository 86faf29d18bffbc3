/*
 * Relay threads record into their own blocks while another thread adds those blocks up, and
 * neither side takes a lock. Every load and store is relaxed, so a sum may mix moments slightly
 * apart.
 */
#include "counters.h"

#include <chrono>

// Indexed by EndedReason, so the order here must follow the enum. A name left out would still
// compile and leave a null pointer at the end.
const char *const ENDED_REASON_NAMES[ENDED_REASON_COUNT] = {
    "client-closed", "server-closed", "client-reset", "server-reset", "connect-refused",
    "connect-timed-out", "unreachable", "idle", "send-timeout", "keepalive", "no-descriptor",
    "deleted", "shutdown",
};

void NoteLastError(RelayCounters *lpCounters, uint32_t dwError)
{
    // Wall-clock seconds, so that times noted by different threads can be compared in SumCounters.
    int64_t qwNow = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    lpCounters->qwLastErrorTime.store(qwNow, std::memory_order_relaxed);
    lpCounters->dwLastError.store(dwError, std::memory_order_relaxed);
}

CounterSums SumCounters(const RelayCounters *lpBlocks, uint32_t nBlocks)
{
    // Zeroed, so that no blocks give all zeros and any noted error time passes the first
    // comparison.
    CounterSums sums{};
    for (uint32_t i = 0; i < nBlocks; ++i) {
        const RelayCounters &block = lpBlocks[i];
        auto Load = [](const std::atomic<uint64_t> &qw) { return qw.load(std::memory_order_relaxed); };
        // Closed before accepted: a connection closed meanwhile is then
        // never counted as closed and not accepted.
        uint64_t qwClosed = Load(block.qwClosed);
        sums.qwAccepted += Load(block.qwAccepted);
        sums.qwClosed += qwClosed;
        sums.qwFailedConnects += Load(block.qwFailedConnects);
        sums.qwBytesIn += Load(block.qwBytesIn);
        sums.qwBytesOut += Load(block.qwBytesOut);
        sums.qwDatagramsForwarded += Load(block.qwDatagramsForwarded);
        sums.qwDatagramsDropped += Load(block.qwDatagramsDropped);
        for (int n = 0; n < ENDED_REASON_COUNT; ++n)
            sums.aqwEnded[n] += Load(block.aqwEnded[n]);
        int64_t qwTime = block.qwLastErrorTime.load(std::memory_order_relaxed);
        // A block without a failure has code 0 and is skipped, even though its time 0 would pass
        // at the start. On equal times the later block wins: codes 5 and 7, both at second 100,
        // give 7.
        if (qwTime >= sums.qwLastErrorTime && block.dwLastError.load(std::memory_order_relaxed)) {
            sums.qwLastErrorTime = qwTime;
            sums.dwLastError = block.dwLastError.load(std::memory_order_relaxed);
        }
    }
    return sums;
}
