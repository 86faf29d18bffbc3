/*
 * Turns environment settings and command-line arguments into checked values, and builds the texts
 * shown to the user. Text is built by small append helpers that share one running length, so an
 * output too long for its buffer is cut and still terminated. One table of setting rules drives
 * both the startup check and the usage text, so a setting added there appears in both.
 * CheckSettings refuses bad values, while the readers ReadSettingNumber and GetAdminPort fall back
 * to a default and report nothing. The last functions build socket addresses in network byte
 * order.
 */
#include "common.h"

#include <cstdlib>
#include <cstring>

#include "../platform/desktop.h"

std::atomic<int> bTerminate{0};
std::atomic<int> bReloadRequested{0};

const char SZ_APP_TITLE[] = "FerrygateW95";

// Counts the character even when it is not stored, so *lpnLen can pass nSize and the caller must
// clamp it before writing the terminator. One byte is kept back for that terminator: with nSize 8,
// only indexes 0 to 6 are filled. Adding to the length, rather than subtracting from nSize, keeps
// a size of 0 from wrapping.
static void AppendChar(char *lpBuffer, size_t nSize, size_t *lpnLen, char c)
{
    if (*lpnLen + 1 < nSize)
        lpBuffer[*lpnLen] = c;
    ++*lpnLen;
}

static void AppendText(char *lpBuffer, size_t nSize, size_t *lpnLen, const char *sz)
{
    for (; *sz; ++sz)
        AppendChar(lpBuffer, nSize, lpnLen, *sz);
}

static void AppendUnsigned(char *lpBuffer, size_t nSize, size_t *lpnLen, uint32_t dwValue)
{
    // A 32-bit value has at most 10 digits. They come out lowest first, so 256 is held as 6, 5, 2
    // and then written backwards; the do loop gives 0 its one digit.
    char szDigits[12];
    int n = 0;
    do {
        szDigits[n++] = (char)('0' + dwValue % 10);
        dwValue /= 10;
    } while (dwValue);
    while (n)
        AppendChar(lpBuffer, nSize, lpnLen, szDigits[--n]);
}

// Understands only %u, %d and %s, with no widths or precision. Returns the number of characters
// stored, without the terminator: 10 characters into a buffer of 8 store 7 and return 7. With
// nSize 0 nothing is written and the result is 0.
size_t FormatTextV(char *lpBuffer, size_t nSize, const char *szFormat, va_list vaArgs)
{
    size_t nLen = 0;
    for (const char *p = szFormat; *p; ++p) {
        if (*p != '%') {
            AppendChar(lpBuffer, nSize, &nLen, *p);
            continue;
        }
        ++p;
        // The l is skipped and changes nothing: the argument is still fetched as an int or
        // unsigned, so callers must pass values of that size.
        if (*p == 'l')
            ++p;
        switch (*p) {
        case 'u':
            AppendUnsigned(lpBuffer, nSize, &nLen, va_arg(vaArgs, unsigned));
            break;
        case 'd': {
            int n = va_arg(vaArgs, int);
            if (n < 0) {
                AppendChar(lpBuffer, nSize, &nLen, '-');
                // Negating as unsigned also works for the lowest int, whose positive value does
                // not fit in an int: -2147483648 prints its digits as 2147483648.
                AppendUnsigned(lpBuffer, nSize, &nLen, 0u - (unsigned)n);
            } else {
                AppendUnsigned(lpBuffer, nSize, &nLen, (unsigned)n);
            }
            break;
        }
        case 's': {
            const char *sz = va_arg(vaArgs, const char *);
            AppendText(lpBuffer, nSize, &nLen, sz ? sz : "(null)");
            break;
        }
        case '\0':
            // The format ended after a percent sign. Stepping back lets the loop's own increment
            // land on the terminator; otherwise it would read past the end.
            --p;
            break;
        default:
            // A doubled percent sign prints one; an unknown letter prints itself and consumes no
            // argument.
            AppendChar(lpBuffer, nSize, &nLen, *p);
            break;
        }
    }
    if (nSize) {
        size_t nEnd = nLen < nSize ? nLen : nSize - 1;
        lpBuffer[nEnd] = '\0';
        return nEnd;
    }
    return 0;
}

size_t FormatText(char *lpBuffer, size_t nSize, const char *szFormat, ...)
{
    va_list vaArgs;
    va_start(vaArgs, szFormat);
    size_t n = FormatTextV(lpBuffer, nSize, szFormat, vaArgs);
    va_end(vaArgs);
    return n;
}

int ReportError(const char *szFormat, ...)
{
    char *lpBuffer = (char *)std::malloc(REPORT_BUFFER_SIZE);
    va_list vaArgs;
    va_start(vaArgs, szFormat);
    if (lpBuffer) {
        FormatTextV(lpBuffer, REPORT_BUFFER_SIZE, szFormat, vaArgs);
        ShowBox(lpBuffer, SZ_APP_TITLE, BOX_OK | BOX_ICONINFORMATION, 0);
        std::free(lpBuffer);
    } else {
        // Without room to format, the user still learns that something failed.
        ShowBox(szFormat, SZ_APP_TITLE, BOX_OK | BOX_ICONINFORMATION, 0);
    }
    va_end(vaArgs);
    return 0;
}

uint32_t ReadSettingNumber(const char *szName, uint32_t dwDefault)
{
    const char *szValue = std::getenv(szName);
    if (!szValue || !*szValue)
        return dwDefault;
    char *lpEnd = nullptr;
    unsigned long ulValue = std::strtoul(szValue, &lpEnd, 10);
    // Trailing text or a value above 32 bits gives the default, so "80x" does not become 80.
    if (*lpEnd || ulValue > 0xffffffffUL)
        return dwDefault;
    return (uint32_t)ulValue;
}

// Decimal digits only: no sign, no blank, no 0x.
static int IsDecimalInRange(const char *sz, uint32_t dwLow, uint32_t dwHigh)
{
    uint32_t dwValue = 0;
    if (!*sz)
        return 0;
    for (; *sz; ++sz) {
        if (*sz < '0' || *sz > '9')
            return 0;
        // This cannot wrap for the limits used here: the value was at most dwHigh before the step,
        // so with 65535 it reaches at most 655359 before it is refused.
        dwValue = dwValue * 10 + (uint32_t)(*sz - '0');
        if (dwValue > dwHigh)
            return 0;
    }
    return dwValue >= dwLow;
}

// Port 0 would listen on a port that no client is told of.
static int IsAdminPort(const char *sz)
{
    return IsDecimalInRange(sz, 1, 65535);
}

static int IsDesktopName(const char *sz)
{
    return std::strcmp(sz, "headless") == 0 || std::strcmp(sz, "terminal") == 0;
}

static int IsSwitch(const char *sz)
{
    return std::strcmp(sz, "0") == 0 || std::strcmp(sz, "1") == 0;
}

// The forwarders' MAX_RELAY_THREADS.
static int IsRelayThreadCount(const char *sz)
{
    return IsDecimalInRange(sz, 1, 256);
}

// A group's name as the system's tools take it: no blank, colon, comma or
// control character.
static int IsGroupName(const char *sz)
{
    size_t nLen = std::strlen(sz);
    if (nLen > 64)
        return 0;
    for (; *sz; ++sz) {
        unsigned char uc = (unsigned char)*sz;
        if (uc <= 32 || uc == 127 || uc == ':' || uc == ',')
            return 0;
    }
    return 1;
}

// The order here is the order of the usage text and of the checks. A rule with a validator needs
// an szExpected too, since CheckSettings appends it unchecked. Later lines of a meaning carry
// their own six blanks, because FormatUsage indents only the first.
const SettingRule SETTING_RULES[] = {
    {"FERRYGATE_ADMIN_GROUP", IsGroupName, "a group name without blanks, colons or commas",
     "the group whose members may add and delete registrations, besides\n"
     "      root and Ferrygate's own user (Linux; default ferrygate, where that\n"
     "      group exists)"},
    {"FERRYGATE_ADMIN_OPEN", IsSwitch, "\"0\" or \"1\"",
     "\"1\" lets every local user and program add and delete registrations, as\n"
     "      before they were kept to administrators: UNSAFE (default 0)"},
    {"FERRYGATE_ADMIN_PORT", IsAdminPort, "a port number from 1 to 65535",
     "the administrative TCP port (default 256)"},
    {"FERRYGATE_DESKTOP", IsDesktopName, "\"headless\" or \"terminal\"",
     "\"terminal\" or \"headless\" (Linux; default: terminal when standard input\n"
     "      is a terminal, else headless)"},
    {"FERRYGATE_LOG_CONNECTIONS", IsSwitch, "\"0\" or \"1\"",
     "\"1\" writes a line for every TCP connection that ends, as log=1 does for\n"
     "      one registration (default 0)"},
    {"FERRYGATE_METRICS_PORT", IsAdminPort, "a port number from 1 to 65535",
     "serve every registration's counts as metrics at http://127.0.0.1:PORT/metrics\n"
     "      (off when unset)"},
    {"FERRYGATE_RELAY_PIPES", IsSwitch, "\"0\" or \"1\"",
     "\"0\" relays TCP through memory only, \"1\" through kernel pipes as well\n"
     "      (Linux; default 1)"},
    {"FERRYGATE_RELAY_THREADS", IsRelayThreadCount, "a number of threads from 1 to 256",
     "how many threads relay each TCP registration, 1 to 256 (Linux; default:\n"
     "      the number of processors that Ferrygate may run on)"},
    {"FERRYGATE_STORE", nullptr, nullptr,
     "the store file (Linux; default /var/lib/ferrygate/registry.db for root,\n"
     "      else $XDG_STATE_HOME/ferrygate/registry.db, by default under\n"
     "      ~/.local/state)"},
    {"FERRYGATE_TCP_KEEPALIVE", IsSwitch, "\"0\" or \"1\"",
     "\"0\" turns TCP keepalive off for relayed connections; \"1\" keeps it on\n"
     "      (probes after 60 s idle, every 10 s, 6 of them, or as a registration's\n"
     "      keepalive= says; default 1)"},
};
const size_t SETTING_RULE_COUNT = sizeof SETTING_RULES / sizeof SETTING_RULES[0];

// Stops at the first bad setting, writes one message and returns -1; on success it returns 0 and
// leaves the buffer untouched. Unset or empty values pass, as does a setting without a validator.
// A port of "0" gives: ferrygate: FERRYGATE_ADMIN_PORT must be a port number from 1 to 65535, not
// "0".
int CheckSettings(char *lpBuffer, size_t nSize)
{
    for (size_t i = 0; i < SETTING_RULE_COUNT; ++i) {
        const SettingRule *lpRule = &SETTING_RULES[i];
        const char *szValue = std::getenv(lpRule->szName);
        if (!szValue || !*szValue || !lpRule->lpfnIsValid || lpRule->lpfnIsValid(szValue))
            continue;
        size_t nLen = 0;
        AppendText(lpBuffer, nSize, &nLen, "ferrygate: ");
        AppendText(lpBuffer, nSize, &nLen, lpRule->szName);
        AppendText(lpBuffer, nSize, &nLen, " must be ");
        AppendText(lpBuffer, nSize, &nLen, lpRule->szExpected);
        AppendText(lpBuffer, nSize, &nLen, ", not \"");
        // The value goes to a terminal or a log: nothing in it may act on them.
        for (const char *p = szValue; *p; ++p) {
            unsigned char uc = (unsigned char)*p;
            AppendChar(lpBuffer, nSize, &nLen, uc < 32 || uc == 127 ? '?' : *p);
        }
        AppendChar(lpBuffer, nSize, &nLen, '"');
        if (nSize)
            lpBuffer[nLen < nSize ? nLen : nSize - 1] = '\0';
        return -1;
    }
    return 0;
}

const char SZ_VERSION_TEXT[] = "ferrygate " FERRYGATE_VERSION;

// The arguments exclude the program's name, so none means a normal run. Two or more are refused
// even when each is valid alone.
int ParseArguments(int nArgs, const char *const *lpszArgs)
{
    if (nArgs == 0)
        return ARGUMENTS_RUN;
    if (nArgs > 1)
        return ARGUMENTS_BAD;
    if (std::strcmp(lpszArgs[0], "--help") == 0 || std::strcmp(lpszArgs[0], "-h") == 0)
        return ARGUMENTS_HELP;
    if (std::strcmp(lpszArgs[0], "--version") == 0)
        return ARGUMENTS_VERSION;
    return ARGUMENTS_BAD;
}

// For "--help x" this names x, but for "x --help" it names x as unknown. Control characters become
// question marks, as in CheckSettings.
std::string DescribeBadArgument(int nArgs, const char *const *lpszArgs)
{
    // A good option alone is no bad argument: the one after it is.
    bool bExtra = nArgs > 1 && ParseArguments(1, lpszArgs) != ARGUMENTS_BAD;
    std::string sText = bExtra ? "unexpected argument \"" : "unknown argument \"";
    for (const char *p = nArgs > 0 ? lpszArgs[bExtra ? 1 : 0] : ""; *p; ++p)
        sText += (unsigned char)*p < 32 || *p == 127 ? '?' : *p;
    return sText + "\"";
}

size_t FormatUsage(char *lpBuffer, size_t nSize)
{
    size_t nLen = 0;
    AppendText(lpBuffer, nSize, &nLen,
               "Usage: ferrygate [--help | --version]\n"
               "\n"
               "Ferrygate relays the TCP and UDP ports registered in its store to internal\n"
               "servers, and serves its administrative protocol to 127.0.0.1.  It takes no\n"
               "other options.  Its settings come from the environment; an empty value\n"
               "counts as unset, and a bad value is refused with exit status 2:\n"
               "\n");
    for (size_t i = 0; i < SETTING_RULE_COUNT; ++i) {
        AppendText(lpBuffer, nSize, &nLen, "  ");
        AppendText(lpBuffer, nSize, &nLen, SETTING_RULES[i].szName);
        AppendText(lpBuffer, nSize, &nLen, "\n      ");
        AppendText(lpBuffer, nSize, &nLen, SETTING_RULES[i].szMeaning);
        AppendChar(lpBuffer, nSize, &nLen, '\n');
    }
    AppendText(lpBuffer, nSize, &nLen, "\nSee ferrygate(8).\n");
    if (nSize) {
        size_t nEnd = nLen < nSize ? nLen : nSize - 1;
        lpBuffer[nEnd] = '\0';
        return nEnd;
    }
    return 0;
}

uint16_t GetAdminPort()
{
    uint32_t dwPort = ReadSettingNumber("FERRYGATE_ADMIN_PORT", 256);
    // Checked before narrowing, since a cast alone would turn 65537 into port 1.
    return dwPort > 65535 ? 256 : (uint16_t)dwPort;
}

// Placing the high byte first in memory gives network order on either kind of processor: 256
// becomes the bytes 1, 0.
uint16_t HostToNet16(uint16_t wValue)
{
    uint8_t ab[2] = {(uint8_t)(wValue >> 8), (uint8_t)wValue};
    uint16_t wNet;
    std::memcpy(&wNet, ab, 2);
    return wNet;
}

uint16_t NetToHost16(uint16_t wValue)
{
    uint8_t ab[2];
    std::memcpy(ab, &wValue, 2);
    return (uint16_t)((ab[0] << 8) | ab[1]);
}

// The bytes are laid down in network order already, so MakeSockAddr must not swap them.
uint32_t LoopbackAddress()
{
    const uint8_t ab[4] = {127, 0, 0, 1};
    uint32_t dw;
    std::memcpy(&dw, ab, 4);
    return dw;
}

// Takes the port in host order but the address in network order, as LoopbackAddress returns it.
// Clearing the whole record first leaves no field undefined.
SockAddrIn MakeSockAddr(uint32_t dwAddress, uint16_t wPort)
{
    SockAddrIn sa;
    std::memset(&sa, 0, sizeof sa);
    sa.wFamily = NET_AF_INET;
    sa.wPort = HostToNet16(wPort);
    sa.dwAddress = dwAddress;
    return sa;
}
