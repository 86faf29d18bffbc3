// The program's store: no failure is ever injected.  The store's unit tests
// link store_faults.cpp in place of this file.
#include "store_sqlite.h"

bool IsStoreReadFaultDue()
{
    return false;
}

bool IsStoreWriteFaultDue()
{
    return false;
}

uint32_t TakeStoreCommitFault()
{
    return 0;
}
