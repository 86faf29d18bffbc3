// The store on the system registry.  A key opened to set keeps its sets and
// deletes in memory until the commit.
//
// The registry applies values one by one, and the process may stop between
// any two of them.  So a commit first writes its whole change set as one
// value of the key, the commit record, then applies the changes one by one,
// and then deletes the record.  A key opened later that finds a record left
// behind reads through it, as though it had been applied, and the next
// commit on the key applies it together with its own changes.  Wherever a
// commit is cut short, the key thus reads as before it (no record yet) or
// as after it (the record).  When a step fails, the commit puts back what
// it had changed, the record last.
#include "../store.h"
#include "store_testing.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

struct StoreChange {
    std::string sName;
    bool bDelete;
    DWORD dwType;
    std::vector<BYTE> vData;
};

// vChanges: the key's own sets and deletes, after those of a record that an
// earlier commit left behind.
struct StoreKeyRec {
    HKEY hRoot;
    std::string sPath;
    HKEY hKey;
    DWORD dwRights;
    std::vector<StoreChange> vChanges;
};

// The commit record: a value that no registration uses, of type REG_BINARY.
// Its data are the tag "FGC1", the number of changes, and for each change
// its kind (1 for a delete, else 0), its value type, the length and bytes of
// its name, and the length and bytes of its data; numbers are 32 bits, the
// lowest byte first.
static const char SZ_COMMIT_RECORD[] = "PendingCommit";
static const char COMMIT_RECORD_TAG[4] = {'F', 'G', 'C', '1'};

static uint32_t dwFailCommitAt = 0;
static uint32_t dwStopCommitAt = 0;

void StoreTestingFailCommit(uint32_t dwNth)
{
    dwFailCommitAt = dwNth;
}

void StoreTestingStopCommit(uint32_t dwNth)
{
    dwStopCommitAt = dwNth;
}

static HKEY RootFromName(const char *szRoot)
{
    if (szRoot && std::strcmp(szRoot, STORE_ROOT_LOCAL_MACHINE) == 0)
        return HKEY_LOCAL_MACHINE;
    return nullptr;
}

static DWORD NativeRights(uint32_t dwRights)
{
    DWORD dw = 0;
    if (dwRights & STORE_QUERY)
        dw |= KEY_QUERY_VALUE;
    if (dwRights & STORE_SET)
        dw |= KEY_SET_VALUE;
    return dw;
}

static bool SameName(const std::string &s, const char *sz)
{
    return lstrcmpiA(s.c_str(), sz) == 0;
}

static StoreChange *FindChange(StoreKeyRec *lpKey, const char *szName)
{
    for (StoreChange &c : lpKey->vChanges)
        if (SameName(c.sName, szName))
            return &c;
    return nullptr;
}

// A handle that can read the key: its own, or for a key opened only to set
// a second one that only reads; null when reading is refused, with the
// registry's error in *lplError when it is not null.  Give it back with
// CloseReader.
static HKEY OpenReader(StoreKeyRec *lpKey, LONG *lplError = nullptr)
{
    if (lpKey->dwRights & STORE_QUERY)
        return lpKey->hKey;
    HKEY hRead = nullptr;
    LONG lError = RegOpenKeyExA(lpKey->hRoot, lpKey->sPath.c_str(), 0, KEY_QUERY_VALUE, &hRead);
    if (lplError)
        *lplError = lError;
    return lError == ERROR_SUCCESS ? hRead : nullptr;
}

static void CloseReader(StoreKeyRec *lpKey, HKEY hRead)
{
    if (hRead && hRead != lpKey->hKey)
        RegCloseKey(hRead);
}

// A whole value, whatever its size.
static LONG ReadRawValue(HKEY hRead, const char *szName, DWORD *lpdwType, std::vector<BYTE> *lpvData)
{
    DWORD cbData = 0;
    LONG lError = RegQueryValueExA(hRead, szName, nullptr, lpdwType, nullptr, &cbData);
    if (lError != ERROR_SUCCESS)
        return lError;
    lpvData->resize(cbData);
    lError = RegQueryValueExA(hRead, szName, nullptr, lpdwType, lpvData->data(), &cbData);
    if (lError == ERROR_SUCCESS)
        lpvData->resize(cbData);
    return lError;
}

static void AppendWord(std::vector<BYTE> *lpv, uint32_t dw)
{
    for (int i = 0; i < 4; ++i)
        lpv->push_back((BYTE)(dw >> (8 * i)));
}

static void AppendBytes(std::vector<BYTE> *lpv, const void *lpData, size_t cbData)
{
    lpv->insert(lpv->end(), (const BYTE *)lpData, (const BYTE *)lpData + cbData);
}

static std::vector<BYTE> EncodeRecord(const std::vector<StoreChange> &vChanges)
{
    std::vector<BYTE> v;
    AppendBytes(&v, COMMIT_RECORD_TAG, sizeof COMMIT_RECORD_TAG);
    AppendWord(&v, (uint32_t)vChanges.size());
    for (const StoreChange &c : vChanges) {
        AppendWord(&v, c.bDelete ? 1 : 0);
        AppendWord(&v, c.dwType);
        AppendWord(&v, (uint32_t)c.sName.size());
        AppendBytes(&v, c.sName.data(), c.sName.size());
        AppendWord(&v, (uint32_t)c.vData.size());
        AppendBytes(&v, c.vData.data(), c.vData.size());
    }
    return v;
}

struct RecordReader {
    const std::vector<BYTE> *lpv;
    size_t nPos;
};

static bool TakeBytes(RecordReader *lpr, size_t cb, const BYTE **lplpb)
{
    if (lpr->lpv->size() - lpr->nPos < cb)
        return false;
    *lplpb = lpr->lpv->data() + lpr->nPos;
    lpr->nPos += cb;
    return true;
}

static bool TakeWord(RecordReader *lpr, uint32_t *lpdw)
{
    const BYTE *lpb = nullptr;
    if (!TakeBytes(lpr, 4, &lpb))
        return false;
    *lpdw = (uint32_t)lpb[0] | (uint32_t)lpb[1] << 8 | (uint32_t)lpb[2] << 16 | (uint32_t)lpb[3] << 24;
    return true;
}

// False, with nothing filled in, for data that are no whole record.
static bool DecodeRecord(const std::vector<BYTE> &v, std::vector<StoreChange> *lpvChanges)
{
    RecordReader r = {&v, 0};
    const BYTE *lpb = nullptr;
    uint32_t dwCount = 0;
    if (!TakeBytes(&r, sizeof COMMIT_RECORD_TAG, &lpb) ||
        std::memcmp(lpb, COMMIT_RECORD_TAG, sizeof COMMIT_RECORD_TAG) != 0 || !TakeWord(&r, &dwCount))
        return false;
    std::vector<StoreChange> vChanges;
    for (uint32_t i = 0; i < dwCount; ++i) {
        StoreChange c;
        uint32_t dwKind = 0, dwType = 0, cbName = 0, cbData = 0;
        const BYTE *lpbName = nullptr, *lpbData = nullptr;
        if (!TakeWord(&r, &dwKind) || !TakeWord(&r, &dwType) || !TakeWord(&r, &cbName) ||
            !TakeBytes(&r, cbName, &lpbName) || !TakeWord(&r, &cbData) || !TakeBytes(&r, cbData, &lpbData))
            return false;
        c.bDelete = dwKind == 1;
        c.dwType = dwType;
        c.sName.assign((const char *)lpbName, cbName);
        c.vData.assign(lpbData, lpbData + cbData);
        vChanges.push_back(std::move(c));
    }
    if (r.nPos != v.size())
        return false;
    *lpvChanges = std::move(vChanges);
    return true;
}

uint32_t StoreOpenKey(const char *szRoot, const char *szPath, uint32_t dwRights, StoreKey *lphKey)
{
    *lphKey = nullptr;
    HKEY hRoot = RootFromName(szRoot);
    if (!hRoot || !szPath)
        return ERROR_INVALID_PARAMETER;
    HKEY hKey = nullptr;
    LONG lError = RegOpenKeyExA(hRoot, szPath, 0, NativeRights(dwRights), &hKey);
    if (lError != ERROR_SUCCESS)
        return (uint32_t)lError;
    StoreKeyRec *lpKey = new StoreKeyRec;
    lpKey->hRoot = hRoot;
    lpKey->sPath = szPath;
    lpKey->hKey = hKey;
    lpKey->dwRights = dwRights;
    // A commit that was cut short: its record stands for what it changes.
    if (HKEY hRead = OpenReader(lpKey)) {
        DWORD dwType = 0;
        std::vector<BYTE> vRecord;
        if (ReadRawValue(hRead, SZ_COMMIT_RECORD, &dwType, &vRecord) == ERROR_SUCCESS)
            DecodeRecord(vRecord, &lpKey->vChanges);
        CloseReader(lpKey, hRead);
    }
    *lphKey = lpKey;
    return 0;
}

uint32_t StoreQueryValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, void *lpData, uint32_t *lpcbData)
{
    if (!hKey || !szName || !lpcbData)
        return ERROR_INVALID_PARAMETER;
    // The key's pending changes come first.
    if (const StoreChange *lpChange = FindChange(hKey, szName)) {
        if (lpChange->bDelete)
            return ERROR_FILE_NOT_FOUND;
        // Without a buffer only the length and type are asked for.
        if (lpData && lpChange->vData.size() > *lpcbData)
            return ERROR_MORE_DATA;
        if (lpData && !lpChange->vData.empty())
            std::memcpy(lpData, lpChange->vData.data(), lpChange->vData.size());
        *lpcbData = (uint32_t)lpChange->vData.size();
        if (lpdwType)
            *lpdwType = lpChange->dwType;
        return 0;
    }
    LONG lOpen = ERROR_SUCCESS;
    HKEY hRead = OpenReader(hKey, &lOpen);
    if (!hRead)
        return (uint32_t)lOpen;
    DWORD dwType = 0;
    DWORD cbData = *lpcbData;
    LONG lError = RegQueryValueExA(hRead, szName, nullptr, &dwType, (BYTE *)lpData, &cbData);
    CloseReader(hKey, hRead);
    if (lError != ERROR_SUCCESS)
        return (uint32_t)lError;
    *lpcbData = cbData;
    if (lpdwType)
        *lpdwType = dwType;
    return 0;
}

static StoreChange *TakeChange(StoreKeyRec *lpKey, const char *szName)
{
    if (StoreChange *lpChange = FindChange(lpKey, szName))
        return lpChange;
    lpKey->vChanges.push_back(StoreChange{szName, false, 0, {}});
    return &lpKey->vChanges.back();
}

uint32_t StoreSetValue(StoreKey hKey, const char *szName, uint32_t dwType, const void *lpData, uint32_t cbData)
{
    if (!hKey || !szName || (cbData && !lpData))
        return ERROR_INVALID_PARAMETER;
    if (!(hKey->dwRights & STORE_SET))
        return ERROR_ACCESS_DENIED;
    StoreChange *lpChange = TakeChange(hKey, szName);
    lpChange->bDelete = false;
    lpChange->dwType = dwType;
    lpChange->vData.assign((const BYTE *)lpData, (const BYTE *)lpData + cbData);
    return 0;
}

// Whether the key holds the value, its pending changes included.
static bool ValueExists(StoreKeyRec *lpKey, HKEY hRead, const char *szName)
{
    if (StoreChange *lpChange = FindChange(lpKey, szName))
        return !lpChange->bDelete;
    return hRead && RegQueryValueExA(hRead, szName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

uint32_t StoreDeleteValue(StoreKey hKey, const char *szName)
{
    if (!hKey || !szName)
        return ERROR_INVALID_PARAMETER;
    if (!(hKey->dwRights & STORE_SET))
        return ERROR_ACCESS_DENIED;
    HKEY hRead = OpenReader(hKey);
    bool bExists = ValueExists(hKey, hRead, szName);
    CloseReader(hKey, hRead);
    if (!bExists)
        return ERROR_FILE_NOT_FOUND;
    StoreChange *lpChange = TakeChange(hKey, szName);
    lpChange->bDelete = true;
    lpChange->dwType = 0;
    lpChange->vData.clear();
    return 0;
}

// What a value held before the commit touched it.
struct StoreBefore {
    bool bKnown;
    bool bExisted;
    DWORD dwType;
    std::vector<BYTE> vData;
};

static void ReadBefore(HKEY hRead, const char *szName, StoreBefore *lpBefore)
{
    lpBefore->bKnown = hRead != nullptr;
    lpBefore->bExisted = false;
    if (!hRead)
        return;
    LONG lError = ReadRawValue(hRead, szName, &lpBefore->dwType, &lpBefore->vData);
    lpBefore->bExisted = lError == ERROR_SUCCESS;
    lpBefore->bKnown = lError == ERROR_SUCCESS || lError == ERROR_FILE_NOT_FOUND;
}

static LONG ApplyChange(HKEY hKey, const StoreChange &c)
{
    if (c.bDelete) {
        LONG lError = RegDeleteValueA(hKey, c.sName.c_str());
        return lError == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : lError;
    }
    return RegSetValueExA(hKey, c.sName.c_str(), 0, c.dwType, c.vData.data(), (DWORD)c.vData.size());
}

static void RestoreBefore(HKEY hKey, const std::string &sName, const StoreBefore &before)
{
    if (!before.bKnown)
        return;
    if (before.bExisted)
        RegSetValueExA(hKey, sName.c_str(), 0, before.dwType, before.vData.data(), (DWORD)before.vData.size());
    else
        RegDeleteValueA(hKey, sName.c_str());
}

// The registry steps of a commit: the record, the sets, the deletes (a
// commit cut short by a failure leaves a value too many rather than one too
// few), and the record's removal.
static std::vector<StoreChange> CommitSteps(const std::vector<StoreChange> &vChanges)
{
    std::vector<StoreChange> vSteps;
    vSteps.push_back(StoreChange{SZ_COMMIT_RECORD, false, REG_BINARY, EncodeRecord(vChanges)});
    for (const StoreChange &c : vChanges)
        if (!c.bDelete)
            vSteps.push_back(c);
    for (const StoreChange &c : vChanges)
        if (c.bDelete)
            vSteps.push_back(c);
    vSteps.push_back(StoreChange{SZ_COMMIT_RECORD, true, 0, {}});
    return vSteps;
}

uint32_t StoreCommitKey(StoreKey hKey)
{
    if (!hKey)
        return ERROR_INVALID_PARAMETER;
    // A key opened only to read has nothing of its own; a record that it
    // reads through is left to the next writer.
    if (hKey->vChanges.empty() || !(hKey->dwRights & STORE_SET))
        return 0;
    std::vector<StoreChange> vSteps = CommitSteps(hKey->vChanges);
    hKey->vChanges.clear();
    HKEY hRead = OpenReader(hKey);
    std::vector<StoreBefore> vBefore(vSteps.size());
    for (size_t i = 0; i < vSteps.size(); ++i)
        ReadBefore(hRead, vSteps[i].sName.c_str(), &vBefore[i]);
    CloseReader(hKey, hRead);
    uint32_t dwFailAt = dwFailCommitAt, dwStopAt = dwStopCommitAt;
    dwFailCommitAt = dwStopCommitAt = 0;
    LONG lError = ERROR_SUCCESS;
    size_t nApplied = 0;
    for (; nApplied < vSteps.size(); ++nApplied) {
        if (dwStopAt == nApplied + 1)
            return ERROR_PROCESS_ABORTED;
        lError = dwFailAt == nApplied + 1 ? ERROR_WRITE_FAULT : ApplyChange(hKey->hKey, vSteps[nApplied]);
        if (lError != ERROR_SUCCESS)
            break;
    }
    // Once every change is in, the commit has succeeded: a record that could
    // not be removed names just what the key holds.
    if (lError != ERROR_SUCCESS && nApplied + 1 < vSteps.size()) {
        while (nApplied-- > 0)
            RestoreBefore(hKey->hKey, vSteps[nApplied].sName, vBefore[nApplied]);
        return (uint32_t)lError;
    }
    RegFlushKey(hKey->hKey);
    return 0;
}

void StoreCloseKey(StoreKey hKey)
{
    if (!hKey)
        return;
    RegCloseKey(hKey->hKey);
    delete hKey;
}
