// The desktop on POSIX, inside the backend: the two forms of the desktop
// (headless and terminal) behind desktop.h, chosen once at start.
#pragma once

#include <cstdint>

#include "../desktop.h"

enum { DESKTOP_HEADLESS = 0, DESKTOP_TERMINAL = 1 };
extern int nDesktopKind;

// Choose the desktop from FERRYGATE_DESKTOP ("headless" or "terminal"); the
// terminal one by default when standard input is a terminal.  Returns 0, or
// -1 for an unknown name.
int SelectDesktop();

// SIGINT and SIGTERM are blocked in every thread and read from this
// descriptor by the process thread.
int PrepareSignals();
int GetSignalFd();
// Hand one signal to the desktop: SIGINT is a left-button press on the tray
// icon (terminal) or a confirmed shutdown (headless); SIGTERM is always a
// confirmed shutdown.
void DispatchSignal(int nSignal);
// Read and dispatch the signals that have arrived, without waiting.
void DispatchPendingSignals();

// The terminal form.
int TerminalShowBox(const char *szText, const char *szTitle, uint32_t dwStyle, int bTopOwner);
void TerminalBeep();
int TerminalTrayAdd(const char *szTip);
int TerminalTrayDelete();
