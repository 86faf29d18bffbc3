// The TCP relay engine's own records.  Only TcpRelayThread (forwarder.h)
// uses them; they are here so that the bookkeeping can be tested alone.
//
// One thread serves every connection of its registration.  Each accepted
// client and the relay's outbound connection for it form a ConnectionPair.
// The three socket lists say what the readiness wait watches each socket for;
// a socket's interest in the poller always follows its list membership.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "../platform/net.h"
#include "../registrations/registration.h"

enum { END_OPEN = 0, END_CONNECTING = 1, END_SHUT = 2 };
enum { LIST_READ = 0, LIST_WRITE = 1, LIST_EXCEPT = 2, LIST_COUNT = 3 };

const uint32_t NO_ENTRY = 0xffffffffu;
// The relay buffer, and the largest chunk sent at once.
const int32_t RELAY_BUFFER_SIZE = 65536;

struct PairEnd {
    NetSocket sSocket;
    uint16_t wState;            // END_*
    int32_t bPeerWaiting;       // 1 while the other end's reading waits for this end to turn writable
    int32_t nSendBufSize;       // SO_SNDBUF cut to RELAY_BUFFER_SIZE; no chunk to this end is larger
    // The rest of a chunk that this end did not take yet: in a relay pipe or
    // in memory, never both.  While it lasts, the other end is not read.
    NetPipe hPipe;
    uint32_t nPipeBytes;
    char *lpPending;
    uint32_t nPending;
    uint32_t nPendingSent;
    uint32_t bPendingUrgent;    // the rest is an urgent byte
};

struct ConnectionPair {
    PairEnd Client;             // accepted on sListen
    PairEnd Server;             // the relay's connection to the internal server
};

struct SocketList {
    int nList;                  // LIST_*
    std::vector<NetSocket> vSockets;
};

// Where a socket is: its pair and its place in each list.
struct SocketSlot {
    uint32_t dwPair;            // index in lpPairs; NO_ENTRY for sListen
    uint32_t adwPos[LIST_COUNT];
};

struct TcpRelay {
    Registration *lpReg;
    std::vector<ConnectionPair> lpPairs;    // nPairs entries, in accept order until removals move the last
    char *lpRelayBuffer;
    SocketList ReadList;
    SocketList WriteList;
    SocketList ExceptList;
    std::unordered_map<NetSocket, SocketSlot> mapSlots;
    NetPoller hPoller;
    std::vector<NetPipe> vFreePipes;        // empty relay pipes kept for the next chunk
    bool bPipes;                            // relay pipes are to be tried
};

// Empty lists, no pairs, no poller; the lists know which they are.
void InitRelay(TcpRelay *lpRelay, Registration *lpReg);
// Track a socket of pair dwPair (NO_ENTRY for sListen), in no list yet.
void TrackSocket(TcpRelay *lpRelay, NetSocket s, uint32_t dwPair);
// Stop tracking a socket; it must be in no list.
void ForgetSocket(TcpRelay *lpRelay, NetSocket s);
// Add a tracked socket to a list unless it is there; remove it from a list
// by moving the list's last entry into its place.  Both keep the poller's
// interest in step.
void AddToList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s);
void RemoveFromList(TcpRelay *lpRelay, SocketList *lpList, NetSocket s);
bool IsInList(const TcpRelay *lpRelay, const SocketList *lpList, NetSocket s);
// The pair of socket s with this end and its peer end; false when s belongs
// to no pair (sListen, or a socket no longer tracked).
bool FindPair(TcpRelay *lpRelay, NetSocket s, uint32_t *lpdwPair, PairEnd **lplpThis, PairEnd **lplpPeer);
// Drop entry dwPair: the last entry moves into its place.
void RemovePair(TcpRelay *lpRelay, uint32_t dwPair);
