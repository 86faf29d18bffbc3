// Error texts and the process table on POSIX.
#include "../sysinfo.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/types.h>
#include <unistd.h>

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

// The inode of the socket that listens on 127.0.0.1:wPort (or on every
// address at that port), from the kernel's table of TCP sockets; 0 when none.
static unsigned long FindListeningInode(uint16_t wPort)
{
    std::ifstream file("/proc/net/tcp");
    std::string sLine;
    std::getline(file, sLine);
    char szLoopback[16], szAny[16];
    std::snprintf(szLoopback, sizeof szLoopback, "0100007F:%04X", (unsigned)wPort);
    std::snprintf(szAny, sizeof szAny, "00000000:%04X", (unsigned)wPort);
    while (std::getline(file, sLine)) {
        std::istringstream in(sLine);
        std::string sSlot, sLocal, sRemote, sState, sQueues, sTimer, sRetransmits, sUid, sTimeout;
        unsigned long ulInode = 0;
        if (!(in >> sSlot >> sLocal >> sRemote >> sState >> sQueues >> sTimer >> sRetransmits >> sUid >> sTimeout >>
              ulInode))
            continue;
        // State 0A is LISTEN.
        if (sState == "0A" && (sLocal == szLoopback || sLocal == szAny))
            return ulInode;
    }
    return 0;
}

// Whether process szPid holds the socket with that inode.
static bool HoldsSocket(const char *szPid, unsigned long ulInode)
{
    std::string sDir = std::string("/proc/") + szPid + "/fd";
    DIR *lpDir = opendir(sDir.c_str());
    if (!lpDir)
        return false;
    std::string sWanted = "socket:[" + std::to_string(ulInode) + "]";
    bool bHolds = false;
    while (struct dirent *lpEntry = readdir(lpDir)) {
        char szTarget[64];
        std::string sLink = sDir + "/" + lpEntry->d_name;
        ssize_t n = readlink(sLink.c_str(), szTarget, sizeof szTarget - 1);
        if (n > 0 && std::string(szTarget, (size_t)n) == sWanted) {
            bHolds = true;
            break;
        }
    }
    closedir(lpDir);
    return bHolds;
}

int RequestStoreReload(const char *szName, uint16_t wPort, uint32_t *lpdwPid, std::string *lpsError)
{
    unsigned long ulInode = FindListeningInode(wPort);
    if (!ulInode) {
        *lpsError = "nothing listens on 127.0.0.1 port " + std::to_string(wPort);
        return -1;
    }
    DIR *lpDir = opendir("/proc");
    if (!lpDir) {
        *lpsError = "the process table cannot be read";
        return -1;
    }
    std::string sWanted = std::string(szName).substr(0, 15);
    long nPid = -1;
    while (struct dirent *lpEntry = readdir(lpDir)) {
        if (IsAllDigits(lpEntry->d_name) && ReadProcessName(lpEntry->d_name) == sWanted &&
            HoldsSocket(lpEntry->d_name, ulInode)) {
            nPid = std::atol(lpEntry->d_name);
            break;
        }
    }
    closedir(lpDir);
    if (nPid < 0) {
        *lpsError = "no " + sWanted + " process of this user holds 127.0.0.1 port " + std::to_string(wPort) +
                    " (run as the same user as Ferrygate: for the service, with sudo)";
        return -1;
    }
    if (kill((pid_t)nPid, SIGHUP) != 0) {
        *lpsError = std::string("process ") + std::to_string(nPid) + ": " + std::strerror(errno);
        return -1;
    }
    *lpdwPid = (uint32_t)nPid;
    return 0;
}
