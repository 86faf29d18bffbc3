#include "session.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../common/check.h"
#include "../common/common.h"
#include "../common/repeats.h"
#include "../platform/desktop.h"
#include "../platform/peer.h"
#include "commands.h"

// The most that one pass receives for a session.
static const int INPUT_CHUNK = 4096;

static std::chrono::milliseconds Milliseconds(uint32_t dwMs)
{
    return std::chrono::milliseconds(dwMs);
}

// Who may change what the machine exposes: the machine's administrators
// only, unless FERRYGATE_ADMIN_OPEN=1 opens it to every local peer.  The
// settings were checked at start.
static void FindSessionRights(AdminSession *lpSession)
{
    static const bool bOpen = ReadSettingNumber("FERRYGATE_ADMIN_OPEN", 0) == 1;
    static const char *const szGroup = [] {
        const char *sz = std::getenv("FERRYGATE_ADMIN_GROUP");
        return sz && *sz ? sz : "ferrygate";
    }();
    if (bOpen) {
        lpSession->bMayChange = lpSession->bPeerKnown = true;
        return;
    }
    char szUser[64];
    int nStanding = FindPeerStanding(lpSession->sSocket, szGroup, szUser, sizeof szUser);
    lpSession->bPeerKnown = nStanding != PEER_UNKNOWN;
    lpSession->bMayChange = nStanding == PEER_ADMINISTRATOR;
}

AdminSession *CreateAdminSession(NetSocket s, TimePoint tpNow)
{
    AdminSession *lpSession = new (std::nothrow) AdminSession{};
    if (!lpSession)
        return nullptr;
    lpSession->sSocket = s;
    lpSession->nState = SESSION_IDLE;
    lpSession->tpLineDeadline = tpNow;
    lpSession->tpOutputProgress = tpNow;
    lpSession->bLineStart = true;
    lpSession->bFirstLine = true;
    FindSessionRights(lpSession);
    NetSetBlocking(s, 0);
    return lpSession;
}

void ReleaseAdminSession(AdminSession *lpSession)
{
    if (lpSession->sSocket != INVALID_NET_SOCKET) {
        NetShutdown(lpSession->sSocket, NET_SD_BOTH);
        NetClose(lpSession->sSocket);
    }
    ReleaseCommandLine(&lpSession->Line);
    delete lpSession;
}

void MarkSessionClosing(AdminSession *lpSession)
{
    lpSession->bClosing = true;
}

bool HasSessionOutput(const AdminSession *lpSession)
{
    return lpSession->nOutputSent < lpSession->vOutput.size();
}

static size_t PendingOutput(const AdminSession *lpSession)
{
    CHECK(lpSession->nOutputSent <= lpSession->vOutput.size(), "a session has sent only what it queued");
    return lpSession->vOutput.size() - lpSession->nOutputSent;
}

bool WantsSessionInput(const AdminSession *lpSession)
{
    // Unused input has to hold off the next receive, because ReceiveSessionInput overwrites vInput
    // from its start.
    return !lpSession->bClosing && !lpSession->bInputEnded && PendingOutput(lpSession) <= OUTPUT_LIMIT &&
           lpSession->nInputTaken == lpSession->vInput.size();
}

// Whether the client read some of the replies that the system holds since
// this was last asked.  A large send buffer may drain for longer than
// OUTPUT_STALL_MS before the socket is writable again, while the client
// reads all along.
static bool HasClientReadMore(AdminSession *lpSession)
{
    uint32_t dwQueued = 0;
    if (NetQueuedSendBytes(lpSession->sSocket, &dwQueued) != 0)
        return false;
    uint64_t qwRead = lpSession->qwOutputTaken - dwQueued;
    if (dwQueued > lpSession->qwOutputTaken || qwRead <= lpSession->qwOutputRead)
        return false;
    lpSession->qwOutputRead = qwRead;
    return true;
}

bool FlushSessionOutput(AdminSession *lpSession, TimePoint tpNow)
{
    while (HasSessionOutput(lpSession)) {
        int nSent = NetSend(lpSession->sSocket, lpSession->vOutput.data() + lpSession->nOutputSent,
                            (int)PendingOutput(lpSession), 0);
        if (nSent < 0) {
            if (!NetIsWouldBlock(NetLastError()))
                return false;
            // What the client reads from here on is progress.
            HasClientReadMore(lpSession);
            return true;
        }
        lpSession->nOutputSent += (size_t)nSent;
        lpSession->qwOutputTaken += (uint64_t)nSent;
        lpSession->tpOutputProgress = tpNow;
    }
    lpSession->vOutput.clear();
    lpSession->nOutputSent = 0;
    return true;
}

int SendReply(AdminSession *lpSession, const char *szFormat, ...)
{
    char *lpBuffer = (char *)std::malloc(REPORT_BUFFER_SIZE);
    if (!lpBuffer)
        return 0;
    va_list vaArgs;
    va_start(vaArgs, szFormat);
    size_t nLen = FormatTextV(lpBuffer, REPORT_BUFFER_SIZE, szFormat, vaArgs);
    va_end(vaArgs);
    TimePoint tpNow = std::chrono::steady_clock::now();
    // The stall time runs from the moment output starts to wait. With the stamp of an earlier
    // reply, IsSessionOver could end a long idle session over a fresh one.
    if (!HasSessionOutput(lpSession))
        lpSession->tpOutputProgress = tpNow;
    // What the system took already is dropped before the queue grows.
    if (lpSession->nOutputSent >= OUTPUT_LIMIT) {
        lpSession->vOutput.erase(lpSession->vOutput.begin(),
                                 lpSession->vOutput.begin() + (std::ptrdiff_t)lpSession->nOutputSent);
        lpSession->nOutputSent = 0;
    }
    lpSession->vOutput.insert(lpSession->vOutput.end(), lpBuffer, lpBuffer + nLen);
    std::free(lpBuffer);
    // A failed connection is seen by the loop at its next send or receive.
    FlushSessionOutput(lpSession, tpNow);
    return 0;
}

bool ReceiveSessionInput(AdminSession *lpSession, TimePoint)
{
    if (!WantsSessionInput(lpSession))
        return true;
    lpSession->vInput.resize(INPUT_CHUNK);
    lpSession->nInputTaken = 0;
    int nReceived = NetRecv(lpSession->sSocket, lpSession->vInput.data(), INPUT_CHUNK, 0);
    lpSession->vInput.resize(nReceived > 0 ? (size_t)nReceived : 0);
    CHECK(lpSession->vInput.size() <= (size_t)INPUT_CHUNK, "a session holds at most one chunk of input");
    if (nReceived == 0)
        lpSession->bInputEnded = true;
    if (nReceived >= 0)
        return true;
    if (NetIsWouldBlock(NetLastError()))
        return true;
    lpSession->bInputEnded = true;
    return false;
}

// The command letter: a byte that names no command does nothing.  A letter
// that was held at the start of its line keeps the deadline of its arrival.
static void TakeCommandLetter(AdminSession *lpSession, char cCommand, TimePoint tpNow)
{
    if (cCommand == '\n')
        lpSession->bLineStart = true;
    if (!FindCommand(cCommand))
        return;
    lpSession->nState = SESSION_LINE;
    lpSession->cCommand = cCommand;
    if (!lpSession->bWordHasCommand)
        lpSession->tpLineDeadline = tpNow + Milliseconds(LINE_TIMEOUT_MS);
    lpSession->bWordHasCommand = false;
    ClearCommandLine(&lpSession->Line);
}

// Take bytes as the protocol reads them: one byte between commands, or the
// bytes of the line under way up to its line feed, after which its command
// runs.  Returns false when the line overran.
static bool TakeProtocolBytes(AdminSession *lpSession, const char *lpData, size_t nData, TimePoint tpNow,
                              size_t *lpnTaken)
{
    if (lpSession->nState == SESSION_IDLE) {
        TakeCommandLetter(lpSession, lpData[0], tpNow);
        *lpnTaken = 1;
        return true;
    }
    LineResult nLine = TakeCommandLine(&lpSession->Line, lpData, nData, lpnTaken);
    if (nLine == LINE_OVERRUN)
        return false;
    if (nLine == LINE_COMPLETE) {
        lpSession->nState = SESSION_IDLE;
        lpSession->bLineStart = true;
        DispatchCommand(lpSession, lpSession->cCommand, &lpSession->Line);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sessions that a web browser sent.  A page may make the browser send an
// HTTP request with a text body to this port (no preflight is needed for
// it), and the protocol would run each line of the body as a command.  A
// browser always sends the request line first, and headers after it: a
// session whose first line starts with a method and a space, or any of whose
// lines starts with a header name and a colon, is closed before any byte of
// that line runs.  No command letter is upper case and no line of the
// protocol's commands starts with a word and a colon, so the sessions of
// management programs are served as before.

// A header name longer than this is not looked for: the word's bytes are
// taken as they came.
static const size_t LINE_WORD_MAX = 64;

static const char *const aszHttpMethods[] = {"GET", "POST", "PUT", "OPTIONS", "HEAD",
                                             "DELETE", "PATCH", "CONNECT", "TRACE"};

enum { WORD_MORE, WORD_PLAIN, WORD_HTTP };

// The bytes of an HTTP token: letters, digits and these marks.
static bool IsTokenByte(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

static bool IsHttpMethod(const std::string &sWord)
{
    for (const char *szMethod : aszHttpMethods)
        if (sWord == szMethod)
            return true;
    return false;
}

static void ReportHttpSession()
{
    WriteRepeatedLine(nullptr, LINE_PRIORITY_WARNING,
                      "ferrygate: closed an administrative session that began like an HTTP request (sent by a web "
                      "page?); none of its commands ran");
}

// Take the word that starts a line into sLineWord, and tell from the byte
// after it whether the line is HTTP's.
static int TakeLineWord(AdminSession *lpSession, const char *lpData, size_t nData, TimePoint tpNow,
                        size_t *lpnTaken)
{
    std::string &sWord = lpSession->sLineWord;
    size_t i = 0;
    while (i < nData && sWord.size() < LINE_WORD_MAX && IsTokenByte(lpData[i])) {
        if (FindCommand(lpData[i]) && !lpSession->bWordHasCommand) {
            lpSession->bWordHasCommand = true;
            lpSession->tpLineDeadline = tpNow + Milliseconds(LINE_TIMEOUT_MS);
        }
        sWord += lpData[i++];
    }
    *lpnTaken = i;
    if (sWord.size() >= LINE_WORD_MAX)
        return WORD_PLAIN;
    if (i == nData)
        return WORD_MORE;
    char cNext = lpData[i];
    if (!sWord.empty() && cNext == ':')
        return WORD_HTTP;
    if (lpSession->bFirstLine && cNext == ' ' && IsHttpMethod(sWord))
        return WORD_HTTP;
    if (!sWord.empty() || (cNext != '\r' && cNext != '\n'))
        lpSession->bFirstLine = false;
    return WORD_PLAIN;
}

// The start of a line: once its word is known not to be HTTP's, the word's
// bytes are taken as the protocol reads them.  Returns false when the line
// overran.
static bool TakeLineStart(AdminSession *lpSession, const char *lpData, size_t nData, TimePoint tpNow,
                          size_t *lpnTaken)
{
    int nWord = TakeLineWord(lpSession, lpData, nData, tpNow, lpnTaken);
    if (nWord == WORD_MORE)
        return true;
    if (nWord == WORD_HTTP) {
        ReportHttpSession();
        lpSession->sLineWord.clear();
        MarkSessionClosing(lpSession);
        return true;
    }
    lpSession->bLineStart = false;
    std::string sWord;
    sWord.swap(lpSession->sLineWord);
    for (size_t nAt = 0; nAt < sWord.size();) {
        size_t nTaken = 0;
        if (!TakeProtocolBytes(lpSession, sWord.data() + nAt, sWord.size() - nAt, tpNow, &nTaken))
            return false;
        nAt += nTaken;
    }
    return true;
}

bool RunSessionCommands(AdminSession *lpSession, TimePoint tpNow)
{
    CHECK(lpSession->nInputTaken <= lpSession->vInput.size(), "a session takes only the input it received");
    while (lpSession->nInputTaken < lpSession->vInput.size()) {
        if (lpSession->bClosing)
            break;
        const char *lpData = lpSession->vInput.data() + lpSession->nInputTaken;
        size_t nData = lpSession->vInput.size() - lpSession->nInputTaken;
        if (lpSession->nState == SESSION_IDLE && PendingOutput(lpSession) > OUTPUT_LIMIT)
            return true;
        size_t nTaken = 0;
        bool bOk = lpSession->nState == SESSION_IDLE && lpSession->bLineStart
                       ? TakeLineStart(lpSession, lpData, nData, tpNow, &nTaken)
                       : TakeProtocolBytes(lpSession, lpData, nData, tpNow, &nTaken);
        lpSession->nInputTaken += nTaken;
        if (!bOk)
            return false;
    }
    if (lpSession->nInputTaken == lpSession->vInput.size()) {
        lpSession->vInput.clear();
        lpSession->nInputTaken = 0;
    }
    return true;
}

// A command's line is under way, or a command letter waits in the word that
// starts its line.
static bool HasLineDeadline(const AdminSession *lpSession)
{
    return lpSession->nState == SESSION_LINE || lpSession->bWordHasCommand;
}

SessionEnd CheckSessionEnd(AdminSession *lpSession, TimePoint tpNow)
{
    if (HasSessionOutput(lpSession) && tpNow - lpSession->tpOutputProgress >= Milliseconds(OUTPUT_STALL_MS)) {
        if (!HasClientReadMore(lpSession))
            return SESSION_STALLED;
        lpSession->tpOutputProgress = tpNow;
    }
    // A line that the client ended its stream in, or that took too long,
    // is dropped without a reply; the replies before it still go.
    if (HasLineDeadline(lpSession) && (lpSession->bInputEnded || tpNow >= lpSession->tpLineDeadline)) {
        lpSession->nState = SESSION_IDLE;
        lpSession->bWordHasCommand = false;
        MarkSessionClosing(lpSession);
    }
    bool bInputDone = lpSession->bClosing ||
                      (lpSession->bInputEnded && lpSession->nInputTaken == lpSession->vInput.size());
    return bInputDone && !HasSessionOutput(lpSession) ? SESSION_DONE : SESSION_GOES_ON;
}

TimePoint NextSessionDeadline(const AdminSession *lpSession, TimePoint tpLimit)
{
    TimePoint tpNext = tpLimit;
    if (HasLineDeadline(lpSession) && lpSession->tpLineDeadline < tpNext)
        tpNext = lpSession->tpLineDeadline;
    if (HasSessionOutput(lpSession)) {
        TimePoint tpStall = lpSession->tpOutputProgress + Milliseconds(OUTPUT_STALL_MS);
        if (tpStall < tpNext)
            tpNext = tpStall;
    }
    return tpNext;
}
