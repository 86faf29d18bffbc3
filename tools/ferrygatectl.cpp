// ferrygatectl: the local management program.  It sends one command line to
// Ferrygate's administrative port on 127.0.0.1 and prints the reply line.
//
// Exit status: 0 for a "+" reply, 1 for a "-" reply, 2 for a usage error, a
// bad setting, no connection, no reply in time, a reply that is no reply
// line, or a store that "list" cannot read.
#include <chrono>
#include <ctime>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/options.h"
#include "ferrygatectl.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sysinfo.h"
#include "registrations/counters.h"

// Sends one command to a running Ferrygate over a loopback TCP connection and turns the first
// character of its reply into the exit status. main sorts the arguments, BuildCommand checks them
// and writes the protocol line, and the Run functions talk through an AdminLink, which keeps
// unread bytes and what was learned about the "p" command. Replies carry no mark of their command,
// so they must be read in the order the commands were sent. The list command also reads the store
// itself, and reload signals the process instead of connecting. Failures travel up as false with a
// text, which main or a Run function prints.
enum { EXIT_PLUS = 0, EXIT_MINUS = 1, EXIT_TROUBLE = 2 };

const uint32_t DEFAULT_ADMIN_PORT = 256;
const uint32_t DEFAULT_TIMEOUT_S = 60;
const uint32_t MAX_TIMEOUT_S = 86400;
// These are the IP protocol numbers, and the commands sent to Ferrygate name a protocol by them.
const uint32_t TYPE_TCP = 6;
const uint32_t TYPE_UDP = 17;
// More slots than this are not listed: the store's count is not bounded.
const uint32_t MAX_LISTED_SLOTS = 1000000;

// Both texts are compared with whole reply lines, so they must match what Ferrygate sends to the
// letter. The first one shows QueryStatus and RunStats that the command before the no-op was
// passed over; the second one makes QueryStoredStatus try again as TCP.
static const char SZ_NOOP_REPLY[] = "+No-op to you too";
static const char SZ_NOT_FOUND_REPLY[] = "-Registration not found";

static const char SZ_USAGE[] =
    "Usage: ferrygatectl [--port-zero] COMMAND [ARGUMENTS]\n"
    "       ferrygatectl --help | --version\n"
    "\n"
    "Manage a running Ferrygate through its administrative port on 127.0.0.1.\n"
    "\n"
    "Commands:\n"
    "  add EXTPORT ADDRESS INTPORT PROTOCOL [--OPTION=VALUE ...]\n"
    "                        forward external port EXTPORT to ADDRESS:INTPORT and\n"
    "                        keep the registration in the store\n"
    "  delete EXTPORT PROTOCOL\n"
    "                        stop and remove that registration\n"
    "  status EXTPORT [PROTOCOL]\n"
    "                        whether a registration on EXTPORT (of that protocol)\n"
    "                        exists and is active\n"
    "  test PORT             whether TCP port PORT can be bound at the moment\n"
    "  noop                  check that Ferrygate answers\n"
    "  list                  every registration in the store, with its status\n"
    "  stats [EXTPORT]       what each registration (on EXTPORT) has done: open\n"
    "                        and total connections, bytes each way, datagrams\n"
    "                        forwarded and dropped, failed connects, why\n"
    "                        connections ended, the last error and when\n"
    "                        (command \"c\")\n"
    "  reload                ask Ferrygate to read its store again (SIGHUP): what\n"
    "                        is no longer stored stops, what is new starts, and\n"
    "                        what is unchanged keeps its connections (Linux)\n"
    "\n"
    "Options of add (each off, or at its default, unless given):\n"
    "  --listen=ADDRESS      listen on this address only (IPv4 or IPv6; \"::\"\n"
    "                        takes IPv4 and IPv6 clients); default: every IPv4\n"
    "                        address\n"
    "  --idle=SECONDS        TCP: close a connection in which nothing moved for\n"
    "                        that long\n"
    "  --proxy=v1|v2         TCP: tell the internal server the client's address\n"
    "                        with a PROXY protocol header (text v1, binary v2)\n"
    "  --connect-timeout=SECONDS\n"
    "                        TCP: give up a connect to the internal server after\n"
    "                        that long (default 10)\n"
    "  --send-timeout=SECONDS\n"
    "                        TCP: end a connection whose sent bytes stay\n"
    "                        unacknowledged that long (default 120; 0: the\n"
    "                        system's own limit)\n"
    "  --keepalive=IDLE,INTERVAL,COUNT|off\n"
    "                        TCP: keepalive probes (default 60,10,6)\n"
    "  --log=1               TCP: a line for every connection that ends\n"
    "  --busy-poll=MICROSECONDS\n"
    "                        TCP: look for ready sockets that long before\n"
    "                        sleeping (0 to 1000; default 0): shorter round\n"
    "                        trips for processor time\n"
    "  --udp=reply           UDP: pass the internal server's replies back to each\n"
    "                        sender\n"
    "  --udp-idle=SECONDS    UDP replies: a sender's association ends after that\n"
    "                        long without traffic (default 60)\n"
    "  --udp-max=N           UDP replies: at most N senders at once, the least\n"
    "                        recently active one goes first (default 4096)\n"
    "\n"
    "Ports are decimal numbers 1 to 65535; --port-zero allows 0 too.  ADDRESS is\n"
    "an IPv4 address in dotted decimal (four numbers 0 to 255, no leading zeros)\n"
    "or an IPv6 address (fe80::1%eth0 with its scope).\n"
    "PROTOCOL is tcp, udp, 6 (TCP) or 17 (UDP).  Nothing is sent when an argument\n"
    "is wrong.\n"
    "\n"
    "The reply line is printed without its line end; where it carries an error\n"
    "code, the system's name for the code follows in parentheses.  Exit status:\n"
    "0 for a reply that starts with \"+\", 1 for one that starts with \"-\", 2 for a\n"
    "usage error, a bad setting, no connection, no reply in time, an answer that\n"
    "is no reply line, or (for list) a store that cannot be read.\n"
    "\n"
    "Status by protocol (list, status with PROTOCOL) uses the command \"p\"; a\n"
    "Ferrygate that does not know it is asked by port alone, and a note says so.\n"
    "\n"
    "Environment (an empty value counts as unset):\n"
    "  FERRYGATE_ADMIN_PORT  the administrative port, 1 to 65535 (default 256)\n"
    "  FERRYGATECTL_TIMEOUT  seconds to wait for a reply, 1 to 86400 (default 60;\n"
    "                        Ferrygate holds its reply while it shows a message\n"
    "                        to its user)\n"
    "  FERRYGATE_STORE       the store file that \"list\" reads\n"
    "  FERRYGATE_ADMIN_GROUP the group that a refused add or delete is told to join\n"
    "                        (default ferrygate)\n"
    "\n"
    "--version prints the version of ferrygatectl.\n";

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
    // The digit limit is checked before the arithmetic so that a long input cannot wrap: ten
    // digits reach at most 9999999999, far within 64 bits, and the test against qwMax then sees
    // the true value.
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

// Leading zeros count towards the five digits, so "00080" is port 80 but "000080" is refused. Zero
// passes only with bPortZero, and *lpdwPort keeps its old value on failure.
static bool ParsePort(const char *sz, bool bPortZero, uint32_t *lpdwPort)
{
    uint64_t qw;
    if (!ParseDecimal(sz, 5, 65535, &qw) || (qw == 0 && !bPortZero))
        return false;
    *lpdwPort = (uint32_t)qw;
    return true;
}

// Only all-lower and all-upper spellings match, so "Tcp" is refused.
static bool ParseProtocol(const char *sz, uint32_t *lpdwType)
{
    if (std::strcmp(sz, "tcp") == 0 || std::strcmp(sz, "TCP") == 0 || std::strcmp(sz, "6") == 0) {
        *lpdwType = TYPE_TCP;
        return true;
    }
    if (std::strcmp(sz, "udp") == 0 || std::strcmp(sz, "UDP") == 0 || std::strcmp(sz, "17") == 0) {
        *lpdwType = TYPE_UDP;
        return true;
    }
    return false;
}

// The length is checked before parsing, with one character left for the terminating NUL. The
// family test is needed because the parser may also accept addresses that are not IPv6. NetStartup
// must have run first.
static bool IsIpv6Literal(const char *sz)
{
    NetAddress address;
    return std::strlen(sz) < ADDRESS_TEXT_SIZE && NetParseAddress(sz, 0, &address) == 0 &&
           address.wFamily == NET_AF_INET6;
}

// Whether an internal address may be sent: an IPv4 address in dotted decimal,
// four numbers 0 to 255 without leading zeros (which Ferrygate would read as
// octal), or an IPv6 literal (with a %scope where it needs one).  The one
// place that decides which internal addresses are sent.
static bool IsInternalAddress(const char *sz)
{
    // A colon cannot occur in dotted decimal, so it alone decides which of the two rules applies.
    if (std::strchr(sz, ':'))
        return IsIpv6Literal(sz);
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0 && *sz++ != '.')
            return false;
        size_t nDigits = 0;
        uint32_t dwValue = 0;
        // Takes up to four digits, one more than allowed, so that a part such as "1000" shows up
        // below as too long. The bound also keeps dwValue from overflowing.
        while (sz[nDigits] >= '0' && sz[nDigits] <= '9' && nDigits < 4)
            dwValue = dwValue * 10 + (uint32_t)(sz[nDigits++] - '0');
        // A single "0" is a valid part, but "01" and "00" are not.
        if (nDigits == 0 || nDigits > 3 || dwValue > 255 || (nDigits > 1 && sz[0] == '0'))
            return false;
        sz += nDigits;
    }
    // The text must end after the fourth part. This refuses "1.2.3.4.5" and also a trailing space,
    // which would split the command line into wrong words.
    return *sz == '\0';
}

static std::string ProtocolText(uint32_t dwType)
{
    if (dwType == TYPE_TCP)
        return "tcp";
    if (dwType == TYPE_UDP)
        return "udp";
    // The store may hold other protocol numbers than the two that add accepts; list shows those as
    // plain numbers.
    return std::to_string(dwType);
}

// "N" and, where the system has a name for it, "N: name".
static std::string DescribeError(uint32_t dwError)
{
    std::string sText = GetSystemErrorText(dwError);
    return std::to_string(dwError) + (sText.empty() ? "" : ": " + sText);
}

// ---------------------------------------------------------------------------
// Settings.

struct CtlSettings {
    // ReadSettings keeps this within 1 to 65535. ConnectAdmin relies on that when it splits the
    // port into two bytes, and RunReload when it casts it to 16 bits.
    uint32_t dwAdminPort;
    uint32_t dwTimeoutS;
};

// A number setting: unset or empty gives the default; anything else must be
// a decimal number dwMin to dwMax.
static bool ReadSetting(const char *szName, uint32_t dwDefault, uint32_t dwMin, uint32_t dwMax, const char *szWhat,
                        uint32_t *lpdwValue, std::string *lpsError)
{
    const char *sz = std::getenv(szName);
    if (!sz || !*sz) {
        *lpdwValue = dwDefault;
        return true;
    }
    uint64_t qw;
    // ParseDecimal checks the upper bound and this line the lower one. The message is built from
    // the same bounds, so an admin port of "0" is answered with "must be a port number 1 to
    // 65535".
    if (!ParseDecimal(sz, 10, dwMax, &qw) || qw < dwMin) {
        *lpsError = std::string(szName) + " must be " + szWhat + " " + std::to_string(dwMin) + " to " +
                    std::to_string(dwMax) + ", not \"" + sz + "\"";
        return false;
    }
    *lpdwValue = (uint32_t)qw;
    return true;
}

static bool ReadSettings(CtlSettings *lpSettings, std::string *lpsError)
{
    // The port is read first and a failure stops there, so with two bad settings only the port is
    // reported.
    return ReadSetting("FERRYGATE_ADMIN_PORT", DEFAULT_ADMIN_PORT, 1, 65535, "a port number", &lpSettings->dwAdminPort,
                       lpsError) &&
           ReadSetting("FERRYGATECTL_TIMEOUT", DEFAULT_TIMEOUT_S, 1, MAX_TIMEOUT_S, "a number of seconds",
                       &lpSettings->dwTimeoutS, lpsError);
}

// ---------------------------------------------------------------------------
// The connection.

// How a Ferrygate answers "p", the status by port and protocol.
enum { PSTATUS_UNTRIED = 0, PSTATUS_KNOWN = 1, PSTATUS_UNKNOWN = 2 };

// One connection to the administrative port, with what has been read past
// the last reply line.
struct AdminLink {
    // ConnectAdmin opens the socket, and the Run function that called it closes it.
    NetSocket s;
    // One receive may bring several lines or part of one. What follows the line just returned must
    // stay here, because it is the start of the next reply.
    std::string sPending;
    uint32_t dwTimeoutS;
    bool bTimedOut;         // a reply did not come in time
    // Begins as PSTATUS_UNTRIED and is settled by the first QueryStatus, then kept for as long as
    // the connection lasts.
    int nProtocolStatus;    // PSTATUS_*
};

// What the user is told when no Ferrygate answers on the port.
static std::string DescribeNoConnection(uint32_t dwPort, uint32_t dwError)
{
    std::string s = "cannot connect to Ferrygate on 127.0.0.1 port " + std::to_string(dwPort) + " (error " +
                    DescribeError(dwError) + ")";
    // The answer has three cases: 1 for running, 0 for not running, and anything else, where the
    // text only asks the question.
    int nRunning = IsProgramRunning("ferrygate");
    if (nRunning == 1)
        s += "; a ferrygate process runs: is it still starting, or does it serve another port (FERRYGATE_ADMIN_PORT)?";
    else if (nRunning == 0)
        s += "; no ferrygate process seems to run";
    else
        s += "; is it running?";
    return s;
}

// On failure the socket is already closed and set to INVALID_NET_SOCKET, so callers close the link
// only after a success.
static bool ConnectAdmin(AdminLink *lpLink, const CtlSettings &settings, std::string *lpsError)
{
    lpLink->dwTimeoutS = settings.dwTimeoutS;
    lpLink->bTimedOut = false;
    lpLink->nProtocolStatus = PSTATUS_UNTRIED;
    SockAddrIn sa;
    std::memset(&sa, 0, sizeof sa);
    sa.wFamily = NET_AF_INET;
    // The port goes in network byte order, high byte first, built by shifting so that the
    // machine's own order does not matter: the default 256 becomes the bytes 1 and 0.
    const uint8_t abPort[2] = {(uint8_t)(settings.dwAdminPort >> 8), (uint8_t)settings.dwAdminPort};
    std::memcpy(&sa.wPort, abPort, 2);
    sa.dwAddress = NetInetAddr("127.0.0.1");
    lpLink->s = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    if (lpLink->s == INVALID_NET_SOCKET || NetConnect(lpLink->s, &sa) != NET_CONNECT_DONE) {
        // The error is fetched before NetClose, which could replace it with its own.
        uint32_t dwError = NetLastError();
        if (lpLink->s != INVALID_NET_SOCKET)
            NetClose(lpLink->s);
        lpLink->s = INVALID_NET_SOCKET;
        *lpsError = DescribeNoConnection(settings.dwAdminPort, dwError);
        return false;
    }
    return true;
}

// Send whole command lines (each with its CR LF).
static bool SendLines(AdminLink *lpLink, const std::string &sLines, std::string *lpsError)
{
    size_t nDone = 0;
    while (nDone < sLines.size()) {
        // A send may take only part of the data, so the loop goes on from nDone until every byte
        // is out.
        int r = NetSend(lpLink->s, sLines.data() + nDone, (int)(sLines.size() - nDone), 0);
        if (r <= 0) {
            *lpsError = "the connection to Ferrygate failed (error " + DescribeError(NetLastError()) + ")";
            return false;
        }
        nDone += (size_t)r;
    }
    return true;
}

// Read the next reply line (without CR LF).
static bool ReadReply(AdminLink *lpLink, std::string *lpsReply, std::string *lpsError)
{
    // The deadline covers the whole line, so bytes that trickle in do not extend the wait. The
    // steady clock keeps it right when the system time is changed.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(lpLink->dwTimeoutS);
    for (;;) {
        // The pending bytes are searched before the socket is touched, because the wanted line may
        // have arrived together with an earlier one. Waiting first could then run into the
        // timeout.
        size_t nEnd = lpLink->sPending.find('\n');
        if (nEnd != std::string::npos) {
            *lpsReply = lpLink->sPending.substr(0, nEnd);
            // Removes the line with its line feed and leaves the rest for the next call.
            lpLink->sPending.erase(0, nEnd + 1);
            if (!lpsReply->empty() && lpsReply->back() == '\r')
                lpsReply->pop_back();
            return true;
        }
        auto tNow = std::chrono::steady_clock::now();
        if (tNow >= tEnd) {
            lpLink->bTimedOut = true;
            *lpsError = "no reply from Ferrygate within " + std::to_string(lpLink->dwTimeoutS) +
                        " s; it may be waiting for its desktop user to close a message";
            return false;
        }
        // The cast rounds down, so with less than a millisecond left it gives 0 and the loop would
        // spin. Adding 1 avoids that. The longest timeout, 86400 s, is 86400000 ms and fits the
        // 32-bit argument.
        auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count() + 1;
        // A wait that brings no data goes back to the top, where the clock check is the only place
        // that declares a timeout.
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

// Send one command line and read its reply line.
static bool Converse(AdminLink *lpLink, const std::string &sCommand, std::string *lpsReply, std::string *lpsError)
{
    // This pairing of one line with one reply holds only for commands that Ferrygate answers;
    // QueryStatus and RunStats send a no-op behind a command that may get no reply.
    return SendLines(lpLink, sCommand + "\r\n", lpsError) && ReadReply(lpLink, lpsReply, lpsError);
}

// The status of the first registration of a port and protocol ("p").  A
// Ferrygate that does not know "p" passes its line over without a reply; a
// no-op sent right behind the first "p" tells the two kinds apart at once,
// without waiting.  From then on, one that does not know it is asked by port
// alone ("s").
static bool QueryStatus(AdminLink *lpLink, uint32_t dwPort, uint32_t dwType, std::string *lpsReply,
                        std::string *lpsError)
{
    std::string sByProtocol = "p " + std::to_string(dwPort) + " " + std::to_string(dwType);
    if (lpLink->nProtocolStatus == PSTATUS_KNOWN)
        return Converse(lpLink, sByProtocol, lpsReply, lpsError);
    if (lpLink->nProtocolStatus == PSTATUS_UNTRIED) {
        // For port 80 and TCP this sends "p 80 6" and "n" together. A Ferrygate that knows "p"
        // gives two replies, the status and the no-op's, and one that does not gives only the
        // second.
        if (!SendLines(lpLink, sByProtocol + "\r\nn\r\n", lpsError) || !ReadReply(lpLink, lpsReply, lpsError))
            return false;
        if (*lpsReply != SZ_NOOP_REPLY) {
            lpLink->nProtocolStatus = PSTATUS_KNOWN;
            std::string sNoop;
            // The first reply was the status, so the no-op's reply is still on its way. It must be
            // read here, or the next command on this link would take it for its own answer.
            return ReadReply(lpLink, &sNoop, lpsError);
        }
        // The one reply to expect has been read, so the link is in step again for the "s" command
        // below.
        lpLink->nProtocolStatus = PSTATUS_UNKNOWN;
    }
    return Converse(lpLink, "s " + std::to_string(dwPort), lpsReply, lpsError);
}

// Goes to standard error so that standard output holds nothing but the replies or the table.
static void NoteStatusByPort()
{
    std::fprintf(stderr, "ferrygatectl: this Ferrygate does not know the status by protocol (\"p\"): each status is "
                         "that of the first registration on its port\n");
}

// ---------------------------------------------------------------------------
// Replies.

// The error code that a reply carries ("Error code N" or "Error code is N").
static bool FindErrorCode(const std::string &sReply, uint32_t *lpdwError)
{
    static const char SZ_MARK[] = "Error code ";
    size_t nAt = sReply.find(SZ_MARK);
    if (nAt == std::string::npos)
        return false;
    // sizeof counts the terminating NUL, hence the minus one; nAt then stands right behind the
    // mark. "Error code 13" and "Error code is 13" both lead to 13.
    nAt += sizeof SZ_MARK - 1;
    if (sReply.compare(nAt, 3, "is ") == 0)
        nAt += 3;
    size_t nEnd = nAt;
    while (nEnd < sReply.size() && sReply[nEnd] >= '0' && sReply[nEnd] <= '9')
        ++nEnd;
    uint64_t qw;
    // The digits are cut out because ParseDecimal refuses text behind a number. When no digit
    // follows the mark, the piece is empty and is refused as well.
    if (!ParseDecimal(sReply.substr(nAt, nEnd - nAt).c_str(), 10, 0xffffffffu, &qw))
        return false;
    *lpdwError = (uint32_t)qw;
    return true;
}

// Print a reply line as it came, with the system's name for its error code.
static void PrintReply(const std::string &sReply)
{
    uint32_t dwError;
    std::string sName;
    if (FindErrorCode(sReply, &dwError))
        sName = GetSystemErrorText(dwError);
    // sName is empty both for a reply without a code and for a code that the system has no name
    // for; either way the reply is printed unchanged.
    if (sName.empty())
        std::printf("%s\n", sReply.c_str());
    else
        std::printf("%s (%s)\n", sReply.c_str(), sName.c_str());
}

// A refused change: how to get the right to it.  Ferrygate serves changes to
// root (an administrator on Windows), to its own user and to the members of
// its administrative group.
static void NoteHowToGetTheRight(const std::string &sReply)
{
    if (sReply.compare(0, 18, "-Permission denied") != 0)
        return;
    const char *szGroup = std::getenv("FERRYGATE_ADMIN_GROUP");
    if (!szGroup || !*szGroup)
        szGroup = "ferrygate";
    std::fprintf(stderr,
                 "ferrygatectl: only the machine's administrators may add and delete registrations: run it as "
                 "root (sudo ferrygatectl ...),\n"
                 "  or join the group \"%s\" (sudo adduser \"$USER\" %s); on Windows, run it "
                 "as an administrator\n",
                 szGroup, szGroup);
}

// Also rules out the empty line, so callers may look at the first character once this has returned
// true.
static bool IsReplyLine(const std::string &sReply)
{
    return !sReply.empty() && (sReply[0] == '+' || sReply[0] == '-');
}

static int FailNoReplyLine(const std::string &sReply)
{
    if (sReply.empty())
        return FailTrouble("no reply line: Ferrygate sent an empty line");
    return FailTrouble("no reply line: \"" + sReply + "\"");
}

// ---------------------------------------------------------------------------
// The commands.

// What the arguments ask for.
struct CtlCommand {
    std::string sLine;      // the command line to send; empty for a status by protocol
    bool bChanges;          // add or delete
    uint32_t dwPort;        // the external port
    uint32_t dwType;        // for a status by protocol
};

static int RunOneCommand(const CtlCommand &cmd, const CtlSettings &settings)
{
    AdminLink link;
    std::string sError, sReply;
    if (!ConnectAdmin(&link, settings, &sError))
        return FailTrouble(sError);
    bool bAnswered = cmd.sLine.empty() ? QueryStatus(&link, cmd.dwPort, cmd.dwType, &sReply, &sError)
                                       : Converse(&link, cmd.sLine, &sReply, &sError);
    NetClose(link.s);
    if (!bAnswered) {
        if (cmd.bChanges && link.bTimedOut)
            sError += "; the command may still take effect (check with 'ferrygatectl status " +
                      std::to_string(cmd.dwPort) + "')";
        return FailTrouble(sError);
    }
    if (!IsReplyLine(sReply))
        return FailNoReplyLine(sReply);
    PrintReply(sReply);
    NoteHowToGetTheRight(sReply);
    if (link.nProtocolStatus == PSTATUS_UNKNOWN)
        NoteStatusByPort();
    return sReply[0] == '+' ? EXIT_PLUS : EXIT_MINUS;
}

// The status of a stored registration.  A protocol number other than TCP's
// and UDP's is kept as the add gave it while Ferrygate runs, and becomes TCP
// when Ferrygate loads it: both are asked for.
static bool QueryStoredStatus(AdminLink *lpLink, const StoredRegistration &reg, std::string *lpsReply,
                              std::string *lpsError)
{
    if (!QueryStatus(lpLink, reg.wPort, reg.dwType, lpsReply, lpsError))
        return false;
    // Only a Ferrygate that knows "p" is asked again, because "s" ignores the protocol and would
    // give the same answer. A registration stored with protocol 99 is asked for as "p PORT 99"
    // and, when that is not found, as "p PORT 6".
    if (*lpsReply == SZ_NOT_FOUND_REPLY && reg.dwType != TYPE_TCP && reg.dwType != TYPE_UDP &&
        lpLink->nProtocolStatus == PSTATUS_KNOWN)
        return QueryStatus(lpLink, reg.wPort, TYPE_TCP, lpsReply, lpsError);
    return true;
}

static int RunList(const CtlSettings &settings)
{
    std::vector<StoredRegistration> vRegs;
    bool bCut = false;
    std::string sError;
    uint32_t dwError = ReadStoredRegistrations(vRegs, MAX_LISTED_SLOTS, &bCut, &sError);
    if (dwError != 0) {
        // What is wrong with the store, in its own words ("the store is
        // damaged"), with the code and the file.
        char szCause[256];
        DescribeStoreError(dwError, szCause, sizeof szCause);
        return FailTrouble(sError + ": " + szCause + " (error " + std::to_string(dwError) + ", store " +
                           GetStoreLocation() + ")");
    }
    AdminLink link;
    if (!ConnectAdmin(&link, settings, &sError))
        return FailTrouble(sError);
    if (vRegs.empty())
        std::printf("No registrations.\n");
    else
        std::printf("%-6s %-8s %-25s %-40s %s\n", "PORT", "PROTOCOL", "INTERNAL", "STATUS", "OPTIONS");
    int nExit = EXIT_PLUS;
    for (const StoredRegistration &reg : vRegs) {
        std::string sReply;
        if (!QueryStoredStatus(&link, reg, &sReply, &sError)) {
            nExit = FailTrouble(sError);
            break;
        }
        if (!IsReplyLine(sReply)) {
            nExit = FailNoReplyLine(sReply);
            break;
        }
        // An IPv6 address in brackets, so that its port stands apart.
        bool bIpv6 = reg.sInternalAddress.find(':') != std::string::npos;
        std::string sInternal = (bIpv6 ? "[" + reg.sInternalAddress + "]" : reg.sInternalAddress) + ":" +
                                std::to_string(reg.wInternalPort);
        // A stored listening address that is no address is no option: it is
        // shown as the text the store holds.
        std::string sOptions = reg.sOptions;
        if (reg.bListenUnusable)
            sOptions = "(stored ListenAddress \"" + reg.sUnusableListen + "\" is no address)" +
                       (sOptions.empty() ? "" : " " + sOptions);
        char szLine[512];
        std::snprintf(szLine, sizeof szLine, "%-6u %-8s %-25s %-40s %s", (unsigned)reg.wPort,
                      ProtocolText(reg.dwType).c_str(), sInternal.c_str(), sReply.c_str(), sOptions.c_str());
        std::string sLine = szLine;
        while (!sLine.empty() && sLine.back() == ' ')
            sLine.pop_back();
        std::printf("%s\n", sLine.c_str());
    }
    NetClose(link.s);
    if (link.nProtocolStatus == PSTATUS_UNKNOWN)
        NoteStatusByPort();
    if (bCut && nExit == EXIT_PLUS)
        std::fprintf(stderr, "ferrygatectl: only the first %lu slots are listed\n", (unsigned long)MAX_LISTED_SLOTS);
    return nExit;
}

// The words KEY=VALUE of a statistics line, by key.
static std::map<std::string, std::string> SplitWords(const std::string &sLine)
{
    std::map<std::string, std::string> mapWords;
    size_t nAt = 0;
    while (nAt < sLine.size()) {
        size_t nEnd = sLine.find(' ', nAt);
        if (nEnd == std::string::npos)
            nEnd = sLine.size();
        std::string sWord = sLine.substr(nAt, nEnd - nAt);
        size_t nEquals = sWord.find('=');
        // Splits at the first "=", so a value may itself contain one. Words without "=" are
        // dropped, which also covers the empty words between two blanks, and the last of two equal
        // keys wins. "port=80 open=2" gives port as 80 and open as 2.
        if (nEquals != std::string::npos)
            mapWords[sWord.substr(0, nEquals)] = sWord.substr(nEquals + 1);
        nAt = nEnd + 1;
    }
    return mapWords;
}

// The last error as text: its code, its system name and when, or "-".
static std::string DescribeLastError(const std::map<std::string, std::string> &mapWords)
{
    auto itCode = mapWords.find("last-error");
    auto itTime = mapWords.find("last-error-time");
    // A missing code and the code 0 both mean that there is no error to show.
    if (itCode == mapWords.end() || itCode->second == "0")
        return "-";
    uint64_t qwCode = 0, qwTime = 0;
    ParseDecimal(itCode->second.c_str(), 10, 0xffffffffu, &qwCode);
    std::string sText = itCode->second;
    std::string sName = GetSystemErrorText((uint32_t)qwCode);
    if (!sName.empty())
        sText += " (" + sName + ")";
    // The time is left out when it is missing, not a number or 0. Otherwise it is taken as seconds
    // since the epoch and shown in local time.
    if (itTime != mapWords.end() && ParseDecimal(itTime->second.c_str(), 20, UINT64_MAX, &qwTime) && qwTime) {
        time_t t = (time_t)qwTime;
        char szWhen[32];
        if (std::strftime(szWhen, sizeof szWhen, "%Y-%m-%d %H:%M:%S", std::localtime(&t)))
            sText += std::string(" at ") + szWhen;
    }
    return sText;
}

// Why the connections ended, the reasons with a count only: "idle:2,
// client-closed:5" as "client-closed:5,idle:2" in the reply's order; "-" for
// none (or a Ferrygate that does not tell).
static std::string DescribeEndings(const std::map<std::string, std::string> &mapWords)
{
    std::string sText;
    for (int n = 0; n < ENDED_REASON_COUNT; ++n) {
        auto it = mapWords.find(std::string("ended-") + ENDED_REASON_NAMES[n]);
        if (it == mapWords.end() || it->second == "0")
            continue;
        sText += (sText.empty() ? "" : ",") + std::string(ENDED_REASON_NAMES[n]) + ":" + it->second;
    }
    return sText.empty() ? "-" : sText;
}

// What each registration (of one port) has done, as a table.  A Ferrygate
// that does not count answers the no-op sent behind the command first.
static int RunStats(const CtlSettings &settings, const std::string &sCommand)
{
    AdminLink link;
    std::string sError, sLine;
    if (!ConnectAdmin(&link, settings, &sError))
        return FailTrouble(sError);
    std::vector<std::string> vRows;
    bool bOk = SendLines(&link, sCommand + "\r\nn\r\n", &sError);
    while (bOk && (bOk = ReadReply(&link, &sLine, &sError)) && !sLine.empty() && sLine[0] == '*')
        vRows.push_back(sLine.substr(1));
    std::string sNoop;
    if (bOk && sLine != SZ_NOOP_REPLY)
        bOk = ReadReply(&link, &sNoop, &sError);
    NetClose(link.s);
    if (!bOk)
        return FailTrouble(sError);
    if (sLine == SZ_NOOP_REPLY)
        return FailTrouble("this Ferrygate does not count what its registrations do (no \"c\" command)");
    if (!IsReplyLine(sLine))
        return FailNoReplyLine(sLine);
    if (sLine[0] == '-') {
        PrintReply(sLine);
        return EXIT_MINUS;
    }
    std::printf("%-6s %-8s %-8s %6s %11s %14s %14s %11s %9s %8s %-24s %s\n", "PORT", "PROTOCOL", "STATUS", "OPEN",
                "CONNECTIONS", "BYTES-IN", "BYTES-OUT", "DATAGRAMS", "DROPPED", "FAILED", "ENDED", "LAST ERROR");
    for (const std::string &sRow : vRows) {
        std::map<std::string, std::string> mapWords = SplitWords(sRow);
        auto Word = [&mapWords](const char *szKey) { return mapWords.count(szKey) ? mapWords[szKey] : "?"; };
        std::printf("%-6s %-8s %-8s %6s %11s %14s %14s %11s %9s %8s %-24s %s\n", Word("port").c_str(),
                    Word("protocol").c_str(), Word("status").c_str(), Word("open").c_str(),
                    Word("connections").c_str(), Word("bytes-in").c_str(), Word("bytes-out").c_str(),
                    Word("datagrams-forwarded").c_str(), Word("datagrams-dropped").c_str(),
                    Word("failed-connects").c_str(), DescribeEndings(mapWords).c_str(),
                    DescribeLastError(mapWords).c_str());
    }
    return EXIT_PLUS;
}

// Ask the Ferrygate of the administrative port to read its store again.
static int RunReload(const CtlSettings &settings)
{
    uint32_t dwPid = 0;
    std::string sError;
    // The port tells which ferrygate process is meant; no connection is opened. Success means that
    // the request was made, and nothing here waits for the store to be read.
    if (RequestStoreReload("ferrygate", (uint16_t)settings.dwAdminPort, &dwPid, &sError) != 0)
        return FailTrouble("cannot ask Ferrygate to read its store again: " + sError);
    std::printf("+Reload requested from process %lu\n", (unsigned long)dwPid);
    return EXIT_PLUS;
}

// The command for the arguments (the verb first), or a usage error.
static bool BuildCommand(const std::vector<const char *> &vArgs, const std::vector<std::string> &vOptions,
                         bool bPortZero, CtlCommand *lpCmd, std::string *lpsError)
{
    // vArgs must not be empty, which main makes sure of.
    std::string sVerb = vArgs[0];
    size_t nArgs = vArgs.size() - 1;
    // With a verb alone this points just past the last argument, so every branch checks nArgs
    // before it reads from lpArgs.
    const char *const *lpArgs = vArgs.data() + 1;
    uint32_t dwInternalPort = 0, dwType = 0;
    lpCmd->bChanges = sVerb == "add" || sVerb == "delete";
    lpCmd->dwPort = 0;
    lpCmd->dwType = 0;
    const std::string sPortRange = bPortZero ? "0 to 65535" : "1 to 65535";
    // Both helpers set the error text and return false, so a branch can report and leave in one
    // statement.
    auto WrongCount = [&](const char *szForm) {
        *lpsError = std::string("usage: ferrygatectl ") + szForm;
        return false;
    };
    auto Bad = [&](const std::string &sWhat, const char *szValue) {
        *lpsError = sWhat + ": \"" + szValue + "\"";
        return false;
    };
    // Checked ahead of the verbs, so an option given with an unknown verb is reported as misplaced
    // before the verb itself is.
    if (!vOptions.empty() && sVerb != "add") {
        *lpsError = std::string("\"--") + vOptions[0] + "\" is an option of add only";
        return false;
    }
    if (sVerb == "add") {
        if (nArgs != 4)
            return WrongCount("add EXTPORT ADDRESS INTPORT tcp|udp [--OPTION=VALUE ...]");
        if (!ParsePort(lpArgs[0], bPortZero, &lpCmd->dwPort))
            return Bad("EXTPORT must be a port number " + sPortRange, lpArgs[0]);
        if (!IsInternalAddress(lpArgs[1]))
            return Bad("ADDRESS must be an IPv4 address in dotted decimal, such as 127.0.0.1, or an IPv6 address",
                       lpArgs[1]);
        if (!ParsePort(lpArgs[2], bPortZero, &dwInternalPort))
            return Bad("INTPORT must be a port number " + sPortRange, lpArgs[2]);
        if (!ParseProtocol(lpArgs[3], &dwType))
            return Bad("PROTOCOL must be tcp, udp, 6 or 17", lpArgs[3]);
        lpCmd->sLine = "+ " + std::to_string(lpCmd->dwPort) + " " + lpArgs[1] + " " + std::to_string(dwInternalPort) +
                       " " + std::to_string(dwType);
        // The options go as NAME=VALUE words, checked by Ferrygate's own
        // rules first.
        RegistrationOptions options;
        InitRegistrationOptions(&options);
        for (const std::string &sOption : vOptions) {
            // Needs the protocol, so the options are checked after all other arguments. The filled
            // options structure is not used further: what is sent is the words themselves, each
            // appended only after it has been accepted.
            OptionResult nResult = ApplyOptionWord(&options, sOption.c_str(), dwType);
            if (nResult == OPTION_UNKNOWN)
                return Bad("unknown option", ("--" + sOption).c_str());
            if (nResult == OPTION_BAD_VALUE)
                return Bad("bad value in option", ("--" + sOption).c_str());
            if (nResult == OPTION_WRONG_PROTOCOL)
                return Bad("option does not apply to " + ProtocolText(dwType), ("--" + sOption).c_str());
            lpCmd->sLine += " " + sOption;
        }
        return true;
    }
    if (sVerb == "delete") {
        if (nArgs != 2)
            return WrongCount("delete EXTPORT tcp|udp");
        if (!ParsePort(lpArgs[0], bPortZero, &lpCmd->dwPort))
            return Bad("EXTPORT must be a port number " + sPortRange, lpArgs[0]);
        if (!ParseProtocol(lpArgs[1], &dwType))
            return Bad("PROTOCOL must be tcp, udp, 6 or 17", lpArgs[1]);
        lpCmd->sLine = "- " + std::to_string(lpCmd->dwPort) + " " + std::to_string(dwType);
        return true;
    }
    if (sVerb == "status") {
        if (nArgs != 1 && nArgs != 2)
            return WrongCount("status EXTPORT [tcp|udp]");
        if (!ParsePort(lpArgs[0], bPortZero, &lpCmd->dwPort))
            return Bad("EXTPORT must be a port number " + sPortRange, lpArgs[0]);
        if (nArgs == 1) {
            lpCmd->sLine = "s " + std::to_string(lpCmd->dwPort);
            return true;
        }
        // Stored in the command instead of the local dwType, because no line is written here and
        // RunOneCommand passes the protocol on to QueryStatus.
        if (!ParseProtocol(lpArgs[1], &lpCmd->dwType))
            return Bad("PROTOCOL must be tcp, udp, 6 or 17", lpArgs[1]);
        // Left empty on purpose: this is how RunOneCommand recognises a status by protocol.
        lpCmd->sLine.clear();
        return true;
    }
    if (sVerb == "test") {
        if (nArgs != 1)
            return WrongCount("test PORT");
        if (!ParsePort(lpArgs[0], bPortZero, &lpCmd->dwPort))
            return Bad("PORT must be a port number " + sPortRange, lpArgs[0]);
        lpCmd->sLine = "t " + std::to_string(lpCmd->dwPort);
        return true;
    }
    if (sVerb == "noop") {
        if (nArgs != 0)
            return WrongCount("noop");
        lpCmd->sLine = "n";
        return true;
    }
    *lpsError = "unknown command \"" + sVerb + "\"";
    return false;
}

int main(int argc, char **argv)
{
    // Options may stand anywhere; no argument of a command starts with "--".
    std::vector<const char *> vArgs;
    std::vector<std::string> vOptions;
    bool bPortZero = false;
    // Addresses are read by the socket layer.
    uint32_t dwError = NetStartup();
    if (dwError != 0)
        return FailTrouble("the socket layer did not start (error " + DescribeError(dwError) + ")");
    // Arguments are taken from left to right, so --help or --version wins over anything behind it,
    // but not over an unknown option in front of it.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(SZ_USAGE, stdout);
            return EXIT_PLUS;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ferrygatectl %s\n", FERRYGATE_VERSION);
            return EXIT_PLUS;
        }
        // Tested by its exact name before the general "--" cases, which would refuse it for having
        // no "=". Options with a value are kept without their dashes, the form in which they are
        // sent.
        if (std::strcmp(argv[i], "--port-zero") == 0)
            bPortZero = true;
        else if (std::strncmp(argv[i], "--", 2) == 0 && std::strchr(argv[i], '='))
            vOptions.push_back(argv[i] + 2);
        else if (std::strncmp(argv[i], "--", 2) == 0)
            return FailUsage(std::string("unknown option \"") + argv[i] + "\"");
        else
            vArgs.push_back(argv[i]);
    }
    if (vArgs.empty())
        return FailUsage("no command given");
    // Filled in only by BuildCommand; list, reload and stats never read it.
    CtlCommand cmd;
    std::string sError;
    bool bList = std::strcmp(vArgs[0], "list") == 0;
    bool bReload = std::strcmp(vArgs[0], "reload") == 0;
    bool bStats = std::strcmp(vArgs[0], "stats") == 0;
    std::string sStats = "c";
    if (bStats) {
        uint32_t dwStatsPort = 0;
        if (vArgs.size() > 2 || !vOptions.empty())
            return FailUsage("usage: ferrygatectl stats [PORT]");
        if (vArgs.size() == 2 && !ParsePort(vArgs[1], bPortZero, &dwStatsPort))
            return FailUsage(std::string("PORT must be a port number: \"") + vArgs[1] + "\"");
        // Gives "c" for all registrations or, for example, "c 8080" for those on one port.
        if (vArgs.size() == 2)
            sStats += " " + std::to_string(dwStatsPort);
    }
    if (bList && (vArgs.size() != 1 || !vOptions.empty()))
        return FailUsage("usage: ferrygatectl list");
    if (bReload && (vArgs.size() != 1 || !vOptions.empty()))
        return FailUsage("usage: ferrygatectl reload");
    if (!bList && !bReload && !bStats && !BuildCommand(vArgs, vOptions, bPortZero, &cmd, &sError))
        return FailUsage(sError);
    CtlSettings settings;
    // The settings are read after the arguments have been checked, so a wrong argument is reported
    // before a bad environment variable.
    if (!ReadSettings(&settings, &sError))
        return FailTrouble(sError);
    if (bReload)
        return RunReload(settings);
    if (bStats)
        return RunStats(settings, sStats);
    int nExit = bList ? RunList(settings) : RunOneCommand(cmd, settings);
    NetCleanup();
    return nExit;
}
