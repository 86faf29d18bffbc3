// The service manager that started the process, if any: it is told when the
// program is ready to serve and when it begins to stop.  Both calls do
// nothing when no service manager listens (and always on Windows).  Any
// thread may call them.
#pragma once

// Whether a service manager started the process and waits for its
// notifications (never on Windows).
bool IsServiceManaged();
// The administrative listener has been opened (or has failed and been
// reported); the registrations are started.
void NotifyServiceReady();
// The stop has begun: the shutdown was confirmed or asked for by the system.
void NotifyServiceStopping();
