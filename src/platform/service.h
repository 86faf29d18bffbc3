// The service manager that started the process, if any: it is told when the
// program is ready to serve and when it begins to stop.  Both calls do
// nothing when no service manager listens (and always on Windows).  Any
// thread may call them.
#pragma once

#include "net.h"

// Whether a service manager started the process and waits for its
// notifications (never on Windows).
bool IsServiceManaged();
// The administrative listener has been opened (or has failed and been
// reported); the registrations are started.
void NotifyServiceReady();
// The stop has begun: the shutdown was confirmed or asked for by the system.
void NotifyServiceStopping();

// A reload asked for from outside (SIGHUP on POSIX, what a service manager's
// reload sends), taken by the control thread itself: a reload asked for
// before a command was sent is then seen before that command runs.
// OpenReloadWatch gives what the control thread's poller watches for
// NET_POLL_READ: readable while a request waits (INVALID_NET_SOCKET where
// the platform has none, as on Windows).  TakeReloadRequests takes every
// request that waits and tells whether there was one.  Control thread only.
NetSocket OpenReloadWatch();
bool TakeReloadRequests();
void CloseReloadWatch();
