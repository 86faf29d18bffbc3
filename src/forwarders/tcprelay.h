// The TCP relay engine: its records, its states and the rules that hold
// them together.  Only TcpRelayThread (forwarder.h) runs it; the parts are
// declared here so that they can be read, and tested, one at a time:
//   tcplists.cpp   the socket lists, the poller's interest and the pair table
//   tcpmoves.cpp   moving one chunk from a reader to its writer
//   tcpends.cpp    what each event does to a pair
//   tcprelay.cpp   the thread and its pass
//   tcpreasons.cpp why a pair ended: its count and its line
//
// Each relay thread of a registration (CountRelayThreads) runs the engine
// over a TcpRelay of its own, with its own poller, and serves the
// connections that it accepts, for as long as they last; all that it owns is
// that TcpRelay: nothing in the engine is static or global.  The threads
// share their Registration, whose listener each one accepts from (one new
// client wakes one waiting thread), whose wake each one watches and whose
// bStop and dwCountersTaken they write (registration.h); and, through the
// platform, the process-wide descriptor reserve that their accepts, sockets,
// pollers and pipes are taken under.
// Each accepted client and the relay's outbound connection for it form a
// ConnectionPair of two PairEnds, Client and Server.
//
// Directions.  A pair carries two directions; each takes the bytes that one
// end (its reader) sends and passes them on to the other end (its writer).
// A direction is in one of four states, read off its writer (FlowInto):
//   FLOW_WAITING  the Server end's connect is under way; nothing is read yet
//   FLOW_READING  the reader is read whenever it is readable
//   FLOW_PAUSED   the writer holds the rest of a chunk (bPeerWaiting); the
//                 reader is not read until the writer has taken it
//   FLOW_ENDED    the reader's stream has ended; the writer is END_SHUT
// A pair is connecting (both waiting), open (each direction reading or
// paused), or half-closed (one direction ended).  When its second direction
// ends, the pair is closed at once: neither end can hold a rest then, since
// a direction ends only while it is reading.
//
// The invariants:
// 1. A direction holds at most one chunk.  A chunk is received only while
//    its direction is reading and is sent on at once; what the writer does
//    not take is kept as the writer's Rest, and the direction is paused
//    until the Rest is gone.  So bPeerWaiting holds exactly while Rest does.
// 2. A reader is paused while its peer has bytes waiting: a paused reader is
//    in neither ReadList nor ExceptList, and its writer is in WriteList.
// 3. The lists follow the states, and nothing else is listed:
//      sListen                            ReadList, always
//      a connecting Server end            WriteList and ExceptList
//                                         (its Client end is watched apart
//                                         from the lists for its hang-up)
//      the reader of a reading direction  ReadList and ExceptList
//      the writer of a paused direction   WriteList
//    The registration's wake is watched apart from the lists, for reading:
//    a stop signals it, and the pass ends (tcprelay.cpp).
// 4. A socket's interest in the poller follows its lists (ReadList: read,
//    WriteList: write, ExceptList: urgent data); it is handed over, once per
//    socket however many changes it had, before the next wait.  Besides, both
//    sockets of a pair are watched for an error or hang-up (bWatchErrors)
//    from the end of the connect until they close, so that a reset is seen
//    while its socket is in no list, as a paused or ended reader is, and
//    passed on at once.  A hang-up without an error ends that watch: it holds
//    for good, and the socket's stream ends in order once it is read again.
// 5. An end's state only goes from END_CONNECTING to END_OPEN, and from
//    END_OPEN to END_SHUT.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "../platform/net.h"
#include "../registrations/registration.h"

// An end, as the relay sends to it.
enum {
    END_OPEN = 0,           // the relay still sends to it
    END_CONNECTING = 1,     // a Server end whose connect is under way
    END_SHUT = 2,           // its peer's stream has ended: nothing more is sent to it
};
// A direction, as read off its writer (FlowInto).
enum { FLOW_WAITING = 0, FLOW_READING = 1, FLOW_PAUSED = 2, FLOW_ENDED = 3 };
enum { LIST_READ = 0, LIST_WRITE = 1, LIST_EXCEPT = 2, LIST_COUNT = 3 };

const uint32_t NO_ENTRY = 0xffffffffu;
// The relay buffer, and the largest chunk sent at once.
const int32_t RELAY_BUFFER_SIZE = 65536;

// Bytes on their way from a reader to its writer, in a relay pipe or in
// memory.  A chunk lives from its receive to its send; what the writer does
// not take stays with it as its Rest.
struct RelayChunk {
    NetPipe hPipe;              // the bytes are in this pipe; null: at lpBytes
    char *lpBlock;              // memory of the chunk's own (a kept rest); null for the relay buffer
    char *lpBytes;              // in memory: the first byte not sent yet
    uint32_t nBytes;            // bytes not sent yet; 0: no chunk
    bool bUrgent;               // an urgent byte, sent on as one
};

struct PairEnd {
    NetSocket sSocket;
    RelayChunk Rest;            // what this end has not taken yet of its last chunk
    uint32_t nSmallMoves;       // pipe moves in a row, up to now, that gave a small chunk
    uint32_t dwQueuedAtLook;    // what the system still held to send on it when the idle scan last looked;
                                // NO_ENTRY: not looked at since it was last found with nothing queued
    uint16_t wState;            // END_*
    bool bPeerWaiting;          // the peer's reading is paused until this end has taken its Rest
    bool bPipeReads;            // reading from this end goes through relay pipes (large chunks)
    uint8_t nPipeChunkShift;    // its pipe chunks are RELAY_BUFFER_SIZE << this at most
};

// What a pair's line tells when it ends, kept only where the connection log
// is on: a pair without the log carries a null pointer in its place.
struct PairLog {
    uint64_t qwStartMs;         // the pass of the accept
    uint64_t qwBytesIn;         // relayed from the client
    uint64_t qwBytesOut;        // relayed from the internal server
    NetAddress saClient;        // the client's address (else family 0)
};

// The fields are in the order that packs them: a held pair costs its bytes
// once per connection.
struct ConnectionPair {
    PairEnd Client;             // accepted on sListen
    PairEnd Server;             // the relay's connection to the internal server
    uint64_t qwLastMoveMs;      // the pass in which a byte last moved either way (or the accept)
    uint64_t qwConnectDeadlineMs; // while its connect is under way: when it is given up
    PairLog *lpLog;             // its line's facts, owned by the pair; null without the connection log
    bool bClientLeft;           // the client ended its stream, after bytes, while the connect was under way
};

// A list is the set of sockets watched for one condition; each socket's
// slot says whether it is in it, so that adding, removing and asking cost
// one lookup, and the list itself keeps only its size.
struct SocketList {
    int nList;                  // LIST_*
    size_t nSockets;            // how many sockets it holds
};

// Where a socket is: its pair, the lists that hold it and what else the
// poller watches it for.  Eight bytes, so that the table's entry for a
// socket (with its key and link) is one of the allocator's smallest blocks.
struct SocketSlot {
    uint32_t dwPair;            // index in vPairs; NO_ENTRY for sListen
    uint32_t dwTag : 24;        // this socket's own tag in the poller's reports, new at each TrackSocket
    uint32_t bInRead : 1;       // in ReadList
    uint32_t bInWrite : 1;      // in WriteList
    uint32_t bInExcept : 1;     // in ExceptList
    uint32_t bWatchErrors : 1;  // watched for an error or hang-up whatever its lists
    uint32_t bWatchHangup : 1;  // a client whose connect is under way: watched for its end or reset
    uint32_t bExclusive : 1;    // sListen, which other threads watch too: a client wakes one of them
    uint32_t bDirty : 1;        // its interest is to be handed to the poller before the next wait
};
static_assert(sizeof(SocketSlot) == 8, "a slot is eight bytes");
// Tags are counted in 24 bits.  A tag only has to tell a report from one of
// a socket closed earlier in the same pass, which has fewer accepts than that.
const uint32_t TAG_MASK = 0xffffffu;

// Every field of a TcpRelay, and of the pairs, slots and lists it holds, is
// its relay thread's own: written and read by that thread alone, no atomic,
// no lock.  Only what lpReg and lpCounters point to is shared.
struct TcpRelay {
    Registration *lpReg;                    // shared with the other threads: read-only but bStop
    RelayCounters *lpCounters;              // this thread's own block of counts (relaxed atomic adds)
    std::vector<ConnectionPair> vPairs;     // in accept order, until a removal moves the last into a hole
    char *lpRelayBuffer;                    // RELAY_BUFFER_SIZE bytes: every chunk received into memory
    SocketList ReadList;
    SocketList WriteList;
    SocketList ExceptList;
    std::unordered_map<NetSocket, SocketSlot> mapSlots;
    NetPoller hPoller;
    std::vector<NetSocket> vDirty;          // sockets whose list membership changed in this pass
    std::vector<NetPipe> vFreePipes;        // empty relay pipes kept for the next chunk, at RELAY_BUFFER_SIZE
    bool bPipes;                            // relay pipes are to be tried
    uint64_t qwPipeGrowMs;                  // no pipe is grown before then (the system refused one)
    bool bSharedListener;                   // other threads serve sListen too (set before TrackSocket)
    size_t nPairsAtYield;                   // pairs when the others were last let first, or fewer since
    uint32_t dwLastTag;                     // the tag given to the socket tracked last
    uint64_t qwNowMs;                       // when the current pass began, on a monotonic clock
    uint64_t qwNextIdleScanMs;              // when pairs are next looked at for the idle option
    size_t nConnecting;                     // pairs whose connect is under way
    uint64_t qwNextConnectScanMs;           // when they are next looked at for the connect limit; 0: none
    uint32_t nShortWaits;                   // busy-poll=: waits in a row that ended within its time
};

// ---------------------------------------------------------------------------
// The lists, the poller's interest and the pair table (tcplists.cpp).

// Empty lists, no pairs, no poller; the lists know which they are; the
// counts go to the registration's first block.
void InitRelay(TcpRelay *lpRelay, Registration *lpReg);
// Track a socket of pair dwPair (NO_ENTRY for sListen), in no list yet,
// under a tag that no socket tracked before it had.
void TrackSocket(TcpRelay *lpRelay, NetSocket s, uint32_t dwPair);
// Stop tracking a socket; it must be in no list.
void ForgetSocket(TcpRelay *lpRelay, NetSocket s);
// Take a socket that is about to be closed out of every list, the tracking
// and the poller.
void UnwatchSocket(TcpRelay *lpRelay, NetSocket s);
// Add a tracked socket to a list unless it is there; remove it from a list
// where it is.  The poller's interest follows at the next FlushInterest.
void AddToList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s);
void RemoveFromList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s);
bool IsInList(const TcpRelay *lpRelay, const SocketList *lpList, NetSocket s);
// Watch a tracked socket for an error or hang-up whatever its lists, or no
// longer; the poller follows at the next FlushInterest.
void WatchErrors(TcpRelay *lpRelay, NetSocket s, bool bWatch);
// Watch a tracked client for its end of stream or reset while its pair's
// connect is under way (where the platform can), or no longer.
void WatchHangup(TcpRelay *lpRelay, NetSocket s, bool bWatch);
// Whether the watch for errors is all that the poller watches s for.
bool IsWatchedForErrorsOnly(const TcpRelay *lpRelay, NetSocket s);
// In the builds with checks (common/check.h): every socket whose lists
// changed in this pass is listed as its pair's states have it (invariants 1
// to 3), else the check fails.  Called by the pass before FlushInterest.
void CheckListsFollowStates(const TcpRelay *lpRelay);
// Hand the poller the interest of every socket whose lists changed: one
// call per socket, however many list changes it had.
void FlushInterest(TcpRelay *lpRelay);
// Whether a report of the poller is about a socket now tracked, rather than
// about one closed since under the same number (which may have been handed
// out again).
bool IsCurrentReport(const TcpRelay *lpRelay, const NetReady *lpReady);
// Whether a report is of the socket now tracked under its number, and that
// socket is in lpList: one lookup for both.
bool IsCurrentReportInList(const TcpRelay *lpRelay, const NetReady *lpReady, const SocketList *lpList);
// The pair of socket s with this end and its peer end; false when s belongs
// to no pair (sListen, or a socket no longer tracked).
bool FindPair(TcpRelay *lpRelay, NetSocket s, uint32_t *lpdwPair, PairEnd **lplpEnd, PairEnd **lplpPeer);
// The other end of lpEnd's pair.
PairEnd *PeerOf(TcpRelay *lpRelay, uint32_t dwPair, const PairEnd *lpEnd);
// Drop entry dwPair: the last entry moves into its place, so pointers into
// the table do not survive it.
void RemovePair(TcpRelay *lpRelay, uint32_t dwPair);

// ---------------------------------------------------------------------------
// Moving a chunk (tcpmoves.cpp): one shape for pipes and for memory.

enum { RECEIVE_GOT = 0, RECEIVE_NOTHING = 1, RECEIVE_ENDED = 2, RECEIVE_FAILED = 3 };
enum { SEND_WHOLE = 0, SEND_SHORT = 1, SEND_FAILED = 2 };

// Receive at most nLen bytes from lpReader into *lpChunk: through a relay
// pipe once the reader's chunks are large, else into the relay buffer;
// bUrgent receives its urgent byte.  A reader whose pipe moves keep filling
// the pipe gets larger pipes and chunks (up to the system's largest pipe),
// smaller again once its moves fall short.  RECEIVE_GOT (a chunk), RECEIVE_NOTHING
// (nothing to take now), RECEIVE_ENDED (its stream ended) or RECEIVE_FAILED
// (its connection failed).
int ReceiveChunk(TcpRelay *lpRelay, PairEnd *lpReader, int nLen, bool bUrgent, RelayChunk *lpChunk);
// Send what is left of *lpChunk to lpWriter and count off what it took:
// SEND_WHOLE, SEND_SHORT (a rest is left) or SEND_FAILED.
int SendChunk(PairEnd *lpWriter, RelayChunk *lpChunk);
// Give lpWriter the rest of *lpChunk as its Rest; *lpChunk is empty after.
// False, with *lpChunk as it was, when no memory can be had for it.
bool KeepRest(PairEnd *lpWriter, RelayChunk *lpChunk);
// Let go of a chunk: an emptied pipe is kept for the next chunk, one with
// bytes left is closed with them, a block of its own is released.
void ReleaseChunk(TcpRelay *lpRelay, RelayChunk *lpChunk);
// Close every relay pipe kept for reuse.
void CloseFreePipes(TcpRelay *lpRelay);

// ---------------------------------------------------------------------------
// Events of a pair (tcpends.cpp).  Each keeps the invariants above.

// How long a connect may still take once its client ended its stream after
// sending bytes: enough for a server a long way off to answer.
const uint64_t CLIENT_LEFT_GRACE_MS = 500;

// The state of the direction whose writer is lpWriter.
int FlowInto(const PairEnd *lpWriter, const PairEnd *lpReader);
// The names of an END_* and a FLOW_* state, for the harness and debug
// lines: "open", "connecting", "shut"; "waiting", "reading", "paused",
// "ended" ("?" for no such state).  In tcplists.cpp.
const char *DescribeEndState(int nState);
const char *DescribeFlow(int nFlow);
// One line on a tracked socket for a failed check or a debug line: its
// lists and, for a pair's socket, both ends' states and rests and both
// directions' flows.
std::string DescribeSocketStates(const TcpRelay *lpRelay, NetSocket s);
// sListen is readable: accept a client and start its connect.  False when
// no client was waiting (another thread may have taken it).
bool AcceptClient(TcpRelay *lpRelay);
// Close every pair in which nothing moved for the registration's idle time;
// a pair is shut down both ways and closed, as at a stop.  Bytes that the
// system takes from an end's send queue are movement too (the peer reads):
// a pair that seems idle is kept while its queues shrink from one look to
// the next, and one whose queue is seen for the first time is looked at
// again at the next scan.
void CloseIdlePairs(TcpRelay *lpRelay);
// s is readable, or has urgent data (bUrgent): relay one chunk from it.
void RelayFrom(TcpRelay *lpRelay, NetSocket s, bool bUrgent);
// s, in WriteList, is writable (dwConditions as reported): its connect has
// ended, or it can take more of its Rest.
void HandleWritable(TcpRelay *lpRelay, NetSocket s, uint32_t dwConditions);
// s, watched for errors only, has an error or hang-up.
void HandleError(TcpRelay *lpRelay, NetSocket s);
// s, a client whose connect is under way, has ended its stream or was
// reset: unless the connect has ended meanwhile, it is given up and both
// sockets close.  A client that sent bytes before its end may be one that
// only ended its sending and waits for the answer: its connect is given
// CLIENT_LEFT_GRACE_MS more (within its limit) to end, and it is not
// watched again.
void HandleHangup(TcpRelay *lpRelay, NetSocket s);
// Give up every connect under way past its deadline: one that ran out of
// the registration's connect limit fails as a connect that failed under way,
// one whose client left is closed; and set when to look again.
void CloseTimedOutConnects(TcpRelay *lpRelay);

// ---------------------------------------------------------------------------
// Why a pair ended (tcpreasons.cpp).

// Milliseconds on the monotonic clock of qwNowMs.
uint64_t ComputeMonotonicMs();
// The ENDED_* reason of a connect that failed with dwError.
int ReasonOfFailedConnect(uint32_t dwError);
// The ENDED_* reason of a failure dwError of lpEnd's connection (the
// client's when bClient): a reset, the send limit or keepalive (a time-out
// with bytes still queued to send, or none), unreachable, no descriptor.
int ReasonOfFailure(const PairEnd *lpEnd, bool bClient, uint32_t dwError);
// Whether the registration's pairs get a line when they end (log=1, or
// FERRYGATE_LOG_CONNECTIONS for all).
bool IsConnectionLogOn(const Registration *lpReg);
// Count a pair's end by its reason, and write its line where it carries
// its line's facts (lpLog: the registration asks for lines); called before
// its sockets close.
void NoteEndedPair(TcpRelay *lpRelay, const ConnectionPair *lpPair, int nReason);
// A connect that failed: counted, its code kept as the last error, and with
// bLine a line at warning priority, one per registration in a window of the
// repeated lines (common/repeats.h).
void ReportFailedConnect(TcpRelay *lpRelay, uint32_t dwError, bool bLine);
