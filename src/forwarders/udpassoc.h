// The associations of a UDP registration that passes replies back: each
// sender (address and port) with its own socket towards the internal
// server, in the order of their last traffic.
//
// The table only keeps entries; its owner, the relay thread, opens and
// closes their sockets.  Entries keep their index while they live, so an
// index can tag a socket in a poller; a removed entry's index is handed out
// again later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "../platform/net.h"

const uint32_t NO_ASSOCIATION = 0xffffffffu;

struct UdpAssociation {
    NetAddress saSender;
    NetSocket sServer;          // connected to the internal server; INVALID_NET_SOCKET in a free entry
    NetAddress saLocal;         // where the sender's last datagram came to, the replies' source (kept by the relay)
    uint64_t qwLastMs;          // the last datagram either way, on the relay's clock
    uint32_t dwOlder;           // the neighbours in the order of last traffic, NO_ASSOCIATION at
    uint32_t dwNewer;           // the ends; a free entry's dwNewer is the next free one
};

struct SenderHash {
    size_t operator()(const NetAddress &sa) const;
};
struct SenderEqual {
    bool operator()(const NetAddress &a, const NetAddress &b) const;
};

// Invariants: every live entry is in mapBySender and in the list from
// dwOldest to dwNewest, whose qwLastMs never decrease; every other entry is
// on the free list.
struct UdpAssociations {
    std::vector<UdpAssociation> vEntries;
    std::unordered_map<NetAddress, uint32_t, SenderHash, SenderEqual> mapBySender;
    uint32_t dwOldest;
    uint32_t dwNewest;
    uint32_t dwFree;
};

void InitAssociations(UdpAssociations *lpTable);
uint32_t CountAssociations(const UdpAssociations *lpTable);
// The sender's entry, or NO_ASSOCIATION.  Senders are told apart by every
// field of their address: family, address, port and scope.
uint32_t FindAssociation(const UdpAssociations *lpTable, const NetAddress *lpSender);
// A new entry for a sender that has none, as the most recently used.
uint32_t AddAssociation(UdpAssociations *lpTable, const NetAddress *lpSender, NetSocket sServer,
                        uint64_t qwNowMs);
// Traffic on the entry now: it becomes the most recently used.  qwNowMs is
// never earlier than an earlier call's.
void TouchAssociation(UdpAssociations *lpTable, uint32_t dwEntry, uint64_t qwNowMs);
// Free the entry; returns its socket for the caller to close.
NetSocket RemoveAssociation(UdpAssociations *lpTable, uint32_t dwEntry);
// The least recently used entry, or NO_ASSOCIATION when there is none.
uint32_t FindOldestAssociation(const UdpAssociations *lpTable);
// Whether dwEntry is a live entry whose socket is s.  A poller's report
// taken before an entry went may name an index that is free now, or that
// holds another socket.
bool IsAssociationSocket(const UdpAssociations *lpTable, uint32_t dwEntry, NetSocket s);
