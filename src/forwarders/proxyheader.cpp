// The header's two forms, as the PROXY protocol's published definition
// gives them.
#include "proxyheader.h"

#include <cstdio>
#include <cstring>

// Turns the two ends of a client's connection into the bytes of a PROXY header. BuildProxyHeader
// passes both addresses through Unmap, decides once whether they can be named together, and hands
// the copies to BuildV1 or BuildV2. Addresses and ports stay in network byte order: the binary
// form copies them as they are, the text form goes through FormatIp and PortOf.
static const uint8_t abV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
static const uint8_t abMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address as the header tells it: IPv4 for an IPv4-mapped IPv6 one.
static NetAddress Unmap(const NetAddress *lpAddress)
{
    NetAddress a = *lpAddress;
    if (a.wFamily == NET_AF_INET6 && std::memcmp(a.abAddress, abMappedPrefix, sizeof abMappedPrefix) == 0) {
        a.wFamily = NET_AF_INET;
        // The IPv4 bytes move to the front, where FormatIp and BuildV2 read them, before the
        // memset clears their old place.
        std::memmove(a.abAddress, a.abAddress + 12, 4);
        std::memset(a.abAddress + 4, 0, 12);
        a.dwScopeId = 0;
    }
    return a;
}

static uint16_t PortOf(const NetAddress &a)
{
    // Going byte by byte gives the same number on any host: 0x01 0xBB is 1 * 256 + 187 = 443.
    const uint8_t *lpb = (const uint8_t *)&a.wPort;
    return (uint16_t)((lpb[0] << 8) | lpb[1]);
}

static void FormatIp(const NetAddress &a, char *szOut, size_t nSize)
{
    const uint8_t *b = a.abAddress;
    if (a.wFamily == NET_AF_INET) {
        std::snprintf(szOut, nSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return;
    }
    // Eight groups in lower-case hexadecimal, the longest run of two or
    // more zero groups written as "::".
    unsigned aGroups[8];
    for (int i = 0; i < 8; ++i)
        aGroups[i] = (unsigned)(b[2 * i] << 8 | b[2 * i + 1]);
    int nBestStart = -1, nBestLength = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && aGroups[j] == 0)
            ++j;
        // Strictly longer, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > nBestLength && j - i >= 2) {
            nBestStart = i;
            nBestLength = j - i;
        }
        i = j > i ? j : i + 1;
    }
    size_t nLen = 0;
    szOut[0] = '\0';
    for (int i = 0; i < 8; ++i) {
        if (i == nBestStart) {
            nLen += (size_t)std::snprintf(szOut + nLen, nSize - nLen, "::");
            i += nBestLength - 1;
            continue;
        }
        // The group after "::" takes no colon of its own: in fe80::1 the run starts at 1 and has
        // length 6, so group 7 is printed bare. Without a run the sum is -1, which no group
        // matches.
        bool bColon = i > 0 && i != nBestStart + nBestLength;
        nLen += (size_t)std::snprintf(szOut + nLen, nSize - nLen, bColon ? ":%x" : "%x", aGroups[i]);
    }
}

static size_t BuildV1(const NetAddress &client, const NetAddress &local, bool bKnown, char *lpOut)
{
    if (!bKnown) {
        std::memcpy(lpOut, "PROXY UNKNOWN\r\n", 15);
        return 15;
    }
    char szClient[48], szLocal[48];
    FormatIp(client, szClient, sizeof szClient);
    FormatIp(local, szLocal, sizeof szLocal);
    int n = std::snprintf(lpOut, PROXY_HEADER_MAX, "PROXY %s %s %s %u %u\r\n",
                          client.wFamily == NET_AF_INET ? "TCP4" : "TCP6", szClient, szLocal,
                          (unsigned)PortOf(client), (unsigned)PortOf(local));
    return n > 0 ? (size_t)n : 0;
}

static size_t BuildV2(const NetAddress &client, const NetAddress &local, bool bKnown, char *lpOut)
{
    uint8_t *lpb = (uint8_t *)lpOut;
    std::memcpy(lpb, abV2Signature, sizeof abV2Signature);
    lpb[12] = 0x21;  // version 2, the PROXY command
    size_t nAddressBytes = !bKnown ? 0 : client.wFamily == NET_AF_INET ? 4 : 16;
    // The family and transport: unspecified, TCP over IPv4, TCP over IPv6.
    lpb[13] = !bKnown ? 0x00 : client.wFamily == NET_AF_INET ? 0x11 : 0x21;
    // Two addresses and two ports: 2 * 4 + 4 = 12 for IPv4, 2 * 16 + 4 = 36 for IPv6. The length
    // field leaves out the 16 bytes before the body.
    size_t nBody = nAddressBytes ? 2 * nAddressBytes + 4 : 0;
    lpb[14] = (uint8_t)(nBody >> 8);
    lpb[15] = (uint8_t)nBody;
    if (!nBody)
        return 16;
    uint8_t *p = lpb + 16;
    std::memcpy(p, client.abAddress, nAddressBytes);
    std::memcpy(p + nAddressBytes, local.abAddress, nAddressBytes);
    std::memcpy(p + 2 * nAddressBytes, &client.wPort, 2);
    std::memcpy(p + 2 * nAddressBytes + 2, &local.wPort, 2);
    return 16 + nBody;
}

size_t BuildProxyHeader(ProxyVersion nVersion, const NetAddress *lpClient, const NetAddress *lpLocal,
                        char *lpOut)
{
    NetAddress client = Unmap(lpClient);
    NetAddress local = Unmap(lpLocal);
    // Compared after Unmap, so a mapped client and a plain IPv4 local end still match. The
    // builders then need to look at the client's family alone.
    bool bKnown = client.wFamily == local.wFamily &&
                  (client.wFamily == NET_AF_INET || client.wFamily == NET_AF_INET6);
    if (nVersion == PROXY_V1)
        return BuildV1(client, local, bKnown, lpOut);
    if (nVersion == PROXY_V2)
        return BuildV2(client, local, bKnown, lpOut);
    return 0;
}
