#include "udpassoc.h"

#include <cstring>
#include <string_view>

// Addresses are compared and hashed as their bytes: every NetAddress the
// system makes has its unused bytes zero.
size_t SenderHash::operator()(const NetAddress &sa) const
{
    return std::hash<std::string_view>{}(std::string_view((const char *)&sa, sizeof sa));
}

bool SenderEqual::operator()(const NetAddress &a, const NetAddress &b) const
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void InitAssociations(UdpAssociations *lpTable)
{
    // Sockets of entries still live are forgotten here, not closed.
    lpTable->vEntries.clear();
    lpTable->mapBySender.clear();
    lpTable->dwOldest = NO_ASSOCIATION;
    lpTable->dwNewest = NO_ASSOCIATION;
    lpTable->dwFree = NO_ASSOCIATION;
}

uint32_t CountAssociations(const UdpAssociations *lpTable)
{
    return (uint32_t)lpTable->mapBySender.size();
}

uint32_t FindAssociation(const UdpAssociations *lpTable, const NetAddress *lpSender)
{
    auto it = lpTable->mapBySender.find(*lpSender);
    return it == lpTable->mapBySender.end() ? NO_ASSOCIATION : it->second;
}

// The entry's own links are left stale; the caller must overwrite them.
static void Unlink(UdpAssociations *lpTable, uint32_t dwEntry)
{
    UdpAssociation &entry = lpTable->vEntries[dwEntry];
    if (entry.dwOlder != NO_ASSOCIATION)
        lpTable->vEntries[entry.dwOlder].dwNewer = entry.dwNewer;
    else
        lpTable->dwOldest = entry.dwNewer;
    if (entry.dwNewer != NO_ASSOCIATION)
        lpTable->vEntries[entry.dwNewer].dwOlder = entry.dwOlder;
    else
        lpTable->dwNewest = entry.dwOlder;
}

static void LinkNewest(UdpAssociations *lpTable, uint32_t dwEntry)
{
    UdpAssociation &entry = lpTable->vEntries[dwEntry];
    entry.dwOlder = lpTable->dwNewest;
    entry.dwNewer = NO_ASSOCIATION;
    if (lpTable->dwNewest != NO_ASSOCIATION)
        lpTable->vEntries[lpTable->dwNewest].dwNewer = dwEntry;
    else
        lpTable->dwOldest = dwEntry;
    lpTable->dwNewest = dwEntry;
}

uint32_t AddAssociation(UdpAssociations *lpTable, const NetAddress *lpSender, NetSocket sServer,
                        uint64_t qwNowMs)
{
    uint32_t dwEntry = lpTable->dwFree;
    if (dwEntry != NO_ASSOCIATION) {
        lpTable->dwFree = lpTable->vEntries[dwEntry].dwNewer;
    } else {
        dwEntry = (uint32_t)lpTable->vEntries.size();
        lpTable->vEntries.push_back(UdpAssociation{});
    }
    UdpAssociation &entry = lpTable->vEntries[dwEntry];
    entry.saSender = *lpSender;
    entry.sServer = sServer;
    std::memset(&entry.saLocal, 0, sizeof entry.saLocal);
    entry.qwLastMs = qwNowMs;
    LinkNewest(lpTable, dwEntry);
    lpTable->mapBySender[*lpSender] = dwEntry;
    return dwEntry;
}

void TouchAssociation(UdpAssociations *lpTable, uint32_t dwEntry, uint64_t qwNowMs)
{
    lpTable->vEntries[dwEntry].qwLastMs = qwNowMs;
    if (lpTable->dwNewest == dwEntry)
        return;
    // With 0, 1, 2 from oldest to newest, touching 0 gives 1, 2, 0.
    Unlink(lpTable, dwEntry);
    LinkNewest(lpTable, dwEntry);
}

NetSocket RemoveAssociation(UdpAssociations *lpTable, uint32_t dwEntry)
{
    UdpAssociation &entry = lpTable->vEntries[dwEntry];
    NetSocket s = entry.sServer;
    // Must come before the links are overwritten below, and dwEntry must be live: a free entry's
    // dwNewer belongs to the free chain.
    Unlink(lpTable, dwEntry);
    lpTable->mapBySender.erase(entry.saSender);
    entry.sServer = INVALID_NET_SOCKET;
    entry.dwOlder = NO_ASSOCIATION;
    entry.dwNewer = lpTable->dwFree;
    lpTable->dwFree = dwEntry;
    return s;
}

uint32_t FindOldestAssociation(const UdpAssociations *lpTable)
{
    return lpTable->dwOldest;
}

bool IsAssociationSocket(const UdpAssociations *lpTable, uint32_t dwEntry, NetSocket s)
{
    // Free entries hold INVALID_NET_SOCKET, so without the last test that value would match them.
    return dwEntry < lpTable->vEntries.size() && lpTable->vEntries[dwEntry].sServer == s &&
           s != INVALID_NET_SOCKET;
}
