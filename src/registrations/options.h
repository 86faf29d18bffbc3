// What a registration may ask for beyond its four values: each option is off
// (or at its default) unless the registration's add asked for it.  Options
// live in store values of their own, which a store without them never has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../forwarders/proxyheader.h"

enum UdpMode { UDP_ONE_WAY = 0, UDP_REPLIES = 1 };

const uint32_t UDP_IDLE_DEFAULT_SECONDS = 60;
const uint32_t UDP_MAX_DEFAULT = 4096;
// Room for any address literal: IPv6 with a scope (an interface name).  An
// IPv4 address text is at most 15 characters.
const uint32_t ADDRESS_TEXT_SIZE = 64;
const uint32_t IPV4_TEXT_MAX = 15;

// The largest values the options take.
const uint32_t OPTION_MAX_SECONDS = 31536000;           // a year
const uint32_t OPTION_MAX_UDP_ASSOCIATIONS = 1048576;

struct RegistrationOptions {
    char szListen[ADDRESS_TEXT_SIZE];   // the one address to listen on; empty for every IPv4 address
    UdpMode nUdpMode;
    uint32_t dwUdpIdleSeconds;          // a sender's association ends after this long without traffic
    uint32_t dwUdpMax;                  // associations at most; the least recently used goes first
    uint32_t dwIdleSeconds;             // a TCP pair in which nothing moved this long is closed; 0: never
    ProxyVersion nProxy;                // the PROXY header sent to the internal server first
};

// Every option at its default.
void InitRegistrationOptions(RegistrationOptions *lpOptions);
// Whether any option differs from its default.
bool HasRegistrationOptions(const RegistrationOptions *lpOptions);
// The options that differ from their defaults as the words of an add line
// ("listen=::1 udp=reply"), separated by spaces; empty when there are none.
void FormatRegistrationOptions(const RegistrationOptions *lpOptions, char *szOut, size_t nSize);
