// Windows: the program runs as a tray program, and no service manager waits
// for its notifications.
#include "../service.h"

bool IsServiceManaged()
{
    return false;
}

void NotifyServiceReady()
{
}

void NotifyServiceStopping()
{
}

NetSocket OpenReloadWatch()
{
    return INVALID_NET_SOCKET;
}

bool TakeReloadRequests()
{
    return false;
}

void CloseReloadWatch()
{
}
