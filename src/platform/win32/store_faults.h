// Failures injected by the store's checks under Wine.  The program links
// store_nofaults.cpp, where none is ever due; tests/wine's backend_checks
// links store_faults.cpp in its place, which store_testing.h arms.
#pragma once

#include <cstdint>

// Where the next commit that has changes to write fails (dwFailAt) or stops
// as when the process dies (dwStopAt): its nth registry write or delete, 1
// the first; 0 for none.  Disarms both.
struct StoreCommitFaults {
    uint32_t dwFailAt;
    uint32_t dwStopAt;
};
StoreCommitFaults TakeStoreCommitFaults();
