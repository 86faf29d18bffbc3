// An administrative session's input and output, served without waiting.
#pragma once

#include "control.h"

// A new session record for an accepted socket, made non-blocking; null
// without memory.  Its end is ReleaseAdminSession (the control loop's
// CloseAdminSession calls it).
AdminSession *CreateAdminSession(NetSocket s, TimePoint tpNow);
// Shut the session's socket down in both directions, close it and free the
// record.  Replies not yet sent are dropped.  A session whose socket was
// taken (set to INVALID_NET_SOCKET) has its record freed alone.
void ReleaseAdminSession(AdminSession *lpSession);

// Send what waits of the session's replies.  Returns false when the
// connection failed.
bool FlushSessionOutput(AdminSession *lpSession, TimePoint tpNow);
// Receive what the client sent, as far as the session takes input now.
// Returns false when the connection failed.
bool ReceiveSessionInput(AdminSession *lpSession, TimePoint tpNow);
// Take the received bytes: command letters, their lines, and the commands
// whose lines are whole, in order, until the input is used up, the output
// limit is reached or the session is closing.  Returns false when a line
// overran LINE_MAX_CHARS.
bool RunSessionCommands(AdminSession *lpSession, TimePoint tpNow);

// Whether the session takes more input now.
bool WantsSessionInput(const AdminSession *lpSession);
bool HasSessionOutput(const AdminSession *lpSession);
// How a session stands after a pass.
enum SessionEnd {
    SESSION_GOES_ON,
    // Closing or its input ended, and every reply is handed to the system:
    // the connection is to be closed in order.
    SESSION_DONE,
    // Its output made no progress for OUTPUT_STALL_MS: the connection is
    // to be closed at once, the replies still waiting dropped.
    SESSION_STALLED,
};
// Whether the session has ended.  A line that the client ended its stream
// in, or that is past its time, is dropped without a reply and the session
// ends once the replies before it have gone.
SessionEnd CheckSessionEnd(AdminSession *lpSession, TimePoint tpNow);
// The next moment at which CheckSessionEnd may change by time alone, or
// tpLimit when that is earlier.
TimePoint NextSessionDeadline(const AdminSession *lpSession, TimePoint tpLimit);
