// The process entry.  The platform's own entry point prepares the process
// (signals, the chosen desktop) and then runs the host on the process thread.
#pragma once

// The host's body; its result is the process's exit status.
int RunHost(void *hInstance);
