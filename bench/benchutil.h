// Small helpers shared by the benchmark tools: clocks, options, sockets.
//
// The benchmark tools are Linux programs of their own; they are no part of
// the relay and may use the system's headers directly.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

inline uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

inline void Die(const char *szWhat)
{
    std::fprintf(stderr, "%s: %s\n", szWhat, std::strerror(errno));
    std::exit(1);
}

// "--name value" options after the mode word; every option has a default.
struct Options {
    std::vector<std::string> lpArgs;
};

inline Options ParseOptions(int argc, char **argv, int nFirst)
{
    Options o;
    for (int i = nFirst; i < argc; i++)
        o.lpArgs.push_back(argv[i]);
    return o;
}

inline const char *FindOption(const Options &o, const char *szName)
{
    for (size_t i = 0; i + 1 < o.lpArgs.size(); i++)
        if (o.lpArgs[i] == szName)
            return o.lpArgs[i + 1].c_str();
    return nullptr;
}

inline long GetLong(const Options &o, const char *szName, long nDefault)
{
    const char *sz = FindOption(o, szName);
    return sz ? std::strtol(sz, nullptr, 10) : nDefault;
}

inline double GetDouble(const Options &o, const char *szName, double dDefault)
{
    const char *sz = FindOption(o, szName);
    return sz ? std::strtod(sz, nullptr) : dDefault;
}

inline std::string GetString(const Options &o, const char *szName, const char *szDefault)
{
    const char *sz = FindOption(o, szName);
    return sz ? sz : szDefault;
}

// Raise the descriptor limit to the hard limit; returns the new soft limit.
inline long RaiseNoFile()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return -1;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return (long)rl.rlim_cur;
}

// The address that the tools listen on and connect to: 127.0.0.1, or the
// IPv4 address in BENCH_HOST (the runs across network namespaces, whose
// addresses exist only inside them: bench/netns_bench.py).
inline in_addr_t BenchHost()
{
    static const in_addr_t dwHost = [] {
        const char *sz = getenv("BENCH_HOST");
        in_addr a{};
        if (sz && *sz && inet_pton(AF_INET, sz, &a) == 1)
            return a.s_addr;
        return htonl(INADDR_LOOPBACK);
    }();
    return dwHost;
}

inline sockaddr_in LoopbackAddress(int nPort)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)nPort);
    sa.sin_addr.s_addr = BenchHost();
    return sa;
}

inline void SetNonBlocking(int s)
{
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
}

inline void SetNoDelay(int s)
{
    int b = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &b, sizeof b);
}

// A listener on 127.0.0.1 (or BENCH_HOST); several processes or threads may share the port.
inline int OpenListener(int nPort, int nType)
{
    int s = socket(AF_INET, nType, 0);
    if (s < 0)
        Die("socket");
    int b = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &b, sizeof b);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &b, sizeof b);
    sockaddr_in sa = LoopbackAddress(nPort);
    if (bind(s, (sockaddr *)&sa, sizeof sa) != 0)
        Die("bind");
    if (nType == SOCK_STREAM && listen(s, 4096) != 0)
        Die("listen");
    return s;
}

// A blocking connection to 127.0.0.1:nPort (or BENCH_HOST), or -1.
inline int ConnectBlocking(int nPort)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in sa = LoopbackAddress(nPort);
    if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Write all of a buffer on a blocking socket; false on failure.
inline bool SendAll(int s, const void *lp, size_t n)
{
    const char *lpc = (const char *)lp;
    while (n > 0) {
        ssize_t nSent = send(s, lpc, n, MSG_NOSIGNAL);
        if (nSent < 0 && errno == EINTR)
            continue;
        if (nSent <= 0)
            return false;
        lpc += nSent;
        n -= (size_t)nSent;
    }
    return true;
}

// Percentile (0..100) of latencies in units of 100 ns, as microseconds.
inline double PercentileUs(std::vector<uint32_t> &lp, double dPct)
{
    if (lp.empty())
        return 0.0;
    size_t i = (size_t)((dPct / 100.0) * (double)(lp.size() - 1) + 0.5);
    std::nth_element(lp.begin(), lp.begin() + (long)i, lp.end());
    return lp[i] / 10.0;
}
