// Error texts and the process table on Windows.
#include "../sysinfo.h"

#include <windows.h>
#include <tlhelp32.h>

std::string GetSystemErrorText(uint32_t dwError)
{
    // Zero means no error; the system would otherwise supply its text for success.
    if (dwError == 0)
        return std::string();
    char szText[512];
    // One line: the line breaks inside a message become spaces.
    DWORD cch = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                               nullptr, dwError, 0, szText, sizeof szText, nullptr);
    // A failed lookup returns length 0, so the string is empty and the unfilled buffer is not
    // read.
    std::string s(szText, cch);
    // The width mask turns the closing line break into a space, which goes here together with the
    // full stop.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '.'))
        s.pop_back();
    return s;
}

// Returns 1 when found, 0 when not and -1 when the process table could not be had, so a caller
// must not take nonzero for running.
int IsProgramRunning(const char *szName)
{
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return -1;
    std::string sWanted = std::string(szName) + ".exe";
    PROCESSENTRY32 pe;
    // Process32First fails unless the structure's size is set beforehand.
    pe.dwSize = sizeof pe;
    int bFound = 0;
    for (BOOL bMore = Process32First(hSnapshot, &pe); bMore; bMore = Process32Next(hSnapshot, &pe)) {
        // The whole file name is compared without regard to case: "ferrygate" matches
        // "Ferrygate.exe" but not "Ferrygate2.exe".
        if (lstrcmpiA(pe.szExeFile, sWanted.c_str()) == 0) {
            bFound = 1;
            break;
        }
    }
    CloseHandle(hSnapshot);
    return bFound;
}

int RequestStoreReload(const char *, uint16_t, uint32_t *, std::string *lpsError)
{
    *lpsError = "reading the store again is not available on Windows: restart Ferrygate";
    return -1;
}
