// Fuzz target: bytes a client sends on one administrative session, fed in
// pieces through the session's own reader, commands and reply queue.  A
// model of the protocol says which reply lines must come, byte for byte, and
// where the session must end: a line past 4096 characters closes it without
// a reply, "x" replies and ends it, a byte that is no command does nothing.
//
// The store is a file that does not exist, so no add can succeed and the
// registration list stays empty: "s" and "p" find nothing, "-" deletes
// nothing.  "t" would bind real ports, so its letter is fed as "n".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/session.h"
#include "control/texts.h"

namespace {

struct Expected {
    std::string sReply;     // exact, or the prefix of an add's refusal
    bool bAdd;
};

bool IsTokenByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

// Whether the line that starts at nAt is HTTP's: a word of fewer than 64
// token bytes and a colon, or on the first line a method and a space.
// *lpbFirstLine ends once a line has a word or another byte than CR or LF.
bool IsHttpLine(const std::string &sInput, size_t nAt, bool *lpbFirstLine)
{
    static const char *const aszMethods[] = {"GET", "POST", "PUT", "OPTIONS", "HEAD",
                                             "DELETE", "PATCH", "CONNECT", "TRACE"};
    size_t nEnd = nAt;
    while (nEnd < sInput.size() && nEnd - nAt < 64 && IsTokenByte(sInput[nEnd]))
        ++nEnd;
    if (nEnd - nAt >= 64 || nEnd == sInput.size())
        return false;
    std::string sWord = sInput.substr(nAt, nEnd - nAt);
    char cNext = sInput[nEnd];
    if (!sWord.empty() && cNext == ':')
        return true;
    if (*lpbFirstLine && cNext == ' ')
        for (const char *szMethod : aszMethods)
            if (sWord == szMethod)
                return true;
    if (!sWord.empty() || (cNext != '\r' && cNext != '\n'))
        *lpbFirstLine = false;
    return false;
}

// The replies the model predicts, and whether the session ends by itself
// (bClosed: "x", an overrun, or a line of HTTP's).
std::vector<Expected> Model(const std::string &sInput, bool *lpbClosed)
{
    std::vector<Expected> vReplies;
    *lpbClosed = false;
    bool bInLine = false;
    char cCommand = 0;
    size_t nLength = 0;
    bool bBlank = true;     // the line so far holds only spaces
    bool bLineStart = true;
    bool bFirstLine = true;
    for (size_t nAt = 0; nAt < sInput.size(); ++nAt) {
        char c = sInput[nAt];
        if (!bInLine && bLineStart) {
            if (IsHttpLine(sInput, nAt, &bFirstLine)) {
                *lpbClosed = true;
                return vReplies;
            }
            bLineStart = false;
        }
        if (!bInLine) {
            bLineStart = c == '\n';
            if (std::strchr("+-cnspx", c) && c != '\0') {
                bInLine = true;
                cCommand = c;
                nLength = 0;
                bBlank = true;
            }
            continue;
        }
        if (c == '\r')
            continue;
        if (c != '\n') {
            if (nLength >= LINE_MAX_CHARS) {
                *lpbClosed = true;
                return vReplies;
            }
            ++nLength;
            bBlank = bBlank && c == ' ';
            continue;
        }
        bInLine = false;
        bLineStart = true;
        switch (cCommand) {
        case 'n': vReplies.push_back({SZ_REPLY_NOOP, false}); break;
        case 's':
        case 'p': vReplies.push_back({SZ_REPLY_NOT_FOUND, false}); break;
        case '-': vReplies.push_back({SZ_REPLY_NOT_FOUND_OR_DELETED, false}); break;
        case '+': vReplies.push_back({"-", true}); break;
        case 'c':
            vReplies.push_back({bBlank ? "+Statistics of 0 registrations\r\n" : SZ_REPLY_NOT_FOUND, false});
            break;
        case 'x':
            vReplies.push_back({SZ_REPLY_SESSION_CLOSED, false});
            *lpbClosed = true;
            return vReplies;
        }
    }
    return vReplies;
}

bool IsAddRefusal(const std::string &sLine)
{
    static const char *const aszPrefixes[] = {"-Unknown option ", "-Bad value in option ",
                                              "-Option "};
    if (sLine == SZ_REPLY_REGISTRY)
        return true;
    for (const char *szPrefix : aszPrefixes)
        if (sLine.compare(0, std::strlen(szPrefix), szPrefix) == 0)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A store that is not there: every add is refused before it changes
    // anything.
    setenv("FERRYGATE_STORE", "/nonexistent/ferrygate-fuzz/registry.db", 1);
    setenv("FERRYGATE_DESKTOP", "headless", 1);
    // The session has no socket, so its peer's user is unknown: changes are
    // opened, so that the add and the delete run.
    setenv("FERRYGATE_ADMIN_OPEN", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *lpData, size_t nSize)
{
    if (nSize == 0)
        return 0;
    // The first byte chooses the size of the pieces the session receives.
    size_t nPiece = (size_t)(lpData[0] % 64) + 1;
    std::string sInput((const char *)lpData + 1, nSize - 1);
    for (char &c : sInput)
        if (c == 't')
            c = 'n';

    TimePoint tpNow = std::chrono::steady_clock::now();
    AdminSession *lpSession = CreateAdminSession(INVALID_NET_SOCKET, tpNow);
    std::string sOutput;
    bool bOverrun = false;
    for (size_t nDone = 0; nDone < sInput.size() && !lpSession->bClosing;) {
        size_t n = sInput.size() - nDone < nPiece ? sInput.size() - nDone : nPiece;
        lpSession->vInput.assign(sInput.begin() + (std::ptrdiff_t)nDone, sInput.begin() + (std::ptrdiff_t)(nDone + n));
        lpSession->nInputTaken = 0;
        nDone += n;
        bool bOk = RunSessionCommands(lpSession, tpNow);
        // The client reads every reply at once: nothing is held back.
        sOutput.append(lpSession->vOutput.begin() + (std::ptrdiff_t)lpSession->nOutputSent, lpSession->vOutput.end());
        lpSession->vOutput.clear();
        lpSession->nOutputSent = 0;
        if (!bOk) {
            bOverrun = true;
            break;
        }
    }
    bool bClosed = lpSession->bClosing || bOverrun;
    ReleaseAdminSession(lpSession);

    bool bModelClosed = false;
    std::vector<Expected> vExpected = Model(sInput, &bModelClosed);
    if (bClosed != bModelClosed)
        std::abort();
    size_t nPos = 0;
    for (const Expected &expected : vExpected) {
        size_t nEnd = sOutput.find("\r\n", nPos);
        if (nEnd == std::string::npos)
            std::abort();
        std::string sLine = sOutput.substr(nPos, nEnd + 2 - nPos);
        if (expected.bAdd ? !IsAddRefusal(sLine) : sLine != expected.sReply)
            std::abort();
        nPos = nEnd + 2;
    }
    if (nPos != sOutput.size())
        std::abort();
    return 0;
}
