#include "commands.h"

#include "../common/common.h"
#include "cmdline.h"

char *lpLineBuffer = nullptr;
uint32_t dwLineLength = 0;
uint32_t dwLineCapacity = 0;

int ReadCommandArguments(const AdminSession *lpSession)
{
    int nResult = ReadCommandLine(lpSession->sSocket, lpSession->hEvent, lpLineBuffer, dwLineLength, dwLineCapacity);
    if (nResult == READLINE_OVERRUN)
        CloseAdminSession(lpSession->dwEntry);
    return nResult == READLINE_OK;
}

static void NoOpCommand(const AdminSession *lpSession)
{
    if (!ReadCommandArguments(lpSession))
        return;
    SendReply(lpSession->sSocket, "+No-op to you too\r\n");
}

static void TestPortCommand(const AdminSession *lpSession)
{
    if (!ReadCommandArguments(lpSession))
        return;
    uint32_t dwPosition = 0;
    uint32_t dwPort = ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    NetSocket sTest = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    SockAddrIn saAny = MakeSockAddr(ADDRESS_ANY, (uint16_t)dwPort);
    if (NetBind(sTest, &saAny) != 0) {
        uint32_t dwError = NetLastError();
        SendReply(lpSession->sSocket, "-Could not BIND; port might be in use.  Error code %lu returned.\r\n", dwError);
    } else {
        SendReply(lpSession->sSocket, "+Port available at the moment.\r\n");
    }
    if (sTest != INVALID_NET_SOCKET) {
        NetShutdown(sTest, NET_SD_BOTH);
        NetClose(sTest);
    }
}

static void EndSessionCommand(const AdminSession *lpSession)
{
    if (!ReadCommandArguments(lpSession))
        return;
    SendReply(lpSession->sSocket, "+Session closed\r\n");
    CloseAdminSession(lpSession->dwEntry);
}

void DispatchCommand(char cCommand, const AdminSession *lpSession)
{
    switch (cCommand) {
    case '+':
        AddCommand(lpSession);
        break;
    case '-':
        DeleteCommand(lpSession);
        break;
    case 's':
        StatusCommand(lpSession);
        break;
    case 'p':
        ProtocolStatusCommand(lpSession);
        break;
    case 'n':
        NoOpCommand(lpSession);
        break;
    case 't':
        TestPortCommand(lpSession);
        break;
    case 'x':
        EndSessionCommand(lpSession);
        break;
    default:
        break;
    }
}
