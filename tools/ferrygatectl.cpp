// ferrygatectl: the local management program.  It sends one command line to
// Ferrygate's administrative port on 127.0.0.1 and prints the reply line.
//
// Exit status: 0 for a "+" reply, 1 for a "-" reply, 2 for a usage error, no
// connection, no reply in time, a reply that is no reply line, or a store
// that "list" cannot read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ferrygatectl.h"
#include "platform/net.h"

enum { EXIT_PLUS = 0, EXIT_MINUS = 1, EXIT_TROUBLE = 2 };

const uint32_t DEFAULT_ADMIN_PORT = 256;
const uint32_t DEFAULT_TIMEOUT_S = 60;
const size_t MAX_ADDRESS_CHARS = 15;
// More slots than this are not listed: the store's count is not bounded.
const uint32_t MAX_LISTED_SLOTS = 1000000;

static const char SZ_USAGE[] =
    "Usage: ferrygatectl COMMAND [ARGUMENTS]\n"
    "\n"
    "Manage a running Ferrygate through its administrative port on 127.0.0.1.\n"
    "\n"
    "Commands:\n"
    "  add EXTPORT ADDRESS INTPORT PROTOCOL\n"
    "                        forward external port EXTPORT to ADDRESS:INTPORT and\n"
    "                        keep the registration in the store\n"
    "  delete EXTPORT PROTOCOL\n"
    "                        stop and remove that registration\n"
    "  status EXTPORT        whether a registration on EXTPORT exists and is active\n"
    "  test PORT             whether TCP port PORT can be bound at the moment\n"
    "  noop                  check that Ferrygate answers\n"
    "  list                  every registration in the store, with its status\n"
    "\n"
    "Ports are decimal numbers 0 to 65535.  ADDRESS is a dotted IPv4 address of\n"
    "at most 15 characters.  PROTOCOL is tcp, udp or an IP protocol number\n"
    "(6 is TCP, 17 is UDP).\n"
    "\n"
    "The reply line is printed without its line end.  Exit status: 0 for a reply\n"
    "that starts with \"+\", 1 for one that starts with \"-\", 2 for a usage error,\n"
    "no connection, no reply in time, or (for list) a store that cannot be read.\n"
    "\n"
    "Environment:\n"
    "  FERRYGATE_ADMIN_PORT  the administrative port (default 256)\n"
    "  FERRYGATECTL_TIMEOUT  seconds to wait for a reply (default 60; Ferrygate\n"
    "                        holds its reply while it shows a message to its user)\n"
    "  FERRYGATE_STORE       the store file that \"list\" reads\n";

static int FailUsage(const std::string &sMessage)
{
    std::fprintf(stderr, "ferrygatectl: %s\nTry 'ferrygatectl --help'.\n", sMessage.c_str());
    return EXIT_TROUBLE;
}

static int FailTrouble(const std::string &sMessage)
{
    std::fprintf(stderr, "ferrygatectl: %s\n", sMessage.c_str());
    return EXIT_TROUBLE;
}

// A decimal number of at most nMaxDigits digits and no more than qwMax; no
// sign, no spaces.
static bool ParseDecimal(const char *sz, size_t nMaxDigits, uint64_t qwMax, uint64_t *lpqwValue)
{
    size_t nLen = std::strlen(sz);
    if (nLen == 0 || nLen > nMaxDigits)
        return false;
    uint64_t qw = 0;
    for (size_t i = 0; i < nLen; ++i) {
        if (sz[i] < '0' || sz[i] > '9')
            return false;
        qw = qw * 10 + (uint64_t)(sz[i] - '0');
    }
    if (qw > qwMax)
        return false;
    *lpqwValue = qw;
    return true;
}

static bool ParsePort(const char *sz, uint32_t *lpdwPort)
{
    uint64_t qw;
    if (!ParseDecimal(sz, 5, 65535, &qw))
        return false;
    *lpdwPort = (uint32_t)qw;
    return true;
}

static bool ParseProtocol(const char *sz, uint32_t *lpdwType)
{
    if (std::strcmp(sz, "tcp") == 0 || std::strcmp(sz, "TCP") == 0) {
        *lpdwType = 6;
        return true;
    }
    if (std::strcmp(sz, "udp") == 0 || std::strcmp(sz, "UDP") == 0) {
        *lpdwType = 17;
        return true;
    }
    uint64_t qw;
    if (!ParseDecimal(sz, 10, 0xffffffffu, &qw))
        return false;
    *lpdwType = (uint32_t)qw;
    return true;
}

// One word of the command line: 1 to 15 visible characters, so that it can
// neither end the line nor split into two arguments.
static bool IsAddressWord(const char *sz)
{
    size_t nLen = std::strlen(sz);
    if (nLen == 0 || nLen > MAX_ADDRESS_CHARS)
        return false;
    for (size_t i = 0; i < nLen; ++i)
        if ((unsigned char)sz[i] <= ' ' || (unsigned char)sz[i] >= 127)
            return false;
    return true;
}

// A setting from the environment, as Ferrygate reads its own: unset, empty
// or no number gives the default.
static uint32_t ReadEnvNumber(const char *szName, uint32_t dwDefault, uint32_t dwMax)
{
    const char *sz = std::getenv(szName);
    uint64_t qw;
    if (!sz || !ParseDecimal(sz, 10, dwMax, &qw))
        return dwDefault;
    return (uint32_t)qw;
}

static std::string ProtocolText(uint32_t dwType)
{
    if (dwType == 6)
        return "tcp";
    if (dwType == 17)
        return "udp";
    return std::to_string(dwType);
}

// One connection to the administrative port, with what has been read past
// the last reply line.
struct AdminLink {
    NetSocket s;
    std::string sPending;
    uint32_t dwTimeoutS;
};

static bool ConnectAdmin(AdminLink *lpLink, std::string *lpsError)
{
    uint32_t dwPort = ReadEnvNumber("FERRYGATE_ADMIN_PORT", DEFAULT_ADMIN_PORT, 65535);
    lpLink->dwTimeoutS = ReadEnvNumber("FERRYGATECTL_TIMEOUT", DEFAULT_TIMEOUT_S, 86400);
    if (lpLink->dwTimeoutS == 0)
        lpLink->dwTimeoutS = DEFAULT_TIMEOUT_S;
    SockAddrIn sa;
    std::memset(&sa, 0, sizeof sa);
    sa.wFamily = NET_AF_INET;
    const uint8_t abPort[2] = {(uint8_t)(dwPort >> 8), (uint8_t)dwPort};
    std::memcpy(&sa.wPort, abPort, 2);
    sa.dwAddress = NetInetAddr("127.0.0.1");
    lpLink->s = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    if (lpLink->s == INVALID_NET_SOCKET || NetConnect(lpLink->s, &sa) != NET_CONNECT_DONE) {
        uint32_t dwError = NetLastError();
        if (lpLink->s != INVALID_NET_SOCKET)
            NetClose(lpLink->s);
        lpLink->s = INVALID_NET_SOCKET;
        *lpsError = "cannot connect to Ferrygate on 127.0.0.1 port " + std::to_string(dwPort) +
                    " (error " + std::to_string(dwError) + "); is it running?";
        return false;
    }
    return true;
}

static bool SendAll(NetSocket s, const std::string &sData)
{
    size_t nDone = 0;
    while (nDone < sData.size()) {
        int r = NetSend(s, sData.data() + nDone, (int)(sData.size() - nDone), 0);
        if (r <= 0)
            return false;
        nDone += (size_t)r;
    }
    return true;
}

// Send one command line and read its reply line (without CR LF).
static bool Converse(AdminLink *lpLink, const std::string &sCommand, std::string *lpsReply, std::string *lpsError)
{
    if (!SendAll(lpLink->s, sCommand + "\r\n")) {
        *lpsError = "the connection to Ferrygate failed (error " + std::to_string(NetLastError()) + ")";
        return false;
    }
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(lpLink->dwTimeoutS);
    for (;;) {
        size_t nEnd = lpLink->sPending.find('\n');
        if (nEnd != std::string::npos) {
            *lpsReply = lpLink->sPending.substr(0, nEnd);
            lpLink->sPending.erase(0, nEnd + 1);
            if (!lpsReply->empty() && lpsReply->back() == '\r')
                lpsReply->pop_back();
            return true;
        }
        auto tNow = std::chrono::steady_clock::now();
        if (tNow >= tEnd) {
            *lpsError = "no reply from Ferrygate within " + std::to_string(lpLink->dwTimeoutS) + " s";
            return false;
        }
        auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count() + 1;
        if (NetWaitReadable(lpLink->s, (uint32_t)nLeftMs) <= 0)
            continue;
        char ab[512];
        int r = NetRecv(lpLink->s, ab, sizeof ab, 0);
        if (r <= 0) {
            *lpsError = "Ferrygate closed the connection without a reply";
            return false;
        }
        lpLink->sPending.append(ab, (size_t)r);
    }
}

static int ExitForReply(const std::string &sReply)
{
    if (!sReply.empty() && sReply[0] == '+')
        return EXIT_PLUS;
    if (!sReply.empty() && sReply[0] == '-')
        return EXIT_MINUS;
    return FailTrouble("not a reply line: \"" + sReply + "\"");
}

static int RunOneCommand(const std::string &sCommand)
{
    AdminLink link;
    std::string sError, sReply;
    if (!ConnectAdmin(&link, &sError))
        return FailTrouble(sError);
    bool bAnswered = Converse(&link, sCommand, &sReply, &sError);
    NetClose(link.s);
    if (!bAnswered)
        return FailTrouble(sError);
    int nExit = ExitForReply(sReply);
    if (nExit != EXIT_TROUBLE)
        std::printf("%s\n", sReply.c_str());
    return nExit;
}

static int RunList()
{
    std::vector<StoredRegistration> vRegs;
    bool bCut = false;
    std::string sError;
    uint32_t dwError = ReadStoredRegistrations(vRegs, MAX_LISTED_SLOTS, &bCut, &sError);
    if (dwError != 0)
        return FailTrouble(sError + " (error " + std::to_string(dwError) + ")");
    AdminLink link;
    if (!ConnectAdmin(&link, &sError))
        return FailTrouble(sError);
    if (vRegs.empty())
        std::printf("No registrations.\n");
    else
        std::printf("%-6s %-8s %-21s %s\n", "PORT", "PROTOCOL", "INTERNAL", "STATUS");
    int nExit = EXIT_PLUS;
    for (const StoredRegistration &reg : vRegs) {
        std::string sReply;
        if (!Converse(&link, "s " + std::to_string(reg.wPort), &sReply, &sError)) {
            nExit = FailTrouble(sError);
            break;
        }
        std::string sInternal = reg.sInternalAddress + ":" + std::to_string(reg.wInternalPort);
        std::printf("%-6u %-8s %-21s %s\n", (unsigned)reg.wPort, ProtocolText(reg.dwType).c_str(), sInternal.c_str(),
                    sReply.c_str());
    }
    NetClose(link.s);
    if (bCut && nExit == EXIT_PLUS)
        std::fprintf(stderr, "ferrygatectl: only the first %lu slots are listed\n", (unsigned long)MAX_LISTED_SLOTS);
    return nExit;
}

// The command line to send for the arguments, or a usage error.
static bool BuildCommand(int argc, char **argv, std::string *lpsCommand, std::string *lpsError)
{
    std::string sVerb = argv[1];
    int nArgs = argc - 2;
    char **lpArgs = argv + 2;
    uint32_t dwPort = 0, dwInternalPort = 0, dwType = 0;
    auto WrongCount = [&](const char *szForm) {
        *lpsError = std::string("usage: ferrygatectl ") + szForm;
        return false;
    };
    auto Bad = [&](const std::string &sWhat, const char *szValue) {
        *lpsError = sWhat + ": \"" + szValue + "\"";
        return false;
    };
    if (sVerb == "add") {
        if (nArgs != 4)
            return WrongCount("add EXTPORT ADDRESS INTPORT tcp|udp|NUMBER");
        if (!ParsePort(lpArgs[0], &dwPort))
            return Bad("EXTPORT must be a port number 0 to 65535", lpArgs[0]);
        if (!IsAddressWord(lpArgs[1]))
            return Bad("ADDRESS must be 1 to 15 characters without spaces or control characters", lpArgs[1]);
        if (!ParsePort(lpArgs[2], &dwInternalPort))
            return Bad("INTPORT must be a port number 0 to 65535", lpArgs[2]);
        if (!ParseProtocol(lpArgs[3], &dwType))
            return Bad("PROTOCOL must be tcp, udp or a number", lpArgs[3]);
        *lpsCommand = "+ " + std::to_string(dwPort) + " " + lpArgs[1] + " " + std::to_string(dwInternalPort) + " " +
                      std::to_string(dwType);
        return true;
    }
    if (sVerb == "delete") {
        if (nArgs != 2)
            return WrongCount("delete EXTPORT tcp|udp|NUMBER");
        if (!ParsePort(lpArgs[0], &dwPort))
            return Bad("EXTPORT must be a port number 0 to 65535", lpArgs[0]);
        if (!ParseProtocol(lpArgs[1], &dwType))
            return Bad("PROTOCOL must be tcp, udp or a number", lpArgs[1]);
        *lpsCommand = "- " + std::to_string(dwPort) + " " + std::to_string(dwType);
        return true;
    }
    if (sVerb == "status" || sVerb == "test") {
        if (nArgs != 1)
            return WrongCount(sVerb == "status" ? "status EXTPORT" : "test PORT");
        if (!ParsePort(lpArgs[0], &dwPort))
            return Bad("the port must be a number 0 to 65535", lpArgs[0]);
        *lpsCommand = (sVerb == "status" ? "s " : "t ") + std::to_string(dwPort);
        return true;
    }
    if (sVerb == "noop") {
        if (nArgs != 0)
            return WrongCount("noop");
        *lpsCommand = "n";
        return true;
    }
    *lpsError = "unknown command \"" + sVerb + "\"";
    return false;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(SZ_USAGE, stdout);
        return 0;
    }
    if (argc < 2)
        return FailUsage("no command given");
    uint32_t dwError = NetStartup();
    if (dwError != 0)
        return FailTrouble("the socket layer did not start (error " + std::to_string(dwError) + ")");
    int nExit;
    if (std::strcmp(argv[1], "list") == 0) {
        nExit = argc == 2 ? RunList() : FailUsage("usage: ferrygatectl list");
    } else {
        std::string sCommand, sError;
        nExit = BuildCommand(argc, argv, &sCommand, &sError) ? RunOneCommand(sCommand) : FailUsage(sError);
    }
    NetCleanup();
    return nExit;
}
