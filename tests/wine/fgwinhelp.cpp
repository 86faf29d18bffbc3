// A stand-in for the desktop user in the Wine tests: clicks the tray icon
// of a running program and answers its message boxes with key presses.
//
//   fgwinhelp tray LPARAM              post the tray's callback message with
//                                      LPARAM (513: left button pressed) to
//                                      the program's hidden window
//   fgwinhelp close                    ask the program to end, as the system
//                                      does (a close request to its window)
//   fgwinhelp answer TITLE KEY MS      wait at most MS for a box titled
//                                      TITLE, print its text, press KEY
//                                      (enter, escape, or a letter) and wait
//                                      until the box is gone
//   fgwinhelp count TITLE              print how many boxes have the title
//
// Exit status 0 on success, 1 when no such window appeared, 2 when the box
// stayed open after the key press.
#include <windows.h>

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
    std::fprintf(stderr, "usage: fgwinhelp tray LPARAM | close | answer TITLE KEY MS | count TITLE\n");
    return 64;
}
