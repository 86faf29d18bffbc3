// What a registration may ask for beyond its four values: each option is off
// (or at its default) unless the registration's add asked for it.  Options
// live in store values of their own, which a store without them never has.
#pragma once

#include <cstddef>
#include <cstdint>

enum UdpMode { UDP_ONE_WAY = 0, UDP_REPLIES = 1 };

// The PROXY header that a TCP registration sends its internal server first:
// none, the text form (version 1) or the binary form (version 2).  The
// numbers are the ones the store holds.
enum ProxyVersion { PROXY_NONE = 0, PROXY_V1 = 1, PROXY_V2 = 2 };

const uint32_t UDP_IDLE_DEFAULT_SECONDS = 60;
const uint32_t UDP_MAX_DEFAULT = 4096;
// Room for any address literal: IPv6 with a scope (an interface name).  An
// IPv4 address text is at most 15 characters.
const uint32_t ADDRESS_TEXT_SIZE = 64;
const uint32_t IPV4_TEXT_MAX = 15;

// The largest values the options take.
const uint32_t OPTION_MAX_SECONDS = 31536000;           // a year
const uint32_t OPTION_MAX_UDP_ASSOCIATIONS = 1048576;
// The send limit is handed to the system in milliseconds, in a signed 32-bit
// number: at most 20 days.
const uint32_t OPTION_MAX_SEND_SECONDS = 1728000;
// What the system takes for keepalive: the idle time and the interval in
// seconds, and the probes, each at least 1.
const uint32_t OPTION_MAX_KEEPALIVE_SECONDS = 32767;
const uint32_t OPTION_MAX_KEEPALIVE_PROBES = 127;

// A connect to the internal server that has not ended after this long is
// given up: the client is closed as after a failed connect.  Long enough
// for the system to send its SYN again at 1, 3 and 7 s when one is lost on
// the way; far below the system's own limit of about two minutes, for which
// a client would wait, and hold two descriptors, while nothing answers.
const uint32_t CONNECT_TIMEOUT_DEFAULT_SECONDS = 10;
// Bytes sent on either socket of a pair that stay unacknowledged for this
// long end the pair (TCP_USER_TIMEOUT, TCP_MAXRT): the span of the default
// keepalive, so that a pair whose peer vanished ends in about the same time
// whether it was idle or sending.  0: the system's own limit.
const uint32_t SEND_TIMEOUT_DEFAULT_SECONDS = 120;
// TCP keepalive of both sockets of every pair: probes after 60 s without
// traffic, every 10 s, and 6 unanswered ones end it.  FERRYGATE_TCP_KEEPALIVE=0
// turns it off for every registration.
const uint32_t KEEPALIVE_IDLE_DEFAULT_SECONDS = 60;
const uint32_t KEEPALIVE_INTERVAL_DEFAULT_SECONDS = 10;
const uint32_t KEEPALIVE_PROBES_DEFAULT = 6;
// The longest a relay thread may look for ready sockets without sleeping
// before it sleeps (busy-poll=): a look pays where the next bytes come
// sooner than a sleeping thread is woken, a few tens of microseconds;
// 1 ms is far past any gain.
const uint32_t OPTION_MAX_BUSY_POLL_MICROS = 1000;

struct RegistrationOptions {
    char szListen[ADDRESS_TEXT_SIZE];   // the one address to listen on; empty for every IPv4 address
    UdpMode nUdpMode;
    uint32_t dwUdpIdleSeconds;          // a sender's association ends after this long without traffic
    uint32_t dwUdpMax;                  // associations at most; the least recently used goes first
    uint32_t dwIdleSeconds;             // a TCP pair in which nothing moved this long is closed; 0: never
    ProxyVersion nProxy;                // the PROXY header sent to the internal server first
    uint32_t dwConnectTimeoutSeconds;   // a connect under way is given up after this long
    uint32_t dwSendTimeoutSeconds;      // unacknowledged bytes end a pair after this long; 0: the system's limit
    uint32_t dwKeepaliveIdleSeconds;    // keepalive probes after this long without traffic; 0: no keepalive
    uint32_t dwKeepaliveIntervalSeconds;
    uint32_t dwKeepaliveProbes;
    bool bLogConnections;               // a line for every pair that ends
    uint32_t dwBusyPollMicros;          // a TCP thread looks this long before it sleeps; 0: it sleeps at once
};

// Every option at its default.
void InitRegistrationOptions(RegistrationOptions *lpOptions);
// Whether any option differs from its default.
bool HasRegistrationOptions(const RegistrationOptions *lpOptions);
// The options that differ from their defaults as the words of an add line
// ("listen=::1 udp=reply"), separated by spaces; empty when there are none.
void FormatRegistrationOptions(const RegistrationOptions *lpOptions, char *szOut, size_t nSize);
