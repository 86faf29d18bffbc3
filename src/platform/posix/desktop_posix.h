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
// descriptor by the process thread, the thread that called PrepareSignals.
int PrepareSignals();
int GetSignalFd();
int IsProcessThread();
// Hand one signal to the desktop: SIGINT is a left-button press on the tray
// icon while the terminal shows the icon, otherwise a confirmed shutdown;
// SIGTERM is always a confirmed shutdown.  A confirmed shutdown ends the
// message loop and closes every open box.
void DispatchSignal(int nSignal);
// Read and dispatch the signals that have arrived, without waiting.
void DispatchPendingSignals();

// The terminal form.
// Any thread; waits until this box is answered, or dismissed.
int TerminalShowBox(const char *szText, const char *szTitle, uint32_t dwStyle, int bTopOwner);
// Close every open box with its unanswered answer (OK, or No); every later
// box is drawn and answered so at once.
void TerminalDismissBoxes();
void TerminalBeep();
// A line on the terminal; one that comes while a box waits for its answer
// goes above the box's prompt, which is shown again.
void TerminalShowLine(const char *szLine);
int TerminalTrayAdd(const char *szTip);
int TerminalTrayDelete();
