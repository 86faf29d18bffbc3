// What the wake's holder count (platform/wake.cpp) asks of a backend.
#pragma once

#include <atomic>

#include "net.h"

// The wake's count of holders: 1 when NetCreateWake returns it.
std::atomic<int> *WakeHolders(NetWake hWake);
// Close what the wake holds and free it; its last holder has let go.
void DestroyWake(NetWake hWake);
