// The program's store: no failure is ever injected.  The store's checks
// link store_faults.cpp in place of this file.
#include "store_faults.h"

StoreCommitFaults TakeStoreCommitFaults()
{
    return StoreCommitFaults{0, 0};
}
