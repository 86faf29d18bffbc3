// The store on SQLite: one database file with a table of keys (root and
// path) and a table of their values (name, type, bytes).  Root, path and
// value names compare without regard to case (ASCII).
//
// A key opened for setting collects its changes in memory and writes them in
// one short IMMEDIATE transaction at commit, so that the write lock is never
// held while the caller does something else (starts a forwarder, shows a
// box).  A key opened only for querying reads from one snapshot.  Opening
// and checking the file is store_file.cpp; the store tool's functions are
// store_admin.cpp.
#include "../store.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../storeadmin.h"
#include "store_sqlite.h"

static bool EqualNoCase(const std::string &s1, const char *sz2)
{
    return strcasecmp(s1.c_str(), sz2) == 0;
}

uint32_t StoreOpenKey(const char *szRoot, const char *szPath, uint32_t dwRights, StoreKey *lphKey)
{
    *lphKey = nullptr;
    if (!IsValidStoreRoot(szRoot) || !IsValidStorePath(szPath) || !(dwRights & (STORE_QUERY | STORE_SET)))
        return EINVAL;
    bool bQueryOnly = !(dwRights & STORE_SET);
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = OpenStore(bQueryOnly, &lpDb);
    if (dwError)
        return dwError;
    int64_t nKeyId = 0;
    dwError = FindKey(lpDb, szRoot, szPath, &nKeyId);
    if (dwError) {
        sqlite3_close_v2(lpDb);
        return dwError;
    }
    *lphKey = new StoreKeyRec{lpDb, nKeyId, dwRights, bQueryOnly, {}, nullptr, {}};
    return 0;
}

static const PendingChange *FindPending(StoreKey hKey, const char *szName)
{
    for (size_t i = hKey->vChanges.size(); i-- > 0;)
        if (EqualNoCase(hKey->vChanges[i].sName, szName))
            return &hKey->vChanges[i];
    return nullptr;
}

// The value as the store holds it (not as a pending change has it).
static uint32_t ReadStoredValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, std::string *lpsData)
{
    if (!hKey->lpQuery) {
        int nRc = sqlite3_prepare_v2(hKey->lpDb, "SELECT type, data FROM store_values WHERE key_id = ?1 AND name = ?2",
                                     -1, &hKey->lpQuery, nullptr);
        if (nRc != SQLITE_OK)
            return MapSqliteError(nRc);
    }
    sqlite3_stmt *lpStmt = hKey->lpQuery;
    sqlite3_reset(lpStmt);
    sqlite3_bind_int64(lpStmt, 1, hKey->nKeyId);
    sqlite3_bind_text(lpStmt, 2, szName, -1, SQLITE_TRANSIENT);
    int nRc = sqlite3_step(lpStmt);
    if (nRc == SQLITE_DONE)
        return ENOENT;
    if (nRc != SQLITE_ROW)
        return MapSqliteError(nRc);
    *lpdwType = (uint32_t)sqlite3_column_int64(lpStmt, 0);
    const void *lpData = sqlite3_column_blob(lpStmt, 1);
    *lpsData = lpData ? std::string((const char *)lpData, (size_t)sqlite3_column_bytes(lpStmt, 1)) : std::string();
    sqlite3_reset(lpStmt);
    return 0;
}

// The value as this key sees it: its own pending change first, else the
// store.  What a key opened for setting reads from the store is kept, the
// first reading of each name, for its commit to check.
static uint32_t ReadValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, std::string *lpsData)
{
    if (const PendingChange *lpChange = FindPending(hKey, szName)) {
        if (lpChange->bDelete)
            return ENOENT;
        *lpdwType = lpChange->dwType;
        *lpsData = lpChange->sData;
        return 0;
    }
    uint32_t dwError = ReadStoredValue(hKey, szName, lpdwType, lpsData);
    if (!(hKey->dwRights & STORE_SET) || (dwError && dwError != ENOENT))
        return dwError;
    for (const ReadValueRecord &read : hKey->vReads)
        if (EqualNoCase(read.sName, szName))
            return dwError;
    hKey->vReads.push_back(ReadValueRecord{szName, dwError == 0, dwError ? 0 : *lpdwType,
                                           dwError ? std::string() : *lpsData});
    return dwError;
}

// Whether every value that the key read from the store is still as it read
// it; inside the commit's write transaction, so that nobody changes it in
// between.  0, EAGAIN when one changed, or the store's error.
static uint32_t CheckReadValues(StoreKey hKey)
{
    for (const ReadValueRecord &read : hKey->vReads) {
        uint32_t dwType = 0;
        std::string sData;
        uint32_t dwError = ReadStoredValue(hKey, read.sName.c_str(), &dwType, &sData);
        if (dwError && dwError != ENOENT)
            return dwError;
        bool bFound = dwError == 0;
        if (bFound != read.bFound || (bFound && (dwType != read.dwType || sData != read.sData)))
            return EAGAIN;
    }
    return 0;
}

uint32_t StoreQueryValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, void *lpData, uint32_t *lpcbData)
{
    if (!hKey || !szName || !lpcbData)
        return EINVAL;
    if (!(hKey->dwRights & STORE_QUERY))
        return EACCES;
    if (IsStoreReadFaultDue())
        return EIO;
    uint32_t dwType = 0;
    std::string sData;
    uint32_t dwError = ReadValue(hKey, szName, &dwType, &sData);
    if (dwError)
        return dwError;
    if (lpData) {
        if (sData.size() > *lpcbData)
            return EOVERFLOW;
        std::memcpy(lpData, sData.data(), sData.size());
    }
    *lpcbData = (uint32_t)sData.size();
    if (lpdwType)
        *lpdwType = dwType;
    return 0;
}

uint32_t StoreSetValue(StoreKey hKey, const char *szName, uint32_t dwType, const void *lpData, uint32_t cbData)
{
    if (!hKey || !szName || (!lpData && cbData))
        return EINVAL;
    if (!(hKey->dwRights & STORE_SET))
        return EACCES;
    if (IsStoreWriteFaultDue())
        return EIO;
    std::string sData = cbData ? std::string((const char *)lpData, cbData) : std::string();
    hKey->vChanges.push_back(PendingChange{szName, false, dwType, std::move(sData)});
    return 0;
}

uint32_t StoreDeleteValue(StoreKey hKey, const char *szName)
{
    if (!hKey || !szName)
        return EINVAL;
    if (!(hKey->dwRights & STORE_SET))
        return EACCES;
    if (IsStoreWriteFaultDue())
        return EIO;
    uint32_t dwType = 0;
    std::string sData;
    uint32_t dwError = ReadValue(hKey, szName, &dwType, &sData);
    if (dwError)
        return dwError;
    hKey->vChanges.push_back(PendingChange{szName, true, 0, std::string()});
    return 0;
}

static uint32_t WriteChanges(StoreKey hKey)
{
    int nRc = ExecSql(hKey->lpDb, "BEGIN IMMEDIATE");
    if (nRc != SQLITE_OK)
        return RollBack(hKey->lpDb, MapSqliteError(nRc));
    // The key may have been deleted by another process since it was opened.
    {
        Statement st(hKey->lpDb, "SELECT 1 FROM store_keys WHERE id = ?1");
        st.BindInt(1, hKey->nKeyId);
        nRc = st.Step();
    }
    if (nRc != SQLITE_ROW)
        return RollBack(hKey->lpDb, nRc == SQLITE_DONE ? ENOENT : MapSqliteError(nRc));
    // A change made on what the key read: nothing of it is written when
    // another program changed that since.
    if (uint32_t dwChanged = CheckReadValues(hKey))
        return RollBack(hKey->lpDb, dwChanged);
    uint32_t dwFailAt = TakeStoreCommitFault();
    for (size_t i = 0; i < hKey->vChanges.size(); ++i) {
        if (dwFailAt && i + 1 == dwFailAt)
            return RollBack(hKey->lpDb, EIO);
        nRc = ApplyChange(hKey->lpDb, hKey->nKeyId, hKey->vChanges[i]);
        if (nRc != SQLITE_DONE)
            return RollBack(hKey->lpDb, MapSqliteError(nRc));
    }
    nRc = ExecSql(hKey->lpDb, "COMMIT");
    if (nRc != SQLITE_OK)
        return RollBack(hKey->lpDb, MapSqliteError(nRc));
    return 0;
}

uint32_t StoreCommitKey(StoreKey hKey)
{
    if (!hKey)
        return EINVAL;
    if (hKey->vChanges.empty())
        return 0;
    uint32_t dwError = WriteChanges(hKey);
    hKey->vChanges.clear();
    hKey->vReads.clear();
    return dwError;
}

void StoreCloseKey(StoreKey hKey)
{
    if (!hKey)
        return;
    sqlite3_finalize(hKey->lpQuery);
    if (hKey->bSnapshot)
        ExecSql(hKey->lpDb, "COMMIT");
    sqlite3_close_v2(hKey->lpDb);
    delete hKey;
}

const char *GetStoreLocation()
{
    static std::string sLocation;
    sLocation = GetStoreFilePath();
    if (sLocation.empty())
        sLocation = "(no store file: neither FERRYGATE_STORE nor HOME is set)";
    return sLocation.c_str();
}

void DescribeStoreError(uint32_t dwError, char *szText, size_t nSize)
{
    const char *sz;
    switch (dwError) {
    case EBUSY: sz = "the store is busy: another program has held its lock for more than 3 seconds"; break;
    case EBADMSG: sz = "the store is damaged"; break;
    case EISDIR: sz = "the store is damaged: a directory is in its place"; break;
    case EROFS: sz = "the store is on a read-only medium and its journal holds changes that cannot be read"; break;
    case EAGAIN: sz = "the store was changed by another program during the change, which was not made"; break;
    default: sz = std::strerror((int)dwError); break;
    }
    std::snprintf(szText, nSize, "%s", sz);
}
