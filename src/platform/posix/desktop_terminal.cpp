// The terminal desktop.  Until it is drawn here, it writes like the headless
// one.
#include "desktop_posix.h"

#include <cstdio>

int TerminalShowBox(const char *szText, const char *szTitle, uint32_t, int)
{
    std::fprintf(stderr, "%s: %s", szTitle, szText);
    return BOX_ANSWER_OK;
}

void TerminalBeep()
{
    std::fputc('\a', stderr);
}

int TerminalTrayAdd(const char *szTip)
{
    std::fprintf(stderr, "%s\n", szTip);
    return 1;
}

int TerminalTrayDelete()
{
    return 1;
}
