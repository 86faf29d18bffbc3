// Sockets on POSIX, inside the backend.
#pragma once

// When the process has run out of descriptors: take the next pending client
// of a listener with the descriptor held in reserve and close it at once.
// The reserve exists between NetStartup and NetCleanup.
void TurnAwayPendingClient(int fdListen);

// A relay passes on every chunk as soon as it has it: a stream socket sends
// without waiting to gather small segments (TCP_NODELAY), so that the tail
// of a reply is never held for an acknowledgement.
// For stream sockets only.
void SendAtOnce(int fd);
