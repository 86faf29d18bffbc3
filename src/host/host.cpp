#include "host.h"

#include <cstring>

#include "../common/common.h"
#include "../control/control.h"
#include "../platform/entry.h"
#include "../platform/net.h"
#include "../platform/thread.h"

// The host's fixed texts.  They are byte-exact on purpose, the spelling of
// "initilize", the lower-case box and its title included: users and the
// desktop's own tools match them as they stand.
const char SZ_WINDOW_CLASS[] = "FerrygateW95SystemTrayClass01_version=1.0W95__+0_rev1";
const char SZ_TRAY_TIP[] = "FerrygateW95 Running";
const char SZ_SHUTDOWN_QUESTION[] = "Shutdown Ferrygate?";
const char SZ_UNLOADED[] = "Ferrygate unloaded.";
const char SZ_BOX_SOCKETS_FAILED[] = "Could not initilize windows sockets!  Error code %lu returned.\n";
const char SZ_BOX_CLASS_FAILED[] = "could not register window class!";
const char SZ_BOX_CLASS_FAILED_TITLE[] = "ohdear";

int bConfirmOpen = 0;

int AddTrayIcon(WindowHandle hWnd, uint32_t dwId, IconHandle hIcon, const char *szTip)
{
    char szCut[64];
    // strncpy writes no terminator when the tip has 63 characters or more, so the 64th byte has to
    // be zero already.
    std::memset(szCut, 0, sizeof szCut);
    if (szTip)
        std::strncpy(szCut, szTip, sizeof szCut - 1);
    int nResult = NotifyTrayAdd(hWnd, dwId, WM_TRAYCALLBACK, hIcon, szCut);
    if (hIcon)
        ReleaseIcon(hIcon);
    return nResult;
}

int DeleteTrayIcon(WindowHandle hWnd, uint32_t dwId)
{
    return NotifyTrayDelete(hWnd, dwId);
}

intptr_t TrayWndProc(WindowHandle hWnd, uint32_t dwMsg, uintptr_t wParam, intptr_t lParam)
{
    if (dwMsg != WM_TRAYCALLBACK)
        return DefaultWindowProc(hWnd, dwMsg, wParam, lParam);
    if (lParam != MOUSE_LBUTTONDOWN && lParam != MOUSE_RBUTTONUP)
        return 0;
    // The box below keeps messages moving while it waits, so another click can re-enter here on
    // the same thread; it gets a beep, not a second box.
    if (bConfirmOpen) {
        BeepInformation();
        return 0;
    }
    bConfirmOpen = 1;
    int nAnswer = ShowBox(SZ_SHUTDOWN_QUESTION, SZ_APP_TITLE,
                          BOX_YESNO | BOX_ICONQUESTION | BOX_DEFBUTTON2, 1);
    if (nAnswer == BOX_ANSWER_YES) {
        bTerminate.store(1);
        PostQuit(0);
    }
    bConfirmOpen = 0;
    return 0;
}

// The control thread's result, once it has ended.
static std::atomic<uint32_t> dwControlResult{0};

static uint32_t RunControlThread(void *lpArg)
{
    uint32_t dwResult = ControlThread(lpArg);
    dwControlResult.store(dwResult);
    return dwResult;
}

int RunHost(void *hInstance)
{
    uint32_t dwError = NetStartup();
    if (dwError != 0) {
        ReportError(SZ_BOX_SOCKETS_FAILED, dwError);
        return 0;
    }
    NetMakeRoomForDescriptors();
    IconHandle hIcon = LoadAppIcon(hInstance, ICON_RESOURCE);
    if (!RegisterWindowClass(hInstance, SZ_WINDOW_CLASS, TrayWndProc, hIcon)) {
        ShowBox(SZ_BOX_CLASS_FAILED, SZ_BOX_CLASS_FAILED_TITLE, BOX_OK, 0);
        if (hIcon)
            ReleaseIcon(hIcon);
        NetCleanup();
        return 0;
    }
    bConfirmOpen = 0;
    WindowHandle hWnd = CreateHiddenWindow(hInstance, SZ_WINDOW_CLASS, SZ_APP_TITLE);
    AddTrayIcon(hWnd, TRAY_ICON_ID, LoadAppIcon(hInstance, ICON_RESOURCE), SZ_TRAY_TIP);
    uint32_t dwThreadError = 0;
    ThreadHandle hControl = StartThread(RunControlThread, nullptr, &dwThreadError);

    RunMessageLoop();

    DeleteTrayIcon(hWnd, TRAY_ICON_ID);
    DestroyHiddenWindow(hWnd);
    UnregisterWindowClass(hInstance, SZ_WINDOW_CLASS);
    if (hIcon)
        ReleaseIcon(hIcon);
    bTerminate.store(1);
    uint32_t dwWait = WaitThread(hControl, HOST_WAIT_MS);
    ReleaseThread(hControl);
    ShowBox(SZ_UNLOADED, SZ_APP_TITLE, BOX_OK | BOX_ICONINFORMATION, 1);
    NetCleanup();
    // A control thread that could not serve tells the process's status.
    return dwWait == THREAD_ENDED ? (int)dwControlResult.load() : 0;
}
