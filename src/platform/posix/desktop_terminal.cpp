// The terminal desktop: the tray icon is its tip on a line of the terminal,
// and every box is drawn on the terminal and answered from standard input.
//
// Several threads may have a box open at once.  The boxes wait in one queue
// in the order they were shown; only the first, the current box, is drawn and
// reads the terminal, so every answer goes to the box whose number the
// prompt shows.  When it is answered, the next box is drawn.  The process
// thread goes on reading signals while its own box waits, as a modal box's
// message loop would, so a Ctrl-C during the shutdown question reaches the
// tray logic again.
#include "desktop_posix.h"

#include <cctype>
#include <cerrno>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct TerminalBox {
    uint32_t dwNumber;
    const char *szText;
    const char *szTitle;
    uint32_t dwStyle;
    int fdWake;             // written when the box becomes current or is dismissed
    bool bDrawn;
};

}

// Guards everything below and every write to the terminal.
static std::mutex mtxTerminal;
static std::deque<TerminalBox *> dqBoxes;   // front: the current box
static uint32_t dwNextBoxNumber = 1;
static bool bBoxesDismissed = false;        // a confirmed shutdown: nobody waits any more
static bool bInputEnded = false;            // standard input is at its end
static std::string sInput;                  // read from standard input, not yet taken

// A safety net against a lost wake-up: a waiting box looks again this often.
const int BOX_POLL_MS = 250;

static void WriteTerminal(const std::string &s)
{
    size_t nDone = 0;
    while (nDone < s.size()) {
        ssize_t r = write(2, s.data() + nDone, s.size() - nDone);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        nDone += (size_t)r;
    }
}

// Text for the terminal: line breaks and tabs stay, other control bytes
// (which could drive the terminal) are shown as '?'; one final line break
// is dropped.
static std::string SanitizeText(const char *sz)
{
    std::string s = sz ? sz : "";
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    for (char &c : s) {
        unsigned char uc = (unsigned char)c;
        if ((uc < 32 && c != '\n' && c != '\t') || uc == 127)
            c = '?';
    }
    return s;
}

static bool IsQuestion(const TerminalBox *lpBox)
{
    return (lpBox->dwStyle & 0xf) == BOX_YESNO;
}

// The answer of Enter alone: the default button.
static int DefaultAnswer(const TerminalBox *lpBox)
{
    if (!IsQuestion(lpBox))
        return BOX_ANSWER_OK;
    return (lpBox->dwStyle & BOX_DEFBUTTON2) ? BOX_ANSWER_NO : BOX_ANSWER_YES;
}

// The answer of a box that nobody can answer (input ended, or shutdown).
static int UnansweredAnswer(const TerminalBox *lpBox)
{
    return IsQuestion(lpBox) ? BOX_ANSWER_NO : BOX_ANSWER_OK;
}

static std::string Prompt(const TerminalBox *lpBox)
{
    std::string sPrompt = "[" + std::to_string(lpBox->dwNumber) + "] ";
    if (!IsQuestion(lpBox))
        return sPrompt + "Press Enter for OK: ";
    return sPrompt + ((lpBox->dwStyle & BOX_DEFBUTTON2) ? "Yes or No? [y/N]: " : "Yes or No? [Y/n]: ");
}

static const char *AnswerWord(int nAnswer)
{
    return nAnswer == BOX_ANSWER_YES ? "Yes" : nAnswer == BOX_ANSWER_NO ? "No" : "OK";
}

// Draw the box that has just become current.  Type-ahead from the terminal
// is dropped first, so that nothing typed before the box was on the screen
// answers it.  Under mtxTerminal.
static void DrawBox(TerminalBox *lpBox)
{
    lpBox->bDrawn = true;
    if (!bInputEnded && isatty(0)) {
        tcflush(0, TCIFLUSH);
        sInput.clear();
    }
    std::string s = "\n[" + std::to_string(lpBox->dwNumber) + "] " + SanitizeText(lpBox->szTitle) + "\n";
    s += SanitizeText(lpBox->szText) + "\n";
    s += Prompt(lpBox);
    WriteTerminal(s);
}

static void WakeBox(const TerminalBox *lpBox)
{
    if (lpBox->fdWake >= 0) {
        uint64_t qwOne = 1;
        ssize_t r = write(lpBox->fdWake, &qwOne, sizeof qwOne);
        (void)r;
    }
}

// Take one answer line for the current box from what was read, if a whole
// line is there.  0 when none is; a line that answers nothing re-prompts.
// Under mtxTerminal.
static int TakeAnswer(const TerminalBox *lpBox)
{
    for (;;) {
        size_t nEnd = sInput.find('\n');
        if (nEnd == std::string::npos)
            return 0;
        std::string sLine = sInput.substr(0, nEnd);
        sInput.erase(0, nEnd + 1);
        if (!IsQuestion(lpBox))
            return BOX_ANSWER_OK;
        std::string sWord;
        for (char c : sLine)
            if (c != ' ' && c != '\t' && c != '\r')
                sWord += (char)std::tolower((unsigned char)c);
        if (sWord.empty())
            return DefaultAnswer(lpBox);
        if (sWord == "y" || sWord == "yes")
            return BOX_ANSWER_YES;
        if (sWord == "n" || sWord == "no")
            return BOX_ANSWER_NO;
        WriteTerminal("[" + std::to_string(lpBox->dwNumber) + "] Please answer y or n: ");
    }
}

// Read what standard input has now into sInput; notes its end.  Called only
// by the current box's thread, so reads never overlap.  At a terminal, an
// end of input without a hang-up is the user's Ctrl-D: it ends the line
// typed so far, and the terminal stays open for later boxes.
static void ReadInput(bool bHangup)
{
    char ab[512];
    ssize_t r = read(0, ab, sizeof ab);
    int nError = r < 0 ? errno : 0;
    bool bCtrlD = r == 0 && !bHangup && isatty(0);
    std::lock_guard<std::mutex> lock(mtxTerminal);
    if (r > 0)
        sInput.append(ab, (size_t)r);
    else if (bCtrlD)
        sInput += '\n';
    else if (r == 0 || (nError != EINTR && nError != EAGAIN))
        bInputEnded = true;
}

// Whether the box has its answer; sets *lpnAnswer.  Under mtxTerminal.
static bool IsBoxAnswered(TerminalBox *lpBox, int *lpnAnswer)
{
    if (bBoxesDismissed || (dqBoxes.front() == lpBox && bInputEnded)) {
        *lpnAnswer = UnansweredAnswer(lpBox);
        // The prompt line shows what the box was taken to answer.
        if (lpBox->bDrawn)
            WriteTerminal(std::string(AnswerWord(*lpnAnswer)) + "\n");
        return true;
    }
    if (dqBoxes.front() != lpBox)
        return false;
    *lpnAnswer = TakeAnswer(lpBox);
    if (*lpnAnswer == 0)
        return false;
    // A terminal echoes the answer; from any other input, show it.
    if (!isatty(0))
        WriteTerminal(std::string(AnswerWord(*lpnAnswer)) + "\n");
    return true;
}

// Wait for whatever may answer the box: its wake-up, the terminal while it is
// current, and on the process thread the signals.
static void WaitForBoxEvent(TerminalBox *lpBox, bool bCurrent)
{
    pollfd apfd[3];
    int n = 0;
    int iInput = -1, iSignals = -1;
    if (lpBox->fdWake >= 0)
        apfd[n++] = {lpBox->fdWake, POLLIN, 0};
    if (bCurrent) {
        iInput = n;
        apfd[n++] = {0, POLLIN, 0};
    }
    if (IsProcessThread() && GetSignalFd() >= 0) {
        iSignals = n;
        apfd[n++] = {GetSignalFd(), POLLIN, 0};
    }
    if (poll(apfd, (nfds_t)n, BOX_POLL_MS) <= 0)
        return;
    if (lpBox->fdWake >= 0 && (apfd[0].revents & POLLIN)) {
        uint64_t qw;
        ssize_t r = read(lpBox->fdWake, &qw, sizeof qw);
        (void)r;
    }
    if (iInput >= 0 && apfd[iInput].revents)
        ReadInput((apfd[iInput].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
    // Signals are dispatched with no lock held: a Ctrl-C reaches the tray
    // logic, which may beep or end the wait of every box.
    if (iSignals >= 0 && apfd[iSignals].revents)
        DispatchPendingSignals();
}

int TerminalShowBox(const char *szText, const char *szTitle, uint32_t dwStyle, int)
{
    TerminalBox box;
    box.szText = szText;
    box.szTitle = szTitle;
    box.dwStyle = dwStyle;
    box.fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    box.bDrawn = false;
    int nAnswer = 0;
    {
        std::lock_guard<std::mutex> lock(mtxTerminal);
        box.dwNumber = dwNextBoxNumber++;
        dqBoxes.push_back(&box);
        if (dqBoxes.front() == &box || bBoxesDismissed)
            DrawBox(&box);
    }
    for (;;) {
        bool bCurrent;
        {
            std::lock_guard<std::mutex> lock(mtxTerminal);
            if (IsBoxAnswered(&box, &nAnswer))
                break;
            bCurrent = dqBoxes.front() == &box && !bInputEnded;
        }
        WaitForBoxEvent(&box, bCurrent);
    }
    {
        std::lock_guard<std::mutex> lock(mtxTerminal);
        bool bWasCurrent = dqBoxes.front() == &box;
        for (auto it = dqBoxes.begin(); it != dqBoxes.end(); ++it)
            if (*it == &box) {
                dqBoxes.erase(it);
                break;
            }
        if (bWasCurrent && !dqBoxes.empty() && !bBoxesDismissed) {
            DrawBox(dqBoxes.front());
            WakeBox(dqBoxes.front());
        }
    }
    if (box.fdWake >= 0)
        close(box.fdWake);
    return nAnswer;
}

void TerminalDismissBoxes()
{
    std::lock_guard<std::mutex> lock(mtxTerminal);
    bBoxesDismissed = true;
    for (TerminalBox *lpBox : dqBoxes)
        WakeBox(lpBox);
}

void TerminalBeep()
{
    std::lock_guard<std::mutex> lock(mtxTerminal);
    WriteTerminal("\a");
}

void TerminalShowLine(const char *szLine)
{
    std::lock_guard<std::mutex> lock(mtxTerminal);
    std::string s = SanitizeText(szLine) + "\n";
    if (!dqBoxes.empty() && dqBoxes.front()->bDrawn && !bBoxesDismissed)
        s = "\n" + s + Prompt(dqBoxes.front());
    WriteTerminal(s);
}

int TerminalTrayAdd(const char *szTip)
{
    std::lock_guard<std::mutex> lock(mtxTerminal);
    WriteTerminal(SanitizeText(szTip) + "\n");
    return 1;
}

int TerminalTrayDelete()
{
    return 1;
}
