// The process entry on POSIX.
#include <cstdio>

#include "../entry.h"
#include "desktop_posix.h"

int main()
{
    if (SelectDesktop() != 0) {
        std::fprintf(stderr, "ferrygate: FERRYGATE_DESKTOP must be \"headless\" or \"terminal\"\n");
        return 2;
    }
    if (PrepareSignals() != 0) {
        std::perror("ferrygate: signals");
        return 1;
    }
    return RunHost(nullptr);
}
