// Failure injection for the store's tests.  Not for the program.
#pragma once

#include <cstdint>

// Make the dwNth StoreSetValue or StoreDeleteValue call from now on fail
// (1 is the next call); 0 disarms.
void StoreTestingFailWrite(uint32_t dwNth);
// Make the dwNth StoreQueryValue call from now on fail as an unreadable
// store does (EIO); 0 disarms.
void StoreTestingFailRead(uint32_t dwNth);
// Make the next StoreCommitKey or StoreApplyBatch that has changes to write
// fail at its dwNth change, after the earlier ones were written inside its
// transaction, so that the rollback is what keeps the store as it was; 0
// disarms.
void StoreTestingFailCommit(uint32_t dwNth);
