/*
 * Reports a failed invariant on standard error and aborts, flushing first because abort need not
 * flush open streams.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

void FailCheck(const char *szInvariant, const char *szFile, int nLine, const char *szDetail)
{
    std::fprintf(stderr, "ferrygate: check failed: %s (%s:%d)\n", szInvariant, szFile, nLine);
    if (szDetail)
        std::fprintf(stderr, "ferrygate: %s\n", szDetail);
    std::fflush(stderr);
    std::abort();
}
