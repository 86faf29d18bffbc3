// The start-up line: what Ferrygate runs with, written once it has loaded
// its registrations, started their forwarders and opened (or failed to open)
// its administrative listener.  On ControlThread.
#pragma once

#include <cstddef>

// The line's text, from the outcome of the load, the list and the settings.
size_t FormatStartupLine(char *szLine, size_t nSize, int bAdminListening);
// Show that line apart from the boxes (ShowInfoLine).
void ShowStartupLine(int bAdminListening);
