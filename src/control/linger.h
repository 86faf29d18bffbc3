// Connections closed in order.  A socket closed while its client's input is
// still unread makes the system reset the connection and drop whatever of
// the replies it still holds to send.  So a connection whose replies are all
// handed to the system is not closed at once: its sending side is shut down
// (the client reads every reply and then the end of the stream), what the
// client still sends is read and dropped, and the socket is closed once the
// client's stream ends or LINGER_MS have passed.
#pragma once

#include "control.h"

// Reports of lingering sockets carry tags with this bit.
const uint32_t LINGER_TAG = 0x40000000u;
const uint32_t LINGER_MS = 5000;
// At most this many sockets linger; past it the oldest is closed at once.
const size_t LINGER_MAX = 256;

// Take over s, which the poller may watch under another tag, and close it in
// order.
void LingerAndClose(NetPoller hPoller, NetSocket s, TimePoint tpNow);
// Whether a report is a lingering socket's.
bool IsLingerReport(const NetReady *lpReady);
// Read and drop what the client sent; close the socket at the end of its
// stream.
void ServeLingerReport(NetPoller hPoller, const NetReady *lpReady);
// Close the sockets whose time is up; the earliest deadline left, or tpLimit
// when that is earlier.
TimePoint ExpireLingering(NetPoller hPoller, TimePoint tpNow, TimePoint tpLimit);
// Close every lingering socket now.
void CloseLingering(NetPoller hPoller);
