// The desktop on Windows: message boxes, the hidden window, the tray icon
// and the process thread's message loop.  A window handle above the seam is
// the system's own window handle.
#include "../desktop.h"

#include <windows.h>
#include <shellapi.h>

#include <cstddef>

static WINDOWPROC lpfnClassProc = nullptr;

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
// the message loop without a question; everything else goes to the
// registered procedure.
static LRESULT CALLBACK ClassWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CLOSE || (uMsg == WM_ENDSESSION && wParam)) {
        PostQuitMessage(0);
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

int NotifyTrayAdd(WindowHandle hWnd, uint32_t dwId, uint32_t dwCallbackMsg, IconHandle hIcon, const char *szTip)
{
    NOTIFYICONDATAA nid;
    ZeroMemory(&nid, sizeof nid);
    nid.cbSize = TRAY_DATA_V1_SIZE;
    nid.hWnd = Native(hWnd);
    nid.uID = dwId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = dwCallbackMsg;
    nid.hIcon = (HICON)hIcon;
    lstrcpynA(nid.szTip, szTip ? szTip : "", 64);
    return Shell_NotifyIconA(NIM_ADD, &nid) ? 1 : 0;
}

int NotifyTrayDelete(WindowHandle hWnd, uint32_t dwId)
{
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
