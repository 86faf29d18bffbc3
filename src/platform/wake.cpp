// The holders of a wake, the same on every platform: each backend's wake
// record begins with its holder count (wake_holders.h), and the last holder
// to let go destroys it through the backend.
#include "net.h"
#include "wake_holders.h"

void NetHoldWake(NetWake hWake)
{
    WakeHolders(hWake)->fetch_add(1, std::memory_order_relaxed);
}

void NetCloseWake(NetWake hWake)
{
    // The last holder sees every other holder's use of the wake before it.
    if (!hWake || WakeHolders(hWake)->fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    DestroyWake(hWake);
}
