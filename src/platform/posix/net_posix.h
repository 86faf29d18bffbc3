// Sockets on POSIX, inside the backend.
#pragma once

// When the process has run out of descriptors: take the next pending client
// of a listener with the descriptor held in reserve and close it at once.
// The reserve exists between NetStartup and NetCleanup.
void TurnAwayPendingClient(int fdListen);
