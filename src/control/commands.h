// The administrative commands.  Each runs on ControlThread, to its end, with
// its session and the rest of its line, and sends exactly one reply.
#pragma once

#include "control.h"

typedef void (*COMMANDPROC)(AdminSession *lpSession, const CommandLine *lpLine);

// The handler of a command letter, or null for a byte that is no command
// (such a byte does nothing, and no line is read for it).
COMMANDPROC FindCommand(char cCommand);
// Run the command of a whole line.  A command that changes what the machine
// exposes ("+", "-") is refused, with its one reply and no change, when the
// session's peer may not change it.
void DispatchCommand(AdminSession *lpSession, char cCommand, const CommandLine *lpLine);

// The registration commands: "+", "-", "s", and "p" (status by port and
// protocol).
void AddCommand(AdminSession *lpSession, const CommandLine *lpLine);
void DeleteCommand(AdminSession *lpSession, const CommandLine *lpLine);
void StatusCommand(AdminSession *lpSession, const CommandLine *lpLine);
void ProtocolStatusCommand(AdminSession *lpSession, const CommandLine *lpLine);
// "c": what the registrations (of one port, when a port is given) have
// done: a data line for each, starting with "*", then the reply line.
void StatsCommand(AdminSession *lpSession, const CommandLine *lpLine);
