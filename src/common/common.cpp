#include "common.h"

#include <cstdlib>
#include <cstring>

#include "../platform/desktop.h"

std::atomic<int> bTerminate{0};

const char SZ_APP_TITLE[] = "FerrygateW95";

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
    char szDigits[12];
    int n = 0;
    do {
        szDigits[n++] = (char)('0' + dwValue % 10);
        dwValue /= 10;
    } while (dwValue);
    while (n)
        AppendChar(lpBuffer, nSize, lpnLen, szDigits[--n]);
}

size_t FormatTextV(char *lpBuffer, size_t nSize, const char *szFormat, va_list vaArgs)
{
    size_t nLen = 0;
    for (const char *p = szFormat; *p; ++p) {
        if (*p != '%') {
            AppendChar(lpBuffer, nSize, &nLen, *p);
            continue;
        }
        ++p;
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
            --p;
            break;
        default:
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
    if (*lpEnd || ulValue > 0xffffffffUL)
        return dwDefault;
    return (uint32_t)ulValue;
}

uint16_t GetAdminPort()
{
    uint32_t dwPort = ReadSettingNumber("FERRYGATE_ADMIN_PORT", 256);
    return dwPort > 65535 ? 256 : (uint16_t)dwPort;
}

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

uint32_t LoopbackAddress()
{
    const uint8_t ab[4] = {127, 0, 0, 1};
    uint32_t dw;
    std::memcpy(&dw, ab, 4);
    return dw;
}

SockAddrIn MakeSockAddr(uint32_t dwAddress, uint16_t wPort)
{
    SockAddrIn sa;
    std::memset(&sa, 0, sizeof sa);
    sa.wFamily = NET_AF_INET;
    sa.wPort = HostToNet16(wPort);
    sa.dwAddress = dwAddress;
    return sa;
}
