// The registration store: a count and four values per numbered slot under
// one key, which must exist before the program starts.
//
// Every operation is atomic: what it writes becomes durable all together or
// not at all, and dwNumRegistrations and the records' dwIndex follow only
// what was committed.
#pragma once

#include <cstdint>
#include <vector>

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

// Extension values that were found for slot dwSlot at dwFrom, past the
// count (with their check dwCheck), where a program that knows only the four
// values leaves them when its delete moves the last slot's four values.
struct ExtensionMove {
    uint32_t dwSlot;
    uint32_t dwFrom;
    uint32_t dwCheck;
};

// The records of slots 0 to dwRead - 1 of the open key, whose count is
// dwCount, chained in slot order into *lplpFirst, read as the load reads
// them: the four values by the reading rules, then the extension values
// (the options, and the whole internal address where it is longer than
// InternalAddress's 15 characters) whose check matches the four values.  A
// slot whose own extension values do not match takes those past the count
// that do (recorded in *lpvMoves when not null); one that matches nowhere
// has the defaults.  A listening address that is no address is kept as its
// text, with bListenUnusable set.  Returns 0 when the store failed (its code
// in *lpdwError) or memory ran out (*lpszCause); the chain is then empty.
int ReadRegistrationSlots(StoreKey hKey, uint32_t dwCount, uint32_t dwRead, Registration **lplpFirst,
                          std::vector<ExtensionMove> *lpvMoves, uint32_t *lpdwError, const char **lpszCause);

// Write lpReg into a new last slot and raise the count, uncommitted.
// Returns 1 on success: lpReg's dwIndex names the slot, dwNumRegistrations
// is one higher, and *lphKey holds the open key until
// CommitAndCloseRegistrationKey.
// Returns 0 on failure with nothing changed; *lphKey is then null.  Fails
// whenever the last load found the store unreadable.
int StoreNewRegistration(Registration *lpReg, StoreKey *lphKey);
// Give back the slot that StoreNewRegistration took: nothing of it reaches
// the store, and dwNumRegistrations is lowered again.
void UnstoreNewRegistration(StoreKey hKey);
// Commit what the key holds and close it.  Returns 1 when what was written
// is durable (or nothing was pending); 0 when the commit failed, in which
// case nothing of the add reached the store and dwNumRegistrations is lowered
// again.  After UnstoreNewRegistration nothing is pending: the key is only
// closed.  A null key does nothing and returns 1.
int CommitAndCloseRegistrationKey(StoreKey hKey);

// Remove lpReg's slot, moving the highest slot into the hole, as one atomic
// change.  Returns 1 when it was committed, 0 when the store could not be
// opened or changed (or the last load found it unreadable): then nothing
// changed, in the store or in memory.
int DeleteStoredRegistration(Registration *lpReg);
