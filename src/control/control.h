// The control thread: the administrative listener, its sessions and the
// commands.  Everything here runs on ControlThread and nowhere else.
#pragma once

#include <cstdint>

#include "../platform/net.h"

// One accepted connection from 127.0.0.1: its socket, its wait event and its
// entry k (>= 1) in the event table.
struct AdminSession {
    NetSocket sSocket;
    NetEvent hEvent;
    uint32_t dwEntry;
};

const uint32_t CONTROL_WAIT_MS = 1000;

// Thread entry; the argument is ignored.  Returns 0.
uint32_t ControlThread(void *lpArg);

// Format one reply line and send it on s in a single send.  Returns 0.
int SendReply(NetSocket s, const char *szFormat, ...);

// Close the session at event entry k: release its event, shut its socket
// down and close it; the last session moves into its place.
void CloseAdminSession(uint32_t dwEntry);
