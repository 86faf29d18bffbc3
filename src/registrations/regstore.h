// The registration store: a count and four values per numbered slot under
// one key, which must exist before the program starts.
//
// Every operation is atomic: what it writes becomes durable all together or
// not at all, and dwNumRegistrations and the records' dwIndex follow only
// what was committed.
#pragma once

#include <cstdint>

#include "../platform/store.h"
#include "registration.h"

extern const char SZ_REGISTRY_KEY[];   // "SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters"
extern uint32_t dwNumRegistrations;

// What LoadRegistrations found.
enum {
    LOAD_OK,            // the key was read in full
    LOAD_NO_KEY,        // no key (or no store at all): nothing to load
    LOAD_UNREADABLE,    // the store exists but could not be read, or its
                        // count could not be held in memory
};
// The outcome of the last LoadRegistrations, and for LOAD_UNREADABLE its
// cause as a text.
extern int nLoadOutcome;
const char *GetLoadFailure();

// Build lpRegistrations from the store, in slot order, and set
// dwNumRegistrations; returns the outcome.  A missing key gives no
// registrations and no message.  A store that cannot be read gives none
// either, shows one box that names the store and the cause, and makes every
// later StoreNewRegistration and DeleteStoredRegistration fail, so that a
// store that only seemed empty is never written over.  Nothing is half
// loaded: a failure at any slot leaves the list empty.
int LoadRegistrations();
// The same reading without touching the list: the records of every slot,
// chained in slot order, and their count (bReload: for a reload, whose box
// for a store that cannot be read says so).  The outcome is
// LoadRegistrations's, and so is the refusal of later changes for a store
// that cannot be read; a store that can be read ends such a refusal.
int ReadStoredRegistrations(Registration **lplpFirst, uint32_t *lpdwCount, bool bReload);

// The extension values of slot dwSlot into lpReg: its options, and the whole
// internal address where it is longer than InternalAddress's 15 characters.
// Missing values give the defaults.  Returns 0 when the store failed, with
// its code in *lpdwError.
int ReadSlotExtensions(StoreKey hKey, uint32_t dwSlot, Registration *lpReg, uint32_t *lpdwError);

// Write lpReg into a new last slot and raise the count, uncommitted.
// Returns 1 on success: lpReg's dwIndex names the slot, dwNumRegistrations
// is one higher, and *lphKey holds the open key until CloseRegistrationKey.
// Returns 0 on failure with nothing changed; *lphKey is then null.  Fails
// whenever the last load found the store unreadable.
int StoreNewRegistration(Registration *lpReg, StoreKey *lphKey);
// Give back the slot that StoreNewRegistration took: nothing of it reaches
// the store, and dwNumRegistrations is lowered again.
void UnstoreNewRegistration(StoreKey hKey);
// Commit what the key holds and close it.  Returns 1 when what was written
// is durable (or nothing was pending); 0 when the commit failed, in which
// case nothing of the add reached the store and dwNumRegistrations is lowered
// again.  A null key does nothing and returns 1.
int CloseRegistrationKey(StoreKey hKey);

// Remove lpReg's slot, moving the highest slot into the hole, as one atomic
// change.  Returns 1 when it was committed, 0 when the store could not be
// opened or changed (or the last load found it unreadable): then nothing
// changed, in the store or in memory.
int DeleteStoredRegistration(Registration *lpReg);
