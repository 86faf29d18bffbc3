// The desktop on Windows: message boxes, the hidden window, the tray icon
// and the process thread's message loop.  A window handle above the seam is
// the system's own window handle.
#include "../desktop.h"

#include <windows.h>

#include <string>
#include <shellapi.h>

#include <cstddef>

static WINDOWPROC lpfnClassProc = nullptr;

// The tray icon as last added, kept so that it can be added again: when the
// shell's tray starts anew (Explorer restarted) it knows none of the old
// icons and announces itself to every top-level window with the registered
// message "TaskbarCreated".  Touched only by the process thread.
struct TrayIcon {
    HWND hWnd;             // null when no icon is shown
    UINT uId;
    UINT uCallbackMsg;
    HICON hIcon;           // our own copy: the caller releases its icon
    char szTip[64];
};
static TrayIcon trayIcon = {};
static UINT uTaskbarCreatedMsg = 0;

static int AddKeptTrayIcon();

static HWND Native(WindowHandle hWnd)
{
    return (HWND)hWnd;
}

int ShowBox(const char *szText, const char *szTitle, uint32_t dwStyle, int bTopOwner)
{
    HWND hOwner = bTopOwner ? GetTopWindow(nullptr) : nullptr;
    return MessageBoxA(hOwner, szText, szTitle, dwStyle);
}

// A tray program has no console to write on.
void ShowInfoLine(const char *)
{
}

// Log lines go to the system's debug output, which a debugger or a viewer of
// it shows.
void ShowLogLine(int, const char *szLine)
{
    OutputDebugStringA((std::string(szLine) + "\n").c_str());
}

void BeepInformation()
{
    MessageBeep(MB_ICONINFORMATION);
}

IconHandle LoadAppIcon(void *hInstance, int nResource)
{
    // A private copy rather than the shared one that LoadIcon gives, so that
    // releasing it is always right.
    return (IconHandle)LoadImageA((HINSTANCE)hInstance, MAKEINTRESOURCEA(nResource), IMAGE_ICON, 0, 0,
                                  LR_DEFAULTSIZE);
}

void ReleaseIcon(IconHandle hIcon)
{
    if (hIcon)
        DestroyIcon((HICON)hIcon);
}

// The class's procedure: the system's own requests to end (the session
// ends; a stop sent as a close to our window, as a task manager does) end
// the message loop without a question; a new tray's announcement brings the
// icon back; everything else goes to the registered procedure.
static LRESULT CALLBACK ClassWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CLOSE || (uMsg == WM_ENDSESSION && wParam)) {
        PostQuitMessage(0);
        return 0;
    }
    if (uTaskbarCreatedMsg && uMsg == uTaskbarCreatedMsg) {
        if (trayIcon.hWnd == hWnd)
            AddKeptTrayIcon();
        return 0;
    }
    if (!lpfnClassProc)
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    return lpfnClassProc((WindowHandle)hWnd, uMsg, wParam, lParam);
}

int RegisterWindowClass(void *hInstance, const char *szClass, WINDOWPROC lpfnProc, IconHandle hIcon)
{
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.style = 0;
    wc.lpfnWndProc = ClassWindowProc;
    wc.hInstance = (HINSTANCE)hInstance;
    wc.hIcon = (HICON)hIcon;
    wc.lpszClassName = szClass;
    lpfnClassProc = lpfnProc;
    uTaskbarCreatedMsg = RegisterWindowMessageA("TaskbarCreated");
    if (!RegisterClassA(&wc)) {
        lpfnClassProc = nullptr;
        return 0;
    }
    return 1;
}

void UnregisterWindowClass(void *hInstance, const char *szClass)
{
    UnregisterClassA(szClass, (HINSTANCE)hInstance);
}

WindowHandle CreateHiddenWindow(void *hInstance, const char *szClass, const char *szTitle)
{
    return (WindowHandle)CreateWindowExA(0, szClass, szTitle, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                         (HINSTANCE)hInstance, nullptr);
}

void DestroyHiddenWindow(WindowHandle hWnd)
{
    if (hWnd)
        DestroyWindow(Native(hWnd));
}

intptr_t DefaultWindowProc(WindowHandle hWnd, uint32_t dwMsg, uintptr_t wParam, intptr_t lParam)
{
    return DefWindowProcA(Native(hWnd), dwMsg, wParam, lParam);
}

// The structure in its first form, the one every shell takes: 88 bytes on
// a 32-bit build, 104 on a 64-bit one (wider handles).
const DWORD TRAY_DATA_V1_SIZE = offsetof(NOTIFYICONDATAA, szTip) + 64;
static_assert(sizeof(void *) == 8 ? TRAY_DATA_V1_SIZE == 104 : TRAY_DATA_V1_SIZE == 88, "the first form");

// An elevated program (as one that writes the store under HKLM must be on
// Vista and later) gets no messages from the shell's lower integrity level
// unless it lets them in.  The calls do not exist before Vista; there no
// filter stands in the way.
static void AcceptFromShell(HWND hWnd, UINT uMsg)
{
    typedef BOOL(WINAPI * FilterWindowProc)(HWND, UINT, DWORD, void *);
    typedef BOOL(WINAPI * FilterProcessProc)(UINT, DWORD);
    const DWORD FILTER_ALLOW = 1;     // MSGFLT_ALLOW and MSGFLT_ADD
    HMODULE hUser = GetModuleHandleA("user32.dll");
    if (!hUser)
        return;
    FARPROC lpfnWindow = GetProcAddress(hUser, "ChangeWindowMessageFilterEx");
    if (lpfnWindow) {
        ((FilterWindowProc)(void *)lpfnWindow)(hWnd, uMsg, FILTER_ALLOW, nullptr);
        return;
    }
    FARPROC lpfnProcess = GetProcAddress(hUser, "ChangeWindowMessageFilter");
    if (lpfnProcess)
        ((FilterProcessProc)(void *)lpfnProcess)(uMsg, FILTER_ALLOW);
}

static int AddKeptTrayIcon()
{
    NOTIFYICONDATAA nid;
    ZeroMemory(&nid, sizeof nid);
    nid.cbSize = TRAY_DATA_V1_SIZE;
    nid.hWnd = trayIcon.hWnd;
    nid.uID = trayIcon.uId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = trayIcon.uCallbackMsg;
    nid.hIcon = trayIcon.hIcon;
    lstrcpynA(nid.szTip, trayIcon.szTip, 64);
    return Shell_NotifyIconA(NIM_ADD, &nid) ? 1 : 0;
}

static void ForgetTrayIcon()
{
    if (trayIcon.hIcon)
        DestroyIcon(trayIcon.hIcon);
    trayIcon = TrayIcon{};
}

int NotifyTrayAdd(WindowHandle hWnd, uint32_t dwId, uint32_t dwCallbackMsg, IconHandle hIcon, const char *szTip)
{
    // Kept whatever the tray answers: a program that starts before the
    // shell gets its icon in when the tray announces itself.
    ForgetTrayIcon();
    trayIcon.hWnd = Native(hWnd);
    trayIcon.uId = dwId;
    trayIcon.uCallbackMsg = dwCallbackMsg;
    trayIcon.hIcon = hIcon ? CopyIcon((HICON)hIcon) : nullptr;
    lstrcpynA(trayIcon.szTip, szTip ? szTip : "", 64);
    if (uTaskbarCreatedMsg)
        AcceptFromShell(trayIcon.hWnd, uTaskbarCreatedMsg);
    return AddKeptTrayIcon();
}

int NotifyTrayDelete(WindowHandle hWnd, uint32_t dwId)
{
    if (trayIcon.hWnd == Native(hWnd) && trayIcon.uId == dwId)
        ForgetTrayIcon();
    NOTIFYICONDATAA nid;
    ZeroMemory(&nid, sizeof nid);
    nid.cbSize = TRAY_DATA_V1_SIZE;
    nid.hWnd = Native(hWnd);
    nid.uID = dwId;
    return Shell_NotifyIconA(NIM_DELETE, &nid) ? 1 : 0;
}

void RunMessageLoop()
{
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

void PostQuit(int nExitCode)
{
    PostQuitMessage(nExitCode);
}
