// What the store tool needs beyond store.h: where the store lives, creating
// and deleting whole keys, and listing a key's values and subkeys.  Not used
// by the program itself, which only opens keys that exist.  The POSIX
// backend implements it (store_admin.cpp); on Windows the system's own tools
// serve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

// The store file: FERRYGATE_STORE, else /var/lib/ferrygate/registry.db for
// root, else ${XDG_STATE_HOME:-$HOME/.local/state}/ferrygate/registry.db.
// Empty when no place can be named.
std::string GetStoreFilePath();

// Create a key and its missing parents, and the store file and its folder
// when they are missing.  Returns 0 also when the key already existed.
uint32_t StoreCreateKey(const char *szRoot, const char *szPath);
// Delete a key with all its values and subkeys, as one change.
uint32_t StoreDeleteKey(const char *szRoot, const char *szPath);

struct StoreValueItem {
    std::string sName;
    uint32_t dwType;
    std::string sData;      // the stored bytes, exactly
};
// The committed values of a key opened with STORE_QUERY, in the order they
// were first created.
uint32_t StoreEnumValues(StoreKey hKey, std::vector<StoreValueItem> *lpvValues);
// The names (last path component, as stored) of a key's direct subkeys, in
// case-insensitive name order; with an empty szPath, the keys right under
// the root.  Fails when the key is missing.
uint32_t StoreEnumSubkeys(const char *szRoot, const char *szPath, std::vector<std::string> *lpvNames);

struct StoreKeyItem {
    std::string sPath;                      // as stored; the first as given
    std::vector<StoreValueItem> vValues;    // in the order they were first created
};
// The key and every key below it with their values, from one snapshot:
// each key before its subkeys, and subkeys in case-insensitive name order.
// Fails when the key is missing.
uint32_t StoreEnumTree(const char *szRoot, const char *szPath, std::vector<StoreKeyItem> *lpvKeys);

// One change of a batch.  Paths are under the batch's root.
enum {
    STORE_BATCH_CREATE_KEY,     // the key and its missing parents
    STORE_BATCH_DELETE_KEY,     // with its values and subkeys; none is no failure
    STORE_BATCH_SET_VALUE,      // of a key that exists at this point of the batch
    STORE_BATCH_DELETE_VALUE,   // none is no failure
};
struct StoreBatchStep {
    int nKind;
    std::string sPath;
    std::string sName;
    uint32_t dwType;
    std::string sData;
};
// Apply the steps in their order as one change: all of them or, after a
// failure at any step, none.  A path or name holding a NUL is refused
// (EINVAL) before anything is changed.  The store file is created only when
// a step creates a key.
uint32_t StoreApplyBatch(const char *szRoot, const std::vector<StoreBatchStep> &vSteps);
