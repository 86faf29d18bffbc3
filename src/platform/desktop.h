// The desktop: message boxes, the hidden window that receives the tray
// icon's mouse events, the tray icon and the process thread's message loop.
#pragma once

#include <cstdint>

// Box styles and answers, with the window system's numbers.
enum {
    BOX_OK = 0x0,
    BOX_YESNO = 0x4,
    BOX_ICONQUESTION = 0x20,
    BOX_ICONINFORMATION = 0x40,
    BOX_DEFBUTTON2 = 0x100,
};
enum { BOX_ANSWER_OK = 1, BOX_ANSWER_YES = 6, BOX_ANSWER_NO = 7 };

// Mouse messages that the tray reports in lParam of its callback message.
enum { MOUSE_LBUTTONDOWN = 513, MOUSE_LBUTTONUP = 514, MOUSE_LBUTTONDBLCLK = 515,
       MOUSE_RBUTTONDOWN = 516, MOUSE_RBUTTONUP = 517, MOUSE_MOVE = 512 };

typedef struct WindowRec *WindowHandle;
typedef struct IconRec *IconHandle;
typedef intptr_t (*WINDOWPROC)(WindowHandle hWnd, uint32_t dwMsg, uintptr_t wParam, intptr_t lParam);

// A modal box; only the calling thread waits for the answer, and several
// threads may each have a box open at once.  bTopOwner: owned by the topmost
// window of the desktop, so that it comes up in front.  Returns the answer.
int ShowBox(const char *szText, const char *szTitle, uint32_t dwStyle, int bTopOwner);
// The system's information sound.
void BeepInformation();
// An informational line apart from the boxes (the start-up line): on POSIX
// one line on standard error, not prefixed as a box is; a tray program on
// Windows shows nothing.  Any thread.
void ShowInfoLine(const char *szLine);
// Priorities of log lines, as the journal numbers them.
enum { LINE_PRIORITY_ERROR = 3, LINE_PRIORITY_WARNING = 4, LINE_PRIORITY_INFO = 6 };
// A line of the log apart from the boxes: on POSIX one line on standard
// error, with its priority where standard error is the journal (the terminal
// desktop shows it as ShowInfoLine does); a tray program on Windows shows
// nothing.  Any thread.  Lines that may repeat go through WriteRepeatedLine
// (common/repeats.h).
void ShowLogLine(int nPriority, const char *szLine);

IconHandle LoadAppIcon(void *hInstance, int nResource);
void ReleaseIcon(IconHandle hIcon);
// Register the class of the hidden window; 0 on failure.
int RegisterWindowClass(void *hInstance, const char *szClass, WINDOWPROC lpfnProc, IconHandle hIcon);
void UnregisterWindowClass(void *hInstance, const char *szClass);
// A hidden pop-up window of the class, never shown.
WindowHandle CreateHiddenWindow(void *hInstance, const char *szClass, const char *szTitle);
void DestroyHiddenWindow(WindowHandle hWnd);
intptr_t DefaultWindowProc(WindowHandle hWnd, uint32_t dwMsg, uintptr_t wParam, intptr_t lParam);

// Show or remove the tray icon.  Mouse events on it reach the window's
// procedure as dwCallbackMsg with the mouse message in lParam.  The tip is
// at most 63 characters.  Return the tray's result (non-zero on success).
// Until it is removed, the icon is shown again whenever the desktop's tray
// starts anew (a restarted shell), and a tray that was not there at the add
// shows it when it comes.
int NotifyTrayAdd(WindowHandle hWnd, uint32_t dwId, uint32_t dwCallbackMsg, IconHandle hIcon, const char *szTip);
int NotifyTrayDelete(WindowHandle hWnd, uint32_t dwId);

// Run the process thread's message loop until PostQuit.  A shutdown that the
// system itself asks for (a service manager's stop) ends the loop as PostQuit
// does, without any question.
void RunMessageLoop();
// End the message loop.  Called on the process thread; on POSIX any thread
// may call it.
void PostQuit(int nExitCode);
