/*
 * Collects a command's line from pieces of input and splits it into numbers and words.
 * TakeCommandLine keeps its progress in the CommandLine, so a line may span many calls; after a
 * complete line, ClearCommandLine must run or the next one is appended to it. The parsers share a
 * position that each call moves forward.
 */
#include "cmdline.h"

#include <cstdlib>
#include <cstring>

const uint32_t INITIAL_LINE_CAPACITY = 32;

void ClearCommandLine(CommandLine *lpLine)
{
    lpLine->dwLength = 0;
    if (lpLine->lpBuffer)
        lpLine->lpBuffer[0] = '\0';
}

void ReleaseCommandLine(CommandLine *lpLine)
{
    std::free(lpLine->lpBuffer);
    lpLine->lpBuffer = nullptr;
    lpLine->dwLength = 0;
    lpLine->dwCapacity = 0;
}

// Room for one more character and the NUL, made before each byte is taken,
// as the buffer's growth rule counts it.
static bool MakeRoom(CommandLine *lpLine)
{
    uint32_t dwNeeded = lpLine->dwLength + 2;
    if (lpLine->lpBuffer && dwNeeded <= lpLine->dwCapacity)
        return true;
    // A full 32-byte buffer holds 31 characters, so it grows to 63.
    uint32_t dwNew = lpLine->lpBuffer ? lpLine->dwLength + 32 : INITIAL_LINE_CAPACITY;
    char *lpNew = (char *)std::realloc(lpLine->lpBuffer, dwNew);
    // After a failure the line still owns its old buffer.
    if (!lpNew)
        return false;
    // Relies on dwCapacity being 0 while there is no buffer, so a CommandLine must start zeroed.
    std::memset(lpNew + lpLine->dwCapacity, 0, dwNew - lpLine->dwCapacity);
    lpLine->lpBuffer = lpNew;
    lpLine->dwCapacity = dwNew;
    return true;
}

LineResult TakeCommandLine(CommandLine *lpLine, const char *lpData, size_t nData, size_t *lpnTaken)
{
    LineResult nResult = LINE_PARTIAL;
    size_t i = 0;
    if (!MakeRoom(lpLine))
        nResult = LINE_OVERRUN;
    while (nResult == LINE_PARTIAL && i < nData) {
        char c = lpData[i++];
        // Tested before the length, so a line of exactly 4096 characters still completes.
        if (c == '\n')
            nResult = LINE_COMPLETE;
        else if (c == '\r')
            continue;
        else if (lpLine->dwLength >= LINE_MAX_CHARS)
            nResult = LINE_OVERRUN;
        else {
            lpLine->lpBuffer[lpLine->dwLength++] = c;
            if (!MakeRoom(lpLine))
                nResult = LINE_OVERRUN;
        }
    }
    if (lpLine->lpBuffer)
        lpLine->lpBuffer[lpLine->dwLength] = '\0';
    *lpnTaken = i;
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
    // The step happens even at the end, so the position can become dwLength + 1; the loops compare
    // with < and then read nothing. For "12 7" the calls give 12 and 7, leaving positions 3 and 5.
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
    // With no word left, szDest becomes empty.
    if (nSize)
        szDest[nCopied] = '\0';
    ++dwPosition;
}
