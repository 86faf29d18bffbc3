#include "session.h"

#include <cstdarg>
#include <cstdlib>
#include <new>

#include "../common/common.h"
#include "commands.h"

// The most that one pass receives for a session.
static const int INPUT_CHUNK = 4096;

static std::chrono::milliseconds Milliseconds(uint32_t dwMs)
{
    return std::chrono::milliseconds(dwMs);
}

AdminSession *OpenAdminSession(NetSocket s, TimePoint tpNow)
{
    AdminSession *lpSession = new (std::nothrow) AdminSession{};
    if (!lpSession)
        return nullptr;
    lpSession->sSocket = s;
    lpSession->nState = SESSION_IDLE;
    lpSession->tpLineDeadline = tpNow;
    lpSession->tpOutputProgress = tpNow;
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

void EndAdminSession(AdminSession *lpSession)
{
    lpSession->bClosing = true;
}

bool HasSessionOutput(const AdminSession *lpSession)
{
    return lpSession->nOutputSent < lpSession->vOutput.size();
}

static size_t PendingOutput(const AdminSession *lpSession)
{
    return lpSession->vOutput.size() - lpSession->nOutputSent;
}

bool WantsSessionInput(const AdminSession *lpSession)
{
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
    if (nReceived == 0)
        lpSession->bInputEnded = true;
    if (nReceived >= 0)
        return true;
    if (NetIsWouldBlock(NetLastError()))
        return true;
    lpSession->bInputEnded = true;
    return false;
}

// The command letter: a byte that names no command does nothing.
static void TakeCommandLetter(AdminSession *lpSession, char cCommand, TimePoint tpNow)
{
    if (!FindCommand(cCommand))
        return;
    lpSession->nState = SESSION_LINE;
    lpSession->cCommand = cCommand;
    lpSession->tpLineDeadline = tpNow + Milliseconds(LINE_TIMEOUT_MS);
    ClearCommandLine(&lpSession->Line);
}

bool RunSessionCommands(AdminSession *lpSession, TimePoint tpNow)
{
    while (lpSession->nInputTaken < lpSession->vInput.size()) {
        if (lpSession->bClosing)
            break;
        const char *lpData = lpSession->vInput.data() + lpSession->nInputTaken;
        size_t nData = lpSession->vInput.size() - lpSession->nInputTaken;
        if (lpSession->nState == SESSION_IDLE) {
            if (PendingOutput(lpSession) > OUTPUT_LIMIT)
                return true;
            TakeCommandLetter(lpSession, lpData[0], tpNow);
            ++lpSession->nInputTaken;
            continue;
        }
        size_t nTaken = 0;
        LineResult nLine = TakeCommandLine(&lpSession->Line, lpData, nData, &nTaken);
        lpSession->nInputTaken += nTaken;
        if (nLine == LINE_OVERRUN)
            return false;
        if (nLine == LINE_COMPLETE) {
            lpSession->nState = SESSION_IDLE;
            FindCommand(lpSession->cCommand)(lpSession, &lpSession->Line);
        }
    }
    if (lpSession->nInputTaken == lpSession->vInput.size()) {
        lpSession->vInput.clear();
        lpSession->nInputTaken = 0;
    }
    return true;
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
    if (lpSession->nState == SESSION_LINE && (lpSession->bInputEnded || tpNow >= lpSession->tpLineDeadline)) {
        lpSession->nState = SESSION_IDLE;
        lpSession->bClosing = true;
    }
    bool bInputDone = lpSession->bClosing ||
                      (lpSession->bInputEnded && lpSession->nInputTaken == lpSession->vInput.size());
    return bInputDone && !HasSessionOutput(lpSession) ? SESSION_DONE : SESSION_GOES_ON;
}

TimePoint NextSessionDeadline(const AdminSession *lpSession, TimePoint tpLimit)
{
    TimePoint tpNext = tpLimit;
    if (lpSession->nState == SESSION_LINE && lpSession->tpLineDeadline < tpNext)
        tpNext = lpSession->tpLineDeadline;
    if (HasSessionOutput(lpSession)) {
        TimePoint tpStall = lpSession->tpOutputProgress + Milliseconds(OUTPUT_STALL_MS);
        if (tpStall < tpNext)
            tpNext = tpStall;
    }
    return tpNext;
}
