// Failure injection for the store's checks.  Not for the program.
#pragma once

#include <cstdint>

// The next StoreCommitKey that has changes to write: its dwNth registry
// write or delete fails as the registry's own would, and the commit puts
// back what it had changed; 0 disarms.
void StoreTestingFailCommit(uint32_t dwNth);
// The next StoreCommitKey that has changes to write stops right before its
// dwNth registry write or delete, as when the process dies there: nothing
// more is written, nothing is put back, and the commit returns an error;
// 0 disarms.
void StoreTestingStopCommit(uint32_t dwNth);
