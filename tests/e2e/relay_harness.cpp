// Runs one registration's relay without the administrative protocol, for
// the end-to-end tests and quick loads.
//
//   relay_harness <external port> <internal address text> <internal port> [<protocol> [<option>...]]
//
// The protocol is 6 (TCP, the default) or 17 (UDP); the options are words
// of the add command (udp=reply, udp-idle=1, ...).
//
// Prints "ready" once the forwarder has started.  Reads commands from
// standard input: "fds" prints the open descriptor count; "port" prints
// "port <n>", the external port as bound (the one the system chose for 0);
// "stats" prints "stats " and the words of the registration's "c" data line;
// "stop" (or the end of input) stops the forwarder and prints
//   "stopped <ms> ended <0|1> fds <before start> <after stop> <how>"
// (how: woken, fallback or running, as StopForwarder tells) and the process
// ends.  SIGPIPE keeps its default action, so a relay that raised it would
// end the process.
//
// Faults on demand: with RELAY_HARNESS_FAIL_LISTEN set, every listen fails
// (EADDRINUSE, as when another listener takes the port between the bind and
// the listen); with RELAY_HARNESS_NO_SEND_QUEUE set, the system cannot tell
// what a socket still holds to send (SIOCOUTQ fails, as on Windows), so that
// the relay's own events alone show movement; RELAY_HARNESS_SEND_BUFFER=N
// gives every stream socket a send buffer of N bytes; the command "nomemory" makes every allocation that is allowed
// to fail (new (std::nothrow) T[]) fail from then on, and prints "nomemory".
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <new>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "common/common.h"
#include "control/options.h"
#include "control/stats.h"
#include "forwarders/forwarder.h"
#include "registrations/registration.h"

extern "C" int listen(int fd, int nBacklog)
{
    if (std::getenv("RELAY_HARNESS_FAIL_LISTEN")) {
        errno = EADDRINUSE;
        return -1;
    }
    static auto lpfnListen = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
    return lpfnListen(fd, nBacklog);
}

extern "C" int ioctl(int fd, unsigned long nRequest, ...)
{
    va_list vaArgs;
    va_start(vaArgs, nRequest);
    void *lpArg = va_arg(vaArgs, void *);
    va_end(vaArgs);
    if (nRequest == SIOCOUTQ && std::getenv("RELAY_HARNESS_NO_SEND_QUEUE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static auto lpfnIoctl = (int (*)(int, unsigned long, void *))dlsym(RTLD_NEXT, "ioctl");
    return lpfnIoctl(fd, nRequest, lpArg);
}

// Accepted sockets take their listener's send buffer.
extern "C" int socket(int nDomain, int nType, int nProtocol)
{
    static auto lpfnSocket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    int fd = lpfnSocket(nDomain, nType, nProtocol);
    const char *szSize = std::getenv("RELAY_HARNESS_SEND_BUFFER");
    if (fd >= 0 && szSize && (nType & 0xf) == SOCK_STREAM) {
        int nSize = std::atoi(szSize);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nSize, sizeof nSize);
    }
    return fd;
}

// Every array allocation of the process comes here, so that the ones that
// may fail can be made to; the others keep their usual behaviour.
static std::atomic<bool> bNoMemory{false};

void *operator new[](std::size_t nSize)
{
    if (void *lp = std::malloc(nSize ? nSize : 1))
        return lp;
    throw std::bad_alloc();
}

void *operator new[](std::size_t nSize, const std::nothrow_t &) noexcept
{
    return bNoMemory.load() ? nullptr : std::malloc(nSize ? nSize : 1);
}

void operator delete[](void *lp) noexcept
{
    std::free(lp);
}

void operator delete[](void *lp, std::size_t) noexcept
{
    std::free(lp);
}

void operator delete[](void *lp, const std::nothrow_t &) noexcept
{
    std::free(lp);
}

static int CountDescriptors()
{
    DIR *lpDir = opendir("/proc/self/fd");
    if (!lpDir)
        return -1;
    int n = 0;
    while (dirent *lpEntry = readdir(lpDir))
        if (lpEntry->d_name[0] != '.')
            ++n;
    closedir(lpDir);
    return n - 1;  // the listing's own descriptor
}

static void RaiseDescriptorLimit()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: relay_harness <external port> <internal address> <internal port> "
                             "[<protocol> [<option>...]]\n");
        return 2;
    }
    RaiseDescriptorLimit();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    NetStartup();
    NetMakeRoomForDescriptors();
    int nBefore = CountDescriptors();
    Registration *lpReg = CreateRegistration();
    lpReg->wPort = (uint16_t)std::atoi(argv[1]);
    std::snprintf(lpReg->szInternalAddress, sizeof lpReg->szInternalAddress, "%s", argv[2]);
    lpReg->wInternalPort = (uint16_t)std::atoi(argv[3]);
    lpReg->dwType = argc >= 5 ? (uint32_t)std::atoi(argv[4]) : PROTOCOL_TCP;
    for (int i = 5; i < argc; ++i) {
        if (ApplyOptionWord(&lpReg->Options, argv[i], lpReg->dwType) != OPTION_OK) {
            std::fprintf(stderr, "relay_harness: bad option %s\n", argv[i]);
            return 2;
        }
    }
    uint32_t dwError = 0;
    if (StartForwarder(lpReg, &dwError) != START_OK) {
        std::printf("start failed %u\n", dwError);
        ReleaseRegistration(lpReg);
        return 1;
    }
    std::printf("ready\n");
    char szLine[256];
    while (std::fgets(szLine, sizeof szLine, stdin)) {
        if (std::strncmp(szLine, "fds", 3) == 0) {
            std::printf("fds %d\n", CountDescriptors());
        } else if (std::strncmp(szLine, "port", 4) == 0) {
            SockAddrIn sa{};
            NetGetSockName(lpReg->sListen, &sa);
            std::printf("port %u\n", (unsigned)NetToHost16(sa.wPort));
        } else if (std::strncmp(szLine, "stats", 5) == 0) {
            std::printf("stats %s\n", FormatStatsWords(lpReg).c_str());
        } else if (std::strncmp(szLine, "nomemory", 8) == 0) {
            bNoMemory.store(true);
            std::printf("nomemory\n");
        } else if (std::strncmp(szLine, "stop", 4) == 0) {
            break;
        }
    }
    auto tStart = std::chrono::steady_clock::now();
    int nStop = StopForwarder(lpReg);
    long nMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart)
                   .count();
    bool bEnded = lpReg->hThread == nullptr;
    const char *szHow = nStop == STOP_WOKEN ? "woken" : nStop == STOP_FALLBACK ? "fallback" : "running";
    std::printf("stopped %ld ended %d fds %d %d %s\n", nMs, bEnded ? 1 : 0, nBefore, CountDescriptors(), szHow);
    ReleaseRegistration(lpReg);
    return 0;
}
