// Who is at the other end of a connection from this machine.
#pragma once

#include <cstddef>

#include "net.h"

enum PeerStanding {
    PEER_ADMINISTRATOR,     // may change what the machine exposes
    PEER_OTHER_USER,        // a user of this machine who may not
    PEER_UNKNOWN,           // the owner of the other end could not be found
};

// The standing of the user that owns the other end of s, a TCP connection
// over IPv4 loopback that this process accepted.  An administrator is:
// - POSIX: root, the user this process runs as, or a member of the group
//   szAdminGroup (none when it is null, empty or no group of the system);
// - Windows: the user this process runs as, or a member of Administrators
//   whose token has that group enabled (szAdminGroup is not used).
// For a user who is no administrator, the user's name (or number, where it
// has none) goes to lpszUser (nUser bytes); otherwise it is left empty.
// Looks the owner up anew at each call.
int FindPeerStanding(NetSocket s, const char *szAdminGroup, char *lpszUser, size_t nUser);
