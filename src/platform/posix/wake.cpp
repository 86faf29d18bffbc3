// Wakes on Linux: an eventfd that a signal writes to and nobody reads, so it
// stays readable.
#include "../net.h"
#include "../wake_holders.h"

#include <atomic>
#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

struct NetWakeRec {
    int fd;
    std::atomic<int> nHolders;
};

NetWake NetCreateWake()
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        NetSetLastError((uint32_t)errno);
        return nullptr;
    }
    NetWakeRec *lpWake = new NetWakeRec;
    lpWake->fd = fd;
    lpWake->nHolders.store(1);
    return lpWake;
}

std::atomic<int> *WakeHolders(NetWake hWake)
{
    return &hWake->nHolders;
}

void DestroyWake(NetWake hWake)
{
    close(hWake->fd);
    delete hWake;
}

void NetSignalWake(NetWake hWake)
{
    // The counter only fails to take a write near 2^64; the wake is
    // signalled then all the same.
    uint64_t n = 1;
    ssize_t r = write(hWake->fd, &n, sizeof n);
    (void)r;
}

NetSocket NetWakeWatch(NetWake hWake)
{
    return (NetSocket)hWake->fd;
}
