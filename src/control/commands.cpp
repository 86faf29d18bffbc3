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
    EndAdminSession(lpSession);
}

struct CommandEntry {
    char cLetter;
    COMMANDPROC lpfnCommand;
};

static const CommandEntry aCommands[] = {
    {'+', AddCommand},
    {'c', StatsCommand},
    {'-', DeleteCommand},
    {'n', NoOpCommand},
    {'p', ProtocolStatusCommand},
    {'s', StatusCommand},
    {'t', TestPortCommand},
    {'x', EndSessionCommand},
};

COMMANDPROC FindCommand(char cCommand)
{
    for (const CommandEntry &entry : aCommands)
        if (entry.cLetter == cCommand)
            return entry.lpfnCommand;
    return nullptr;
}
