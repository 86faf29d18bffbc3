// The command table and the commands that touch no registration.
#include "commands.h"

#include "../common/common.h"
#include "texts.h"

static void NoOpCommand(AdminSession *lpSession, const CommandLine *)
{
    SendReply(lpSession, SZ_REPLY_NOOP);
}

// Whether the port could be bound for TCP now; the error is the one of the
// call that failed, the socket's own when it could not even be opened.
static void TestPortCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    uint32_t dwPort = ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    NetSocket sTest = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    if (sTest == INVALID_NET_SOCKET) {
        SendReply(lpSession, SZ_REPLY_PORT_IN_USE, NetLastError());
        return;
    }
    SockAddrIn saAny = MakeSockAddr(ADDRESS_ANY, (uint16_t)dwPort);
    if (NetBind(sTest, &saAny) != 0)
        SendReply(lpSession, SZ_REPLY_PORT_IN_USE, NetLastError());
    else
        SendReply(lpSession, SZ_REPLY_PORT_AVAILABLE);
    NetShutdown(sTest, NET_SD_BOTH);
    NetClose(sTest);
}

static void EndSessionCommand(AdminSession *lpSession, const CommandLine *)
{
    SendReply(lpSession, SZ_REPLY_SESSION_CLOSED);
    MarkSessionClosing(lpSession);
}

// bChanges: the command changes what the machine exposes, and is served
// only to a session whose peer may do so.
struct CommandEntry {
    char cLetter;
    COMMANDPROC lpfnCommand;
    bool bChanges;
};

static const CommandEntry aCommands[] = {
    {'+', AddCommand, true},
    {'c', StatsCommand, false},
    {'-', DeleteCommand, true},
    {'n', NoOpCommand, false},
    {'p', ProtocolStatusCommand, false},
    {'s', StatusCommand, false},
    {'t', TestPortCommand, false},
    {'x', EndSessionCommand, false},
};

static const CommandEntry *FindCommandEntry(char cCommand)
{
    for (const CommandEntry &entry : aCommands)
        if (entry.cLetter == cCommand)
            return &entry;
    return nullptr;
}

COMMANDPROC FindCommand(char cCommand)
{
    const CommandEntry *lpEntry = FindCommandEntry(cCommand);
    return lpEntry ? lpEntry->lpfnCommand : nullptr;
}

void DispatchCommand(AdminSession *lpSession, char cCommand, const CommandLine *lpLine)
{
    const CommandEntry *lpEntry = FindCommandEntry(cCommand);
    if (!lpEntry)
        return;
    if (lpEntry->bChanges && !lpSession->bMayChange) {
        SendReply(lpSession, lpSession->bPeerKnown ? SZ_REPLY_PERMISSION_DENIED : SZ_REPLY_PEER_UNKNOWN);
        return;
    }
    lpEntry->lpfnCommand(lpSession, lpLine);
}
