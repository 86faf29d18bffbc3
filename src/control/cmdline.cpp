#include "cmdline.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

static uint32_t MillisecondsLeft(std::chrono::steady_clock::time_point tpEnd)
{
    auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - std::chrono::steady_clock::now()).count();
    return nLeft > 0 ? (uint32_t)nLeft : 0;
}

int ReadCommandLine(NetSocket s, NetEvent hEvent, char *&lpBuffer, uint32_t &dwLength, uint32_t &dwCapacity)
{
    NetEventSelect(s, hEvent, 0);
    NetSetBlocking(s, 1);
    dwLength = 0;
    int nResult = READLINE_OK;
    auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINE_TIMEOUT_MS);
    for (;;) {
        if (dwLength + 2 > dwCapacity) {
            uint32_t dwNew = dwLength + 32;
            char *lpNew = (char *)std::realloc(lpBuffer, dwNew);
            if (!lpNew) {
                nResult = READLINE_OVERRUN;
                break;
            }
            std::memset(lpNew + dwCapacity, 0, dwNew - dwCapacity);
            lpBuffer = lpNew;
            dwCapacity = dwNew;
        }
        uint32_t dwLeft = MillisecondsLeft(tpEnd);
        int nReady = dwLeft ? NetWaitReadable(s, dwLeft) : 0;
        if (nReady == 0) {
            nResult = READLINE_OVERRUN;
            break;
        }
        char c;
        if (nReady < 0 || NetRecv(s, &c, 1, 0) != 1) {
            nResult = READLINE_ENDED;
            break;
        }
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        if (dwLength >= LINE_MAX_CHARS) {
            nResult = READLINE_OVERRUN;
            break;
        }
        lpBuffer[dwLength++] = c;
    }
    lpBuffer[dwLength] = '\0';
    NetEventSelect(s, hEvent, NET_FD_READ | NET_FD_CLOSE);
    return nResult;
}

uint32_t ParseNumber(const char *lpText, uint32_t &dwPosition, uint32_t dwLength)
{
    while (dwPosition < dwLength && lpText[dwPosition] == ' ')
        ++dwPosition;
    uint32_t dwValue = 0;
    while (dwPosition < dwLength && lpText[dwPosition] >= '0' && lpText[dwPosition] <= '9') {
        dwValue = dwValue * 10u + (uint32_t)(lpText[dwPosition] - '0');
        ++dwPosition;
    }
    ++dwPosition;
    return dwValue;
}

void ParseWord(const char *lpText, uint32_t &dwPosition, uint32_t dwLength, char *szDest, uint32_t nSize)
{
    while (dwPosition < dwLength && lpText[dwPosition] == ' ')
        ++dwPosition;
    uint32_t nCopied = 0;
    while (dwPosition < dwLength && lpText[dwPosition] != ' ' && nCopied + 1 < nSize) {
        szDest[nCopied++] = lpText[dwPosition];
        ++dwPosition;
    }
    if (nSize)
        szDest[nCopied] = '\0';
    ++dwPosition;
}
