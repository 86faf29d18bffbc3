#include "control.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../common/common.h"
#include "../forwarders/forwarder.h"
#include "../registrations/regstore.h"
#include "../registrations/startup.h"
#include "commands.h"

static NetSocket sAdminListen = INVALID_NET_SOCKET;
static NetEvent hAdminEvent = nullptr;
// Entry 0 is the listener's event; entry k >= 1 belongs to the session whose
// socket is entry k - 1 of vSessions.
static std::vector<NetEvent> vEvents;
static std::vector<NetSocket> vSessions;

const uint32_t INITIAL_LINE_CAPACITY = 32;

int SendReply(NetSocket s, const char *szFormat, ...)
{
    char *lpBuffer = (char *)std::malloc(REPORT_BUFFER_SIZE);
    if (!lpBuffer)
        return 0;
    va_list vaArgs;
    va_start(vaArgs, szFormat);
    size_t nLen = FormatTextV(lpBuffer, REPORT_BUFFER_SIZE, szFormat, vaArgs);
    va_end(vaArgs);
    NetSend(s, lpBuffer, (int)nLen, 0);
    std::free(lpBuffer);
    return 0;
}

void CloseAdminSession(uint32_t dwEntry)
{
    if (dwEntry == 0 || dwEntry >= vEvents.size())
        return;
    NetCloseEvent(vEvents[dwEntry]);
    NetSocket s = vSessions[dwEntry - 1];
    NetShutdown(s, NET_SD_BOTH);
    NetClose(s);
    vEvents[dwEntry] = vEvents.back();
    vEvents.pop_back();
    vSessions[dwEntry - 1] = vSessions.back();
    vSessions.pop_back();
}

static void OpenAdminListener()
{
    uint16_t wAdminPort = GetAdminPort();
    hAdminEvent = NetCreateEvent();
    vEvents.assign(1, hAdminEvent);
    vSessions.clear();
    sAdminListen = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    SockAddrIn saAny = MakeSockAddr(ADDRESS_ANY, wAdminPort);
    if (sAdminListen == INVALID_NET_SOCKET || NetBind(sAdminListen, &saAny) != 0 ||
        NetListen(sAdminListen, NET_SOMAXCONN) != 0) {
        uint32_t dwError = NetLastError();
        if (sAdminListen != INVALID_NET_SOCKET)
            NetClose(sAdminListen);
        sAdminListen = INVALID_NET_SOCKET;
        // Without the listener there is no administration; forwarding and
        // shutdown go on as usual.
        ReportError("Could not listen on administrative port %lu.  Error code %lu returned.\n",
                    (uint32_t)wAdminPort, dwError);
        return;
    }
    NetEventSelect(sAdminListen, hAdminEvent, NET_FD_ACCEPT);
}

static void AcceptAdminSession()
{
    NetEnumEvents(sAdminListen, hAdminEvent);
    SockAddrIn saPeer;
    NetSocket s = NetAccept(sAdminListen, &saPeer);
    if (s == INVALID_NET_SOCKET) {
        uint32_t dwError = NetLastError();
        if (!NetIsWouldBlock(dwError))
            ReportError("Could not accept socket!  %lu\n", dwError);
        return;
    }
    char szPeer[16];
    NetInetNtoa(saPeer.dwAddress, szPeer);
    if (std::strcmp(szPeer, "127.0.0.1") != 0) {
        ReportError("Computer at %s attempted to access administrative port.  Connection was dropped.\n", szPeer);
        SendReply(s, "-Access denied\r\n");
        NetShutdown(s, NET_SD_BOTH);
        NetClose(s);
        return;
    }
    NetEvent hEvent = NetCreateEvent();
    vSessions.push_back(s);
    vEvents.push_back(hEvent);
    NetEventSelect(s, hEvent, NET_FD_READ | NET_FD_CLOSE);
}

static void ServeAdminSession(uint32_t dwEntry)
{
    AdminSession session;
    session.sSocket = vSessions[dwEntry - 1];
    session.hEvent = vEvents[dwEntry];
    session.dwEntry = dwEntry;
    NetEnumEvents(session.sSocket, session.hEvent);
    char cCommand;
    int r = NetRecv(session.sSocket, &cCommand, 1, 0);
    if (r == 1) {
        DispatchCommand(cCommand, &session);
        return;
    }
    // An orderly close, or a connection that failed (a reset): either way the
    // session is over.  A wake-up with nothing to read yet is no failure.
    if (r == 0 || !NetIsWouldBlock(NetLastError()))
        CloseAdminSession(dwEntry);
}

static void TearDownAdmin()
{
    for (size_t k = vEvents.size() - 1; k >= 1; --k) {
        NetCloseEvent(vEvents[k]);
        NetShutdown(vSessions[k - 1], NET_SD_BOTH);
        NetClose(vSessions[k - 1]);
    }
    NetCloseEvent(hAdminEvent);
    hAdminEvent = nullptr;
    if (sAdminListen != INVALID_NET_SOCKET) {
        NetShutdown(sAdminListen, NET_SD_BOTH);
        NetClose(sAdminListen);
        sAdminListen = INVALID_NET_SOCKET;
    }
    std::vector<NetEvent>().swap(vEvents);
    std::vector<NetSocket>().swap(vSessions);
    std::free(lpLineBuffer);
    lpLineBuffer = nullptr;
    dwLineLength = 0;
    dwLineCapacity = 0;
}

static void RunAdminLoop()
{
    while (!bTerminate.load()) {
        NetSetLastError(0);
        uint32_t dwResult = NetWaitForEvents(vEvents.data(), (uint32_t)vEvents.size(), CONTROL_WAIT_MS);
        if (dwResult != NET_WAIT_TIMEOUT) {
            if (bTerminate.load())
                break;
            uint32_t dwError = NetLastError();
            if (dwError != 0) {
                ReportError("WSAWaitForMultipleEvents returned %lu in main program loop and set the last error to %lu.\n",
                            dwResult, dwError);
                bTerminate.store(1);
                break;
            }
            if (dwResult == 0)
                AcceptAdminSession();
            else if (dwResult < vEvents.size())
                ServeAdminSession(dwResult);
        }
        ReapRetiredRegistrations();
    }
}

uint32_t ControlThread(void *)
{
    LoadRegistrations();
    StartAllForwarders();
    lpLineBuffer = (char *)std::calloc(INITIAL_LINE_CAPACITY, 1);
    dwLineLength = 0;
    dwLineCapacity = INITIAL_LINE_CAPACITY;
    OpenAdminListener();
    ShowStartupLine(sAdminListen != INVALID_NET_SOCKET);
    RunAdminLoop();
    TearDownAdmin();
    StopAllForwarders();
    return 0;
}
