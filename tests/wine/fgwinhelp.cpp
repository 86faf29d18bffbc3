// A stand-in for the desktop user in the Wine tests: clicks the tray icon
// of a running program and answers its message boxes with key presses.
//
//   fgwinhelp tray LPARAM              post the tray's callback message with
//                                      LPARAM (513: left button pressed) to
//                                      the program's hidden window
//   fgwinhelp close                    ask the program to end, as the system
//                                      does (a close request to its window)
//   fgwinhelp icon                     exit 0 when the tray holds the
//                                      program's icon, 3 when it does not
//   fgwinhelp drop-icon                take the icon out of the tray, as a
//                                      tray that restarts loses it
//   fgwinhelp taskbar-created          announce a new tray to every top-level
//                                      window, as the shell does when it
//                                      starts again
//   fgwinhelp answer TITLE KEY MS      wait at most MS for a box titled
//                                      TITLE, print its text, press KEY
//                                      (enter, escape, or a letter) and wait
//                                      until the box is gone
//   fgwinhelp count TITLE              print how many boxes have the title
//
// Exit status 0 on success, 1 when no such window appeared, 2 when the box
// stayed open after the key press, 3 when the tray refused.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char SZ_TRAY_CLASS[] = "FerrygateW95SystemTrayClass01_version=1.0W95__+0_rev1";
static const UINT WM_TRAYCALLBACK = 1074;
static const char SZ_BOX_CLASS[] = "#32770";

static HWND WaitForWindow(const char *szClass, const char *szTitle, DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;) {
        HWND hWnd = FindWindowA(szClass, szTitle);
        if (hWnd && (szClass != SZ_BOX_CLASS || IsWindowVisible(hWnd)))
            return hWnd;
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return nullptr;
        Sleep(20);
    }
}

static BOOL CALLBACK CollectText(HWND hChild, LPARAM lParam)
{
    char szClass[32];
    GetClassNameA(hChild, szClass, sizeof szClass);
    if (lstrcmpiA(szClass, "Static") != 0)
        return TRUE;
    char szText[1024];
    int n = GetWindowTextA(hChild, szText, sizeof szText);
    std::string *lps = (std::string *)lParam;
    if (n > (int)lps->size())
        lps->assign(szText, n);
    return TRUE;
}

static int CountBoxes(const char *szTitle)
{
    int n = 0;
    HWND hWnd = nullptr;
    while ((hWnd = FindWindowExA(nullptr, hWnd, SZ_BOX_CLASS, szTitle)) != nullptr)
        if (IsWindowVisible(hWnd))
            ++n;
    return n;
}

// The program's icon in the tray, in the form every shell takes; a change
// with no flags changes nothing and succeeds only when the icon is there.
static BOOL NotifyProgramIcon(DWORD dwMessage, HWND hWnd)
{
    NOTIFYICONDATAA nid;
    ZeroMemory(&nid, sizeof nid);
    nid.cbSize = NOTIFYICONDATAA_V1_SIZE;
    nid.hWnd = hWnd;
    nid.uID = 1;
    return Shell_NotifyIconA(dwMessage, &nid);
}

static int PressKey(HWND hBox, const char *szKey)
{
    SetForegroundWindow(hBox);
    UINT uVk;
    if (lstrcmpiA(szKey, "enter") == 0)
        uVk = VK_RETURN;
    else if (lstrcmpiA(szKey, "escape") == 0)
        uVk = VK_ESCAPE;
    else
        uVk = (UINT)(unsigned char)(szKey[0] >= 'a' && szKey[0] <= 'z' ? szKey[0] - 'a' + 'A' : szKey[0]);
    HWND hFocus = GetWindow(hBox, GW_CHILD);
    // The box's own dialog loop handles keys sent to the box or its buttons.
    HWND hTarget = hFocus ? hFocus : hBox;
    PostMessageA(hTarget, WM_KEYDOWN, uVk, 1);
    if (uVk >= 'A' && uVk <= 'Z')
        PostMessageA(hTarget, WM_CHAR, (WPARAM)(uVk - 'A' + 'a'), 1);
    PostMessageA(hTarget, WM_KEYUP, uVk, (LPARAM)0xC0000001);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "tray") == 0) {
        HWND hWnd = WaitForWindow(SZ_TRAY_CLASS, nullptr, 15000);
        if (!hWnd)
            return 1;
        PostMessageA(hWnd, WM_TRAYCALLBACK, 1, (LPARAM)std::atol(argv[2]));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "close") == 0) {
        HWND hWnd = WaitForWindow(SZ_TRAY_CLASS, nullptr, 15000);
        if (!hWnd)
            return 1;
        PostMessageA(hWnd, WM_CLOSE, 0, 0);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "icon") == 0 || std::strcmp(argv[1], "drop-icon") == 0)) {
        HWND hWnd = WaitForWindow(SZ_TRAY_CLASS, nullptr, 15000);
        if (!hWnd)
            return 1;
        DWORD dwMessage = std::strcmp(argv[1], "icon") == 0 ? NIM_MODIFY : NIM_DELETE;
        return NotifyProgramIcon(dwMessage, hWnd) ? 0 : 3;
    }
    if (argc == 2 && std::strcmp(argv[1], "taskbar-created") == 0) {
        if (!WaitForWindow(SZ_TRAY_CLASS, nullptr, 15000))
            return 1;
        UINT uMsg = RegisterWindowMessageA("TaskbarCreated");
        return uMsg && SendNotifyMessageA(HWND_BROADCAST, uMsg, 0, 0) ? 0 : 3;
    }
    if (argc == 3 && std::strcmp(argv[1], "count") == 0) {
        std::printf("%d\n", CountBoxes(argv[2]));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "answer") == 0) {
        DWORD dwTimeoutMs = (DWORD)std::atol(argv[4]);
        HWND hBox = WaitForWindow(SZ_BOX_CLASS, argv[2], dwTimeoutMs);
        if (!hBox)
            return 1;
        std::string sText;
        EnumChildWindows(hBox, CollectText, (LPARAM)&sText);
        std::printf("%s\n", sText.c_str());
        std::fflush(stdout);
        PressKey(hBox, argv[3]);
        DWORD dwStart = GetTickCount();
        while (IsWindow(hBox)) {
            if (GetTickCount() - dwStart >= 15000)
                return 2;
            Sleep(20);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: fgwinhelp tray LPARAM | close | icon | drop-icon | taskbar-created | answer TITLE KEY MS | count TITLE\n");
    return 64;
}
