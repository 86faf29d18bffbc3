// The management client in a build whose platform layer has no store yet:
// every command but "list" works.
#include "ferrygatectl.h"

uint32_t ReadStoredRegistrations(std::vector<StoredRegistration> &vRegs, uint32_t, bool *lpbCut,
                                 std::string *lpsError)
{
    vRegs.clear();
    *lpbCut = false;
    *lpsError = "this build has no store backend";
    return 1;
}
