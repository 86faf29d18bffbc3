// The persistent store: named keys under a root, holding named values with a
// type, in the model of the system registry.  Value names are compared
// without regard to case.
//
// A key opened with STORE_SET starts a change set: every set and delete made
// through that handle stays invisible to others until StoreCommitKey, and a
// key closed without a commit changes nothing.  A key opened with
// STORE_QUERY only reads.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct StoreKeyRec *StoreKey;

enum { STORE_QUERY = 1, STORE_SET = 2 };
// Value types, with the registry's numbers.
enum { STORE_REG_SZ = 1, STORE_REG_DWORD = 4 };

const char STORE_ROOT_LOCAL_MACHINE[] = "HKEY_LOCAL_MACHINE";
// The error code for a key or value that does not exist (the same number on
// every platform we serve).
enum { STORE_ERROR_NOT_FOUND = 2 };

// Open an existing key; never creates it.  Returns 0 and the key, or the
// platform's error code: STORE_ERROR_NOT_FOUND only when the key (or the
// whole store) does not exist; any other code when the store exists but
// cannot be read (busy past the lock wait, damaged, the rights refused).
uint32_t StoreOpenKey(const char *szRoot, const char *szPath, uint32_t dwRights, StoreKey *lphKey);
// Read a value into lpData, *lpcbData bytes of room.  Fails (non-zero) when
// the value is missing or larger than the room, or the store cannot be read;
// on success *lpcbData is the stored length and *lpdwType (when not null)
// its type.  With lpData null it only tells the length and type.
uint32_t StoreQueryValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, void *lpData, uint32_t *lpcbData);
// Create or replace a value with its type and exactly cbData bytes.
uint32_t StoreSetValue(StoreKey hKey, const char *szName, uint32_t dwType, const void *lpData, uint32_t cbData);
// Delete a value; non-zero when there was none or the delete failed.
uint32_t StoreDeleteValue(StoreKey hKey, const char *szName);
// Make the key's changes durable, all or none.  Returns 0 or an error code;
// after a failure nothing of the change set is kept.
uint32_t StoreCommitKey(StoreKey hKey);
// Close the key, dropping what was not committed.
void StoreCloseKey(StoreKey hKey);

// For messages: where the store is kept (on POSIX the store file).  The text
// lasts until the process ends.
const char *GetStoreLocation();
// For messages: what an error code of the functions above means for the
// store, e.g. "the store is busy"; NUL-terminated, cut to nSize - 1.
void DescribeStoreError(uint32_t dwError, char *szText, size_t nSize);
