// Failures on demand for the store's unit tests (store_testing.h).  Linked
// only into the tests, ahead of the core library, so that it stands in for
// store_nofaults.cpp there; the program never holds these switches.
#include "store_sqlite.h"
#include "store_testing.h"

namespace {

uint32_t dwFailWriteIn = 0;
uint32_t dwFailReadIn = 0;
uint32_t dwFailCommitAt = 0;

bool IsCountDue(uint32_t *lpdwIn)
{
    return *lpdwIn && --*lpdwIn == 0;
}

}  // namespace

void StoreTestingFailWrite(uint32_t dwNth)
{
    dwFailWriteIn = dwNth;
}

void StoreTestingFailRead(uint32_t dwNth)
{
    dwFailReadIn = dwNth;
}

void StoreTestingFailCommit(uint32_t dwNth)
{
    dwFailCommitAt = dwNth;
}

bool IsStoreReadFaultDue()
{
    return IsCountDue(&dwFailReadIn);
}

bool IsStoreWriteFaultDue()
{
    return IsCountDue(&dwFailWriteIn);
}

uint32_t TakeStoreCommitFault()
{
    uint32_t dwNth = dwFailCommitAt;
    dwFailCommitAt = 0;
    return dwNth;
}
