// The forwarders' box texts, in one table (texts.cpp).
#pragma once

// Bind failure (also a failed listen): the external port.
extern const char SZ_BIND_FAILED_BOX[];
// Relay thread not started: the external port and the platform's code.
extern const char SZ_THREAD_FAILED_BOX[];
// Outbound connect failed at once: internal address text, internal port,
// external port and the code of the call that failed.
extern const char SZ_CONNECT_FAILED_BOX[];
// The UDP relay's own: no outbound socket (no port, no line end), and, with
// the external port, no buffer size, no buffer, a failed send.
extern const char SZ_UDP_SOCKET_BOX[];
extern const char SZ_UDP_BUFFER_SIZE_BOX[];
extern const char SZ_UDP_BUFFER_BOX[];
extern const char SZ_UDP_SEND_FAILED_BOX[];
