// The service manager's notifications: one datagram ("READY=1",
// "STOPPING=1") to the AF_UNIX socket that NOTIFY_SOCKET names, an abstract
// socket when the name starts with '@'.
#include "../service.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The manager's socket, or null when no manager listens.
static const char *FindNotifySocket()
{
    const char *szSocket = std::getenv("NOTIFY_SOCKET");
    if (!szSocket || (szSocket[0] != '/' && szSocket[0] != '@'))
        return nullptr;
    return szSocket;
}

bool IsServiceManaged()
{
    return FindNotifySocket() != nullptr;
}

static void SendServiceState(const char *szState)
{
    const char *szSocket = FindNotifySocket();
    if (!szSocket)
        return;
    size_t nName = std::strlen(szSocket);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    if (nName >= sizeof sa.sun_path)
        return;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, szSocket, nName);
    socklen_t nAddress = (socklen_t)(offsetof(sockaddr_un, sun_path) + nName);
    if (szSocket[0] == '@')
        sa.sun_path[0] = '\0';      // abstract: the name is its bytes, no NUL
    else
        ++nAddress;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Nobody depends on the answer: a manager that is gone is no failure.
    ssize_t r = sendto(fd, szState, std::strlen(szState), MSG_NOSIGNAL, (const sockaddr *)&sa, nAddress);
    (void)r;
    close(fd);
}

void NotifyServiceReady()
{
    SendServiceState("READY=1");
}

void NotifyServiceStopping()
{
    SendServiceState("STOPPING=1");
}

// SIGHUP stays blocked in every thread (the process thread blocks it before
// any other starts, and leaves it out of its own signal descriptor), so it
// waits for this descriptor.
static int fdReload = -1;

NetSocket OpenReloadWatch()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    if (fdReload < 0)
        fdReload = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    return fdReload < 0 ? INVALID_NET_SOCKET : (NetSocket)fdReload;
}

bool TakeReloadRequests()
{
    bool bAny = false;
    signalfd_siginfo info;
    while (fdReload >= 0 && read(fdReload, &info, sizeof info) == (ssize_t)sizeof info)
        bAny = true;
    return bAny;
}

void CloseReloadWatch()
{
    if (fdReload >= 0)
        close(fdReload);
    fdReload = -1;
}
