// The store's texts for messages, on the system registry.
#include "../store.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

const char *GetStoreLocation()
{
    return STORE_ROOT_LOCAL_MACHINE;
}

void DescribeStoreError(uint32_t dwError, char *szText, size_t nSize)
{
    char szSystem[256];
    // Ignoring inserts is needed because no arguments are passed for a message's placeholders.
    DWORD cch = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                               szSystem, sizeof szSystem, nullptr);
    // System messages end in a full stop and a line break: code 5, "Access is denied." and its
    // line break, becomes "error code 5 (Access is denied)".
    while (cch > 0 && (szSystem[cch - 1] == '\r' || szSystem[cch - 1] == '\n' || szSystem[cch - 1] == '.'))
        szSystem[--cch] = '\0';
    // A code without a system text gives zero here, and szSystem is then not read.
    if (cch > 0)
        std::snprintf(szText, nSize, "error code %lu (%s)", (unsigned long)dwError, szSystem);
    else
        std::snprintf(szText, nSize, "error code %lu", (unsigned long)dwError);
}
