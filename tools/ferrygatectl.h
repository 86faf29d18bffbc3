// The management client's reading of the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One slot of the store, read as Ferrygate reads it at its start, except
// that the protocol number is kept as stored.
struct StoredRegistration {
    uint32_t dwSlot;
    uint16_t wPort;
    uint32_t dwType;
    uint16_t wInternalPort;
    std::string sInternalAddress;   // whole, an IPv6 address included
    std::string sOptions;           // the add's option words, empty when none
    bool bListenUnusable = false;   // its stored listening address is no address (it is not started)
    std::string sUnusableListen;    // that stored text
};

// The registrations in slots 0 to NumRegistrations - 1 (at most dwMaxSlots
// of them; *lpbCut tells whether there were more).  0 on success, otherwise
// the store's error code, with a message in *lpsError.
uint32_t ReadStoredRegistrations(std::vector<StoredRegistration> &vRegs, uint32_t dwMaxSlots, bool *lpbCut,
                                 std::string *lpsError);
