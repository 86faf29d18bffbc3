#include "metrics.h"

#include <cstring>
#include <string>
#include <vector>

#include "../common/common.h"
#include "linger.h"
#include "stats.h"
#include "texts.h"

struct MetricsConnection {
    NetSocket sSocket;
    std::string sRequest;
    std::string sResponse;      // once the request is whole
    size_t nSent;
    // Set once at accept and not extended by progress, so a client that trickles bytes cannot hold
    // its entry longer.
    TimePoint tpDeadline;       // the whole exchange ends by then
};

static NetSocket sMetricsListen = INVALID_NET_SOCKET;
// Entry i has the tag METRICS_TAG | (i + 1); a closed one is the last's new place.
static std::vector<MetricsConnection> vConnections;

// The index is shifted by one because the bare METRICS_TAG belongs to the listener: entry 0 gets
// 0x80000001, entry 2 gets 0x80000003.
static uint32_t TagOf(size_t nIndex)
{
    return METRICS_TAG | (uint32_t)(nIndex + 1);
}

void OpenMetricsListener(NetPoller hPoller)
{
    // Without the setting the port is 0 and sMetricsListen stays invalid, which CloseMetrics
    // allows for.
    uint32_t dwPort = ReadSettingNumber("FERRYGATE_METRICS_PORT", 0);
    if (dwPort == 0 || dwPort > 65535)
        return;
    sMetricsListen = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    SockAddrIn saLocal = MakeSockAddr(LoopbackAddress(), (uint16_t)dwPort);
    if (sMetricsListen == INVALID_NET_SOCKET || NetBind(sMetricsListen, &saLocal) != 0 ||
        NetListen(sMetricsListen, NET_SOMAXCONN) != 0) {
        // Read before NetClose, which could replace the error of the call that failed.
        uint32_t dwError = NetLastError();
        if (sMetricsListen != INVALID_NET_SOCKET)
            NetClose(sMetricsListen);
        sMetricsListen = INVALID_NET_SOCKET;
        ReportError(SZ_BOX_METRICS_LISTEN_FAILED, dwPort, dwError);
        return;
    }
    NetSetBlocking(sMetricsListen, 0);
    NetSetInterestTag(hPoller, sMetricsListen, NET_POLL_READ, METRICS_TAG);
}

// Close entry nIndex: at once, or in order once its answer is handed to the
// system whole (so that a request with more bytes than were read, such as a
// body or a second request, does not make the close a reset that cuts the
// answer).
static void CloseConnection(NetPoller hPoller, size_t nIndex, bool bInOrder = false)
{
    NetSocket s = vConnections[nIndex].sSocket;
    if (bInOrder) {
        LingerAndClose(hPoller, s, std::chrono::steady_clock::now());
    } else {
        NetUnwatchClosing(hPoller, s);
        NetShutdown(s, NET_SD_BOTH);
        NetClose(s);
    }
    if (nIndex + 1 < vConnections.size()) {
        vConnections[nIndex] = std::move(vConnections.back());
        NetSetInterestTag(hPoller, vConnections[nIndex].sSocket,
                          vConnections[nIndex].sResponse.empty() ? NET_POLL_READ : NET_POLL_WRITE, TagOf(nIndex));
    }
    vConnections.pop_back();
}

void CloseMetrics(NetPoller hPoller)
{
    // Closing from the end moves no entry, so nothing is watched anew on the way out.
    while (!vConnections.empty())
        CloseConnection(hPoller, vConnections.size() - 1);
    if (sMetricsListen != INVALID_NET_SOCKET) {
        NetUnwatchClosing(hPoller, sMetricsListen);
        NetClose(sMetricsListen);
        sMetricsListen = INVALID_NET_SOCKET;
    }
}

bool IsMetricsReport(const NetReady *lpReady)
{
    return (lpReady->dwTag & METRICS_TAG) != 0;
}

static void AcceptMetricsConnection(NetPoller hPoller, TimePoint tpNow)
{
    SockAddrIn saPeer;
    NetSocket s = NetAccept(sMetricsListen, &saPeer);
    if (s == INVALID_NET_SOCKET)
        return;
    NetSetBlocking(s, 0);
    MetricsConnection connection{s, std::string(), std::string(), 0,
                                 tpNow + std::chrono::milliseconds(METRICS_REQUEST_MS)};
    // Only 127.0.0.1 is served, as on the administrative port.
    char szPeer[16];
    NetInetNtoa(saPeer.dwAddress, szPeer);
    // A refused peer starts with its response already set: it is watched for writing, its request
    // is not read, and it leaves by the same send and close path as the others.
    if (std::strcmp(szPeer, "127.0.0.1") != 0)
        connection.sResponse = "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    vConnections.push_back(std::move(connection));
    NetSetInterestTag(hPoller, s, vConnections.back().sResponse.empty() ? NET_POLL_READ : NET_POLL_WRITE,
                      TagOf(vConnections.size() - 1));
}

static std::string Respond(const char *szStatus, const std::string &sBody)
{
    return std::string("HTTP/1.0 ") + szStatus +
           "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           std::to_string(sBody.size()) + "\r\nConnection: close\r\n\r\n" + sBody;
}

// The answer to a whole request: its first line decides.
static std::string AnswerRequest(const std::string &sRequest)
{
    // For "GET /metrics?x=1 HTTP/1.0" this yields the method "GET" and the target "/metrics?x=1".
    // A line without a second space also works, as the target then runs to its end.
    std::string sLine = sRequest.substr(0, sRequest.find_first_of("\r\n"));
    size_t nSpace = sLine.find(' ');
    std::string sMethod = sLine.substr(0, nSpace);
    std::string sTarget = nSpace == std::string::npos ? "" : sLine.substr(nSpace + 1);
    sTarget = sTarget.substr(0, sTarget.find(' '));
    if (sMethod != "GET" && sMethod != "HEAD")
        return Respond("405 Method Not Allowed", "");
    if (sTarget != "/metrics" && sTarget.rfind("/metrics?", 0) != 0)
        return Respond("404 Not Found", "");
    std::string sResponse = Respond("200 OK", FormatMetricsPage());
    // HEAD keeps the headers of the full page, Content-Length included; the 4 keeps the blank line
    // that ends them.
    if (sMethod == "HEAD")
        sResponse.resize(sResponse.find("\r\n\r\n") + 4);
    return sResponse;
}

enum ServeResult { SERVE_GOES_ON, SERVE_FAILED, SERVE_ANSWERED };

// Whether the connection goes on, is done with (closed by its client or
// failed), or is answered in full.
static ServeResult ServeConnection(NetPoller hPoller, size_t nIndex)
{
    MetricsConnection &connection = vConnections[nIndex];
    if (connection.sResponse.empty()) {
        char ach[2048];
        int nReceived = NetRecv(connection.sSocket, ach, sizeof ach, 0);
        if (nReceived < 0 && NetIsWouldBlock(NetLastError()))
            return SERVE_GOES_ON;
        if (nReceived <= 0)
            return SERVE_FAILED;
        connection.sRequest.append(ach, (size_t)nReceived);
        bool bWhole = connection.sRequest.find("\r\n\r\n") != std::string::npos ||
                      connection.sRequest.find("\n\n") != std::string::npos;
        if (!bWhole && connection.sRequest.size() < METRICS_REQUEST_MAX)
            return SERVE_GOES_ON;
        connection.sResponse = bWhole ? AnswerRequest(connection.sRequest)
                                      : Respond("431 Request Header Fields Too Large", "");
        NetSetInterestTag(hPoller, connection.sSocket, NET_POLL_WRITE, TagOf(nIndex));
    }
    int nSent = NetSend(connection.sSocket, connection.sResponse.data() + connection.nSent,
                        (int)(connection.sResponse.size() - connection.nSent), 0);
    if (nSent < 0)
        return NetIsWouldBlock(NetLastError()) ? SERVE_GOES_ON : SERVE_FAILED;
    connection.nSent += (size_t)nSent;
    return connection.nSent < connection.sResponse.size() ? SERVE_GOES_ON : SERVE_ANSWERED;
}

void ServeMetricsReport(NetPoller hPoller, const NetReady *lpReady, TimePoint tpNow)
{
    if (lpReady->s == sMetricsListen && lpReady->dwTag == METRICS_TAG) {
        AcceptMetricsConnection(hPoller, tpNow);
        return;
    }
    size_t nIndex = (size_t)(lpReady->dwTag & ~METRICS_TAG) - 1;
    if (nIndex >= vConnections.size() || vConnections[nIndex].sSocket != lpReady->s)
        return;
    ServeResult nResult = ServeConnection(hPoller, nIndex);
    if (nResult != SERVE_GOES_ON)
        CloseConnection(hPoller, nIndex, nResult == SERVE_ANSWERED);
}

TimePoint ExpireMetricsConnections(NetPoller hPoller, TimePoint tpNow, TimePoint tpLimit)
{
    TimePoint tpNext = tpLimit;
    for (size_t i = 0; i < vConnections.size();) {
        if (tpNow >= vConnections[i].tpDeadline) {
            // The index stays put after a close, because the last connection may now be at i and
            // needs its own check.
            CloseConnection(hPoller, i);
            continue;
        }
        if (vConnections[i].tpDeadline < tpNext)
            tpNext = vConnections[i].tpDeadline;
        ++i;
    }
    return tpNext;
}
