// The control thread: the administrative listener, its sessions and the
// commands.  Everything here runs on ControlThread and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../platform/net.h"
#include "cmdline.h"

typedef std::chrono::steady_clock::time_point TimePoint;

const uint32_t CONTROL_WAIT_MS = 1000;
// A session stops taking commands while more than this many bytes of its
// replies wait for the client to read them, and is closed when what waits
// makes no progress for OUTPUT_STALL_MS: the system takes none of it, and
// the client reads nothing of what the system holds for it.
const size_t OUTPUT_LIMIT = 65536;
const uint32_t OUTPUT_STALL_MS = 5000;

// What a session's input is at: between commands, or inside the line of
// cCommand since tpLineDeadline - LINE_TIMEOUT_MS.
enum SessionState { SESSION_IDLE, SESSION_LINE };

// One accepted connection from 127.0.0.1, with everything the control loop
// keeps for it.  The session is served without ever waiting on it: bytes are
// taken as they come, a command runs once its line is whole, and its reply
// waits in vOutput for as long as the client does not take it.
//
// Its life, in four steps, each a function of its own:
//   CreateAdminSession   the record for an accepted socket (session.h)
//   MarkSessionClosing   nothing more is taken; it is to be closed once its
//                        replies have gone (bClosing)
//   CloseAdminSession    the control loop takes it out of the session table
//                        and ends its connection, in order or at once; then
//   ReleaseAdminSession  frees the record, and shuts down and closes its
//                        socket if the record still holds one (session.h)
//
// - A session in SESSION_LINE has a deadline; past it, or past
//   LINE_MAX_CHARS, it is closed without a reply.
// - vInput holds bytes received and not taken yet: only while the session is
//   held by the output limit.
// - Once bClosing is set, nothing more is taken; the session is closed as
//   soon as its output has gone.
// Every field: control thread only (a session never leaves it).
struct AdminSession {
    NetSocket sSocket;
    uint32_t dwEntryPlusOne;        // its index in the session table plus one (>= 1), its poller tag
    SessionState nState;
    char cCommand;
    CommandLine Line;               // the rest of cCommand's line so far
    TimePoint tpLineDeadline;
    std::vector<char> vInput;
    size_t nInputTaken;             // bytes of vInput already taken
    std::vector<char> vOutput;
    size_t nOutputSent;             // bytes of vOutput the system has taken
    TimePoint tpOutputProgress;     // when vOutput last moved or began to wait
    uint64_t qwOutputTaken;         // bytes of replies the system has taken in all
    uint64_t qwOutputRead;          // of them, those known to have left its send queue
    bool bInputEnded;               // the client ended its stream, or it failed
    bool bClosing;
    bool bReadable;                 // reported by this pass's wait
    bool bWritable;
    // What the session's first words show of its sender.  A line is looked
    // at before any byte of it runs: while bLineStart holds, the word that
    // begins the line waits in sLineWord until the byte after it tells
    // whether it is an HTTP method or header name.  bWordHasCommand: that
    // word holds a command letter, whose line's deadline is tpLineDeadline.
    bool bLineStart;
    bool bFirstLine;                // no line with a word or other byte yet
    bool bWordHasCommand;
    std::string sLineWord;
    // Whether the peer may run the commands that change what the machine
    // exposes, and whether its user was found: decided once, when the
    // connection is accepted.
    bool bMayChange;
    bool bPeerKnown;
};

// The control thread's result, and the process's exit status, when the
// administrative port cannot be opened under a service manager.
const uint32_t EXIT_NO_ADMIN_PORT = 1;

// Thread entry; the argument is ignored.  Returns 0, or EXIT_NO_ADMIN_PORT
// after it has ended the host's message loop.
uint32_t ControlThread(void *lpArg);

// Format one reply line and queue it on the session, sending at once what
// the system takes.  Replies leave whole and in order.  Returns 0.
int SendReply(AdminSession *lpSession, const char *szFormat, ...);

// Set bClosing: the session takes nothing more, and the control loop closes
// it (CloseAdminSession) once its replies have gone: after the "x" command,
// a line that overran, ran out of time or was cut by the client's end of
// stream, and an HTTP request.
void MarkSessionClosing(AdminSession *lpSession);
