// The store file: where it lives, opening it and checking that it is a
// store of ours, and the row operations that the store and the store tool's
// functions share.
//
// A store file that exists but cannot be read is never reported as missing:
// busy is EBUSY, a file that is no store of ours (damaged, empty, another
// database) is EBADMSG, a directory in its place EISDIR, so that nobody
// takes it for an empty store and writes over it.  Another process's lock is
// waited for, at most STORE_BUSY_WAIT_MS.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../storeadmin.h"
#include "store_sqlite.h"

static_assert(STORE_ERROR_NOT_FOUND == ENOENT, "a missing key or value reports ENOENT");

namespace {

const int STORE_BUSY_WAIT_MS = 3000;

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

uint32_t MapSqliteError(int nCode)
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

bool IsValidStorePath(const char *szPath)
{
    if (!szPath || !*szPath || *szPath == '\\')
        return false;
    size_t n = std::strlen(szPath);
    return szPath[n - 1] != '\\' && !std::strstr(szPath, "\\\\");
}

bool IsValidStoreRoot(const char *szRoot)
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

int ExecSql(sqlite3 *lpDb, const char *szSql)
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
    ExecSql(lpDb, "PRAGMA synchronous = FULL");
}

static uint32_t CheckStore(sqlite3 *lpDb);

// Open the store file.  Only bCreate makes a file (and its folder) that is
// missing, or the tables in an empty file; a file that holds anything else
// than a sound store is never made one.  A query falls back to read-only
// access.
uint32_t OpenDatabase(bool bCreate, bool bWrite, sqlite3 **lplpDb)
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
        ExecSql(lpDb, "PRAGMA journal_mode = WAL");
        nRc = ExecSql(lpDb, SZ_SCHEMA);
        if (nRc != SQLITE_OK) {
            sqlite3_close_v2(lpDb);
            return MapSqliteError(nRc);
        }
    }
    *lplpDb = lpDb;
    return 0;
}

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
    if (bQueryOnly && ExecSql(lpDb, "BEGIN") != SQLITE_OK)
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
uint32_t OpenStore(bool bQueryOnly, sqlite3 **lplpDb)
{
    *lplpDb = nullptr;
    uint32_t dwError = OpenAndCheck(bQueryOnly, false, lplpDb);
    if (dwError == EACCES && bQueryOnly)
        dwError = OpenAndCheck(bQueryOnly, true, lplpDb);
    return dwError;
}

uint32_t FindKey(sqlite3 *lpDb, const char *szRoot, const char *szPath, int64_t *lpnId)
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


int ApplyChange(sqlite3 *lpDb, int64_t nKeyId, const PendingChange &change)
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

uint32_t RollBack(sqlite3 *lpDb, uint32_t dwError)
{
    if (!sqlite3_get_autocommit(lpDb))
        ExecSql(lpDb, "ROLLBACK");
    return dwError;
}
