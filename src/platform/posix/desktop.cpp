// The desktop on POSIX: the hidden window is a record holding its window
// procedure; the message loop reads signals.
#include "desktop_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/common.h"
#include "../../common/repeats.h"
#include "../service.h"

// Signals, boxes, log lines and the tray icon all pass through here, and nDesktopKind decides
// whether each goes to the terminal functions or to plain lines on standard error. PrepareSignals
// blocks the signals and opens a descriptor for them; RunMessageLoop waits on it and hands each
// arrival to DispatchSignal, which requests a reload, calls the tray window's procedure or sets
// bQuit. PrepareSignals must therefore run before the loop, and before other threads start, since
// they inherit its signal mask.
int nDesktopKind = DESKTOP_HEADLESS;

struct WindowRec {
    WINDOWPROC lpfnProc;
};
struct IconRec {
    int nResource;
};

// Holds one class at a time: registering again replaces it, and windows already created keep their
// own copy of the procedure.
static WINDOWPROC lpfnClassProc = nullptr;
static WindowHandle hTrayWindow = nullptr;
static uint32_t dwTrayCallbackMsg = 0;
static bool bTrayShown = false;
// Atomic, so it can be set from a thread other than the one running the loop.
static std::atomic<bool> bQuit{false};
static int fdSignals = -1;
static pthread_t tidProcess;

// An empty variable counts as unset, and then standard input decides. An unknown name returns -1
// and leaves nDesktopKind as it was.
int SelectDesktop()
{
    const char *szKind = std::getenv("FERRYGATE_DESKTOP");
    if (!szKind || !*szKind) {
        nDesktopKind = isatty(0) ? DESKTOP_TERMINAL : DESKTOP_HEADLESS;
        return 0;
    }
    if (std::strcmp(szKind, "headless") == 0)
        nDesktopKind = DESKTOP_HEADLESS;
    else if (std::strcmp(szKind, "terminal") == 0)
        nDesktopKind = DESKTOP_TERMINAL;
    else
        return -1;
    return 0;
}

int PrepareSignals()
{
    // A send to a reset connection must never end the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    tidProcess = pthread_self();
    // SIGHUP stays blocked but is left to the control thread, which takes
    // it itself (OpenReloadWatch).
    sigdelset(&set, SIGHUP);
    fdSignals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    return fdSignals < 0 ? -1 : 0;
}

int IsProcessThread()
{
    // The descriptor is tested first because tidProcess has no value until PrepareSignals has set
    // it.
    return fdSignals >= 0 && pthread_equal(pthread_self(), tidProcess);
}

int GetSignalFd()
{
    return fdSignals;
}

void DispatchSignal(int nSignal)
{
    if (nSignal == SIGHUP) {
        bReloadRequested.store(1);
        return;
    }
    // Only an icon on show can take the press. Before NotifyTrayAdd, or after NotifyTrayDelete,
    // Ctrl-C falls through to the shutdown below.
    if (nSignal == SIGINT && nDesktopKind == DESKTOP_TERMINAL && hTrayWindow && bTrayShown) {
        hTrayWindow->lpfnProc(hTrayWindow, dwTrayCallbackMsg, 1, MOUSE_LBUTTONDOWN);
        return;
    }
    // A confirmed shutdown: nobody is asked, and no box may hold a thread
    // that the stop order waits for.
    if (nDesktopKind == DESKTOP_TERMINAL)
        TerminalDismissBoxes();
    PostQuit(0);
}

void DispatchPendingSignals()
{
    signalfd_siginfo info;
    // One record is read per signal; an empty descriptor fails with EAGAIN, which ends the loop. A
    // terminal box waiting on the process thread also calls this, so signals are handled while
    // RunMessageLoop is held up.
    while (fdSignals >= 0 && read(fdSignals, &info, sizeof info) == (ssize_t)sizeof info)
        DispatchSignal((int)info.ssi_signo);
}

static std::mutex mtxStderr;

int IsStderrJournal()
{
    // Read once: descriptor 2 does not change while the program runs.
    static const int bJournal = [] {
        const char *sz = std::getenv("JOURNAL_STREAM");
        unsigned long long qwDevice = 0, qwInode = 0;
        char cEnd = 0;
        // The extra %c catches trailing text: "8:123" converts two fields and passes, "8:123x"
        // converts three and is refused.
        if (!sz || std::sscanf(sz, "%llu:%llu%c", &qwDevice, &qwInode, &cEnd) != 2)
            return 0;
        struct stat st;
        if (fstat(2, &st) != 0)
            return 0;
        // The variable is inherited by child processes even when their standard error is
        // redirected, so its presence alone proves nothing; the numbers must match descriptor 2.
        return (unsigned long long)st.st_dev == qwDevice && (unsigned long long)st.st_ino == qwInode ? 1 : 0;
    }();
    return bJournal;
}

void WriteLogLines(int nPriority, const char *szText)
{
    std::string sPrefix;
    if (IsStderrJournal())
        sPrefix = "<" + std::to_string(nPriority) + ">";
    std::string sOut;
    const char *p = szText ? szText : "";
    // The body runs once even for empty or null text, giving one empty line. "a\nb\n" gives two
    // lines, since the final line end starts no third.
    do {
        const char *lpEnd = std::strchr(p, '\n');
        size_t nLine = lpEnd ? (size_t)(lpEnd - p) : std::strlen(p);
        sOut += sPrefix;
        sOut.append(p, nLine);
        sOut += '\n';
        p += nLine + (lpEnd ? 1 : 0);
    } while (*p);
    std::lock_guard<std::mutex> lock(mtxStderr);
    size_t nDone = 0;
    // Continues after a partial write. An error other than an interruption drops the rest, as
    // there is nowhere left to report it.
    while (nDone < sOut.size()) {
        ssize_t r = write(2, sOut.data() + nDone, sOut.size() - nDone);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        nDone += (size_t)r;
    }
}

std::string AddErrorNames(const char *szText)
{
    static const char SZ_CODE[] = "Error code ";
    static const char SZ_IS[] = "is ";
    static const char SZ_RETURNED[] = " returned.";
    std::string s = szText ? szText : "";
    size_t nFrom = 0;
    for (;;) {
        size_t nAt = s.find(SZ_CODE, nFrom);
        if (nAt == std::string::npos)
            return s;
        // The search resumes just past the start of this match, so text that turns out not to fit
        // is not found again forever.
        nFrom = nAt + 1;
        size_t i = nAt + sizeof SZ_CODE - 1;
        if (s.compare(i, sizeof SZ_IS - 1, SZ_IS) == 0)
            i += sizeof SZ_IS - 1;
        size_t nDigits = i;
        unsigned long long qwCode = 0;
        // Ten digits at most, which cannot overflow qwCode. With an eleventh digit the comparison
        // with " returned." fails and the text stays unchanged.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - nDigits < 10)
            qwCode = qwCode * 10 + (unsigned)(s[i++] - '0');
        if (i == nDigits || s.compare(i, sizeof SZ_RETURNED - 1, SZ_RETURNED) != 0)
            continue;
        i += sizeof SZ_RETURNED - 1;
        // 0 is no error, and strerror's "Unknown error N" would say nothing
        // that the number does not.
        const char *szName = qwCode > 0 && qwCode < 4096 ? strerrordesc_np((int)qwCode) : nullptr;
        if (!szName)
            continue;
        std::string sName = std::string(" (") + szName + ")";
        s.insert(i, sName);
        // Skips the inserted name, so it is never searched itself.
        nFrom = i + sName.size();
    }
}

static int HeadlessShowBox(const char *szText, uint32_t dwStyle, int bTopOwner)
{
    std::string sText = AddErrorNames(szText);
    // A box owned by the desktop's topmost window is the host's own word (the
    // final box, the shutdown question); every other box reports a failure.
    // A failure that many clients meet at once (no descriptor left, say) is
    // one line and then a count, not a line per client.
    std::string sLine = "FerrygateW95: " + sText;
    if (bTopOwner)
        WriteLogLines(LOG_PRIORITY_INFO, sLine.c_str());
    else
        WriteRepeatedLine(nullptr, LOG_PRIORITY_ERROR, sLine.c_str());
    // Nobody is there to answer: a question counts as confirmed.
    return (dwStyle & 0xf) == BOX_YESNO ? BOX_ANSWER_YES : BOX_ANSWER_OK;
}

void ShowInfoLine(const char *szLine)
{
    if (nDesktopKind == DESKTOP_TERMINAL) {
        TerminalShowLine(szLine);
        return;
    }
    WriteLogLines(LOG_PRIORITY_INFO, szLine);
}

void ShowLogLine(int nPriority, const char *szLine)
{
    if (nDesktopKind == DESKTOP_TERMINAL) {
        TerminalShowLine(szLine);
        return;
    }
    WriteLogLines(nPriority, szLine);
}

int ShowBox(const char *szText, const char *szTitle, uint32_t dwStyle, int bTopOwner)
{
    if (nDesktopKind == DESKTOP_TERMINAL)
        return TerminalShowBox(AddErrorNames(szText).c_str(), szTitle, dwStyle, bTopOwner);
    return HeadlessShowBox(szText, dwStyle, bTopOwner);
}

void BeepInformation()
{
    if (nDesktopKind == DESKTOP_TERMINAL)
        TerminalBeep();
}

// The caller owns the record and gives it back through ReleaseIcon.
IconHandle LoadAppIcon(void *, int nResource)
{
    IconRec *lpIcon = new IconRec;
    lpIcon->nResource = nResource;
    return lpIcon;
}

void ReleaseIcon(IconHandle hIcon)
{
    delete hIcon;
}

int RegisterWindowClass(void *, const char *, WINDOWPROC lpfnProc, IconHandle)
{
    lpfnClassProc = lpfnProc;
    return lpfnProc ? 1 : 0;
}

void UnregisterWindowClass(void *, const char *)
{
    lpfnClassProc = nullptr;
}

WindowHandle CreateHiddenWindow(void *, const char *, const char *)
{
    // Without a registered class there is no procedure to call, so creation fails with null.
    if (!lpfnClassProc)
        return nullptr;
    WindowRec *lpWnd = new WindowRec;
    lpWnd->lpfnProc = lpfnClassProc;
    return lpWnd;
}

void DestroyHiddenWindow(WindowHandle hWnd)
{
    // Forgetting the tray window before the delete keeps a later Ctrl-C from calling through a
    // freed record.
    if (hWnd == hTrayWindow)
        hTrayWindow = nullptr;
    delete hWnd;
}

intptr_t DefaultWindowProc(WindowHandle, uint32_t, uintptr_t, intptr_t)
{
    return 0;
}

// Remembers the window and message that DispatchSignal uses for Ctrl-C. A second call replaces
// them.
int NotifyTrayAdd(WindowHandle hWnd, uint32_t, uint32_t dwCallbackMsg, IconHandle, const char *szTip)
{
    hTrayWindow = hWnd;
    dwTrayCallbackMsg = dwCallbackMsg;
    bTrayShown = true;
    if (nDesktopKind == DESKTOP_TERMINAL)
        return TerminalTrayAdd(szTip);
    return 1;
}

int NotifyTrayDelete(WindowHandle hWnd, uint32_t)
{
    // Returns 0 for another window or an icon already removed, so a repeated delete does nothing.
    if (hWnd != hTrayWindow || !bTrayShown)
        return 0;
    bTrayShown = false;
    if (nDesktopKind == DESKTOP_TERMINAL)
        return TerminalTrayDelete();
    return 1;
}

void RunMessageLoop()
{
    while (!bQuit.load()) {
        pollfd pfd;
        pfd.fd = fdSignals;
        pfd.events = POLLIN;
        pfd.revents = 0;
        // Waits without a time limit, so bQuit is looked at again only after a signal arrives or
        // the wait is interrupted.
        int r = poll(&pfd, 1, -1);
        if (r < 0 && errno != EINTR)
            break;
        DispatchPendingSignals();
    }
    // Reached after a failed poll as well as after a quit, so the service manager is told in both
    // cases.
    NotifyServiceStopping();
}

void PostQuit(int)
{
    bQuit.store(true);
    // From another thread: the process thread waits on its signals, and a
    // stop signal to it ends the wait (it means the same: quit).
    if (fdSignals >= 0 && !pthread_equal(pthread_self(), tidProcess))
        pthread_kill(tidProcess, SIGTERM);
}
