// The PROXY protocol header, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "forwarders/proxyheader.h"

namespace {

// Checks what BuildProxyHeader writes, byte for byte, in the text and the binary form. Ip4 and Ip6
// make addresses with swapped port bytes, and Build returns exactly as many bytes as the builder
// reports, so the tests can compare whole strings. A client and a local address of different
// families must give the unknown form.
NetAddress Ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t wPort)
{
    NetAddress addr{};
    addr.wFamily = NET_AF_INET;
    // On a little-endian machine 40000, 0x9C40, becomes 0x409C, which lies in memory as 9C 40:
    // network order.
    addr.wPort = (uint16_t)((wPort >> 8) | (wPort << 8));
    addr.abAddress[0] = a;
    addr.abAddress[1] = b;
    addr.abAddress[2] = c;
    addr.abAddress[3] = d;
    return addr;
}

NetAddress Ip6(std::initializer_list<uint16_t> groups, uint16_t wPort)
{
    NetAddress addr{};
    addr.wFamily = NET_AF_INET6;
    addr.wPort = (uint16_t)((wPort >> 8) | (wPort << 8));
    int i = 0;
    for (uint16_t g : groups) {
        // The high byte goes first: 0x2001 gives 0x20, 0x01.
        addr.abAddress[2 * i] = (uint8_t)(g >> 8);
        addr.abAddress[2 * i + 1] = (uint8_t)g;
        ++i;
    }
    return addr;
}

std::string Build(ProxyVersion nVersion, const NetAddress &client, const NetAddress &local)
{
    char ach[PROXY_HEADER_MAX];
    size_t n = BuildProxyHeader(nVersion, &client, &local, ach);
    // The length is passed because a binary header holds NUL bytes.
    return std::string(ach, n);
}

TEST(ProxyHeader, TextForm)
{
    struct {
        NetAddress client, local;
        const char *szHeader;
    } aCases[] = {
        {Ip4(127, 0, 0, 2, 40000), Ip4(127, 0, 0, 1, 8080), "PROXY TCP4 127.0.0.2 127.0.0.1 40000 8080\r\n"},
        {Ip6({0, 0, 0, 0, 0, 0, 0, 1}, 1), Ip6({0, 0, 0, 0, 0, 0, 0, 1}, 65535), "PROXY TCP6 ::1 ::1 1 65535\r\n"},
        // Only formatted into a header: nothing is sent to these addresses.
        {Ip6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 5), Ip6({0xfe80, 0, 0, 0, 0, 0, 0, 0}, 6),
         "PROXY TCP6 2001:db8::1:0:0:1 fe80:: 5 6\r\n"},
        {Ip6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0002}, 7), Ip6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}, 8),
         "PROXY TCP4 127.0.0.2 127.0.0.1 7 8\r\n"},                     // mapped IPv4 on a dual-stack socket
        {Ip4(127, 0, 0, 2, 7), Ip6({0, 0, 0, 0, 0, 0, 0, 1}, 8), "PROXY UNKNOWN\r\n"},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(Build(PROXY_V1, c.client, c.local), c.szHeader);
}

TEST(ProxyHeader, BinaryForm)
{
    // The explicit 12 keeps the bytes after the embedded NUL.
    const std::string sSignature("\r\n\r\n\0\r\nQUIT\n", 12);
    std::string s4 = Build(PROXY_V2, Ip4(127, 0, 0, 2, 0x1234), Ip4(127, 0, 0, 1, 0x5678));
    EXPECT_EQ(s4, sSignature + std::string("\x21\x11\x00\x0c" "\x7f\x00\x00\x02" "\x7f\x00\x00\x01"
                                           "\x12\x34\x56\x78", 16));
    std::string s6 = Build(PROXY_V2, Ip6({0, 0, 0, 0, 0, 0, 0, 1}, 1), Ip6({0, 0, 0, 0, 0, 0, 0, 1}, 2));
    // 16 bytes of fixed part and 36 (0x24) of addresses and ports. A shorter header would make
    // substr(48) throw.
    ASSERT_EQ(s6.size(), 52u);
    EXPECT_EQ(s6.substr(12, 4), std::string("\x21\x21\x00\x24", 4));
    EXPECT_EQ(s6[16 + 15], 1);
    EXPECT_EQ(s6.substr(48), std::string("\x00\x01\x00\x02", 4));
    std::string sUnknown = Build(PROXY_V2, Ip4(127, 0, 0, 2, 1), Ip6({0, 0, 0, 0, 0, 0, 0, 1}, 2));
    EXPECT_EQ(sUnknown, sSignature + std::string("\x21\x00\x00\x00", 4));
}

}  // namespace
