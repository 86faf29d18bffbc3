// The store on SQLite: one database file with a table of keys (root and
// path) and a table of their values (name, type, bytes).  Root, path and
// value names compare without regard to case (ASCII).
//
// A key opened for setting collects its changes in memory and writes them in
// one short IMMEDIATE transaction at commit, so that the write lock is never
// held while the caller does something else (starts a forwarder, shows a
// box).  A key opened only for querying reads from one snapshot.  Another
// process's lock is waited for, at most STORE_BUSY_WAIT_MS.
#include "../store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store_admin.h"
#include "store_testing.h"

static_assert(STORE_ERROR_NOT_FOUND == ENOENT, "a missing key or value reports ENOENT");

namespace {

const int STORE_BUSY_WAIT_MS = 3000;

struct PendingChange {
    std::string sName;
    bool bDelete;
    uint32_t dwType;
    std::string sData;
};

uint32_t dwFailWriteIn = 0;
uint32_t dwFailCommitAt = 0;

const char SZ_SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS store_keys ("
    " id INTEGER PRIMARY KEY,"
    " root TEXT NOT NULL COLLATE NOCASE,"
    " path TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE (root, path));"
    "CREATE TABLE IF NOT EXISTS store_values ("
    " key_id INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY (key_id, name));";

}  // namespace

struct StoreKeyRec {
    sqlite3 *lpDb;
    int64_t nKeyId;
    uint32_t dwRights;
    bool bSnapshot;                     // a read transaction is open
    std::vector<PendingChange> vChanges;
};

void StoreTestingFailWrite(uint32_t dwNth)
{
    dwFailWriteIn = dwNth;
}

void StoreTestingFailCommit(uint32_t dwNth)
{
    dwFailCommitAt = dwNth;
}

static uint32_t MapSqliteError(int nCode)
{
    switch (nCode & 0xff) {
    case SQLITE_OK: return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return EBUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return EACCES;
    case SQLITE_FULL: return ENOSPC;
    case SQLITE_NOMEM: return ENOMEM;
    case SQLITE_CANTOPEN: return ENOENT;
    default: return EIO;
    }
}

static bool EqualNoCase(const std::string &s1, const char *sz2)
{
    return strcasecmp(s1.c_str(), sz2) == 0;
}

static bool IsValidPath(const char *szPath)
{
    if (!szPath || !*szPath || *szPath == '\\')
        return false;
    size_t n = std::strlen(szPath);
    return szPath[n - 1] != '\\' && !std::strstr(szPath, "\\\\");
}

static bool IsValidRoot(const char *szRoot)
{
    return szRoot && *szRoot && !std::strchr(szRoot, '\\');
}

std::string GetStoreFilePath()
{
    const char *sz = std::getenv("FERRYGATE_STORE");
    if (sz && *sz)
        return sz;
    if (geteuid() == 0)
        return "/var/lib/ferrygate/registry.db";
    sz = std::getenv("XDG_STATE_HOME");
    if (sz && *sz)
        return std::string(sz) + "/ferrygate/registry.db";
    sz = std::getenv("HOME");
    if (sz && *sz)
        return std::string(sz) + "/.local/state/ferrygate/registry.db";
    return std::string();
}

static uint32_t CreateFolders(const std::string &sFile)
{
    size_t nSlash = sFile.rfind('/');
    if (nSlash == std::string::npos || nSlash == 0)
        return 0;
    std::string sDir = sFile.substr(0, nSlash);
    for (size_t i = 1; i <= sDir.size(); ++i) {
        if (i < sDir.size() && sDir[i] != '/')
            continue;
        std::string sPart = sDir.substr(0, i);
        if (mkdir(sPart.c_str(), 0755) != 0 && errno != EEXIST)
            return (uint32_t)errno;
    }
    return 0;
}

static int Exec(sqlite3 *lpDb, const char *szSql)
{
    return sqlite3_exec(lpDb, szSql, nullptr, nullptr, nullptr);
}

// Open the store file.  Only bCreate makes a file (and its folder) that is
// missing; a query falls back to read-only access.
static uint32_t OpenDatabase(bool bCreate, bool bWrite, sqlite3 **lplpDb)
{
    *lplpDb = nullptr;
    std::string sFile = GetStoreFilePath();
    if (sFile.empty())
        return ENOENT;
    if (bCreate) {
        uint32_t dwError = CreateFolders(sFile);
        if (dwError)
            return dwError;
    }
    struct stat st;
    if (!bCreate && stat(sFile.c_str(), &st) != 0)
        return (uint32_t)errno;
    int nFlags = SQLITE_OPEN_READWRITE | (bCreate ? SQLITE_OPEN_CREATE : 0);
    sqlite3 *lpDb = nullptr;
    int nRc = sqlite3_open_v2(sFile.c_str(), &lpDb, nFlags, nullptr);
    if (nRc != SQLITE_OK && !bWrite) {
        sqlite3_close_v2(lpDb);
        lpDb = nullptr;
        nRc = sqlite3_open_v2(sFile.c_str(), &lpDb, SQLITE_OPEN_READONLY, nullptr);
    }
    if (nRc != SQLITE_OK) {
        uint32_t dwError = nRc == SQLITE_CANTOPEN ? EACCES : MapSqliteError(nRc);
        sqlite3_close_v2(lpDb);
        return dwError;
    }
    sqlite3_busy_timeout(lpDb, STORE_BUSY_WAIT_MS);
    Exec(lpDb, "PRAGMA synchronous = FULL");
    if (bCreate) {
        // WAL lets readers go on while a writer commits; the mode stays with
        // the file.
        Exec(lpDb, "PRAGMA journal_mode = WAL");
        nRc = Exec(lpDb, SZ_SCHEMA);
        if (nRc != SQLITE_OK) {
            sqlite3_close_v2(lpDb);
            return MapSqliteError(nRc);
        }
    }
    *lplpDb = lpDb;
    return 0;
}

// A statement that finalizes itself.
struct Statement {
    sqlite3_stmt *lpStmt = nullptr;
    int nRc = SQLITE_OK;
    Statement(sqlite3 *lpDb, const char *szSql) { nRc = sqlite3_prepare_v2(lpDb, szSql, -1, &lpStmt, nullptr); }
    ~Statement() { sqlite3_finalize(lpStmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    void BindText(int i, const char *sz) { sqlite3_bind_text(lpStmt, i, sz, -1, SQLITE_TRANSIENT); }
    void BindInt(int i, int64_t n) { sqlite3_bind_int64(lpStmt, i, n); }
    void BindBlob(int i, const std::string &s) { sqlite3_bind_blob(lpStmt, i, s.data(), (int)s.size(), SQLITE_TRANSIENT); }
    // SQLITE_ROW, SQLITE_DONE or an error
    int Step() { return lpStmt ? sqlite3_step(lpStmt) : nRc; }
    int64_t Int(int i) { return sqlite3_column_int64(lpStmt, i); }
    std::string Text(int i)
    {
        const unsigned char *lp = sqlite3_column_text(lpStmt, i);
        return lp ? std::string((const char *)lp) : std::string();
    }
    std::string Blob(int i)
    {
        const void *lp = sqlite3_column_blob(lpStmt, i);
        int n = sqlite3_column_bytes(lpStmt, i);
        return lp ? std::string((const char *)lp, (size_t)n) : std::string();
    }
};

static bool HasSchema(sqlite3 *lpDb)
{
    Statement st(lpDb, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'store_keys'");
    return st.Step() == SQLITE_ROW && st.Int(0) > 0;
}

static uint32_t FindKey(sqlite3 *lpDb, const char *szRoot, const char *szPath, int64_t *lpnId)
{
    if (!HasSchema(lpDb))
        return ENOENT;
    Statement st(lpDb, "SELECT id FROM store_keys WHERE root = ?1 AND path = ?2");
    st.BindText(1, szRoot);
    st.BindText(2, szPath);
    int nRc = st.Step();
    if (nRc == SQLITE_ROW) {
        *lpnId = st.Int(0);
        return 0;
    }
    return nRc == SQLITE_DONE ? ENOENT : MapSqliteError(nRc);
}

uint32_t StoreOpenKey(const char *szRoot, const char *szPath, uint32_t dwRights, StoreKey *lphKey)
{
    *lphKey = nullptr;
    if (!IsValidRoot(szRoot) || !IsValidPath(szPath) || !(dwRights & (STORE_QUERY | STORE_SET)))
        return EINVAL;
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = OpenDatabase(false, (dwRights & STORE_SET) != 0, &lpDb);
    if (dwError)
        return dwError;
    bool bSnapshot = !(dwRights & STORE_SET);
    if (bSnapshot && Exec(lpDb, "BEGIN") != SQLITE_OK)
        bSnapshot = false;
    int64_t nKeyId = 0;
    dwError = FindKey(lpDb, szRoot, szPath, &nKeyId);
    if (dwError) {
        sqlite3_close_v2(lpDb);
        return dwError;
    }
    *lphKey = new StoreKeyRec{lpDb, nKeyId, dwRights, bSnapshot, {}};
    return 0;
}

static const PendingChange *FindPending(StoreKey hKey, const char *szName)
{
    for (size_t i = hKey->vChanges.size(); i-- > 0;)
        if (EqualNoCase(hKey->vChanges[i].sName, szName))
            return &hKey->vChanges[i];
    return nullptr;
}

// The value as this key sees it: its own pending change first, else the
// store.
static uint32_t ReadValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, std::string *lpsData)
{
    if (const PendingChange *lpChange = FindPending(hKey, szName)) {
        if (lpChange->bDelete)
            return ENOENT;
        *lpdwType = lpChange->dwType;
        *lpsData = lpChange->sData;
        return 0;
    }
    Statement st(hKey->lpDb, "SELECT type, data FROM store_values WHERE key_id = ?1 AND name = ?2");
    st.BindInt(1, hKey->nKeyId);
    st.BindText(2, szName);
    int nRc = st.Step();
    if (nRc == SQLITE_DONE)
        return ENOENT;
    if (nRc != SQLITE_ROW)
        return MapSqliteError(nRc);
    *lpdwType = (uint32_t)st.Int(0);
    *lpsData = st.Blob(1);
    return 0;
}

uint32_t StoreQueryValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, void *lpData, uint32_t *lpcbData)
{
    if (!hKey || !szName || !lpcbData)
        return EINVAL;
    if (!(hKey->dwRights & STORE_QUERY))
        return EACCES;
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

static bool IsInjectedWriteFailure()
{
    return dwFailWriteIn && --dwFailWriteIn == 0;
}

uint32_t StoreSetValue(StoreKey hKey, const char *szName, uint32_t dwType, const void *lpData, uint32_t cbData)
{
    if (!hKey || !szName || (!lpData && cbData))
        return EINVAL;
    if (!(hKey->dwRights & STORE_SET))
        return EACCES;
    if (IsInjectedWriteFailure())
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
    if (IsInjectedWriteFailure())
        return EIO;
    uint32_t dwType = 0;
    std::string sData;
    uint32_t dwError = ReadValue(hKey, szName, &dwType, &sData);
    if (dwError)
        return dwError;
    hKey->vChanges.push_back(PendingChange{szName, true, 0, std::string()});
    return 0;
}

static int ApplyChange(sqlite3 *lpDb, int64_t nKeyId, const PendingChange &change)
{
    if (change.bDelete) {
        Statement st(lpDb, "DELETE FROM store_values WHERE key_id = ?1 AND name = ?2");
        st.BindInt(1, nKeyId);
        st.BindText(2, change.sName.c_str());
        return st.Step();
    }
    // An update keeps the row (and so the value's place in the listing).
    Statement st(lpDb,
                 "INSERT INTO store_values (key_id, name, type, data) VALUES (?1, ?2, ?3, ?4) "
                 "ON CONFLICT (key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    st.BindInt(1, nKeyId);
    st.BindText(2, change.sName.c_str());
    st.BindInt(3, change.dwType);
    st.BindBlob(4, change.sData);
    return st.Step();
}

static uint32_t RollBack(sqlite3 *lpDb, uint32_t dwError)
{
    if (!sqlite3_get_autocommit(lpDb))
        Exec(lpDb, "ROLLBACK");
    return dwError;
}

static uint32_t WriteChanges(StoreKey hKey)
{
    int nRc = Exec(hKey->lpDb, "BEGIN IMMEDIATE");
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
    uint32_t dwFailAt = dwFailCommitAt;
    dwFailCommitAt = 0;
    for (size_t i = 0; i < hKey->vChanges.size(); ++i) {
        if (dwFailAt && i + 1 == dwFailAt)
            return RollBack(hKey->lpDb, EIO);
        nRc = ApplyChange(hKey->lpDb, hKey->nKeyId, hKey->vChanges[i]);
        if (nRc != SQLITE_DONE)
            return RollBack(hKey->lpDb, MapSqliteError(nRc));
    }
    nRc = Exec(hKey->lpDb, "COMMIT");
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
    return dwError;
}

void StoreCloseKey(StoreKey hKey)
{
    if (!hKey)
        return;
    if (hKey->bSnapshot)
        Exec(hKey->lpDb, "COMMIT");
    sqlite3_close_v2(hKey->lpDb);
    delete hKey;
}

uint32_t StoreEnumValues(StoreKey hKey, std::vector<StoreValueItem> *lpvValues)
{
    lpvValues->clear();
    if (!hKey)
        return EINVAL;
    if (!(hKey->dwRights & STORE_QUERY))
        return EACCES;
    Statement st(hKey->lpDb, "SELECT name, type, data FROM store_values WHERE key_id = ?1 ORDER BY rowid");
    st.BindInt(1, hKey->nKeyId);
    int nRc;
    while ((nRc = st.Step()) == SQLITE_ROW)
        lpvValues->push_back(StoreValueItem{st.Text(0), (uint32_t)st.Int(1), st.Blob(2)});
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

struct KeyRow {
    int64_t nId;
    std::string sPath;
};

// The keys under szRoot whose path lies below szPath: (id, path) pairs.
static int ListDescendants(sqlite3 *lpDb, const char *szRoot, const char *szPath,
                           std::vector<KeyRow> *lpvKeys)
{
    std::string sPrefix = std::string(szPath) + "\\";
    Statement st(lpDb, "SELECT id, path FROM store_keys WHERE root = ?1 ORDER BY path");
    st.BindText(1, szRoot);
    int nRc;
    while ((nRc = st.Step()) == SQLITE_ROW) {
        std::string sKeyPath = st.Text(1);
        if (sKeyPath.size() > sPrefix.size() && strncasecmp(sKeyPath.c_str(), sPrefix.c_str(), sPrefix.size()) == 0)
            lpvKeys->push_back(KeyRow{st.Int(0), sKeyPath});
    }
    return nRc;
}

uint32_t StoreEnumSubkeys(const char *szRoot, const char *szPath, std::vector<std::string> *lpvNames)
{
    lpvNames->clear();
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(szRoot, szPath, STORE_QUERY, &hKey);
    if (dwError)
        return dwError;
    std::vector<KeyRow> vKeys;
    int nRc = ListDescendants(hKey->lpDb, szRoot, szPath, &vKeys);
    size_t nPrefix = std::strlen(szPath) + 1;
    for (const auto &key : vKeys)
        if (key.sPath.find('\\', nPrefix) == std::string::npos)
            lpvNames->push_back(key.sPath.substr(nPrefix));
    StoreCloseKey(hKey);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

uint32_t StoreCreateKey(const char *szRoot, const char *szPath)
{
    if (!IsValidRoot(szRoot) || !IsValidPath(szPath))
        return EINVAL;
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = OpenDatabase(true, true, &lpDb);
    if (dwError)
        return dwError;
    int nRc = Exec(lpDb, "BEGIN IMMEDIATE");
    std::string sPath = szPath;
    for (size_t nEnd = 0; nRc == SQLITE_OK && nEnd != std::string::npos;) {
        nEnd = sPath.find('\\', nEnd + 1);
        Statement st(lpDb, "INSERT OR IGNORE INTO store_keys (root, path) VALUES (?1, ?2)");
        st.BindText(1, szRoot);
        st.BindText(2, sPath.substr(0, nEnd).c_str());
        nRc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(lpDb);
    }
    if (nRc == SQLITE_OK)
        nRc = Exec(lpDb, "COMMIT");
    dwError = nRc == SQLITE_OK ? 0 : RollBack(lpDb, MapSqliteError(nRc));
    sqlite3_close_v2(lpDb);
    return dwError;
}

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
    if (!IsValidRoot(szRoot) || !IsValidPath(szPath))
        return EINVAL;
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = OpenDatabase(false, true, &lpDb);
    if (dwError)
        return dwError;
    int nRc = Exec(lpDb, "BEGIN IMMEDIATE");
    dwError = nRc == SQLITE_OK ? DeleteKeyTree(lpDb, szRoot, szPath) : MapSqliteError(nRc);
    if (!dwError && (nRc = Exec(lpDb, "COMMIT")) != SQLITE_OK)
        dwError = MapSqliteError(nRc);
    RollBack(lpDb, 0);
    sqlite3_close_v2(lpDb);
    return dwError;
}
