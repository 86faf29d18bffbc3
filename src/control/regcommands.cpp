// The registration commands: add, delete and status.
#include "../common/common.h"
#include "../forwarders/forwarder.h"
#include "../registrations/regstore.h"
#include "commands.h"
#include "options.h"
#include "stats.h"
#include "texts.h"

#include <algorithm>
#include <cstring>
#include <vector>

static void ReportRegistryFailure(AdminSession *lpSession)
{
    ReportError(SZ_BOX_REGISTRY);
    SendReply(lpSession, SZ_REPLY_REGISTRY);
}

// The internal address: a word cut at 15 characters (the next argument then
// starts after the 16th), unless the whole word is an IPv6 literal.
static void ParseInternalAddress(const CommandLine *lpLine, uint32_t &dwPosition, Registration *lpReg)
{
    uint32_t dwStart = dwPosition;
    while (dwStart < lpLine->dwLength && lpLine->lpBuffer[dwStart] == ' ')
        ++dwStart;
    uint32_t dwEnd = dwStart;
    while (dwEnd < lpLine->dwLength && lpLine->lpBuffer[dwEnd] != ' ')
        ++dwEnd;
    uint32_t nChars = dwEnd - dwStart;
    if (nChars > IPV4_TEXT_MAX && nChars < sizeof lpReg->szInternalAddress) {
        char szWord[sizeof lpReg->szInternalAddress];
        std::memcpy(szWord, lpLine->lpBuffer + dwStart, nChars);
        szWord[nChars] = '\0';
        NetAddress address;
        if (NetParseAddress(szWord, 0, &address) == 0 && address.wFamily == NET_AF_INET6) {
            std::memcpy(lpReg->szInternalAddress, szWord, nChars + 1);
            dwPosition = dwEnd + 1;
            return;
        }
    }
    ParseWord(lpLine->lpBuffer, dwPosition, lpLine->dwLength, lpReg->szInternalAddress, IPV4_TEXT_MAX + 1);
}

// The words after the four arguments: NAME=VALUE options, each checked
// before anything changes; other words are passed over.  Returns false
// after replying why an option was refused.
static bool ParseAddOptions(AdminSession *lpSession, const CommandLine *lpLine, uint32_t dwPosition,
                            Registration *lpReg)
{
    std::vector<char> vWord(LINE_MAX_CHARS + 1);
    while (dwPosition < lpLine->dwLength) {
        ParseWord(lpLine->lpBuffer, dwPosition, lpLine->dwLength, vWord.data(), (uint32_t)vWord.size());
        OptionResult nResult = ApplyOptionWord(&lpReg->Options, vWord.data(), lpReg->dwType);
        if (nResult == OPTION_OK)
            continue;
        const char *szReply = nResult == OPTION_UNKNOWN     ? SZ_REPLY_UNKNOWN_OPTION
                              : nResult == OPTION_BAD_VALUE ? SZ_REPLY_BAD_OPTION
                                                            : SZ_REPLY_OPTION_PROTOCOL;
        SendReply(lpSession, szReply, vWord.data());
        return false;
    }
    return true;
}

void AddCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    Registration *lpReg = CreateRegistration();
    if (!lpReg) {
        SendReply(lpSession, SZ_REPLY_NO_MEMORY);
        return;
    }
    uint32_t dwPosition = 0;
    lpReg->wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    ParseInternalAddress(lpLine, dwPosition, lpReg);
    lpReg->wInternalPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    lpReg->dwType = ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    if (!ParseAddOptions(lpSession, lpLine, dwPosition, lpReg)) {
        ReleaseRegistration(lpReg);
        return;
    }

    StoreKey hKey = nullptr;
    if (!StoreNewRegistration(lpReg, &hKey)) {
        ReleaseRegistration(lpReg);
        CommitAndCloseRegistrationKey(hKey);
        ReportRegistryFailure(lpSession);
        return;
    }
    uint32_t dwError = 0;
    int nStart = StartForwarder(lpReg, &dwError);
    if (nStart == START_OK) {
        if (!CommitAndCloseRegistrationKey(hKey)) {
            // The start worked but the store would not keep it: undo the
            // start, so that what runs is what the next start restores.
            StopForwarder(lpReg);
            ReleaseRegistration(lpReg);
            ReportRegistryFailure(lpSession);
            return;
        }
        PushRegistration(lpReg);
        SendReply(lpSession, SZ_REPLY_ACTIVE);
        return;
    }
    if (nStart == START_BIND_FAILED)
        SendReply(lpSession, SZ_REPLY_BIND_FAILED, (uint32_t)lpReg->wPort);
    else
        SendReply(lpSession, SZ_REPLY_THREAD_FAILED, (uint32_t)lpReg->wPort, dwError);
    UnstoreNewRegistration(hKey);
    ReleaseRegistration(lpReg);
    // Nothing is pending after the unstore: this only closes the key.
    CommitAndCloseRegistrationKey(hKey);
}

void DeleteCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    uint32_t dwType = ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    Registration *lpReg = FindRegistration(wPort, dwType);
    if (!lpReg) {
        SendReply(lpSession, SZ_REPLY_NOT_FOUND_OR_DELETED);
        return;
    }
    // The store goes first: when it cannot be changed, the forwarder keeps
    // running and the record stays, so that nothing differs from the store.
    if (!DeleteStoredRegistration(lpReg)) {
        ReportRegistryFailure(lpSession);
        return;
    }
    StopForwarder(lpReg);
    UnlinkRegistration(lpReg);
    SendReply(lpSession, SZ_REPLY_DELETED);
}

static void ReplyStatus(AdminSession *lpSession, const Registration *lpReg)
{
    if (!lpReg)
        SendReply(lpSession, SZ_REPLY_NOT_FOUND);
    else if (lpReg->hThread)
        SendReply(lpSession, SZ_REPLY_ACTIVE);
    else
        SendReply(lpSession, SZ_REPLY_NOT_ACTIVE);
}

void StatusCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    ReplyStatus(lpSession, FindRegistrationByPort(wPort));
}

// "p": the status of the first registration of a port and protocol, where
// "s" answers for the first of the port alone.  The protocol is compared in
// full, as the add stored it.
void ProtocolStatusCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    uint32_t dwType = ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    ReplyStatus(lpSession, FindRegistration(wPort, dwType));
}

void StatsCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    bool bAll = true;
    for (uint32_t i = 0; i < lpLine->dwLength && bAll; ++i)
        bAll = lpLine->lpBuffer[i] == ' ';
    uint16_t wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    // In the store's order, as the store's own listings show them.
    std::vector<const Registration *> vShown;
    for (const Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
        if (bAll || lpReg->wPort == wPort)
            vShown.push_back(lpReg);
    std::stable_sort(vShown.begin(), vShown.end(),
                     [](const Registration *a, const Registration *b) { return a->dwIndex < b->dwIndex; });
    uint32_t dwCount = 0;
    for (const Registration *lpReg : vShown) {
        SendReply(lpSession, SZ_STATS_LINE, FormatStatsWords(lpReg).c_str());
        ++dwCount;
    }
    if (!bAll && dwCount == 0)
        SendReply(lpSession, SZ_REPLY_NOT_FOUND);
    else
        SendReply(lpSession, SZ_REPLY_STATS, dwCount);
}
