// The PROXY protocol header that tells an internal server who the client
// is: the text form (version 1) or the binary form (version 2), for a TCP
// connection from lpClient to lpLocal (the address the client reached).
#pragma once

#include <cstddef>
#include <cstdint>

#include "../platform/net.h"
#include "../registrations/options.h"

// Room for the longest header of either version.
const size_t PROXY_HEADER_MAX = 108;

// Write the header into lpOut and return its length.  An IPv4 client seen
// through a dual-stack socket (::ffff:a.b.c.d on both ends) is told as IPv4;
// ends of two families, or an unknown family, give the header that names no
// addresses ("PROXY UNKNOWN", or the unspecified family in version 2).
size_t BuildProxyHeader(ProxyVersion nVersion, const NetAddress *lpClient, const NetAddress *lpLocal,
                        char *lpOut);
