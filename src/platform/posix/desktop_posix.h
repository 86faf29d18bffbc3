// The desktop on POSIX, inside the backend: the two forms of the desktop
// (headless and terminal) behind desktop.h, chosen once at start.
#pragma once

#include <cstdint>
#include <string>

#include "../desktop.h"

enum { DESKTOP_HEADLESS = 0, DESKTOP_TERMINAL = 1 };
extern int nDesktopKind;

// Choose the desktop from FERRYGATE_DESKTOP ("headless" or "terminal"); the
// terminal one by default when standard input is a terminal.  Returns 0, or
// -1 for an unknown name.
int SelectDesktop();

// Lines on standard error.  Every line that the program writes there goes
// through WriteLogLines: szText (one line or several, a final line end
// optional) is written whole in one write under one lock, so that the lines
// of several threads never mix.  When standard error is the journal (the
// device and inode in JOURNAL_STREAM are those of descriptor 2), every line
// starts with its priority: "<3>" for an error, "<6>" for information.
enum { LOG_PRIORITY_ERROR = 3, LOG_PRIORITY_INFO = 6 };
void WriteLogLines(int nPriority, const char *szText);
int IsStderrJournal();

// A box's text as it is shown: each "Error code N returned." and "Error code
// is N returned." gains the system's name for error N in parentheses, as in
// "Error code 98 returned. (Address already in use)".  Numbers that the
// system has no name for stay as they are.
std::string AddErrorNames(const char *szText);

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
