// An administrative session's input and output, served without waiting.
#pragma once

#include "control.h"

// A session for an accepted socket, made non-blocking; null without memory.
AdminSession *OpenAdminSession(NetSocket s, TimePoint tpNow);
// Shut the session's socket down in both directions, close it and release
// the record.  Replies not yet sent are dropped.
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
// Whether the session has ended: closing or its input ended, with nothing
// left to send, or a line or its output is past its time.
bool IsSessionOver(const AdminSession *lpSession, TimePoint tpNow);
// The next moment at which IsSessionOver may change by time alone, or
// tpLimit when that is earlier.
TimePoint NextSessionDeadline(const AdminSession *lpSession, TimePoint tpLimit);
