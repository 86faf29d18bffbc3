// Every fixed text of the control service: the replies that clients read and
// the boxes that the desktop user sees.
//
// They are byte-exact on purpose, oddities included (the doubled spaces,
// "BIND" in capitals, the Windows call named in the wait failure's box, the
// registry path in the registry box on every platform): management programs
// and their users match them as they stand.  Change none of them.
#pragma once

#include <cstdint>

// Replies of the commands that touch no registration.
const char SZ_REPLY_NOOP[] = "+No-op to you too\r\n";
const char SZ_REPLY_PORT_AVAILABLE[] = "+Port available at the moment.\r\n";
const char SZ_REPLY_PORT_IN_USE[] = "-Could not BIND; port might be in use.  Error code %lu returned.\r\n";
const char SZ_REPLY_SESSION_CLOSED[] = "+Session closed\r\n";

// The refusal of a peer other than 127.0.0.1.
const char SZ_REPLY_ACCESS_DENIED[] = "-Access denied\r\n";
// The refusal of a command that changes what the machine exposes, to a
// local user who may not, and to a peer whose user could not be found.
const char SZ_REPLY_PERMISSION_DENIED[] =
    "-Permission denied: only an administrator of this machine may change registrations\r\n";
const char SZ_REPLY_PEER_UNKNOWN[] =
    "-Permission denied: the user at the other end of this connection could not be found\r\n";
const char SZ_BOX_ACCESS_ATTEMPT[] =
    "Computer at %s attempted to access administrative port.  Connection was dropped.\n";

// Replies and boxes of the registration commands.
const char SZ_REPLY_ACTIVE[] = "+Registration active\r\n";
const char SZ_REPLY_DELETED[] = "+Registration deleted\r\n";
const char SZ_REPLY_NOT_FOUND_OR_DELETED[] = "-Registration not found or already deleted\r\n";
const char SZ_REPLY_NOT_FOUND[] = "-Registration not found\r\n";
const char SZ_REPLY_NOT_ACTIVE[] = "-Registration exists but is not active\r\n";
const char SZ_REPLY_BIND_FAILED[] = "-Could not bind to port %lu.  It is probably in use.\r\n";
const char SZ_REPLY_THREAD_FAILED[] = "-Could not create thread for port %lu!  Error code is %lu returned.\r\n";
const char SZ_REPLY_REGISTRY[] = "-Could not create registry key!  Ask administrator to check permissions.\r\n";
// The reply to an add whose record could not be had (memory ran out);
// nothing is changed.
const char SZ_REPLY_NO_MEMORY[] = "-Could not add the registration: out of memory\r\n";
// Replies to an add whose options are wrong; nothing is changed.
const char SZ_REPLY_UNKNOWN_OPTION[] = "-Unknown option %s\r\n";
// The lines of the statistics command.
const char SZ_STATS_LINE[] = "*%s\r\n";
const char SZ_REPLY_STATS[] = "+Statistics of %lu registrations\r\n";
const char SZ_REPLY_BAD_OPTION[] = "-Bad value in option %s\r\n";
const char SZ_REPLY_OPTION_PROTOCOL[] = "-Option %s does not apply to this protocol\r\n";
const char SZ_BOX_REGISTRY[] =
    "Could not create registry key!  Check the permissions on HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
    "Services\\Ferrygate\\Parameters and ensure this service has KEY_QUERY_VALUE and KEY_SET_VALUE rights on the key.\n";

// Boxes of the control loop.
const char SZ_BOX_ACCEPT_FAILED[] = "Could not accept socket!  %lu\n";
// What the box of a failed wait gives as the wait's result.
const uint32_t WAIT_FAILED_RESULT = 0xffffffffu;
const char SZ_BOX_WAIT_FAILED[] =
    "WSAWaitForMultipleEvents returned %lu in main program loop and set the last error to %lu.\n";
const char SZ_BOX_LISTEN_FAILED[] = "Could not listen on administrative port %lu.  Error code %lu returned.\n";
const char SZ_BOX_METRICS_LISTEN_FAILED[] = "Could not listen on metrics port %lu.  Error code %lu returned.\n";
