// The administrative commands.
#pragma once

#include "control.h"

// The shared command-line buffer (ControlThread only).
extern char *lpLineBuffer;
extern uint32_t dwLineLength;
extern uint32_t dwLineCapacity;

// Run the command chosen by its first byte; any other byte does nothing.
void DispatchCommand(char cCommand, const AdminSession *lpSession);

// Read the rest of a command's line.  Returns 1 when the command may go on;
// otherwise the command is dropped without a reply (and the session closed
// when the line overran its bounds).
int ReadCommandArguments(const AdminSession *lpSession);

void AddCommand(const AdminSession *lpSession);
void DeleteCommand(const AdminSession *lpSession);
void StatusCommand(const AdminSession *lpSession);
void ProtocolStatusCommand(const AdminSession *lpSession);
