// Shared helpers of every subsystem: the stop flag, the error report, text
// formatting, settings and IPv4 socket addresses.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../platform/net.h"

// Process-wide stop flag: 0 at start, only ever set to 1.
extern std::atomic<int> bTerminate;
// Set by the platform when the store is to be read again (SIGHUP); the
// control thread takes it and reloads the registrations.
extern std::atomic<int> bReloadRequested;

// The title of every box.
extern const char SZ_APP_TITLE[];
// Size of the buffers that reports and replies are formatted into.
const size_t REPORT_BUFFER_SIZE = 65536;

// Format in the manner of the window system's wvsprintf: "%lu", "%u" and
// "%d" take 32-bit numbers, "%s" a text, "%%" a percent sign.  The result is
// cut to nSize - 1 characters and always NUL-terminated.  Returns its length.
size_t FormatTextV(char *lpBuffer, size_t nSize, const char *szFormat, va_list vaArgs);
size_t FormatText(char *lpBuffer, size_t nSize, const char *szFormat, ...);

// Show a formatted error box (title "FerrygateW95", information icon, OK)
// and wait until it is closed.  Any thread may call it; only the calling
// thread waits.  Returns 0.
int ReportError(const char *szFormat, ...);

// A numeric setting from the environment, or dwDefault when it is unset or
// no number.
uint32_t ReadSettingNumber(const char *szName, uint32_t dwDefault);

// One setting that the program reads from the environment.  An empty value
// counts as unset everywhere.  A new setting is one more row of
// SETTING_RULES: the start-up check and the usage text follow from it.
struct SettingRule {
    const char *szName;
    // Non-zero for a value that the setting takes; nullptr: any text.
    int (*lpfnIsValid)(const char *szValue);
    // What a good value is, completing "NAME must be ...".
    const char *szExpected;
    // The usage text's line: what the setting does and its default.
    const char *szMeaning;
};
extern const SettingRule SETTING_RULES[];
extern const size_t SETTING_RULE_COUNT;

// Check every setting that is set.  On the first bad one, writes
// "ferrygate: NAME must be EXPECTED, not "VALUE"" (one line, no line end,
// control characters shown as '?') into lpBuffer and returns -1; returns 0
// when every setting is good.  Runs before anything starts.
int CheckSettings(char *lpBuffer, size_t nSize);

// The program's command line.  It takes no options but the two that tell
// about it.
enum { ARGUMENTS_RUN = 0, ARGUMENTS_HELP = 1, ARGUMENTS_VERSION = 2, ARGUMENTS_BAD = 3 };
// lpszArgs: the arguments after the program's name.  No argument runs the
// program; exactly one of --help, -h or --version tells; anything else is
// bad.
int ParseArguments(int nArgs, const char *const *lpszArgs);
// For bad arguments: the text that names the wrong one, as
// 'unknown argument "-x"', or 'unexpected argument "extra"' for one after a
// good option, its control characters shown as '?'.
std::string DescribeBadArgument(int nArgs, const char *const *lpszArgs);
// "ferrygate VERSION", without a line end.
extern const char SZ_VERSION_TEXT[];
// The usage text, with one line per setting, ending in a line end.
size_t FormatUsage(char *lpBuffer, size_t nSize);
// Exit statuses of a refused start: a bad argument or setting.
const int EXIT_USAGE = 2;

// The administrative port: FERRYGATE_ADMIN_PORT, default 256.
uint16_t GetAdminPort();

const uint32_t ADDRESS_ANY = 0;             // 0.0.0.0, network order
uint32_t LoopbackAddress();                 // 127.0.0.1, network order

uint16_t HostToNet16(uint16_t wValue);
uint16_t NetToHost16(uint16_t wValue);
// An IPv4 socket address from an address in network order and a port in
// host order.
SockAddrIn MakeSockAddr(uint32_t dwAddress, uint16_t wPort);
