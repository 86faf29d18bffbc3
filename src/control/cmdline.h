// Command lines: the line reader and the two token parsers.
#pragma once

#include <cstddef>
#include <cstdint>

// A line holds at most this many characters, and its rest must arrive within
// this time after the command letter.
const uint32_t LINE_MAX_CHARS = 4096;
const uint32_t LINE_TIMEOUT_MS = 5000;

// The rest of a command's line as it arrives: every byte after the command
// letter up to the first line feed, without carriage returns, NUL-terminated.
// The buffer starts at 32 bytes, grows by 31 when a character would not fit
// with its NUL, and never shrinks; ReleaseCommandLine frees it.
struct CommandLine {
    char *lpBuffer;
    uint32_t dwLength;
    uint32_t dwCapacity;
};

enum LineResult {
    LINE_PARTIAL,       // every byte given was taken; the line goes on
    LINE_COMPLETE,      // the line feed was taken
    LINE_OVERRUN,       // longer than LINE_MAX_CHARS, or no memory: the session is to be closed
};

// Empty the line for the next command, keeping its buffer.
void ClearCommandLine(CommandLine *lpLine);
void ReleaseCommandLine(CommandLine *lpLine);
// Take bytes of lpData into the line, up to and including a line feed.
// *lpnTaken tells how many were taken; the rest belongs to what follows.
LineResult TakeCommandLine(CommandLine *lpLine, const char *lpData, size_t nData, size_t *lpnTaken);

// Skip spaces, read decimal digits (wrapping modulo 2^32), and step past the
// character that ended the number.
uint32_t ParseNumber(const char *lpText, uint32_t &dwPosition, uint32_t dwLength);
// Skip spaces, copy a word of at most nSize - 1 characters, and step one
// character further.
void ParseWord(const char *lpText, uint32_t &dwPosition, uint32_t dwLength, char *szDest, uint32_t nSize);
