// Failures on demand for the store's checks under Wine (store_testing.h).
// Linked only into backend_checks, ahead of the core library, so that it
// stands in for store_nofaults.cpp there; the program never holds these
// switches.
#include "store_faults.h"
#include "store_testing.h"

static uint32_t dwFailCommitAt = 0;
static uint32_t dwStopCommitAt = 0;

void StoreTestingFailCommit(uint32_t dwNth)
{
    dwFailCommitAt = dwNth;
}

void StoreTestingStopCommit(uint32_t dwNth)
{
    dwStopCommitAt = dwNth;
}

StoreCommitFaults TakeStoreCommitFaults()
{
    StoreCommitFaults faults{dwFailCommitAt, dwStopCommitAt};
    dwFailCommitAt = dwStopCommitAt = 0;
    return faults;
}
