// The store tool's functions (storeadmin.h): creating and deleting whole
// keys, listing values, subkeys and trees, and batches of changes.  The
// program itself never calls them.
#include "../storeadmin.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "store_sqlite.h"

// Appends the key's values in rowid order and returns the code of the last step. SQLITE_DONE means
// the list is complete. Any other code means reading stopped early, and the rows already appended
// stay in the list. Callers clear the list themselves.
static int ListValues(sqlite3 *lpDb, int64_t nKeyId, std::vector<StoreValueItem> *lpvValues)
{
    Statement st(lpDb, "SELECT name, type, data FROM store_values WHERE key_id = ?1 ORDER BY rowid");
    st.BindInt(1, nKeyId);
    int nRc;
    while ((nRc = st.Step()) == SQLITE_ROW)
        lpvValues->push_back(StoreValueItem{st.Text(0), (uint32_t)st.Int(1), st.Blob(2)});
    return nRc;
}

uint32_t StoreEnumValues(StoreKey hKey, std::vector<StoreValueItem> *lpvValues)
{
    lpvValues->clear();
    if (!hKey)
        return EINVAL;
    // Rights were fixed when the handle was opened, so a handle without STORE_QUERY is refused
    // before the database is touched.
    if (!(hKey->dwRights & STORE_QUERY))
        return EACCES;
    int nRc = ListValues(hKey->lpDb, hKey->nKeyId, lpvValues);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

// A key's row id, which store_values refers to as key_id, with its full path below the root rather
// than just its last component.
struct KeyRow {
    int64_t nId;
    std::string sPath;
};

// Every key under szRoot, in case-insensitive path order.
static int ListKeys(sqlite3 *lpDb, const char *szRoot, std::vector<KeyRow> *lpvKeys)
{
    Statement st(lpDb, "SELECT id, path FROM store_keys WHERE root = ?1 ORDER BY path");
    st.BindText(1, szRoot);
    int nRc;
    while ((nRc = st.Step()) == SQLITE_ROW)
        lpvKeys->push_back(KeyRow{st.Int(0), st.Text(1)});
    return nRc;
}

// The keys under szRoot whose path lies below szPath.
static int ListDescendants(sqlite3 *lpDb, const char *szRoot, const char *szPath,
                           std::vector<KeyRow> *lpvKeys)
{
    // The trailing backslash keeps siblings out: for "A\B" the prefix "A\B\" matches "a\b\C" but
    // not "A\BC". The key itself is shorter than the prefix, so it is not listed either.
    std::string sPrefix = std::string(szPath) + "\\";
    std::vector<KeyRow> vAll;
    int nRc = ListKeys(lpDb, szRoot, &vAll);
    for (KeyRow &key : vAll)
        if (key.sPath.size() > sPrefix.size() && strncasecmp(key.sPath.c_str(), sPrefix.c_str(), sPrefix.size()) == 0)
            lpvKeys->push_back(std::move(key));
    return nRc;
}

// The direct subkeys of the keys in vKeys (all below the one whose path
// has nPrefix - 1 characters, or the root's keys when nPrefix is 0).
static void TakeDirectSubkeys(const std::vector<KeyRow> &vKeys, size_t nPrefix, std::vector<std::string> *lpvNames)
{
    // With "Software" opened, nPrefix is 9: "Software\App" has no backslash from position 9 on and
    // yields "App", while "Software\App\X" has one at 12 and is skipped. A deeper key therefore
    // shows up only through its parent's own row, which CreateKeyPath makes sure to insert.
    for (const auto &key : vKeys)
        if (key.sPath.size() > nPrefix && key.sPath.find('\\', nPrefix) == std::string::npos)
            lpvNames->push_back(key.sPath.substr(nPrefix));
}

uint32_t StoreEnumSubkeys(const char *szRoot, const char *szPath, std::vector<std::string> *lpvNames)
{
    lpvNames->clear();
    // An empty path means the root itself, which is listed straight from its keys without opening
    // one. Other paths go through StoreOpenKey, so its errors reach the caller.
    if (szPath && !*szPath) {
        if (!IsValidStoreRoot(szRoot))
            return EINVAL;
        sqlite3 *lpDb = nullptr;
        uint32_t dwError = OpenStore(true, &lpDb);
        if (dwError)
            return dwError;
        std::vector<KeyRow> vKeys;
        int nRc = ListKeys(lpDb, szRoot, &vKeys);
        // This runs even if the listing failed, so the names may be incomplete when an error is
        // returned.
        TakeDirectSubkeys(vKeys, 0, lpvNames);
        sqlite3_close_v2(lpDb);
        return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
    }
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(szRoot, szPath, STORE_QUERY, &hKey);
    if (dwError)
        return dwError;
    std::vector<KeyRow> vKeys;
    int nRc = ListDescendants(hKey->lpDb, szRoot, szPath, &vKeys);
    TakeDirectSubkeys(vKeys, std::strlen(szPath) + 1, lpvNames);
    // The listing borrows the handle's connection, so the handle is closed only after the last
    // query.
    StoreCloseKey(hKey);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

// Paths in tree order: component by component, each compared without
// regard to case as the store compares names, a key before its subkeys.
static bool IsBeforeInTree(const std::string &s1, const std::string &s2)
{
    size_t i1 = 0, i2 = 0;
    for (;;) {
        // Comparing whole strings would put "A-C" before "A\B", because '-' sorts below the
        // backslash, and so split A from its subkeys. By component, "A" is compared with "A-C" and
        // comes first, which keeps the subtree together.
        size_t nEnd1 = s1.find('\\', i1), nEnd2 = s2.find('\\', i2);
        std::string sPart1 = s1.substr(i1, nEnd1 == std::string::npos ? std::string::npos : nEnd1 - i1);
        std::string sPart2 = s2.substr(i2, nEnd2 == std::string::npos ? std::string::npos : nEnd2 - i2);
        int nOrder = strcasecmp(sPart1.c_str(), sPart2.c_str());
        if (nOrder != 0)
            return nOrder < 0;
        // All components so far are equal. The path that ends first is the parent and goes first;
        // if both end here the answer is false, as std::sort requires for equal items.
        if (nEnd1 == std::string::npos || nEnd2 == std::string::npos)
            return nEnd1 == std::string::npos && nEnd2 != std::string::npos;
        i1 = nEnd1 + 1;
        i2 = nEnd2 + 1;
    }
}

uint32_t StoreEnumTree(const char *szRoot, const char *szPath, std::vector<StoreKeyItem> *lpvKeys)
{
    lpvKeys->clear();
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(szRoot, szPath, STORE_QUERY, &hKey);
    if (dwError)
        return dwError;
    std::vector<KeyRow> vKeys;
    int nRc = ListDescendants(hKey->lpDb, szRoot, szPath, &vKeys);
    std::sort(vKeys.begin(), vKeys.end(), [](const KeyRow &r1, const KeyRow &r2) {
        return IsBeforeInTree(r1.sPath, r2.sPath);
    });
    // The opened key is not among its own descendants, so it is put in front after the sort. Its
    // path keeps the caller's spelling, while the others have the stored one.
    vKeys.insert(vKeys.begin(), KeyRow{hKey->nKeyId, szPath});
    // The first failure ends the loop, which may leave the last item with only part of its values.
    for (size_t i = 0; nRc == SQLITE_DONE && i < vKeys.size(); ++i) {
        lpvKeys->push_back(StoreKeyItem{vKeys[i].sPath, {}});
        nRc = ListValues(hKey->lpDb, vKeys[i].nId, &lpvKeys->back().vValues);
    }
    StoreCloseKey(hKey);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

// Inside a write transaction: the key and its missing parents.
static int CreateKeyPath(sqlite3 *lpDb, const char *szRoot, const std::string &sPath)
{
    int nRc = SQLITE_OK;
    // For "A\B\C" nEnd becomes 1, 3 and then npos, inserting "A", "A\B" and the whole path, so
    // parents come before children. OR IGNORE leaves rows that already exist, with their ids,
    // untouched.
    for (size_t nEnd = 0; nRc == SQLITE_OK && nEnd != std::string::npos;) {
        nEnd = sPath.find('\\', nEnd + 1);
        Statement st(lpDb, "INSERT OR IGNORE INTO store_keys (root, path) VALUES (?1, ?2)");
        st.BindText(1, szRoot);
        st.BindText(2, sPath.substr(0, nEnd).c_str());
        // Success becomes SQLITE_OK, unlike the listing and delete helpers, which report
        // SQLITE_DONE.
        nRc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(lpDb);
    }
    return nRc;
}

uint32_t StoreCreateKey(const char *szRoot, const char *szPath)
{
    if (!IsValidStoreRoot(szRoot) || !IsValidStorePath(szPath))
        return EINVAL;
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = OpenDatabase(true, true, &lpDb);
    if (dwError)
        return dwError;
    // IMMEDIATE takes the write lock at once, so a busy database fails here and not halfway
    // through the inserts.
    int nRc = ExecSql(lpDb, "BEGIN IMMEDIATE");
    if (nRc == SQLITE_OK)
        nRc = CreateKeyPath(lpDb, szRoot, szPath);
    if (nRc == SQLITE_OK)
        nRc = ExecSql(lpDb, "COMMIT");
    dwError = nRc == SQLITE_OK ? 0 : RollBack(lpDb, MapSqliteError(nRc));
    sqlite3_close_v2(lpDb);
    return dwError;
}

// Removes one key's values and then its row, but not its subkeys. It needs the caller's
// transaction, or a failure between the two statements would leave a key stripped of its values.
// Success is SQLITE_DONE.
static int DeleteKeyRow(sqlite3 *lpDb, int64_t nKeyId)
{
    Statement stValues(lpDb, "DELETE FROM store_values WHERE key_id = ?1");
    stValues.BindInt(1, nKeyId);
    int nRc = stValues.Step();
    if (nRc != SQLITE_DONE)
        return nRc;
    Statement stKey(lpDb, "DELETE FROM store_keys WHERE id = ?1");
    stKey.BindInt(1, nKeyId);
    return stKey.Step();
}

// Must run inside a write transaction, since an error can come after some keys are gone. A key
// that FindKey does not find is reported before anything is deleted.
static uint32_t DeleteKeyTree(sqlite3 *lpDb, const char *szRoot, const char *szPath)
{
    int64_t nKeyId = 0;
    uint32_t dwError = FindKey(lpDb, szRoot, szPath, &nKeyId);
    if (dwError)
        return dwError;
    std::vector<KeyRow> vKeys;
    int nRc = ListDescendants(lpDb, szRoot, szPath, &vKeys);
    for (size_t i = 0; nRc == SQLITE_DONE && i < vKeys.size(); ++i)
        nRc = DeleteKeyRow(lpDb, vKeys[i].nId);
    if (nRc == SQLITE_DONE)
        nRc = DeleteKeyRow(lpDb, nKeyId);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

uint32_t StoreDeleteKey(const char *szRoot, const char *szPath)
{
    if (!IsValidStoreRoot(szRoot) || !IsValidStorePath(szPath))
        return EINVAL;
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = OpenStore(false, &lpDb);
    if (dwError)
        return dwError;
    int nRc = ExecSql(lpDb, "BEGIN IMMEDIATE");
    dwError = nRc == SQLITE_OK ? DeleteKeyTree(lpDb, szRoot, szPath) : MapSqliteError(nRc);
    if (!dwError && (nRc = ExecSql(lpDb, "COMMIT")) != SQLITE_OK)
        dwError = MapSqliteError(nRc);
    // After a successful COMMIT there is nothing left to undo; after a failure this drops the
    // partial deletion. dwError keeps the result either way.
    RollBack(lpDb, 0);
    sqlite3_close_v2(lpDb);
    return dwError;
}

// A std::string can hold a NUL, but c_str() readers stop there: "A", NUL, "B" would be checked and
// stored as "A".
static bool HasNul(const std::string &s)
{
    return s.find('\0') != std::string::npos;
}

// One step inside the batch's transaction.
static uint32_t ApplyBatchStep(sqlite3 *lpDb, const char *szRoot, const StoreBatchStep &step)
{
    if (step.nKind == STORE_BATCH_CREATE_KEY) {
        int nRc = CreateKeyPath(lpDb, szRoot, step.sPath);
        return nRc == SQLITE_OK ? 0 : MapSqliteError(nRc);
    }
    if (step.nKind == STORE_BATCH_DELETE_KEY) {
        uint32_t dwError = DeleteKeyTree(lpDb, szRoot, step.sPath.c_str());
        // In a batch, deleting a key that is already absent counts as done, whereas StoreDeleteKey
        // returns the error.
        return dwError == ENOENT ? 0 : dwError;
    }
    int64_t nKeyId = 0;
    // Value steps do not create their key. It must exist already or come from an earlier step of
    // the same batch, otherwise the whole batch fails.
    uint32_t dwError = FindKey(lpDb, szRoot, step.sPath.c_str(), &nKeyId);
    if (dwError)
        return dwError;
    PendingChange change{step.sName, step.nKind == STORE_BATCH_DELETE_VALUE, step.dwType, step.sData};
    int nRc = ApplyChange(lpDb, nKeyId, change);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

uint32_t StoreApplyBatch(const char *szRoot, const std::vector<StoreBatchStep> &vSteps)
{
    if (!IsValidStoreRoot(szRoot))
        return EINVAL;
    bool bCreates = false;
    // Every step is checked before the store is opened, so a malformed one late in the list
    // changes nothing.
    for (const StoreBatchStep &step : vSteps) {
        if (!IsValidStorePath(step.sPath.c_str()) || HasNul(step.sPath) || HasNul(step.sName) ||
            step.nKind < STORE_BATCH_CREATE_KEY || step.nKind > STORE_BATCH_DELETE_VALUE)
            return EINVAL;
        bCreates = bCreates || step.nKind == STORE_BATCH_CREATE_KEY;
    }
    if (vSteps.empty())
        return 0;
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = bCreates ? OpenDatabase(true, true, &lpDb) : OpenStore(false, &lpDb);
    // Nothing to delete from a store that does not exist.
    if (dwError == ENOENT && !bCreates)
        return 0;
    if (dwError)
        return dwError;
    int nRc = ExecSql(lpDb, "BEGIN IMMEDIATE");
    dwError = nRc == SQLITE_OK ? 0 : MapSqliteError(nRc);
    uint32_t dwFailAt = TakeStoreCommitFault();
    // A nonzero dwFailAt is a step number counted from 1: with 3, the steps at index 0 and 1 are
    // applied, index 2 gives EIO, and the rollback below undoes both.
    for (size_t i = 0; !dwError && i < vSteps.size(); ++i)
        dwError = dwFailAt && i + 1 == dwFailAt ? EIO : ApplyBatchStep(lpDb, szRoot, vSteps[i]);
    if (!dwError && (nRc = ExecSql(lpDb, "COMMIT")) != SQLITE_OK)
        dwError = MapSqliteError(nRc);
    RollBack(lpDb, 0);
    sqlite3_close_v2(lpDb);
    return dwError;
}
