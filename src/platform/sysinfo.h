// What a program learns about the system it runs on: the system's own name
// for an error code, whether a given program runs, and asking the Ferrygate
// that serves an administrative port to read its store again.
#pragma once

#include <cstdint>
#include <string>

// The system's text for one of its error codes, as a socket call
// (NetLastError) or the creation of a thread reports it: one line, without
// a final period.  Empty when the system has no text for the code.
std::string GetSystemErrorText(uint32_t dwError);

// Whether a process of the program szName (its file name without the
// platform's suffix for programs) runs on this machine, for any user:
// 1 yes, 0 none seen, -1 the system does not tell.
int IsProgramRunning(const char *szName);

// Ask the process of the program szName that listens on 127.0.0.1 port
// wPort (TCP) to read its store again (SIGHUP).  Returns 0 and its process
// number, or -1 with a text: no such process, not allowed, or not available
// on this platform.
int RequestStoreReload(const char *szName, uint16_t wPort, uint32_t *lpdwPid, std::string *lpsError);
