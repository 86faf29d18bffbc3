// Command lines: the reader and the two token parsers.
#pragma once

#include <cstdint>

#include "../platform/net.h"

// A line holds at most this many characters, and its rest must arrive within
// this time after the command letter.
const uint32_t LINE_MAX_CHARS = 4096;
const uint32_t LINE_TIMEOUT_MS = 5000;

enum {
    READLINE_ENDED = 0,     // the connection ended or a receive failed first
    READLINE_OK = 1,        // the line ended with a line feed
    READLINE_OVERRUN = 2,   // too long, or too slow: the session is to be closed
};

// Read the rest of a command line from s, switching its event off while it
// reads.  The buffer holds what was read without CR and LF, NUL-terminated;
// it grows in steps of 31 bytes and never shrinks.
int ReadCommandLine(NetSocket s, NetEvent hEvent, char *&lpBuffer, uint32_t &dwLength, uint32_t &dwCapacity);

// Skip spaces, read decimal digits (wrapping modulo 2^32), and step past the
// character that ended the number.
uint32_t ParseNumber(const char *lpText, uint32_t &dwPosition, uint32_t dwLength);
// Skip spaces, copy a word of at most nSize - 1 characters, and step one
// character further.
void ParseWord(const char *lpText, uint32_t &dwPosition, uint32_t dwLength, char *szDest, uint32_t nSize);
