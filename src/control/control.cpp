// The control loop: one readiness wait over the administrative listener and
// every session, each ready entry served without waiting on any of them.
#include "control.h"

#include <cstring>

#include "../common/common.h"
#include "../common/repeats.h"
#include "../forwarders/forwarder.h"
#include "../platform/desktop.h"
#include "../platform/service.h"
#include "../registrations/regstore.h"
#include "../registrations/startup.h"
#include "linger.h"
#include "metrics.h"
#include "reload.h"
#include "session.h"
#include "texts.h"

// Reports taken from one wait; more ready sockets are reported by the next.
static const int MAX_READY = 64;

static NetSocket sAdminListen = INVALID_NET_SOCKET;
static NetSocket sReloadWatch = INVALID_NET_SOCKET;
static NetPoller hAdminPoller = nullptr;
// The session table: entry k - 1 holds the session with dwEntryPlusOne k, so
// that k is never 0, the listener's place in the wait, and serves as the
// session's tag in the poller.
static std::vector<AdminSession *> vSessions;

static TimePoint Now()
{
    return std::chrono::steady_clock::now();
}

// Close the session at entry k (>= 1); the last session moves into its
// place.  In order, the connection ends after every reply handed to the
// system (see linger.h); otherwise at once, dropping what is not delivered.
static void CloseAdminSession(uint32_t dwEntryPlusOne, bool bInOrder = false)
{
    if (dwEntryPlusOne == 0 || dwEntryPlusOne > vSessions.size())
        return;
    AdminSession *lpSession = vSessions[dwEntryPlusOne - 1];
    if (!bInOrder) {
        NetUnwatchClosing(hAdminPoller, lpSession->sSocket);
    } else if (lpSession->bInputEnded) {
        NetUnwatchClosing(hAdminPoller, lpSession->sSocket);
        NetShutdownAndClose(lpSession->sSocket);
        lpSession->sSocket = INVALID_NET_SOCKET;
    } else {
        LingerAndClose(hAdminPoller, lpSession->sSocket, Now());
        lpSession->sSocket = INVALID_NET_SOCKET;
    }
    ReleaseAdminSession(lpSession);
    if (dwEntryPlusOne < vSessions.size()) {
        vSessions[dwEntryPlusOne - 1] = vSessions.back();
        vSessions[dwEntryPlusOne - 1]->dwEntryPlusOne = dwEntryPlusOne;
    }
    vSessions.pop_back();
}

// The listener takes only 127.0.0.1, so that no other host can reach it at
// all; other loopback sources still reach it and are refused.
static void OpenAdminListener()
{
    uint16_t wAdminPort = GetAdminPort();
    vSessions.clear();
    sAdminListen = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    SockAddrIn saLocal = MakeSockAddr(LoopbackAddress(), wAdminPort);
    if (sAdminListen == INVALID_NET_SOCKET || NetBind(sAdminListen, &saLocal) != 0 ||
        NetListen(sAdminListen, NET_SOMAXCONN) != 0) {
        uint32_t dwError = NetLastError();
        if (sAdminListen != INVALID_NET_SOCKET)
            NetClose(sAdminListen);
        sAdminListen = INVALID_NET_SOCKET;
        // Without the listener there is no administration; forwarding and
        // shutdown go on as usual.
        ReportError(SZ_BOX_LISTEN_FAILED, (uint32_t)wAdminPort, dwError);
        return;
    }
    NetSetBlocking(sAdminListen, 0);
    NetSetInterest(hAdminPoller, sAdminListen, NET_POLL_READ);
}

static void RefusePeer(NetSocket s, const char *szPeer)
{
    ReportError(SZ_BOX_ACCESS_ATTEMPT, szPeer);
    NetSend(s, SZ_REPLY_ACCESS_DENIED, (int)std::strlen(SZ_REPLY_ACCESS_DENIED), 0);
    NetShutdown(s, NET_SD_BOTH);
    NetClose(s);
}

static void AcceptAdminSession()
{
    SockAddrIn saPeer;
    NetSocket s = NetAccept(sAdminListen, &saPeer);
    if (s == INVALID_NET_SOCKET) {
        uint32_t dwError = NetLastError();
        if (!NetIsWouldBlock(dwError))
            ReportError(SZ_BOX_ACCEPT_FAILED, dwError);
        return;
    }
    char szPeer[16];
    NetInetNtoa(saPeer.dwAddress, szPeer);
    if (std::strcmp(szPeer, "127.0.0.1") != 0) {
        RefusePeer(s, szPeer);
        return;
    }
    AdminSession *lpSession = CreateAdminSession(s, Now());
    if (!lpSession) {
        NetClose(s);
        return;
    }
    vSessions.push_back(lpSession);
    lpSession->dwEntryPlusOne = (uint32_t)vSessions.size();
}

// What the wait is to watch the session for: its input while it takes
// input, and writability while replies wait.
static void WatchSession(const AdminSession *lpSession)
{
    uint32_t dwConditions = 0;
    if (WantsSessionInput(lpSession))
        dwConditions |= NET_POLL_READ;
    if (HasSessionOutput(lpSession))
        dwConditions |= NET_POLL_WRITE;
    NetSetInterestTag(hAdminPoller, lpSession->sSocket, dwConditions, lpSession->dwEntryPlusOne);
}

// Serve session k for what its wait reported, then close it if it is over.
// Returns true when the session was closed (the last one took its place).
static bool ServeAdminSession(uint32_t dwEntryPlusOne, TimePoint tpNow)
{
    AdminSession *lpSession = vSessions[dwEntryPlusOne - 1];
    bool bOk = true;
    if (lpSession->bWritable)
        bOk = FlushSessionOutput(lpSession, tpNow);
    if (bOk && lpSession->bReadable)
        bOk = ReceiveSessionInput(lpSession, tpNow);
    // A line past LINE_MAX_CHARS ends the session, once the replies before
    // it have gone.
    if (bOk && !RunSessionCommands(lpSession, tpNow))
        MarkSessionClosing(lpSession);
    lpSession->bReadable = lpSession->bWritable = false;
    SessionEnd nEnd = bOk ? CheckSessionEnd(lpSession, Now()) : SESSION_STALLED;
    // A client that reads nothing gets a reset: the system would otherwise
    // hold what it has queued for it long after the close.
    if (bOk && nEnd == SESSION_STALLED)
        NetSetAbortiveClose(lpSession->sSocket);
    if (nEnd != SESSION_GOES_ON) {
        CloseAdminSession(dwEntryPlusOne, nEnd == SESSION_DONE);
        return true;
    }
    WatchSession(lpSession);
    return false;
}

// How long the wait may last: until the next line or output deadline of a
// session or the end of a metrics request (those past it are closed now),
// at most CONTROL_WAIT_MS, so that bTerminate is seen in time.
static int ComputeWaitMs(TimePoint tpNow)
{
    TimePoint tpNext = ExpireMetricsConnections(hAdminPoller, tpNow,
                                                tpNow + std::chrono::milliseconds(CONTROL_WAIT_MS));
    tpNext = ExpireLingering(hAdminPoller, tpNow, tpNext);
    for (const AdminSession *lpSession : vSessions)
        tpNext = NextSessionDeadline(lpSession, tpNext);
    auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(tpNext - tpNow).count() + 1;
    return nMs < 0 ? 0 : (int)nMs;
}

// One wait and the entries it found ready, the listener first, then the
// sessions in table order.  Returns false when the wait failed.
static bool RunAdminPass(NetReady *lpReady)
{
    int nReady = NetWaitPoller(hAdminPoller, lpReady, MAX_READY, ComputeWaitMs(Now()));
    if (nReady < 0) {
        uint32_t dwError = NetLastError();
        ReportError(SZ_BOX_WAIT_FAILED, WAIT_FAILED_RESULT, dwError);
        return false;
    }
    if (bTerminate.load())
        return true;
    // A reload asked for runs before the commands of this pass, so that a
    // command sent after the request sees the store it asked to read.
    bool bReload = TakeReloadRequests();
    if (bReloadRequested.exchange(0) || bReload)
        ReloadRegistrations();
    bool bAccept = false;
    for (int i = 0; i < nReady; ++i) {
        // A connection closing in order, or a metrics client, is served at
        // once: nothing it does waits.
        if (IsLingerReport(&lpReady[i])) {
            ServeLingerReport(hAdminPoller, &lpReady[i]);
            continue;
        }
        if (IsMetricsReport(&lpReady[i])) {
            ServeMetricsReport(hAdminPoller, &lpReady[i], Now());
            continue;
        }
        if (lpReady[i].s == sReloadWatch)
            continue;
        if (lpReady[i].s == sAdminListen) {
            bAccept = true;
            continue;
        }
        uint32_t dwEntryPlusOne = lpReady[i].dwTag;
        if (dwEntryPlusOne == 0 || dwEntryPlusOne > vSessions.size() ||
            vSessions[dwEntryPlusOne - 1]->sSocket != lpReady[i].s)
            continue;
        AdminSession *lpSession = vSessions[dwEntryPlusOne - 1];
        lpSession->bReadable = (lpReady[i].dwConditions & NET_POLL_READ) != 0;
        lpSession->bWritable = (lpReady[i].dwConditions & NET_POLL_WRITE) != 0;
    }
    if (bAccept)
        AcceptAdminSession();
    TimePoint tpNow = Now();
    for (uint32_t dwEntryPlusOne = 1; dwEntryPlusOne <= vSessions.size();)
        if (!ServeAdminSession(dwEntryPlusOne, tpNow))
            ++dwEntryPlusOne;
    return true;
}

static void RunAdminLoop()
{
    NetReady aReady[MAX_READY];
    if (!hAdminPoller) {
        ReportError(SZ_BOX_WAIT_FAILED, WAIT_FAILED_RESULT, NetLastError());
        bTerminate.store(1);
    }
    while (!bTerminate.load()) {
        if (!RunAdminPass(aReady)) {
            bTerminate.store(1);
            break;
        }
        ReapRetiredRegistrations();
        FlushRepeatedLines(false);
    }
    FlushRepeatedLines(true);
}

// Each open session is closed without a reply, the last table entry first;
// then the listener.  Connections closing in order are closed now.
static void TearDownAdmin()
{
    while (!vSessions.empty())
        CloseAdminSession((uint32_t)vSessions.size());
    std::vector<AdminSession *>().swap(vSessions);
    CloseMetrics(hAdminPoller);
    CloseLingering(hAdminPoller);
    if (sReloadWatch != INVALID_NET_SOCKET)
        NetSetInterest(hAdminPoller, sReloadWatch, 0);
    CloseReloadWatch();
    sReloadWatch = INVALID_NET_SOCKET;
    NetDestroyPoller(hAdminPoller);
    hAdminPoller = nullptr;
    if (sAdminListen != INVALID_NET_SOCKET) {
        NetShutdown(sAdminListen, NET_SD_BOTH);
        NetClose(sAdminListen);
        sAdminListen = INVALID_NET_SOCKET;
    }
}

uint32_t ControlThread(void *)
{
    LoadRegistrations();
    StartAllForwarders();
    hAdminPoller = NetCreatePoller();
    sReloadWatch = hAdminPoller ? OpenReloadWatch() : INVALID_NET_SOCKET;
    if (sReloadWatch != INVALID_NET_SOCKET)
        NetSetInterest(hAdminPoller, sReloadWatch, NET_POLL_READ);
    OpenAdminListener();
    // A service that cannot be managed is not ready: it stops, and its
    // manager sees the failure.  Elsewhere it runs on without the port.
    if (sAdminListen == INVALID_NET_SOCKET && IsServiceManaged()) {
        TearDownAdmin();
        StopAllForwarders();
        bTerminate.store(1);
        PostQuit(EXIT_NO_ADMIN_PORT);
        return EXIT_NO_ADMIN_PORT;
    }
    OpenMetricsListener(hAdminPoller);
    ShowStartupLine(sAdminListen != INVALID_NET_SOCKET);
    NotifyServiceReady();
    RunAdminLoop();
    TearDownAdmin();
    StopAllForwarders();
    return 0;
}
