// Sockets and readiness waits.
//
// The system's own code sees sockets only through this header: one socket
// type, the 16-byte IPv4 address record, small outcome codes and the
// platform's error number to print.  Every call means the same on every
// platform; the backend does the translating.
//
// Error numbers: a failing call leaves the platform's error code in the
// calling thread's last socket error (NetLastError).  Read it on the line
// after the call.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uintptr_t NetSocket;
const NetSocket INVALID_NET_SOCKET = ~(NetSocket)0;

// The IPv4 socket address: family, port and address in network byte order,
// eight zero bytes.
struct SockAddrIn {
    uint16_t wFamily;
    uint16_t wPort;
    uint32_t dwAddress;
    uint8_t  abZero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "the IPv4 socket address is 16 bytes");

enum { NET_AF_INET = 2, NET_AF_INET6 = 23 };

// Any socket address: IPv4 or IPv6, the port in network byte order.  An
// IPv4 address takes the first four bytes of abAddress, in network order.
struct NetAddress {
    uint16_t wFamily;           // NET_AF_INET or NET_AF_INET6
    uint16_t wPort;
    uint32_t dwScopeId;         // IPv6: the interface of a scoped address
    uint8_t abAddress[16];
};
enum { NET_SOCK_STREAM = 1, NET_SOCK_DGRAM = 2 };
enum { NET_IPPROTO_TCP = 6, NET_IPPROTO_UDP = 17 };
enum { NET_SD_RECEIVE = 0, NET_SD_SEND = 1, NET_SD_BOTH = 2 };
enum { NET_MSG_OOB = 1 };
// The platform's largest listen backlog.
const int NET_SOMAXCONN = 0x7fffffff;
// What inet_addr gives for a text that is no dotted IPv4 address.
const uint32_t NET_INADDR_NONE = 0xffffffffu;

// Results of NetConnect.
enum { NET_CONNECT_FAILED = -1, NET_CONNECT_DONE = 0, NET_CONNECT_PENDING = 1 };

// Start the socket layer for the whole process, asking for version 2.0.
// Returns 0, or the platform's error code.  NetCleanup closes it at the end.
uint32_t NetStartup();
void NetCleanup();

// For a program that will hold many connections, called once at its start:
// the room for descriptors that they come to need is made now, while that
// is cheap, rather than while clients wait.  Does nothing where the
// platform has no use for it.
void NetMakeRoomForDescriptors();

uint32_t NetLastError();
void NetSetLastError(uint32_t dwError);
// Whether an error code means only that a non-blocking call would have had
// to wait.
int NetIsWouldBlock(uint32_t dwError);

// A new socket; INVALID_NET_SOCKET on failure (for instance a protocol number
// that the platform refuses for the kind).
NetSocket NetOpen(int nFamily, int nType, int nProtocol);
// Bind to an IPv4 address.  Stream sockets may rebind a port that a recently
// closed connection still holds; a live listener still makes the bind fail.
// Returns 0 or -1.
int NetBind(NetSocket s, const SockAddrIn *lpsa);
int NetListen(NetSocket s, int nBacklog);
// The local address a socket is bound to (the port the system chose for a
// bind to port 0).  Returns 0 or -1.
int NetGetSockName(NetSocket s, SockAddrIn *lpsa);
// Take one pending connection; the peer's address goes to lpsaPeer when it is
// not null.  INVALID_NET_SOCKET on failure.
NetSocket NetAccept(NetSocket s, SockAddrIn *lpsaPeer);
// NET_CONNECT_DONE, NET_CONNECT_PENDING (a non-blocking connect under way) or
// NET_CONNECT_FAILED.
int NetConnect(NetSocket s, const SockAddrIn *lpsa);
// Bytes received (> 0), 0 for an orderly end of the stream, -1 on failure
// (a reset connection included).  Never raises a signal.
int NetRecv(NetSocket s, void *lpBuf, int nLen, int nFlags);
// Bytes taken by the system (possibly fewer than nLen), or -1.  A send to a
// reset connection fails; it never raises a signal.
int NetSend(NetSocket s, const void *lpBuf, int nLen, int nFlags);
int NetRecvFrom(NetSocket s, void *lpBuf, int nLen, SockAddrIn *lpsaFrom);
int NetSendTo(NetSocket s, const void *lpBuf, int nLen, const SockAddrIn *lpsaTo);
int NetShutdown(NetSocket s, int nHow);
int NetClose(NetSocket s);
// For a socket whose incoming stream has ended and been read to its end:
// end its sending direction and release it, as NetShutdown with NET_SD_SEND
// and then NetClose do, in one call where the close alone does both.
int NetShutdownAndClose(NetSocket s);

// Blocking (1) or non-blocking (0) mode.
int NetSetBlocking(NetSocket s, int bBlocking);
// The bytes that can be read now (FIONREAD).  Returns 0 or -1.
int NetPendingBytes(NetSocket s, uint32_t *lpdwBytes);
// The send-buffer size (SO_SNDBUF).  Returns 0 or -1.
int NetGetSendBufferSize(NetSocket s, int32_t *lpnSize);
// Make the next close of s abortive: the connection is reset.
int NetSetAbortiveClose(NetSocket s);
// The error pending on a socket, as after a failed non-blocking connect
// (0 when there is none).
uint32_t NetSocketError(NetSocket s);
// The size of the largest datagram that a datagram socket can deliver.
int NetGetMaxMessageSize(NetSocket s, uint32_t *lpdwSize);
// Wait at most dwTimeoutMs for s to be readable (data, end of stream or an
// error).  1 readable, 0 time-out, -1 failure.
int NetWaitReadable(NetSocket s, uint32_t dwTimeoutMs);

// Take a socket out of service for good while a late thread may still name
// it: it is shut down in both directions (which wakes a thread blocked on
// it), its port is released at once, and its number stays taken by an inert
// stand-in, so the system cannot hand the number to another socket until
// NetClose is called on it.
void NetRetire(NetSocket s);

// Addresses of either family.  The text of an address is a numeric literal
// only (dotted-quad IPv4, or IPv6 with an optional %scope): no name is ever
// looked up.
//
// The literal szText with the port wPort (host order).  Returns 0 or -1.
int NetParseAddress(const char *szText, uint16_t wPort, NetAddress *lpAddress);
// The address, without its port, as text (at least 64 bytes of room).
const char *NetFormatAddress(const NetAddress *lpAddress, char *szOut, size_t nSize);
// The 16-byte IPv4 record as a NetAddress, and back (false for IPv6).
NetAddress NetAddressFromIn(const SockAddrIn *lpsa);
// Socket calls with addresses of either family.  They fail as their IPv4
// counterparts do.
int NetBindAddress(NetSocket s, const NetAddress *lpAddress);
int NetConnectAddress(NetSocket s, const NetAddress *lpAddress);
int NetGetSockNameAddress(NetSocket s, NetAddress *lpAddress);
int NetGetPeerNameAddress(NetSocket s, NetAddress *lpAddress);
int NetRecvFromAddress(NetSocket s, void *lpBuf, int nLen, NetAddress *lpFrom);
int NetSendToAddress(NetSocket s, const void *lpBuf, int nLen, const NetAddress *lpTo);
// For an IPv6 socket before its bind: whether it takes IPv6 only (1) or
// IPv4 clients too, as IPv4-mapped addresses (0).  Returns 0 or -1.
int NetSetIpv6Only(NetSocket s, int bOnly);

// TCP keepalive on a stream socket: probes after dwIdleS seconds without
// traffic, every dwIntervalS seconds, and the connection fails after dwCount
// unanswered ones (where the platform lets the count be chosen).  On a
// listener it is for the connections it accepts, where the platform passes
// it on (NET_ACCEPT_KEEPS_KEEPALIVE); elsewhere each accepted socket needs
// its own call.  Returns 0 or -1.
int NetSetKeepalive(NetSocket s, uint32_t dwIdleS, uint32_t dwIntervalS, uint32_t dwCount);
extern const bool NET_ACCEPT_KEEPS_KEEPALIVE;

// Further options of a stream socket's connection (tcpoptions.cpp of each
// backend).  Where NET_ACCEPT_KEEPS_KEEPALIVE holds, a listener passes them
// on to the connections it accepts, as it does keepalive.
//
// The send limit: bytes sent that stay unacknowledged for dwSeconds end the
// connection (TCP_USER_TIMEOUT on Linux, TCP_MAXRT on Windows); 0 leaves the
// system's own limit.  Returns 0 or -1.
int NetSetSendTimeout(NetSocket s, uint32_t dwSeconds);
// The bytes that s has sent and its peer not yet acknowledged, or not yet
// sent, held by the system (SIOCOUTQ): what the system takes from that queue
// is the peer reading.  Returns 0, or -1 where the platform cannot tell
// (Windows).
int NetQueuedSendBytes(NetSocket s, uint32_t *lpdwBytes);

// What a connection's failure was, from the platform's code.
enum {
    NET_FAILURE_OTHER = 0,
    NET_FAILURE_REFUSED = 1,        // nothing listens on that port
    NET_FAILURE_TIMED_OUT = 2,      // nothing answered: a connect, the send limit, keepalive
    NET_FAILURE_UNREACHABLE = 3,    // no route, or the network said the host or net is unreachable
    NET_FAILURE_RESET = 4,          // the peer reset the connection
    NET_FAILURE_NO_DESCRIPTOR = 5,  // the process or system ran out of descriptors or buffers
};
int ClassifyNetFailure(uint32_t dwError);
// The platform's code of a connect that ran out of time.
uint32_t NetTimedOutCode();

// Dotted IPv4 text to an address in network byte order; NET_INADDR_NONE for
// a text that is no address.
uint32_t NetInetAddr(const char *szText);
// An address in network byte order as dotted-decimal text (at least 16
// bytes of room).
const char *NetInetNtoa(uint32_t dwAddress, char *szOut);


// ---------------------------------------------------------------------------
// Datagrams in batches: as many datagrams in one call as the system takes
// (NET_DATAGRAM_BATCH), each one whole and in its order.  Where the system
// has no batched calls, a call takes one datagram.
//
// One datagram of a batch.  A receive fills in dwLength (and saPeer when
// asked to) within the room that lpData and dwRoom give; a send takes
// dwLength bytes from lpData.
struct NetDatagram {
    char *lpData;
    uint32_t dwRoom;
    uint32_t dwLength;
    NetAddress saPeer;          // received: the sender
    // Received with NET_RECV_DETAILS on a socket that reports them: the
    // address the datagram came to (port 0; family 0 when the system did not
    // say).  Sent by NetSendDatagramsToPeers: when its family is not 0, the
    // address that the datagram goes out from.
    NetAddress saLocal;
    // Received the same way: the system's count of the datagrams that it
    // dropped on the socket (for want of room in its receive buffer, most
    // often) before this one came; it wraps.  0 where the platform does
    // not tell.
    uint32_t dwDropped;
};

// What NetRecvDatagrams fills in beyond the data (flags ored).
enum { NET_RECV_SENDERS = 1, NET_RECV_DETAILS = 2 };

// The most datagrams that one call below takes here (at least 1).
extern const int NET_DATAGRAM_BATCH;

// Receive at most nMax datagrams (never more than NET_DATAGRAM_BATCH), the
// first into lpBatch[0], each within the room of its entry.  On a blocking
// socket the call waits for the first datagram only.  With
// NET_RECV_SENDERS in dwWhat, each entry's saPeer is its datagram's sender;
// with NET_RECV_DETAILS, saLocal and dwDropped are what the socket reports
// (NetReportDatagramDetails), else zero.  Returns the count (at least 1),
// or -1 with the last socket error: a would-block error when nothing waits
// on a non-blocking socket.  A datagram of 0 bytes counts, with dwLength 0.
int NetRecvDatagrams(NetSocket s, NetDatagram *lpBatch, int nMax, int dwWhat);
// Send nCount datagrams from lpBatch, in order, each whole, to lpTo, or to
// the peer of a connected socket when lpTo is null.  Returns how many went,
// counted from the first; when that is fewer than nCount, the one after them
// failed and the last socket error says why.  Never raises a signal.
int NetSendDatagrams(NetSocket s, const NetDatagram *lpBatch, int nCount, const NetAddress *lpTo);
// The same, each datagram to its own saPeer.
int NetSendDatagramsToPeers(NetSocket s, const NetDatagram *lpBatch, int nCount);

// For a datagram socket that many senders use, before its traffic: ask the
// system to report its count of datagrams dropped on it (dwDropped) and,
// with bLocalAddress, the address each datagram came to (saLocal), so that
// a reply can go out from it on a socket bound to every address.  Returns 0,
// or -1 when the system reports neither (the datagrams then come with
// zeros).
int NetReportDatagramDetails(NetSocket s, int bLocalAddress);
// The system's count of the datagrams dropped on s so far, as dwDropped
// gives it (after a receive that found nothing more, it covers the drops
// that no later datagram has told of yet).  Returns 0, or -1 where the
// system does not tell.
int NetReadDatagramDrops(NetSocket s, uint32_t *lpdwDropped);
// Raise the receive buffer of a datagram socket to dwBytes, or as near to it
// as the system allows (as root, past the system's usual bound); a larger
// one is kept.  The size it has then goes to *lpdwBytes when that is not
// null.  Returns 0 or -1.
int NetRaiseReceiveBuffer(NetSocket s, uint32_t dwBytes, uint32_t *lpdwBytes);

// For a relay that opens a socket per sender: the most descriptors (sockets
// and files together) that the process may hold now, as the system says at
// the call; 0 where the platform sets no such limit.
uint32_t NetDescriptorLimit();
// Whether an error code means that no socket could be had because the
// process or the system holds as many as it may.
int NetIsOutOfSockets(uint32_t dwError);

// ---------------------------------------------------------------------------
// Readiness wait for the relay engines.
//
// A poller belongs to one thread.  It watches any number of sockets, each for
// the conditions of its interest, and reports the ready ones.  It is
// level-triggered: a socket that stays ready is reported at every wait.  What
// a wait costs depends on the backend: on Linux (epoll) it grows with the
// number of sockets it reports, not with the number it watches; on Windows
// (select) every wait hands the system the whole watch list and reads back
// every set, so it grows with the number watched.
typedef struct NetPollerRec *NetPoller;
enum { NET_POLL_READ = 1, NET_POLL_WRITE = 2, NET_POLL_URGENT = 4 };
// Reported: the socket has an error or hang-up.  As an interest, alone or
// beside the others: report an error or hang-up even while no other
// condition is watched, where the platform can watch for it alone (not on
// Windows, whose select sees a reset only as readability).
enum { NET_POLL_ERROR = 8 };
// As an interest beside NET_POLL_READ, for a listener that the pollers of
// several threads watch at once: a new client wakes one poller that waits on
// it, passing over pollers whose threads are busy, rather than every one.
// Where the platform has no such wake-up (NET_POLLERS_SHARE_LISTENER false)
// it is ignored.
enum { NET_POLL_EXCLUSIVE = 16 };
// As an interest: report the peer's end of its stream (or a reset) while
// nothing else is watched and what the peer sent before it is not read, as
// NET_POLL_HANGUP.  On Windows the end is seen only where no byte stands in
// front of it: a socket found with bytes waiting is not reported, and not
// watched for it again until its interest changes.  Where the platform
// cannot watch for it at all (NET_POLL_WATCHES_HANGUP false) it is ignored.
enum { NET_POLL_HANGUP = 32 };
extern const bool NET_POLL_WATCHES_HANGUP;
// Whether several threads can serve one listener, each through its own
// poller, with NET_POLL_EXCLUSIVE waking one of them per new client.
extern const bool NET_POLLERS_SHARE_LISTENER;

struct NetReady {
    NetSocket s;
    uint32_t dwConditions;  // NET_POLL_* that hold, within the socket's interest
    uint32_t dwTag;         // the tag given with the interest (0 from NetSetInterest)
};

// A new poller, or null with the last socket error set.
NetPoller NetCreatePoller();
void NetDestroyPoller(NetPoller hPoller);
// Watch s for dwConditions (NET_POLL_* ored), replacing its former interest;
// 0 stops watching it.  A socket must no longer be watched when it is closed.
// Returns 0 or -1.
int NetSetInterest(NetPoller hPoller, NetSocket s, uint32_t dwConditions);
// The same, and every report of s carries dwTag until the next change: a
// caller that tags each socket it watches can tell a report about an earlier
// socket under the same number (closed and handed out again since the wait
// returned) from one about the socket it now holds.
int NetSetInterestTag(NetPoller hPoller, NetSocket s, uint32_t dwConditions, uint32_t dwTag);
// Stop watching s, which the caller closes right after this call, before
// its next wait.  Where closing a socket ends its watch by itself this costs
// nothing.
void NetUnwatchClosing(NetPoller hPoller, NetSocket s);
// For a listener that this poller watches with NET_POLL_EXCLUSIVE: put this
// poller last in line among those that share the listener, so that its next
// client wakes another one that waits.  Costs nothing where the wake-up is
// not exclusive.  Returns 0 or -1.
int NetYieldListener(NetPoller hPoller, NetSocket s);
// Wait until at least one watched socket is ready, without end when
// nTimeoutMs < 0, and fill in at most nMax entries.  Returns their count, 0
// after a time-out, -1 on failure.  An error or hang-up on a socket is
// reported as readable and writable, as far as its interest goes, so that the
// next receive, send or NetSocketError on it tells the failure, and adds
// NET_POLL_ERROR; with NET_POLL_ERROR alone for interest, it is reported as
// NET_POLL_ERROR alone.  Without NET_POLL_ERROR, a writable socket whose
// connect was under way has connected.
int NetWaitPoller(NetPoller hPoller, NetReady *lpReady, int nMax, int nTimeoutMs);

// Wakes: how one thread tells threads that wait on pollers to look at their
// stop flags, without sending anything on the network and without blocking.
// A wake, once signalled, stays signalled: every poller that watches it
// reports it readable at every wait from then on, so any number of threads
// can share one.
typedef struct NetWakeRec *NetWake;

// A new wake, not signalled, with one holder; null with the last socket
// error set.
NetWake NetCreateWake();
// One more holder.  Each holder lets go with NetCloseWake; the last one's
// close releases the wake.  Any thread may hold or close.
void NetHoldWake(NetWake hWake);
void NetCloseWake(NetWake hWake);
// Signal the wake, from any thread that holds it.  Never blocks.
void NetSignalWake(NetWake hWake);
// What a poller watches, for NET_POLL_READ, to see the wake: it is readable
// once the wake is signalled.  It is no socket to receive or send on, and it
// is valid while the caller holds the wake.
NetSocket NetWakeWatch(NetWake hWake);

// Sockets made non-blocking from the start (one call less than
// NetAccept/NetOpen and NetSetBlocking).
NetSocket NetAcceptNonBlocking(NetSocket s);
NetSocket NetOpenNonBlocking(int nFamily, int nType, int nProtocol);

// Relaying without a copy through the process, where the platform can: a
// relay pipe is a kernel buffer that takes what a socket received and sends
// it on.  It opens holding up to 65536 bytes (fewer when the system is short
// of pipe memory) and may be resized; a move takes what fits.
typedef struct NetPipeRec *NetPipe;

// A new, empty relay pipe; null where the platform has none or it cannot be
// had (then relay through memory).  The setting FERRYGATE_RELAY_PIPES=0
// turns them off.
NetPipe NetOpenPipe();
void NetClosePipe(NetPipe hPipe);
// The bytes the pipe holds at most.
int NetPipeCapacity(NetPipe hPipe);
// Make the pipe hold nBytes at most (the system rounds up); a pipe is only
// made smaller while it is empty.  Returns the capacity after: as before when
// the system refuses (above its limit, or the user's pipe memory spent).
int NetResizePipe(NetPipe hPipe, int nBytes);
// The largest capacity the system lets a pipe have; 0 without pipes.
int NetMaxPipeCapacity();
// Move at most nLen bytes that s received into the pipe.  Returns the bytes
// moved (> 0); 0 when the stream may have ended (a receive tells); or -1
// with the last socket error: a would-block error when nothing can be moved
// this way just now (no bytes yet, or an urgent mark in the way, which a
// receive gets past), any other for a failure of the connection.
int NetRecvToPipe(NetSocket s, NetPipe hPipe, int nLen);
// Send at most nLen bytes from the pipe on s.  Returns the bytes sent
// (possibly fewer), or -1 with the last socket error.  Never raises a signal.
int NetSendFromPipe(NetSocket s, NetPipe hPipe, int nLen);
