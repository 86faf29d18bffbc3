// The process host: the hidden window, the tray icon, the shutdown question
// and the order of shutdown.
#pragma once

#include <cstdint>

#include "../platform/desktop.h"

extern const char SZ_WINDOW_CLASS[];
extern const char SZ_TRAY_TIP[];
const uint32_t WM_TRAYCALLBACK = 1074;      // the tray's callback message
const uint32_t TRAY_ICON_ID = 1;
const int ICON_RESOURCE = 102;
const uint32_t HOST_WAIT_MS = 20000;        // wait for the control thread at shutdown

// 1 while the shutdown question is on the screen; process thread only.
extern int bConfirmOpen;

intptr_t TrayWndProc(WindowHandle hWnd, uint32_t dwMsg, uintptr_t wParam, intptr_t lParam);
// Show the icon with its tip (cut to 63 characters, empty when null) and
// release the icon afterwards, whatever the result.
int AddTrayIcon(WindowHandle hWnd, uint32_t dwId, IconHandle hIcon, const char *szTip);
int DeleteTrayIcon(WindowHandle hWnd, uint32_t dwId);
