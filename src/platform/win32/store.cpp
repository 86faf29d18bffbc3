// The store on the system registry.  A key opened to set keeps its sets and
// deletes in memory; the commit applies them to the registry in one go and,
// should one of them fail, puts back what it had already changed.
#include "../store.h"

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

struct StoreKeyRec {
    HKEY hRoot;
    std::string sPath;
    HKEY hKey;
    DWORD dwRights;
    std::vector<StoreChange> vChanges;
};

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
    *lphKey = lpKey;
    return 0;
}

uint32_t StoreQueryValue(StoreKey hKey, const char *szName, uint32_t *lpdwType, void *lpData, uint32_t *lpcbData)
{
    if (!hKey || !szName || !lpcbData)
        return ERROR_INVALID_PARAMETER;
    // The key's own pending changes come first.
    if (const StoreChange *lpChange = FindChange(hKey, szName)) {
        if (lpChange->bDelete)
            return ERROR_FILE_NOT_FOUND;
        if (lpChange->vData.size() > *lpcbData)
            return ERROR_MORE_DATA;
        if (!lpChange->vData.empty())
            std::memcpy(lpData, lpChange->vData.data(), lpChange->vData.size());
        *lpcbData = (uint32_t)lpChange->vData.size();
        if (lpdwType)
            *lpdwType = lpChange->dwType;
        return 0;
    }
    // A key opened only to set reads through a second key that only reads.
    HKEY hRead = hKey->hKey;
    if (!(hKey->dwRights & STORE_QUERY)) {
        LONG lOpen = RegOpenKeyExA(hKey->hRoot, hKey->sPath.c_str(), 0, KEY_QUERY_VALUE, &hRead);
        if (lOpen != ERROR_SUCCESS)
            return (uint32_t)lOpen;
    }
    DWORD dwType = 0;
    DWORD cbData = *lpcbData;
    LONG lError = RegQueryValueExA(hRead, szName, nullptr, &dwType, (BYTE *)lpData, &cbData);
    if (hRead != hKey->hKey)
        RegCloseKey(hRead);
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

// Whether the registry itself holds the value; a key opened only to set
// cannot tell, so it is asked through a second key that only reads.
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
    HKEY hRead = nullptr;
    RegOpenKeyExA(hKey->hRoot, hKey->sPath.c_str(), 0, KEY_QUERY_VALUE, &hRead);
    bool bExists = ValueExists(hKey, hRead, szName);
    if (hRead)
        RegCloseKey(hRead);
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
    DWORD dwType = 0, cbData = 0;
    if (RegQueryValueExA(hRead, szName, nullptr, &dwType, nullptr, &cbData) != ERROR_SUCCESS)
        return;
    lpBefore->vData.resize(cbData);
    if (RegQueryValueExA(hRead, szName, nullptr, &dwType, lpBefore->vData.data(), &cbData) != ERROR_SUCCESS) {
        lpBefore->bKnown = false;
        return;
    }
    lpBefore->vData.resize(cbData);
    lpBefore->dwType = dwType;
    lpBefore->bExisted = true;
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

uint32_t StoreCommitKey(StoreKey hKey)
{
    if (!hKey)
        return ERROR_INVALID_PARAMETER;
    if (hKey->vChanges.empty())
        return 0;
    // Writes go first and removals last, so that a commit cut short leaves
    // a value too many rather than one too few.
    std::vector<const StoreChange *> vOrder;
    for (const StoreChange &c : hKey->vChanges)
        if (!c.bDelete)
            vOrder.push_back(&c);
    for (const StoreChange &c : hKey->vChanges)
        if (c.bDelete)
            vOrder.push_back(&c);
    HKEY hRead = nullptr;
    RegOpenKeyExA(hKey->hRoot, hKey->sPath.c_str(), 0, KEY_QUERY_VALUE, &hRead);
    std::vector<StoreBefore> vBefore(vOrder.size());
    for (size_t i = 0; i < vOrder.size(); ++i)
        ReadBefore(hRead, vOrder[i]->sName.c_str(), &vBefore[i]);
    if (hRead)
        RegCloseKey(hRead);
    LONG lError = ERROR_SUCCESS;
    size_t nApplied = 0;
    for (; nApplied < vOrder.size(); ++nApplied) {
        lError = ApplyChange(hKey->hKey, *vOrder[nApplied]);
        if (lError != ERROR_SUCCESS)
            break;
    }
    if (lError != ERROR_SUCCESS) {
        while (nApplied-- > 0)
            RestoreBefore(hKey->hKey, vOrder[nApplied]->sName, vBefore[nApplied]);
        hKey->vChanges.clear();
        return (uint32_t)lError;
    }
    hKey->vChanges.clear();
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
