#include "texts.h"

// Byte-exact on purpose: users and their scripts know these texts as they
// are, oddities included (the two spaces, "Error code is %lu returned",
// "%lu" beside "%u", "invalid socket" without a line end).  Change none.
const char SZ_BIND_FAILED_BOX[] = "Could not bind to port %lu.\n";
const char SZ_THREAD_FAILED_BOX[] = "Could not create thread for port %lu!  Error code is %lu returned.\n";
const char SZ_CONNECT_FAILED_BOX[] = "Could not connect to %s:%u.  Local port is %u.  Error code %lu returned.\n";
const char SZ_UDP_SOCKET_BOX[] = "invalid socket";
const char SZ_UDP_BUFFER_SIZE_BOX[] = "Could not get the buffer length on UDP port %u!\n";
const char SZ_UDP_BUFFER_BOX[] = "Could not allocate buffer space on UDP port %u!\n";
const char SZ_UDP_SEND_FAILED_BOX[] = "Error writing UDP packet on port %u.  Check the internal server.\n";
