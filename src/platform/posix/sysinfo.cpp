// Error texts and the process table on POSIX.
#include "../sysinfo.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>

std::string GetSystemErrorText(uint32_t dwError)
{
    if (dwError == 0 || dwError > 0x7fffffffu)
        return std::string();
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    // Null for a code the library does not know, where strerror would make
    // up an "Unknown error" text.
    const char *sz = strerrordesc_np((int)dwError);
#else
    const char *sz = std::strerror((int)dwError);
#endif
    return sz ? std::string(sz) : std::string();
}

static bool IsAllDigits(const char *sz)
{
    if (!*sz)
        return false;
    for (; *sz; ++sz)
        if (!std::isdigit((unsigned char)*sz))
            return false;
    return true;
}

// The kernel's name of the process (its program file's name, cut to 15
// characters), or empty when it has ended or is hidden.
static std::string ReadProcessName(const char *szPid)
{
    std::string sPath = std::string("/proc/") + szPid + "/comm";
    FILE *lpFile = std::fopen(sPath.c_str(), "r");
    if (!lpFile)
        return std::string();
    char szName[64] = "";
    if (!std::fgets(szName, sizeof szName, lpFile))
        szName[0] = '\0';
    std::fclose(lpFile);
    szName[std::strcspn(szName, "\n")] = '\0';
    return std::string(szName);
}

int IsProgramRunning(const char *szName)
{
    DIR *lpDir = opendir("/proc");
    if (!lpDir)
        return -1;
    // The kernel keeps only the first 15 characters of a program's name.
    std::string sWanted = std::string(szName).substr(0, 15);
    int bFound = 0;
    while (struct dirent *lpEntry = readdir(lpDir)) {
        if (IsAllDigits(lpEntry->d_name) && ReadProcessName(lpEntry->d_name) == sWanted) {
            bFound = 1;
            break;
        }
    }
    closedir(lpDir);
    return bFound;
}
