// The SQLite store's own parts, shared by the store (store.cpp), the
// opening of its file (store_file.cpp) and the store tool's functions
// (store_admin.cpp).  Nothing outside this backend includes it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../store.h"

struct PendingChange {
    std::string sName;
    bool bDelete;
    uint32_t dwType;
    std::string sData;
};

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

// The platform's error code for an SQLite result code.
uint32_t MapSqliteError(int nCode);
int ExecSql(sqlite3 *lpDb, const char *szSql);
bool IsValidStorePath(const char *szPath);
bool IsValidStoreRoot(const char *szRoot);

// Open the store file.  Only bCreate makes a file (and its folder) that is
// missing, or the tables in an empty file; a file that holds anything else
// than a sound store is never made one.  A query falls back to read-only
// access.
uint32_t OpenDatabase(bool bCreate, bool bWrite, sqlite3 **lplpDb);
// Open an existing store and check that it is one.  A reader (bQueryOnly)
// holds one snapshot from here to its close.
uint32_t OpenStore(bool bQueryOnly, sqlite3 **lplpDb);
// The row id of a key; ENOENT when there is none.
uint32_t FindKey(sqlite3 *lpDb, const char *szRoot, const char *szPath, int64_t *lpnId);
// One set or delete, inside the caller's write transaction: SQLITE_DONE or
// the error.
int ApplyChange(sqlite3 *lpDb, int64_t nKeyId, const PendingChange &change);
// Roll back the open transaction, if any; returns dwError.
uint32_t RollBack(sqlite3 *lpDb, uint32_t dwError);

// Failures injected by the store's tests.  The program links
// store_nofaults.cpp, where none is ever due; the store's unit tests link
// store_faults.cpp in its place, which store_testing.h arms.
bool IsStoreReadFaultDue();
bool IsStoreWriteFaultDue();
// The change (1 is the first) at which the next commit or batch fails, 0
// for none; disarms.
uint32_t TakeStoreCommitFault();
