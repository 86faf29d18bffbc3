// The registration store.  (To be built on the store primitives.)
#include "regstore.h"

const char SZ_REGISTRY_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters";
uint32_t dwNumRegistrations = 0;

void LoadRegistrations()
{
    dwNumRegistrations = 0;
}

int StoreNewRegistration(Registration *, StoreKey *lphKey)
{
    *lphKey = nullptr;
    return 0;
}

void UnstoreNewRegistration(StoreKey)
{
}

int CloseRegistrationKey(StoreKey)
{
    return 1;
}

int DeleteStoredRegistration(Registration *)
{
    return 0;
}
