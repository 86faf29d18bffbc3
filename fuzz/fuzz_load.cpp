// Fuzz target: LoadRegistrations on a store filled with fuzzed values.
//
// The input is a flags byte and then records of a name, a stored type, a
// length and that many data bytes; the names are the store's own (the count
// and the four values of a few slots, in either case) so that most inputs
// reach the reading rules.  The target works out on its own what each
// record must read as (type 17 or 6, the low 16 bits of each port, an
// address of at most 15 characters or none) and checks the loaded list
// against it.  With the flags it also deletes the key (nothing loads) or
// makes one read of the store fail (nothing loads, and adds are refused).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/storeadmin.h"
#include "platform/posix/store_testing.h"
#include "registrations/regstore.h"

namespace {

const uint32_t MAX_SLOT = 6;        // slots with values: 0 .. MAX_SLOT - 1
const uint32_t MAX_COUNT = 9;       // so that some counted slots have none
const char *const ASZ_WORDS[] = {"NumRegistrations", "Port", "Type", "InternalPort", "InternalAddress"};

std::string sStoreDir;

void Check(bool bTrue, const char *szWhat)
{
    if (!bTrue) {
        std::fprintf(stderr, "fuzz_load: check failed: %s\n", szWhat);
        std::abort();
    }
}

struct Value {
    std::string sName;
    uint32_t dwType;
    std::string sData;
};

std::string Lower(std::string s)
{
    for (char &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

std::vector<Value> ParseValues(const uint8_t *lpData, size_t nSize)
{
    std::vector<Value> vValues;
    size_t i = 0;
    while (i + 3 <= nSize) {
        uint8_t bName = lpData[i], bType = lpData[i + 1];
        size_t nLength = lpData[i + 2] % 24;
        i += 3;
        nLength = nLength < nSize - i ? nLength : nSize - i;
        Value value;
        uint32_t nWord = (bName & 0x7f) % 5;
        value.sName = ASZ_WORDS[nWord];
        if (nWord != 0)
            value.sName += std::to_string(((bName & 0x7f) / 5) % MAX_SLOT);
        if (bName & 0x80)
            for (char &c : value.sName)
                c = (char)std::toupper((unsigned char)c);
        value.dwType = bType;
        value.sData.assign((const char *)lpData + i, nLength);
        i += nLength;
        // A count that memory holds at once: a small one.
        if (nWord == 0 && value.sData.size() <= 4) {
            if (!value.sData.empty())
                value.sData[0] = (char)((unsigned char)value.sData[0] % (MAX_COUNT + 1));
            for (size_t k = 1; k < value.sData.size(); ++k)
                value.sData[k] = 0;
        }
        vValues.push_back(value);
    }
    return vValues;
}

// What the reading rules make of the stored values (the last write of a
// name wins; names compare without case).
struct Record {
    uint32_t dwType;
    uint16_t wPort;
    uint16_t wInternalPort;
    char szInternalAddress[16];
    uint32_t dwIndex;
};
struct Expected {
    uint32_t dwCount = 0;
    std::vector<Record> vRecords;
};

bool FindNumber(const std::map<std::string, std::string> &map, const std::string &sName, uint32_t *lpdw)
{
    auto it = map.find(Lower(sName));
    if (it == map.end() || it->second.size() > 4)
        return false;
    unsigned char ab[4] = {0, 0, 0, 0};
    std::memcpy(ab, it->second.data(), it->second.size());
    *lpdw = (uint32_t)ab[0] | (uint32_t)ab[1] << 8 | (uint32_t)ab[2] << 16 | (uint32_t)ab[3] << 24;
    return true;
}

Expected Expect(const std::vector<Value> &vValues)
{
    std::map<std::string, std::string> map;
    for (const Value &value : vValues)
        map[Lower(value.sName)] = value.sData;
    Expected expected;
    FindNumber(map, "NumRegistrations", &expected.dwCount);
    for (uint32_t n = 0; n < expected.dwCount; ++n) {
        std::string s = std::to_string(n);
        Record reg{};
        uint32_t dw = 0;
        reg.dwType = FindNumber(map, "Type" + s, &dw) && dw == 17 ? 17 : 6;
        reg.wPort = FindNumber(map, "Port" + s, &dw) ? (uint16_t)(dw & 0xffff) : 0;
        reg.wInternalPort = FindNumber(map, "InternalPort" + s, &dw) ? (uint16_t)(dw & 0xffff) : 0;
        auto it = map.find(Lower("InternalAddress" + s));
        if (it != map.end() && it->second.size() <= 16) {
            std::string sText = it->second.substr(0, it->second.find('\0'));
            if (sText.size() <= 15)
                std::memcpy(reg.szInternalAddress, sText.data(), sText.size());
        }
        reg.dwIndex = n;
        expected.vRecords.push_back(reg);
    }
    return expected;
}

void WriteStore(const std::vector<Value> &vValues)
{
    StoreDeleteKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY);
    Check(StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY) == 0, "the key can be created");
    StoreKey hKey = nullptr;
    Check(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey) == 0, "the key opens");
    for (const Value &value : vValues)
        StoreSetValue(hKey, value.sName.c_str(), value.dwType, value.sData.data(), (uint32_t)value.sData.size());
    Check(StoreCommitKey(hKey) == 0, "the values are written");
    StoreCloseKey(hKey);
}

void CheckList(const Expected &expected)
{
    Check(dwNumRegistrations == expected.dwCount, "the count is the stored count");
    const Registration *lpReg = lpRegistrations;
    for (const Record &reg : expected.vRecords) {
        Check(lpReg != nullptr, "one record per counted slot");
        Check(lpReg->dwIndex == reg.dwIndex, "records in slot order");
        Check(lpReg->dwType == 6 || lpReg->dwType == 17, "the type is 6 or 17");
        Check(lpReg->dwType == reg.dwType, "the type follows the reading rules");
        Check(lpReg->wPort == reg.wPort, "the port is the low 16 bits");
        Check(lpReg->wInternalPort == reg.wInternalPort, "the internal port is the low 16 bits");
        Check(std::memchr(lpReg->szInternalAddress, 0, sizeof lpReg->szInternalAddress) != nullptr,
              "the address ends within its field");
        Check(std::strcmp(lpReg->szInternalAddress, reg.szInternalAddress) == 0,
              "the address is the stored text of at most 15 characters, or empty");
        Check(!lpReg->hThread && lpReg->sListen == INVALID_NET_SOCKET, "nothing started");
        lpReg = lpReg->lpNext;
    }
    Check(lpReg == nullptr, "no record beyond the count");
}

void CheckRefused()
{
    Check(lpRegistrations == nullptr && dwNumRegistrations == 0, "nothing loads");
    Registration *lpReg = CreateRegistration();
    StoreKey hKey = nullptr;
    Check(StoreNewRegistration(lpReg, &hKey) == 0 && hKey == nullptr, "an add is refused");
    ReleaseRegistration(lpReg);
}

void RemoveStore()
{
    if (!sStoreDir.empty())
        std::filesystem::remove_all(sStoreDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *szBase = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string sTemplate = std::string(szBase) + "/ferrygate-fuzz-load-XXXXXX";
    std::vector<char> vTemplate(sTemplate.begin(), sTemplate.end());
    vTemplate.push_back('\0');
    Check(mkdtemp(vTemplate.data()) != nullptr, "a store folder");
    sStoreDir = vTemplate.data();
    setenv("FERRYGATE_STORE", (sStoreDir + "/registry.db").c_str(), 1);
    std::atexit(RemoveStore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *lpData, size_t nSize)
{
    if (nSize < 1)
        return 0;
    uint8_t bFlags = lpData[0];
    std::vector<Value> vValues = ParseValues(lpData + 1, nSize - 1);
    WriteStore(vValues);
    if (bFlags & 1) {
        Check(StoreDeleteKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY) == 0, "the key can be deleted");
        Check(LoadRegistrations() == LOAD_NO_KEY, "no key loads as no key");
        Check(lpRegistrations == nullptr && dwNumRegistrations == 0, "no key loads nothing");
        return 0;
    }
    uint32_t dwFailRead = (bFlags >> 1) & 0x1f;
    StoreTestingFailRead(dwFailRead);
    int nOutcome = LoadRegistrations();
    StoreTestingFailRead(0);
    if (nOutcome == LOAD_UNREADABLE) {
        Check(dwFailRead != 0, "a sound store is read");
        CheckRefused();
    } else {
        Check(nOutcome == LOAD_OK, "a key that exists loads");
        CheckList(Expect(vValues));
    }
    // A sound load again, so that the next input starts with a store that
    // takes changes.
    LoadRegistrations();
    return 0;
}
