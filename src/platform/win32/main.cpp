// The process entry on Windows: a program without a console window.  What
// it has to say before it starts (its usage, its version, a bad setting)
// comes in a box.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "../../common/common.h"
#include "../entry.h"

static void ShowStartBox(const char *szText, UINT uIcon)
{
    MessageBoxA(nullptr, szText, "Ferrygate", MB_OK | uIcon);
}

// Answer --help and --version, refuse anything else; -1 when the program is
// to run.
static int AnswerArguments()
{
    int nAction = ParseArguments(__argc - 1, __argv + 1);
    if (nAction == ARGUMENTS_RUN)
        return -1;
    if (nAction == ARGUMENTS_VERSION) {
        ShowStartBox(SZ_VERSION_TEXT, MB_ICONINFORMATION);
        return 0;
    }
    char szUsage[4096];
    FormatUsage(szUsage, sizeof szUsage);
    if (nAction == ARGUMENTS_HELP) {
        ShowStartBox(szUsage, MB_ICONINFORMATION);
        return 0;
    }
    std::string sText = "ferrygate: " + DescribeBadArgument(__argc - 1, __argv + 1) + "\n\n" + szUsage;
    ShowStartBox(sText.c_str(), MB_ICONERROR);
    return EXIT_USAGE;
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    int nExit = AnswerArguments();
    if (nExit >= 0)
        return nExit;
    char szProblem[512];
    if (CheckSettings(szProblem, sizeof szProblem) != 0) {
        ShowStartBox(szProblem, MB_ICONERROR);
        return EXIT_USAGE;
    }
    return RunHost(hInstance);
}
