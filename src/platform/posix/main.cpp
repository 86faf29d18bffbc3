// The process entry on POSIX.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "../../common/common.h"
#include "../entry.h"
#include "desktop_posix.h"

// Answer --help and --version, refuse anything else; -1 when the program is
// to run.
static int AnswerArguments(int argc, char **argv)
{
    int nAction = ParseArguments(argc - 1, argv + 1);
    if (nAction == ARGUMENTS_RUN)
        return -1;
    if (nAction == ARGUMENTS_VERSION) {
        std::printf("%s\n", SZ_VERSION_TEXT);
        return 0;
    }
    char szUsage[4096];
    FormatUsage(szUsage, sizeof szUsage);
    if (nAction == ARGUMENTS_HELP) {
        std::fputs(szUsage, stdout);
        return 0;
    }
    std::string sText = "ferrygate: " + DescribeBadArgument(argc - 1, argv + 1) + "\n";
    WriteLogLines(LOG_PRIORITY_ERROR, (sText + szUsage).c_str());
    return EXIT_USAGE;
}

int main(int argc, char **argv)
{
    // Answered before the settings are checked, so that --help works even when those are wrong.
    int nExit = AnswerArguments(argc, argv);
    // Buffered output may meet its write error only at the flush: --version into a full disk then
    // ends with 1, not 0.
    if (nExit >= 0)
        return std::fflush(stdout) == 0 ? nExit : 1;
    char szProblem[512];
    if (CheckSettings(szProblem, sizeof szProblem) != 0) {
        WriteLogLines(LOG_PRIORITY_ERROR, szProblem);
        return EXIT_USAGE;
    }
    if (SelectDesktop() != 0) {
        WriteLogLines(LOG_PRIORITY_ERROR, "ferrygate: FERRYGATE_DESKTOP must be \"headless\" or \"terminal\"");
        return EXIT_USAGE;
    }
    if (PrepareSignals() != 0) {
        // Saved first, since building the message may change errno.
        int nError = errno;
        WriteLogLines(LOG_PRIORITY_ERROR, (std::string("ferrygate: signals: ") + std::strerror(nError)).c_str());
        return 1;
    }
    return RunHost(nullptr);
}
