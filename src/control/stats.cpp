#include "stats.h"

#include <cinttypes>
#include <cstdio>

#include "../forwarders/forwarder.h"
#include "reload.h"

std::string DescribeProtocol(uint32_t dwType)
{
    if (dwType == PROTOCOL_UDP)
        return "udp";
    if (dwType == PROTOCOL_TCP)
        return "tcp";
    // Other numbers are shown as they are: 0 gives "0", although StartForwarder sets only UDP
    // apart and takes such a registration down its TCP path.
    return std::to_string(dwType);
}

static CounterSums SumRegistration(const Registration *lpReg)
{
    // StartRelayThread makes one block for each relay thread, and sets the count to 0 when it has
    // no memory for them, so pointer and count belong together.
    return SumCounters(lpReg->lpCounters, lpReg->nCounterBlocks);
}

std::string FormatStatsWords(const Registration *lpReg)
{
    CounterSums sums = SumRegistration(lpReg);
    char sz[512];
    std::snprintf(sz, sizeof sz,
                  "port=%u protocol=%s status=%s open=%" PRIu64 " connections=%" PRIu64 " bytes-in=%" PRIu64
                  " bytes-out=%" PRIu64 " datagrams-forwarded=%" PRIu64 " datagrams-dropped=%" PRIu64
                  " failed-connects=%" PRIu64 " last-error=%u last-error-time=%" PRId64,
                  (unsigned)lpReg->wPort, DescribeProtocol(lpReg->dwType).c_str(),
                  lpReg->hThread ? "active" : "inactive", sums.qwAccepted - sums.qwClosed, sums.qwAccepted,
                  sums.qwBytesIn, sums.qwBytesOut, sums.qwDatagramsForwarded, sums.qwDatagramsDropped,
                  sums.qwFailedConnects, (unsigned)sums.dwLastError, sums.qwLastErrorTime);
    // Why the connections ended, one count a reason, after the keys that
    // were there before.
    std::string sWords = sz;
    for (int n = 0; n < ENDED_REASON_COUNT; ++n)
        sWords += std::string(" ended-") + ENDED_REASON_NAMES[n] + "=" + std::to_string(sums.aqwEnded[n]);
    return sWords;
}

struct MetricEntry {
    const char *szName;
    const char *szType;
    const char *szHelp;
    // Captureless lambdas fill this in. The return type must match exactly, which is why rows
    // whose value is not already a uint64_t spell it out.
    uint64_t (*lpfnValue)(const Registration *lpReg, const CounterSums &sums);
};

static const MetricEntry aMetrics[] = {
    {"ferrygate_registration_active", "gauge",
     "1 while the registration's relay runs, 0 when it is inactive or its relay ended by itself.",
     [](const Registration *lpReg, const CounterSums &) -> uint64_t { return IsRelayRunning(lpReg) ? 1 : 0; }},
    {"ferrygate_connections_open", "gauge", "TCP connections being relayed now.",
     [](const Registration *, const CounterSums &s) { return s.qwAccepted - s.qwClosed; }},
    {"ferrygate_connections_total", "counter", "TCP clients accepted.",
     [](const Registration *, const CounterSums &s) { return s.qwAccepted; }},
    {"ferrygate_received_bytes_total", "counter", "Bytes from clients, relayed towards the internal server.",
     [](const Registration *, const CounterSums &s) { return s.qwBytesIn; }},
    {"ferrygate_sent_bytes_total", "counter", "Bytes from the internal server, relayed back to clients.",
     [](const Registration *, const CounterSums &s) { return s.qwBytesOut; }},
    {"ferrygate_datagrams_forwarded_total", "counter", "UDP datagrams sent on to the internal server.",
     [](const Registration *, const CounterSums &s) { return s.qwDatagramsForwarded; }},
    {"ferrygate_datagrams_dropped_total", "counter", "UDP datagrams received and not forwarded.",
     [](const Registration *, const CounterSums &s) { return s.qwDatagramsDropped; }},
    {"ferrygate_failed_connects_total", "counter", "Connects to the internal server that failed.",
     [](const Registration *, const CounterSums &s) { return s.qwFailedConnects; }},
    {"ferrygate_last_error", "gauge", "The system's code of the last failure; 0 when there was none.",
     [](const Registration *, const CounterSums &s) -> uint64_t { return s.dwLastError; }},
    {"ferrygate_last_error_time_seconds", "gauge", "When the last failure happened, in seconds since 1970.",
     [](const Registration *, const CounterSums &s) -> uint64_t { return (uint64_t)s.qwLastErrorTime; }},
};

// Closed connections by why they ended: one series a registration and
// reason.
static void AppendEndedMetric(std::string *lpsPage)
{
    static const char SZ_NAME[] = "ferrygate_connections_ended_total";
    *lpsPage += std::string("# HELP ") + SZ_NAME + " TCP connections that ended, by why they ended.\n";
    *lpsPage += std::string("# TYPE ") + SZ_NAME + " counter\n";
    for (const Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext) {
        CounterSums sums = SumRegistration(lpReg);
        for (int n = 0; n < ENDED_REASON_COUNT; ++n) {
            char sz[256];
            std::snprintf(sz, sizeof sz, "%s{port=\"%u\",protocol=\"%s\",slot=\"%u\",reason=\"%s\"} %" PRIu64 "\n",
                          SZ_NAME, (unsigned)lpReg->wPort, DescribeProtocol(lpReg->dwType).c_str(),
                          (unsigned)lpReg->dwIndex, ENDED_REASON_NAMES[n], sums.aqwEnded[n]);
            *lpsPage += sz;
        }
    }
}

std::string FormatMetricsPage()
{
    std::string sPage;
    for (const MetricEntry &metric : aMetrics) {
        sPage += std::string("# HELP ") + metric.szName + " " + metric.szHelp + "\n";
        sPage += std::string("# TYPE ") + metric.szName + " " + metric.szType + "\n";
        for (const Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext) {
            char sz[256];
            std::snprintf(sz, sizeof sz, "%s{port=\"%u\",protocol=\"%s\",slot=\"%u\"} %" PRIu64 "\n", metric.szName,
                          (unsigned)lpReg->wPort, DescribeProtocol(lpReg->dwType).c_str(), (unsigned)lpReg->dwIndex,
                          metric.lpfnValue(lpReg, SumRegistration(lpReg)));
            sPage += sz;
        }
    }
    AppendEndedMetric(&sPage);
    return sPage;
}
