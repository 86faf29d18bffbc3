// Lines that may repeat, such as one for every client that a failure meets:
// the first lines of a key in a window of REPEAT_WINDOW_MS are written at
// once; the further ones within that window are only counted, and once the
// window has passed one line gives their count:
//   KEY (N more in 10 s)
// A line after that starts a new window.  Any thread may call these.
#pragma once

#include <cstdint>

const uint32_t REPEAT_WINDOW_MS = 10000;

// Write szLine (ShowLogLine, at nPriority) unless dwPerWindow lines of the
// same szKey were written in the current window of that key; then count it.
// szKey is what makes lines the same, and starts their count line (null:
// the line itself, for a text that repeats whole, with 1 a window).
void WriteRepeatedLine(const char *szKey, int nPriority, const char *szLine, uint32_t dwPerWindow = 1);
// Write the count line of every window that has passed with repeats in it.
// The control thread calls it at least once a second; bAll also writes the
// counts of windows still open (at the end of the program).
void FlushRepeatedLines(bool bAll);
