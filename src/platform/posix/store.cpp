// The store on SQLite: one database file with a table of keys (root and
// path) and a table of their values (name, type, bytes).  Root, path and
// value names compare without regard to case (ASCII).
//
// A key opened for setting collects its changes in memory and writes them in
// one short IMMEDIATE transaction at commit, so that the write lock is never
// held while the caller does something else (starts a forwarder, shows a
// box).  A key opened only for querying reads from one snapshot.  Another
// process's lock is waited for, at most STORE_BUSY_WAIT_MS.
//
// A store file that exists but cannot be read is never reported as missing:
// busy is EBUSY, a file that is no store of ours (damaged, empty, another
// database) is EBADMSG, a directory in its place EISDIR, so that nobody
// takes it for an empty store and writes over it.
#include "../store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
uint32_t dwFailReadIn = 0;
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

// A value as a key opened for setting read it from the store: the commit
// finds it the same, or fails.
struct ReadValueRecord {
    std::string sName;
    bool bFound;
    uint32_t dwType;
    std::string sData;
};

struct StoreKeyRec {
    sqlite3 *lpDb;
    int64_t nKeyId;
    uint32_t dwRights;
    bool bSnapshot;                     // a read transaction is open
    std::vector<PendingChange> vChanges;
    sqlite3_stmt *lpQuery;              // a value by name, prepared once per key
    std::vector<ReadValueRecord> vReads;
};

void StoreTestingFailWrite(uint32_t dwNth)
{
    dwFailWriteIn = dwNth;
}

void StoreTestingFailRead(uint32_t dwNth)
{
    dwFailReadIn = dwNth;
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
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return EBADMSG;
    // The file exists (that was checked before it was opened); what cannot
    // be opened is it or its journal.
    case SQLITE_CANTOPEN: return EACCES;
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

// Whether the file exists, and what it is.  0 for a regular file; ENOENT
// when it is missing; EISDIR when a directory is in its place.
static uint32_t CheckStoreFile(const std::string &sFile)
{
    struct stat st;
    if (stat(sFile.c_str(), &st) != 0)
        return (uint32_t)errno;
    return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

// The file's name as an SQLite URI for a read that takes the file as it is
// (immutable): no lock, no journal, no shared-memory index.
static std::string ImmutableUri(const std::string &sFile)
{
    std::string sUri = sFile[0] == '/' ? "file://" : "file:";
    for (char c : sFile) {
        if (c == '%' || c == '?' || c == '#') {
            char ach[4];
            std::snprintf(ach, sizeof ach, "%%%02X", (unsigned)(unsigned char)c);
            sUri += ach;
        } else {
            sUri += c;
        }
    }
    return sUri + "?immutable=1";
}

static bool IsEmptyOrMissing(const std::string &sFile)
{
    struct stat st;
    return stat(sFile.c_str(), &st) != 0 || st.st_size == 0;
}

static void SetUpConnection(sqlite3 *lpDb)
{
    sqlite3_busy_timeout(lpDb, STORE_BUSY_WAIT_MS);
    Exec(lpDb, "PRAGMA synchronous = FULL");
}

static uint32_t CheckStore(sqlite3 *lpDb);

// Open the store file.  Only bCreate makes a file (and its folder) that is
// missing, or the tables in an empty file; a file that holds anything else
// than a sound store is never made one.  A query falls back to read-only
// access.
static uint32_t OpenDatabase(bool bCreate, bool bWrite, sqlite3 **lplpDb)
{
    *lplpDb = nullptr;
    std::string sFile = GetStoreFilePath();
    if (sFile.empty())
        return ENOENT;
    uint32_t dwError = CheckStoreFile(sFile);
    if (dwError == ENOENT && bCreate)
        dwError = CreateFolders(sFile);
    if (dwError)
        return dwError;
    int nFlags = SQLITE_OPEN_READWRITE | (bCreate ? SQLITE_OPEN_CREATE : 0);
    sqlite3 *lpDb = nullptr;
    int nRc = sqlite3_open_v2(sFile.c_str(), &lpDb, nFlags, nullptr);
    if (nRc != SQLITE_OK && !bWrite) {
        sqlite3_close_v2(lpDb);
        lpDb = nullptr;
        nRc = sqlite3_open_v2(sFile.c_str(), &lpDb, SQLITE_OPEN_READONLY, nullptr);
    }
    if (nRc != SQLITE_OK) {
        dwError = MapSqliteError(nRc);
        sqlite3_close_v2(lpDb);
        return dwError;
    }
    SetUpConnection(lpDb);
    if (bCreate && !IsEmptyOrMissing(sFile)) {
        dwError = CheckStore(lpDb);
        if (dwError) {
            sqlite3_close_v2(lpDb);
            return dwError;
        }
    } else if (bCreate) {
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

static int64_t QueryPragma(sqlite3 *lpDb, const char *szSql, int *lpnRc)
{
    Statement st(lpDb, szSql);
    *lpnRc = st.Step();
    return *lpnRc == SQLITE_ROW ? st.Int(0) : 0;
}

// 0 when the file holds the store's tables; EBADMSG when it is a database
// without them (an empty file is one), so no store of ours, or when it was
// cut short.  A file cut inside its last page reads as if that page ended
// in zeros, and SQLite would then report rows as missing rather than the
// file as damaged: the file's length must be whole pages, and without a
// write-ahead log that holds pages, all the pages its header counts.
static uint32_t CheckStore(sqlite3 *lpDb)
{
    int nRc = SQLITE_OK;
    int64_t nTables = QueryPragma(lpDb, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                        "name IN ('store_keys', 'store_values')", &nRc);
    if (nRc != SQLITE_ROW)
        return MapSqliteError(nRc);
    if (nTables != 2)
        return EBADMSG;
    int64_t nPageSize = QueryPragma(lpDb, "PRAGMA page_size", &nRc);
    int64_t nPages = nRc == SQLITE_ROW ? QueryPragma(lpDb, "PRAGMA page_count", &nRc) : 0;
    if (nRc != SQLITE_ROW)
        return MapSqliteError(nRc);
    std::string sFile = GetStoreFilePath();
    struct stat st;
    if (nPageSize <= 0 || stat(sFile.c_str(), &st) != 0)
        return EIO;
    if (st.st_size % nPageSize != 0 || (IsEmptyOrMissing(sFile + "-wal") && st.st_size < nPages * nPageSize))
        return EBADMSG;
    return 0;
}

// A store that a reader cannot open normally because nothing can be created
// beside it (a read-only mount or folder: a WAL file's shared-memory index
// cannot be made) is read as it is, provided its journals hold nothing that
// such a read would miss.  Nobody can be writing it through this path; a
// writer through another path would show in its journal.
static uint32_t OpenImmutable(sqlite3 **lplpDb)
{
    *lplpDb = nullptr;
    std::string sFile = GetStoreFilePath();
    if (!IsEmptyOrMissing(sFile + "-wal") || !IsEmptyOrMissing(sFile + "-journal"))
        return EROFS;
    sqlite3 *lpDb = nullptr;
    int nRc = sqlite3_open_v2(ImmutableUri(sFile).c_str(), &lpDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (nRc != SQLITE_OK) {
        uint32_t dwError = MapSqliteError(nRc);
        sqlite3_close_v2(lpDb);
        return dwError;
    }
    SetUpConnection(lpDb);
    *lplpDb = lpDb;
    return 0;
}

static uint32_t OpenAndCheck(bool bQueryOnly, bool bImmutable, sqlite3 **lplpDb)
{
    sqlite3 *lpDb = nullptr;
    uint32_t dwError = bImmutable ? OpenImmutable(&lpDb) : OpenDatabase(false, !bQueryOnly, &lpDb);
    if (dwError)
        return dwError;
    if (bQueryOnly && Exec(lpDb, "BEGIN") != SQLITE_OK)
        dwError = MapSqliteError(sqlite3_errcode(lpDb));
    if (!dwError)
        dwError = CheckStore(lpDb);
    if (dwError) {
        sqlite3_close_v2(lpDb);
        return dwError;
    }
    *lplpDb = lpDb;
    return 0;
}

// Open an existing store and check that it is one.  A reader holds one
// snapshot from here to its close.
static uint32_t OpenStore(bool bQueryOnly, sqlite3 **lplpDb)
{
    *lplpDb = nullptr;
    uint32_t dwError = OpenAndCheck(bQueryOnly, false, lplpDb);
    if (dwError == EACCES && bQueryOnly)
        dwError = OpenAndCheck(bQueryOnly, true, lplpDb);
    return dwError;
}

static uint32_t FindKey(sqlite3 *lpDb, const char *szRoot, const char *szPath, int64_t *lpnId)
{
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
    if (dwFailReadIn && --dwFailReadIn == 0)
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
    // A change made on what the key read: nothing of it is written when
    // another program changed that since.
    if (uint32_t dwChanged = CheckReadValues(hKey))
        return RollBack(hKey->lpDb, dwChanged);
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
    hKey->vReads.clear();
    return dwError;
}

void StoreCloseKey(StoreKey hKey)
{
    if (!hKey)
        return;
    sqlite3_finalize(hKey->lpQuery);
    if (hKey->bSnapshot)
        Exec(hKey->lpDb, "COMMIT");
    sqlite3_close_v2(hKey->lpDb);
    delete hKey;
}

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
    if (!(hKey->dwRights & STORE_QUERY))
        return EACCES;
    int nRc = ListValues(hKey->lpDb, hKey->nKeyId, lpvValues);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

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
    for (const auto &key : vKeys)
        if (key.sPath.size() > nPrefix && key.sPath.find('\\', nPrefix) == std::string::npos)
            lpvNames->push_back(key.sPath.substr(nPrefix));
}

uint32_t StoreEnumSubkeys(const char *szRoot, const char *szPath, std::vector<std::string> *lpvNames)
{
    lpvNames->clear();
    if (szPath && !*szPath) {
        if (!IsValidRoot(szRoot))
            return EINVAL;
        sqlite3 *lpDb = nullptr;
        uint32_t dwError = OpenStore(true, &lpDb);
        if (dwError)
            return dwError;
        std::vector<KeyRow> vKeys;
        int nRc = ListKeys(lpDb, szRoot, &vKeys);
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
    StoreCloseKey(hKey);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

// Paths in tree order: component by component, each compared without
// regard to case as the store compares names, a key before its subkeys.
static bool IsBeforeInTree(const std::string &s1, const std::string &s2)
{
    size_t i1 = 0, i2 = 0;
    for (;;) {
        size_t nEnd1 = s1.find('\\', i1), nEnd2 = s2.find('\\', i2);
        std::string sPart1 = s1.substr(i1, nEnd1 == std::string::npos ? std::string::npos : nEnd1 - i1);
        std::string sPart2 = s2.substr(i2, nEnd2 == std::string::npos ? std::string::npos : nEnd2 - i2);
        int nOrder = strcasecmp(sPart1.c_str(), sPart2.c_str());
        if (nOrder != 0)
            return nOrder < 0;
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
    vKeys.insert(vKeys.begin(), KeyRow{hKey->nKeyId, szPath});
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
    for (size_t nEnd = 0; nRc == SQLITE_OK && nEnd != std::string::npos;) {
        nEnd = sPath.find('\\', nEnd + 1);
        Statement st(lpDb, "INSERT OR IGNORE INTO store_keys (root, path) VALUES (?1, ?2)");
        st.BindText(1, szRoot);
        st.BindText(2, sPath.substr(0, nEnd).c_str());
        nRc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(lpDb);
    }
    return nRc;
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
    if (nRc == SQLITE_OK)
        nRc = CreateKeyPath(lpDb, szRoot, szPath);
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
    uint32_t dwError = OpenStore(false, &lpDb);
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
        return dwError == ENOENT ? 0 : dwError;
    }
    int64_t nKeyId = 0;
    uint32_t dwError = FindKey(lpDb, szRoot, step.sPath.c_str(), &nKeyId);
    if (dwError)
        return dwError;
    PendingChange change{step.sName, step.nKind == STORE_BATCH_DELETE_VALUE, step.dwType, step.sData};
    int nRc = ApplyChange(lpDb, nKeyId, change);
    return nRc == SQLITE_DONE ? 0 : MapSqliteError(nRc);
}

uint32_t StoreApplyBatch(const char *szRoot, const std::vector<StoreBatchStep> &vSteps)
{
    if (!IsValidRoot(szRoot))
        return EINVAL;
    bool bCreates = false;
    for (const StoreBatchStep &step : vSteps) {
        if (!IsValidPath(step.sPath.c_str()) || HasNul(step.sPath) || HasNul(step.sName) ||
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
    int nRc = Exec(lpDb, "BEGIN IMMEDIATE");
    dwError = nRc == SQLITE_OK ? 0 : MapSqliteError(nRc);
    uint32_t dwFailAt = dwFailCommitAt;
    dwFailCommitAt = 0;
    for (size_t i = 0; !dwError && i < vSteps.size(); ++i)
        dwError = dwFailAt && i + 1 == dwFailAt ? EIO : ApplyBatchStep(lpDb, szRoot, vSteps[i]);
    if (!dwError && (nRc = Exec(lpDb, "COMMIT")) != SQLITE_OK)
        dwError = MapSqliteError(nRc);
    RollBack(lpDb, 0);
    sqlite3_close_v2(lpDb);
    return dwError;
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
