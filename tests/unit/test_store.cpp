// The store backend and the registration store, against a temporary store
// file: slot layout after adds and deletes, the reading rules, a missing key,
// a store that cannot be read, and atomicity under injected failures.
#include <gtest/gtest.h>

#include "common/repeats.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/storeadmin.h"
#include "platform/posix/store_testing.h"
#include "regfile.h"
#include "registrations/regstore.h"

// The load asks for one block as large as all its records before it makes
// the first; under AddressSanitizer a refused allocation must return null as
// it does without it.
extern "C" const char *__asan_default_options()
{
    // ACountThatMemoryCannotHoldIsUnreadable needs this: by default the sanitizer ends the process
    // at an allocation that is too large.
    return "allocator_may_return_null=1";
}

namespace {

// Value name to stored type and raw data. Comparing two of these maps compares the whole content
// of the key, so one equality check shows that a failed change left nothing behind.
typedef std::map<std::string, std::pair<uint32_t, std::string>> ValueMap;

// The number's four bytes in the machine's own order. As a plain string they can be compared with
// stored data, or stored under a type that is not a number's.
std::string DwordBytes(uint32_t dw)
{
    return std::string((const char *)&dw, sizeof dw);
}

// The four basic values of a slot. The ports are 32 bits wide like the stored numbers, while a
// record in memory keeps 16.
struct Slot {
    uint32_t dwPort;
    uint32_t dwType;
    uint32_t dwInternalPort;
    std::string sAddress;
};

// Gives each test a store file of its own in a fresh temporary directory, with an empty registry
// key. The store is reached through the environment, and the list and its count are globals, so
// TearDown has to undo all of these for the next test. The helpers write and read the store
// directly, so that the tests can compare what the registration code stored with what they expect.
class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path pathDir;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char szTemplate[] = "/tmp/ferrygate-unit-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        pathDir = szTemplate;
        // The path must be set before the key is made, or the key would go to whatever store was
        // selected before.
        UseStoreFile(pathDir / "registry.db");
        ASSERT_EQ(StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY), 0u);
    }

    void TearDown() override
    {
        // Zero turns an injected failure off. A test that stops at a failed ASSERT may leave one
        // armed, and it would then hit the next test.
        StoreTestingFailRead(0);
        StoreTestingFailWrite(0);
        StoreTestingFailCommit(0);
        ReleaseList();
        dwNumRegistrations = 0;
        std::filesystem::remove_all(pathDir);
    }

    // Leaves an existing, empty key. The result of the delete is ignored because the key may
    // already be gone, as after the "key deleted" case. The list and count in memory are not
    // touched.
    static void ResetKey()
    {
        StoreDeleteKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY);
        ASSERT_EQ(StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY), 0u);
    }

    static void UseStoreFile(const std::filesystem::path &path)
    {
        // The 1 replaces a value that is already set, which lets a test switch stores midway.
        setenv("FERRYGATE_STORE", path.c_str(), 1);
    }

    static void ReleaseList()
    {
        while (Registration *lpReg = lpRegistrations) {
            lpRegistrations = lpReg->lpNext;
            ReleaseRegistration(lpReg);
        }
    }

    // Writes one value as a change set of its own, so it is visible to other readers on return. It
    // stands for a change made from outside: neither the list nor dwNumRegistrations follows it. A
    // failed ASSERT in here leaves this helper but not the test that called it.
    static void Put(const std::string &sName, uint32_t dwType, const std::string &sData)
    {
        StoreKey hKey = nullptr;
        ASSERT_EQ(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey), 0u);
        ASSERT_EQ(StoreSetValue(hKey, sName.c_str(), dwType, sData.data(), (uint32_t)sData.size()), 0u);
        ASSERT_EQ(StoreCommitKey(hKey), 0u);
        StoreCloseKey(hKey);
    }

    static void PutDword(const std::string &sName, uint32_t dw) { Put(sName, STORE_REG_DWORD, DwordBytes(dw)); }

    // Does not raise the count. A slot written at or past NumRegistrations is not part of the
    // stored list until the caller writes the count too.
    static void PutSlot(uint32_t n, const Slot &slot)
    {
        std::string s = std::to_string(n);
        PutDword("Port" + s, slot.dwPort);
        PutDword("Type" + s, slot.dwType);
        PutDword("InternalPort" + s, slot.dwInternalPort);
        Put("InternalAddress" + s, STORE_REG_SZ, slot.sAddress);
    }

    // NumRegistrations and the slots, then LoadRegistrations.
    static void LoadSlots(const std::vector<Slot> &vSlots)
    {
        // Values already in the key stay, so a test that loads more than once calls ResetKey
        // first.
        PutDword("NumRegistrations", (uint32_t)vSlots.size());
        for (size_t n = 0; n < vSlots.size(); ++n)
            PutSlot((uint32_t)n, vSlots[n]);
        LoadRegistrations();
    }

    // Opens the key anew for each call, so it shows what is committed and not what an open change
    // set holds. A key that cannot be opened gives an empty map, the same as a key without values.
    static ValueMap Values()
    {
        ValueMap map;
        StoreKey hKey = nullptr;
        if (StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_QUERY, &hKey) != 0)
            return map;
        std::vector<StoreValueItem> vValues;
        EXPECT_EQ(StoreEnumValues(hKey, &vValues), 0u);
        StoreCloseKey(hKey);
        for (const StoreValueItem &value : vValues)
            map[value.sName] = {value.dwType, value.sData};
        return map;
    }

    // The four values of slot n, byte for byte: three DWORDs and the address
    // without a NUL.
    static void ExpectSlot(const ValueMap &map, uint32_t n, const Slot &slot)
    {
        std::string s = std::to_string(n);
        SCOPED_TRACE("slot " + s);
        // Inside the lambda, ASSERT_NE returns from the lambda alone: a missing value is reported
        // without reading past the map's end, and the slot's other values are still checked.
        auto Expect = [&](const std::string &sName, uint32_t dwType, const std::string &sData) {
            auto it = map.find(sName);
            ASSERT_NE(it, map.end()) << sName;
            EXPECT_EQ(it->second.first, dwType) << sName;
            EXPECT_EQ(it->second.second, sData) << sName;
        };
        Expect("Port" + s, STORE_REG_DWORD, DwordBytes(slot.dwPort));
        Expect("Type" + s, STORE_REG_DWORD, DwordBytes(slot.dwType));
        Expect("InternalPort" + s, STORE_REG_DWORD, DwordBytes(slot.dwInternalPort));
        Expect("InternalAddress" + s, STORE_REG_SZ, slot.sAddress);
    }

    // True if even one of the four basic values is there, so a false result means that all four
    // are gone. Extension values, such as ListenAddress2, are not looked at.
    static bool HasSlotValues(const ValueMap &map, uint32_t n)
    {
        std::string s = std::to_string(n);
        for (const char *sz : {"Port", "Type", "InternalPort", "InternalAddress"})
            if (map.count(sz + s))
                return true;
        return false;
    }

    // The ports identify the records in these tests, so the result shows the list's order, which
    // need not be the slots' order.
    static std::vector<uint16_t> ListPorts()
    {
        std::vector<uint16_t> v;
        for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
            v.push_back(lpReg->wPort);
        return v;
    }

    static std::vector<uint32_t> ListIndexes()
    {
        std::vector<uint32_t> v;
        for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
            v.push_back(lpReg->dwIndex);
        return v;
    }

    // The record is in no list and has no slot yet: StoreNewRegistration sets dwIndex. Until it is
    // pushed or appended, the test has to release it.
    static Registration *MakeRecord(const Slot &slot)
    {
        Registration *lpReg = CreateRegistration();
        lpReg->wPort = (uint16_t)slot.dwPort;
        lpReg->dwType = slot.dwType;
        lpReg->wInternalPort = (uint16_t)slot.dwInternalPort;
        std::strncpy(lpReg->szInternalAddress, slot.sAddress.c_str(), sizeof lpReg->szInternalAddress - 1);
        return lpReg;
    }
};

// The four differ in every port and address, and neighbours differ in type, so a value copied from
// the wrong slot shows.
const Slot SLOT_X = {1001, 6, 81, "127.0.0.11"};
const Slot SLOT_Y = {1002, 17, 82, "127.0.0.12"};
const Slot SLOT_Z = {1003, 6, 83, "127.0.0.13"};
const Slot SLOT_NEW = {2000, 17, 8080, "127.0.0.100"};

TEST_F(StoreTest, AddWritesANewLastSlotAndRaisesTheCount)
{
    LoadSlots({SLOT_X, SLOT_Y, SLOT_Z});
    ASSERT_EQ(dwNumRegistrations, 3u);
    Registration *lpReg = MakeRecord(SLOT_NEW);
    StoreKey hKey = nullptr;
    // Success leaves the change set open in hKey. The slot number and the count in memory are
    // already set at this point, while the store changes at the commit below.
    ASSERT_EQ(StoreNewRegistration(lpReg, &hKey), 1);
    ASSERT_NE(hKey, nullptr);
    EXPECT_EQ(lpReg->dwIndex, 3u);
    EXPECT_EQ(dwNumRegistrations, 4u);
    EXPECT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
    PushRegistration(lpReg);

    ValueMap map = Values();
    EXPECT_EQ(map["NumRegistrations"], std::make_pair((uint32_t)STORE_REG_DWORD, DwordBytes(4)));
    ExpectSlot(map, 0, SLOT_X);
    ExpectSlot(map, 1, SLOT_Y);
    ExpectSlot(map, 2, SLOT_Z);
    ExpectSlot(map, 3, SLOT_NEW);
    // The count and four values for each of four slots: 1 + 4 * 4.
    EXPECT_EQ(map.size(), 17u);

    LoadRegistrations();
    // The record was pushed at the head, but a load rebuilds the list in slot order, so port 2000
    // now comes last.
    EXPECT_EQ(ListPorts(), (std::vector<uint16_t>{1001, 1002, 1003, 2000}));
}

TEST_F(StoreTest, DeleteMovesTheHighestSlotIntoTheHole)
{
    LoadSlots({SLOT_X, SLOT_Y, SLOT_Z});
    Registration *lpX = lpRegistrations;
    // Kept because Z's record must be seen to change its slot number without being replaced.
    Registration *lpZ = lpX->lpNext->lpNext;
    // A delete takes two steps: this one changes the store, the slot numbers and the count, and
    // UnlinkRegistration then takes the record out of the list.
    ASSERT_EQ(DeleteStoredRegistration(lpX), 1);
    UnlinkRegistration(lpX);

    ValueMap map = Values();
    EXPECT_EQ(map["NumRegistrations"].second, DwordBytes(2));
    ExpectSlot(map, 0, SLOT_Z);
    ExpectSlot(map, 1, SLOT_Y);
    EXPECT_FALSE(HasSlotValues(map, 2));
    // The count and two slots, 1 + 4 * 2: nothing of slot 2 is left.
    EXPECT_EQ(map.size(), 9u);
    EXPECT_EQ(dwNumRegistrations, 2u);
    EXPECT_EQ(lpZ->dwIndex, 0u);
    // Moving a slot does not reorder the list in memory: Y still comes before Z, though Z now has
    // the lower slot. The load below puts them in slot order.
    EXPECT_EQ(ListPorts(), (std::vector<uint16_t>{1002, 1003}));

    LoadRegistrations();
    EXPECT_EQ(ListPorts(), (std::vector<uint16_t>{1003, 1002}));
    EXPECT_EQ(ListIndexes(), (std::vector<uint32_t>{0, 1}));
}

// With the victim in the last slot there is no hole to fill. The count drops and the slot's four
// values go, and the slots before it must stay byte for byte as they were.
TEST_F(StoreTest, DeleteOfTheLastSlotMovesNothing)
{
    struct Case {
        const char *szName;
        std::vector<Slot> vSlots;
        size_t nVictim;
    } aCases[] = {
        {"last of three", {SLOT_X, SLOT_Y, SLOT_Z}, 2},
        {"the only one", {SLOT_X}, 0},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        ResetKey();
        LoadSlots(c.vSlots);
        Registration *lpVictim = lpRegistrations;
        for (size_t i = 0; i < c.nVictim; ++i)
            lpVictim = lpVictim->lpNext;
        ASSERT_EQ(DeleteStoredRegistration(lpVictim), 1);
        UnlinkRegistration(lpVictim);
        ValueMap map = Values();
        uint32_t dwLeft = (uint32_t)c.vSlots.size() - 1;
        EXPECT_EQ(map["NumRegistrations"].second, DwordBytes(dwLeft));
        // Deleting the last of three leaves 1 + 4 * 2 = 9 values. Deleting the only one leaves the
        // count alone, now 0.
        EXPECT_EQ(map.size(), 1 + 4 * (size_t)dwLeft);
        for (uint32_t n = 0; n < dwLeft; ++n)
            ExpectSlot(map, n, c.vSlots[n]);
        EXPECT_EQ(dwNumRegistrations, dwLeft);
        ReleaseList();
    }
}

TEST_F(StoreTest, DeleteOfASlotWithMissingValuesStillCompacts)
{
    // Slot 0 has no values at all and slot 1 has just its port; both still load as records, with
    // defaults for the rest.
    PutDword("NumRegistrations", 2);
    PutDword("Port1", 443);
    LoadRegistrations();
    Registration *lpEmpty = lpRegistrations;
    // The delete must not take an absent value for a failure: slot 1 has three fewer values to
    // remove than a full slot.
    ASSERT_EQ(DeleteStoredRegistration(lpEmpty), 1);
    UnlinkRegistration(lpEmpty);
    ValueMap map = Values();
    // The moved slot is written out in full. Only Port1 was stored, yet slot 0 now also holds the
    // defaults that the load had given: type 6, internal port 0 and an empty address.
    ExpectSlot(map, 0, {443, 6, 0, ""});
    EXPECT_FALSE(HasSlotValues(map, 1));
    EXPECT_EQ(lpRegistrations->dwIndex, 0u);
}

// One raw value to store. Name, type and bytes are chosen separately, so a case can pair a
// number's name with a text type or with the wrong length.
struct Value {
    std::string sName;
    uint32_t dwType;
    std::string sData;
};

Value Dword(const std::string &sName, uint32_t dw)
{
    return {sName, STORE_REG_DWORD, DwordBytes(dw)};
}

// No NUL is added: a case that wants a stored NUL has to put it into sData.
Value Text(const std::string &sName, const std::string &sData)
{
    return {sName, STORE_REG_SZ, sData};
}

TEST_F(StoreTest, LoadFollowsTheReadingRules)
{
    // Each case stores raw values and lists the records that must come out. What is missing or has
    // the wrong size falls back to a default: port 0, type 6, an empty address, or a count of 0.
    // The type is compared whole, so 17 + 65536 becomes 6 and not 17, while a port is cut to 16
    // bits, so 65536 + 80 becomes 80. An address of 15 characters is taken, with or without a NUL
    // after it; one of 16 is dropped and not shortened.
    struct Case {
        const char *szName;
        std::vector<Value> vValues;
        std::vector<Slot> vExpected;    // dwType, wPort, wInternalPort, address of each record
    } aCases[] = {
        {"count 2 with only Port1", {Dword("NumRegistrations", 2), Dword("Port1", 443)},
         {{0, 6, 0, ""}, {443, 6, 0, ""}}},
        {"count missing", {Dword("Port0", 80)}, {}},
        {"count too large a value", {{"NumRegistrations", STORE_REG_DWORD, std::string(8, '\1')}}, {}},
        {"Type 17", {Dword("NumRegistrations", 1), Dword("Type0", 17)}, {{0, 17, 0, ""}}},
        {"Type 5", {Dword("NumRegistrations", 1), Dword("Type0", 5)}, {{0, 6, 0, ""}}},
        {"Type 0", {Dword("NumRegistrations", 1), Dword("Type0", 0)}, {{0, 6, 0, ""}}},
        {"Type 17 + 2^16", {Dword("NumRegistrations", 1), Dword("Type0", 17 + 0x10000)}, {{0, 6, 0, ""}}},
        {"ports keep their low 16 bits",
         {Dword("NumRegistrations", 1), Dword("Port0", 65536 + 80), Dword("InternalPort0", 65536 + 8080)},
         {{80, 6, 8080, ""}}},
        {"a number's stored type is not examined",
         {Dword("NumRegistrations", 1), Text("Port0", DwordBytes(81))}, {{81, 6, 0, ""}}},
        {"a number larger than 4 bytes is missing",
         {Dword("NumRegistrations", 1), {"Port0", STORE_REG_DWORD, DwordBytes(80) + DwordBytes(0)}},
         {{0, 6, 0, ""}}},
        {"15-character address", {Dword("NumRegistrations", 1), Text("InternalAddress0", "127.000.000.001")},
         {{0, 6, 0, "127.000.000.001"}}},
        {"15 characters and a NUL",
         {Dword("NumRegistrations", 1), Text("InternalAddress0", std::string("127.000.000.001\0", 16))},
         {{0, 6, 0, "127.000.000.001"}}},
        {"16-character address", {Dword("NumRegistrations", 1), Text("InternalAddress0", "127.000.000.0011")},
         {{0, 6, 0, ""}}},
        {"address far too large", {Dword("NumRegistrations", 1), Text("InternalAddress0", std::string(300, '7'))},
         {{0, 6, 0, ""}}},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        ResetKey();
        for (const Value &value : c.vValues)
            Put(value.sName, value.dwType, value.sData);
        // Odd or missing values do not make a load fail; it still reports success and uses the
        // defaults.
        EXPECT_EQ(LoadRegistrations(), LOAD_OK);
        EXPECT_EQ(dwNumRegistrations, c.vExpected.size());
        Registration *lpReg = lpRegistrations;
        for (size_t n = 0; n < c.vExpected.size(); ++n, lpReg = lpReg->lpNext) {
            // Stops before a null record is read if the list is shorter than expected. The check
            // after the loop catches a longer one.
            ASSERT_NE(lpReg, nullptr);
            EXPECT_EQ(lpReg->dwIndex, n);
            EXPECT_EQ(lpReg->wPort, c.vExpected[n].dwPort);
            EXPECT_EQ(lpReg->dwType, c.vExpected[n].dwType);
            EXPECT_EQ(lpReg->wInternalPort, c.vExpected[n].dwInternalPort);
            EXPECT_EQ(std::string(lpReg->szInternalAddress), c.vExpected[n].sAddress);
            EXPECT_EQ(lpReg->hThread, nullptr);
        }
        EXPECT_EQ(lpReg, nullptr);
    }
}

TEST_F(StoreTest, MissingKeyOrFileGivesNothingAndEveryChangeFails)
{
    // Neither the file nor its folder exists, so the end of the test can tell whether any call
    // made them.
    std::filesystem::path pathElsewhere = pathDir / "not-installed" / "registry.db";
    struct Case {
        const char *szName;
        bool bMissingFile;
    } aCases[] = {{"key deleted", false}, {"no store file", true}};
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        ResetKey();
        LoadSlots({SLOT_X});
        if (c.bMissingFile)
            UseStoreFile(pathElsewhere);
        else
            ASSERT_EQ(StoreDeleteKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY), 0u);
        // The record and the count come from the load above, made while the key was still there.
        // The delete must fail and leave the count at 1, since the store did not change.
        Registration *lpLoaded = lpRegistrations;
        EXPECT_EQ(DeleteStoredRegistration(lpLoaded), 0);
        EXPECT_EQ(dwNumRegistrations, 1u);

        ::testing::internal::CaptureStderr();
        // A missing key is an outcome of its own: the load empties the list and sets the count to
        // 0, as for an unreadable store, but shows no message.
        EXPECT_EQ(LoadRegistrations(), LOAD_NO_KEY);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");     // no box
        EXPECT_EQ(lpRegistrations, nullptr);
        EXPECT_EQ(dwNumRegistrations, 0u);

        Registration *lpReg = MakeRecord(SLOT_NEW);
        // A value that is not null shows that the failing call itself sets the handle to null.
        StoreKey hKey = reinterpret_cast<StoreKey>(1);
        EXPECT_EQ(StoreNewRegistration(lpReg, &hKey), 0);
        EXPECT_EQ(hKey, nullptr);
        EXPECT_EQ(dwNumRegistrations, 0u);
        // Committing a null handle does nothing and counts as success, so a caller may pass on the
        // null that a refused add left.
        EXPECT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
        ReleaseRegistration(lpReg);
    }
    // The program never makes the store's folder or file.
    EXPECT_FALSE(std::filesystem::exists(pathElsewhere.parent_path()));
    // Back to the first file, which still holds SLOT_X from the second case: the refused changes
    // did not land there either.
    UseStoreFile(pathDir / "registry.db");
    ValueMap map = Values();
    ExpectSlot(map, 0, SLOT_X);
    EXPECT_EQ(map["NumRegistrations"].second, DwordBytes(1));
}

// The file's bytes; for a directory, the names in it.
std::string ReadFileBytes(const std::filesystem::path &path)
{
    // Lets the same before-and-after comparison work when the damage has put a directory in the
    // file's place.
    if (std::filesystem::is_directory(path)) {
        std::string s = "directory:";
        for (const auto &entry : std::filesystem::directory_iterator(path))
            s += " " + entry.path().filename().string();
        return s;
    }
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A store that exists but cannot be read loads nothing, says so once, and
// is not written by the next add, whatever its damage.
TEST_F(StoreTest, UnreadableStoreLoadsNothingAndIsNeverWritten)
{
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    typedef void (*Damage)(const std::filesystem::path &);
    struct Case {
        const char *szName;
        Damage lpfnDamage;
        const char *szCause;
    } aCases[] = {
        {"random bytes",
         [](const std::filesystem::path &path) {
             std::string s = ReadFileBytes(path);
             // A fixed pattern of the same length: the size stays right, the content does not, and
             // every run sees the same bytes.
             for (size_t i = 0; i < s.size(); ++i)
                 s[i] = (char)(i * 131 + 7);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << s;
         },
         "the store is damaged"},
        {"cut inside its last page",
         [](const std::filesystem::path &path) {
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 480);
         },
         "the store is damaged"},
        {"cut to its first page",
         [](const std::filesystem::path &path) { std::filesystem::resize_file(path, 4096); }, "the store is damaged"},
        {"zero length", [](const std::filesystem::path &path) { std::filesystem::resize_file(path, 0); },
         "the store is damaged"},
        {"a directory in its place",
         [](const std::filesystem::path &path) {
             // The file has to go first, as a directory cannot be made under a name that a file
             // still has.
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         "the store is damaged: a directory is in its place"},
    };
    int nCase = 0;
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        // Each case has a folder of its own, so the damage done by one does not reach the key that
        // the next one creates.
        std::filesystem::path path = pathDir / ("case" + std::to_string(nCase++)) / "registry.db";
        UseStoreFile(path);
        ASSERT_EQ(StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY), 0u);
        LoadSlots({SLOT_X, SLOT_Y, SLOT_Z});
        // The load before the damage fills the list, so the checks below show that a failed load
        // empties it.
        ASSERT_EQ(dwNumRegistrations, 3u);
        c.lpfnDamage(path);
        // Taken after the damage. The failed load and the refused add must leave exactly these
        // bytes, with no repair and no fresh store written over them.
        std::string sBefore = ReadFileBytes(path);

        // Each failure's box is written, not counted as a repeat.
        FlushRepeatedLines(true);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(LoadRegistrations(), LOAD_UNREADABLE);
        std::string sBox = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(sBox.find("Could not read the registration store " + path.string() + ": " + c.szCause + "."),
                  std::string::npos)
            << sBox;
        // The cause alone, without the path or the sentence that the message puts around it.
        EXPECT_EQ(GetLoadFailure(), std::string(c.szCause));
        EXPECT_EQ(lpRegistrations, nullptr);
        EXPECT_EQ(dwNumRegistrations, 0u);

        Registration *lpReg = MakeRecord(SLOT_NEW);
        StoreKey hKey = nullptr;
        // After a load that could not read the store, an add is refused. Otherwise it would count
        // from an empty list and could write over registrations that are still there.
        EXPECT_EQ(StoreNewRegistration(lpReg, &hKey), 0);
        EXPECT_EQ(hKey, nullptr);
        ReleaseRegistration(lpReg);
        EXPECT_EQ(ReadFileBytes(path), sBefore);
    }
}

TEST_F(StoreTest, AReadThatFailsAtAnyValueLoadsNothingAndRefusesChanges)
{
    LoadSlots({SLOT_X, SLOT_Y, SLOT_Z});
    ValueMap mapBefore = Values();
    // The count and four values of each of three slots.
    for (uint32_t n = 1; n <= 13; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " fails");
        // The n-th read from here on fails. Number 1 hits the count, later ones the values of a
        // slot, so the load has to give up part-way with records already made.
        StoreTestingFailRead(n);
        // Each failure's box is written, not counted as a repeat.
        FlushRepeatedLines(true);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(LoadRegistrations(), LOAD_UNREADABLE);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Could not read the registration store"),
                  std::string::npos);
        // Turned off before the checks, because Values reads the store as well.
        StoreTestingFailRead(0);
        EXPECT_EQ(lpRegistrations, nullptr);
        EXPECT_EQ(dwNumRegistrations, 0u);
        Registration *lpReg = MakeRecord(SLOT_NEW);
        StoreKey hKey = nullptr;
        // Reading works again by now, yet the add is still refused: the failed load, and not the
        // store's present state, decides until a load succeeds.
        EXPECT_EQ(StoreNewRegistration(lpReg, &hKey), 0);
        ReleaseRegistration(lpReg);
        // The refused add wrote nothing: all thirteen values are as they were.
        EXPECT_EQ(Values(), mapBefore);
    }
    // Once it reads again, a load brings everything back and changes work.
    EXPECT_EQ(LoadRegistrations(), LOAD_OK);
    EXPECT_EQ(ListPorts(), (std::vector<uint16_t>{1001, 1002, 1003}));
    EXPECT_EQ(DeleteStoredRegistration(lpRegistrations), 1);
}

TEST_F(StoreTest, ACountThatMemoryCannotHoldIsUnreadable)
{
    // The largest count that four bytes can hold. The block that the load asks for cannot be had,
    // so it reports a failure before it makes any record.
    PutDword("NumRegistrations", 0xFFFFFFFFu);
    PutSlot(0, SLOT_X);
    ::testing::internal::CaptureStderr();
    // Slot 0 is complete and readable, but it is not loaded on its own: a partial list would look
    // like the whole one.
    EXPECT_EQ(LoadRegistrations(), LOAD_UNREADABLE);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("more than memory can hold"), std::string::npos);
    EXPECT_EQ(lpRegistrations, nullptr);
    EXPECT_EQ(dwNumRegistrations, 0u);
    Registration *lpReg = MakeRecord(SLOT_NEW);
    StoreKey hKey = nullptr;
    EXPECT_EQ(StoreNewRegistration(lpReg, &hKey), 0);
    ReleaseRegistration(lpReg);
    // The count is left as found and not corrected to the one slot that is there.
    EXPECT_EQ(Values()["NumRegistrations"].second, DwordBytes(0xFFFFFFFFu));
}

// A delete of X from X, Y, Z writes the count, four values and deletes four.
const uint32_t DELETE_WRITES = 9;

TEST_F(StoreTest, DeleteThatFailsAnywhereChangesNothing)
{
    LoadSlots({SLOT_X, SLOT_Y, SLOT_Z});
    ValueMap mapBefore = Values();
    // The first pass fails the n-th write call while the change set is being built; the second
    // lets these pass and fails the commit at its n-th change. Between them each step of the
    // delete fails once in both phases.
    for (int bAtCommit = 0; bAtCommit <= 1; ++bAtCommit) {
        for (uint32_t n = 1; n <= DELETE_WRITES; ++n) {
            SCOPED_TRACE((bAtCommit ? "commit fails at change " : "write fails at call ") + std::to_string(n));
            if (bAtCommit)
                StoreTestingFailCommit(n);
            else
                StoreTestingFailWrite(n);
            // The same record X serves in each round, which works because a failed delete leaves
            // it in the list and in slot 0.
            EXPECT_EQ(DeleteStoredRegistration(lpRegistrations), 0);
            // Turned off before the checks, so that what follows runs against a working store.
            StoreTestingFailWrite(0);
            StoreTestingFailCommit(0);
            EXPECT_EQ(Values(), mapBefore);
            EXPECT_EQ(dwNumRegistrations, 3u);
            // Z would move to slot 0. Its number in memory must still be 2, or memory and store
            // would disagree about where Z is.
            EXPECT_EQ(ListIndexes(), (std::vector<uint32_t>{0, 1, 2}));
        }
    }
    // And the store still serves.
    EXPECT_EQ(DeleteStoredRegistration(lpRegistrations), 1);
    // X was not unlinked, so the list is still X, Y, Z, and the third record is Z, now in slot 0.
    EXPECT_EQ(lpRegistrations->lpNext->lpNext->dwIndex, 0u);
}

// An add writes the count and four values.
const uint32_t ADD_WRITES = 5;

TEST_F(StoreTest, AddThatFailsAnywhereChangesNothing)
{
    LoadSlots({SLOT_X, SLOT_Y, SLOT_Z});
    ValueMap mapBefore = Values();
    for (int bAtCommit = 0; bAtCommit <= 1; ++bAtCommit) {
        for (uint32_t n = 1; n <= ADD_WRITES; ++n) {
            SCOPED_TRACE((bAtCommit ? "commit fails at change " : "write fails at call ") + std::to_string(n));
            Registration *lpReg = MakeRecord(SLOT_NEW);
            StoreKey hKey = nullptr;
            if (bAtCommit) {
                StoreTestingFailCommit(n);
                // Building the change set succeeds here, since the failure is set for the commit.
                // The caller learns of it from CommitAndCloseRegistrationKey.
                ASSERT_EQ(StoreNewRegistration(lpReg, &hKey), 1);
                EXPECT_EQ(CommitAndCloseRegistrationKey(hKey), 0);
            } else {
                StoreTestingFailWrite(n);
                // A write that fails ends the add at once: no change set is left open, so there is
                // nothing to commit or close.
                EXPECT_EQ(StoreNewRegistration(lpReg, &hKey), 0);
                EXPECT_EQ(hKey, nullptr);
            }
            StoreTestingFailWrite(0);
            StoreTestingFailCommit(0);
            ReleaseRegistration(lpReg);
            EXPECT_EQ(Values(), mapBefore);
            // In the commit pass StoreNewRegistration had already raised this to 4, so the failed
            // commit has to take it back.
            EXPECT_EQ(dwNumRegistrations, 3u);
        }
    }
    Registration *lpReg = MakeRecord(SLOT_NEW);
    StoreKey hKey = nullptr;
    ASSERT_EQ(StoreNewRegistration(lpReg, &hKey), 1);
    // Ten failed adds used up no slot number: the next one still gets slot 3, right after the
    // last.
    EXPECT_EQ(lpReg->dwIndex, 3u);
    EXPECT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
    ReleaseRegistration(lpReg);
    ExpectSlot(Values(), 3, SLOT_NEW);
}

TEST_F(StoreTest, AddIsInvisibleUntilCloseAndAGivenBackSlotLeavesNothing)
{
    LoadSlots({SLOT_X, SLOT_Y, SLOT_Z});
    ValueMap mapBefore = Values();

    Registration *lpReg = MakeRecord(SLOT_NEW);
    StoreKey hKey = nullptr;
    ASSERT_EQ(StoreNewRegistration(lpReg, &hKey), 1);
    EXPECT_EQ(Values(), mapBefore);     // another reader sees nothing yet
    // Gives the slot back while the change set is still open, and lowers the count from 4 to 3.
    // The handle is still the caller's to close.
    UnstoreNewRegistration(hKey);
    EXPECT_EQ(dwNumRegistrations, 3u);
    // The commit succeeds but has nothing of the add left to write, so the store matches
    // mapBefore.
    EXPECT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
    ReleaseRegistration(lpReg);
    EXPECT_EQ(Values(), mapBefore);

    // The next add takes the same slot and keeps it.
    lpReg = MakeRecord(SLOT_Y);
    ASSERT_EQ(StoreNewRegistration(lpReg, &hKey), 1);
    EXPECT_EQ(lpReg->dwIndex, 3u);
    // The slot is taken in memory, but its values reach the store at the commit on the next line.
    EXPECT_FALSE(HasSlotValues(Values(), 3));
    EXPECT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
    ReleaseRegistration(lpReg);
    ValueMap map = Values();
    ExpectSlot(map, 3, SLOT_Y);
    EXPECT_EQ(map["NumRegistrations"].second, DwordBytes(4));
}

// The store tool's import is one change: a store failure at any of its
// steps leaves the store exactly as it was.
TEST_F(StoreTest, ImportThatFailsAtAnyStepChangesNothing)
{
    KeyName keySystem;
    ASSERT_TRUE(ParseKeyName("HKLM\\SYSTEM", &keySystem));
    // A key for the import to delete. The value "Gone" below does the same for the deletion of a
    // value.
    ASSERT_EQ(StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Old"), 0u);
    PutDword("Gone", 1);
    std::string sBefore, sAfter, sError;
    // The export covers the whole SYSTEM tree, so a key that a failed import left behind, such as
    // New, would show in the comparison too.
    ASSERT_TRUE(ExportRegFile(keySystem, &sBefore, &sError)) << sError;
    const std::string sKey = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters]\r\n";
    // One file with each kind of change: values set in an existing key, a nested new key, a key
    // deleted and a value deleted. The Parameters key appears twice, so a later section has to add
    // to the earlier one.
    const std::string sFile = "REGEDIT4\r\n\r\n" + sKey + "\"NumRegistrations\"=dword:5\r\n\"Port0\"=dword:50\r\n"
                              "[HKLM\\SYSTEM\\New\\Deeper]\r\n\"x\"=hex(b):01\r\n"
                              "[-HKLM\\SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Old]\r\n" +
                              sKey + "\"Gone\"=-\r\n";
    // Must match the number of changes in sFile. With a larger number the last round would have no
    // failure to meet, and its import would succeed; with a smaller one the last steps would go
    // untested.
    const uint32_t IMPORT_STEPS = 8;
    for (uint32_t n = 1; n <= IMPORT_STEPS; ++n) {
        SCOPED_TRACE("fails at step " + std::to_string(n));
        StoreTestingFailCommit(n);
        EXPECT_FALSE(ImportRegFile(sFile, &sError));
        EXPECT_NE(sError.find("nothing of it was applied"), std::string::npos) << sError;
        // Turned off before the next import, which is meant to succeed or to fail at its own step.
        StoreTestingFailCommit(0);
        ASSERT_TRUE(ExportRegFile(keySystem, &sAfter, &sError)) << sError;
        EXPECT_EQ(sAfter, sBefore);
    }
    ASSERT_TRUE(ImportRegFile(sFile, &sError)) << sError;
    ASSERT_TRUE(ExportRegFile(keySystem, &sAfter, &sError)) << sError;
    // The digits are hexadecimal, so dword:50 comes back as 00000050. The empty line straight
    // after Port0 also shows that nothing else is left in the key.
    EXPECT_NE(sAfter.find("\"NumRegistrations\"=dword:00000005\r\n\"Port0\"=dword:00000050\r\n\r\n"), std::string::npos)
        << sAfter;
    EXPECT_NE(sAfter.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\New\\Deeper]\r\n\"x\"=hex(b):01\r\n"), std::string::npos);
    EXPECT_EQ(sAfter.find("Old]"), std::string::npos);
    EXPECT_EQ(sAfter.find("Gone"), std::string::npos);
}

TEST_F(StoreTest, PrimitivesKeepTheRegistryModel)
{
    // Names and key paths compare without regard to case; text keeps its
    // exact length, with or without a NUL.
    Put("MixedCase", STORE_REG_SZ, std::string("ab\0", 3));
    StoreKey hKey = nullptr;
    ASSERT_EQ(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, "system\\CURRENTCONTROLSET\\services\\ferrygate\\parameters",
                           STORE_QUERY, &hKey),
              0u);
    char ach[8] = {0};
    // On the way in cb is the room in the buffer, on the way out the length of the value. It has
    // to be set again before a call that depends on the room.
    uint32_t cb = sizeof ach, dwType = 0;
    ASSERT_EQ(StoreQueryValue(hKey, "MIXEDCASE", &dwType, ach, &cb), 0u);
    EXPECT_EQ(dwType, (uint32_t)STORE_REG_SZ);
    // All three bytes come back: the stored NUL counts as data and is neither dropped nor added.
    EXPECT_EQ(std::string(ach, cb), std::string("ab\0", 3));
    // Less than the three bytes stored, so the query must fail and not hand back a cut value.
    cb = 2;
    EXPECT_NE(StoreQueryValue(hKey, "mixedcase", nullptr, ach, &cb), 0u);      // larger than the room
    EXPECT_EQ(StoreQueryValue(hKey, "absent", nullptr, ach, &cb), (uint32_t)STORE_ERROR_NOT_FOUND);
    EXPECT_NE(StoreSetValue(hKey, "x", STORE_REG_SZ, "x", 1), 0u);            // a query key only reads
    StoreCloseKey(hKey);

    // Replacing a value through another case changes the one value.
    Put("MIXEDCASE", STORE_REG_DWORD, DwordBytes(7));
    ValueMap map = Values();
    // Had the second spelling made a value of its own, there would be two.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second, std::make_pair((uint32_t)STORE_REG_DWORD, DwordBytes(7)));

    // A change set closed without a commit keeps nothing.
    ASSERT_EQ(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey), 0u);
    EXPECT_EQ(StoreSetValue(hKey, "Dropped", STORE_REG_DWORD, "\1\0\0\0", 4), 0u);
    EXPECT_EQ(StoreDeleteValue(hKey, "mixedcase"), 0u);
    // The change set sees its own changes: the value is already deleted here, though other readers
    // still find it.
    EXPECT_EQ(StoreDeleteValue(hKey, "mixedcase"), (uint32_t)STORE_ERROR_NOT_FOUND);
    // Closing is not committing: both the set and the delete above are dropped.
    StoreCloseKey(hKey);
    EXPECT_EQ(Values(), map);

    // Opening never creates; a key deleted under an open change set makes
    // the commit fail.
    EXPECT_EQ(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, "SYSTEM\\Nowhere", STORE_SET, &hKey),
              (uint32_t)STORE_ERROR_NOT_FOUND);
    EXPECT_EQ(hKey, nullptr);
    ASSERT_EQ(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey), 0u);
    EXPECT_EQ(StoreSetValue(hKey, "Late", STORE_REG_DWORD, "\1\0\0\0", 4), 0u);
    // Goes past the open change set, so the key that hKey stands for is gone when the commit
    // comes.
    ASSERT_EQ(StoreDeleteKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY), 0u);
    EXPECT_NE(StoreCommitKey(hKey), 0u);
    StoreCloseKey(hKey);
    ASSERT_EQ(StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY), 0u);
    // The key made anew is empty: "Late" was not kept for a later key of the same name.
    EXPECT_EQ(Values().size(), 0u);
}

}  // namespace

namespace {

// A registration with every option and a long IPv6 address, and what its
// slot's extension values must hold.
Registration *MakeExtendedRecord(uint16_t wPort, uint32_t dwType)
{
    Registration *lpReg = CreateRegistration();
    lpReg->wPort = wPort;
    lpReg->dwType = dwType;
    lpReg->wInternalPort = 53;
    // With its NUL this is 17 bytes, one character more than InternalAddress may hold, which
    // forces the separate value for the full address.
    std::strcpy(lpReg->szInternalAddress, "0:0:0:0:0:0:0:01");  // ::1 in 16 characters
    std::strcpy(lpReg->Options.szListen, "::");
    lpReg->Options.nUdpMode = dwType == 17 ? UDP_REPLIES : UDP_ONE_WAY;
    lpReg->Options.dwUdpIdleSeconds = 7;
    lpReg->Options.dwUdpMax = 9;
    // The idle limit and the proxy header go with type 6, the replies mode with type 17, so each
    // type gets a set of options of its own.
    lpReg->Options.dwIdleSeconds = dwType == 17 ? 0 : 300;
    lpReg->Options.nProxy = dwType == 17 ? PROXY_NONE : PROXY_V2;
    return lpReg;
}

// Compares the options through their text form, so a difference shows up readably in the failure
// message. Ports and type are not compared; the callers check the port.
void ExpectSameOptions(const Registration *lpGot, const Registration *lpWant)
{
    EXPECT_STREQ(lpGot->szInternalAddress, lpWant->szInternalAddress);
    char szGot[256], szWant[256];
    FormatRegistrationOptions(&lpGot->Options, szGot, sizeof szGot);
    FormatRegistrationOptions(&lpWant->Options, szWant, sizeof szWant);
    EXPECT_STREQ(szGot, szWant);
}

}  // namespace

TEST_F(StoreTest, OptionsAndLongAddressesComeBackAndFollowTheirSlot)
{
    LoadSlots({SLOT_X, SLOT_Y});
    // A second, equal record to compare with. lpNew goes into the list, and the reload replaces
    // the list's records, so it cannot serve as the expected value.
    Registration *lpWant = MakeExtendedRecord(3000, 6);
    Registration *lpNew = MakeExtendedRecord(3000, 6);
    StoreKey hKey = nullptr;
    ASSERT_EQ(StoreNewRegistration(lpNew, &hKey), 1);
    ASSERT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
    PushRegistration(lpNew);
    ValueMap map = Values();
    // What a program that knows only the four values reads: an address that
    // is no IPv4 address, so its clients are closed.
    EXPECT_EQ(map["InternalAddress2"].second, "0:0:0:0:0:0:0:0");
    EXPECT_EQ(map["InternalAddressFull2"].second, "0:0:0:0:0:0:0:01");
    EXPECT_EQ(map["ListenAddress2"].second, "::");
    // A plain registration has no extension values.
    for (const auto &value : map) {
        // The slot numbers here have one digit, so the last character of a name gives the slot.
        // Slot 2 has the options; slots 0 and 1 may hold nothing but the four values.
        if (value.first.back() != '2') {
            // A map with this one entry asks whether the name is one of the four of its slot.
            EXPECT_TRUE(HasSlotValues({{value.first, value.second}}, value.first.back() - '0') ||
                        value.first == "NumRegistrations")
                << value.first;
        }
    }

    LoadRegistrations();
    // Slots 0 and 1 are plain, so the third record in slot order is the extended one.
    Registration *lpLoaded = lpRegistrations->lpNext->lpNext;
    ASSERT_EQ(lpLoaded->wPort, 3000);
    ExpectSameOptions(lpLoaded, lpWant);

    // Deleting slot 0 moves the extended registration into it, extension
    // values and all, and leaves none behind at slot 2.
    ASSERT_EQ(DeleteStoredRegistration(lpRegistrations), 1);
    UnlinkRegistration(lpRegistrations);
    map = Values();
    for (const auto &value : map)
        EXPECT_NE(value.first.back(), '2') << value.first;
    LoadRegistrations();
    // Slot 0 was X. The port shows that the extended registration is there now, and the options
    // must have come with it.
    ASSERT_EQ(lpRegistrations->wPort, 3000);
    ExpectSameOptions(lpRegistrations, lpWant);
    // It was never in the list, so TearDown would not release it.
    ReleaseRegistration(lpWant);
}

TEST_F(StoreTest, ExtensionValuesLeftByAProgramThatMovesOnlyTheFourAreIgnored)
{
    // Slot 0 had options; a program that knows only the four values
    // deleted it by moving slot 1's four values over it.
    LoadSlots({SLOT_X});
    Registration *lpExtended = MakeExtendedRecord(3000, 17);
    StoreKey hKey = nullptr;
    ASSERT_EQ(StoreNewRegistration(lpExtended, &hKey), 1);
    ASSERT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
    PushRegistration(lpExtended);
    // The delete goes through the program's own code, which moves the extension values along, so
    // slot 0 now holds options of its own.
    ASSERT_EQ(DeleteStoredRegistration(lpRegistrations->lpNext), 1);  // X: the extended one moves to slot 0
    UnlinkRegistration(lpRegistrations->lpNext);
    // Replaces the four values and leaves the extension values beside them, which now belong to a
    // registration that is gone.
    PutSlot(0, SLOT_Y);
    LoadRegistrations();
    ASSERT_EQ(lpRegistrations->wPort, SLOT_Y.dwPort);
    EXPECT_STREQ(lpRegistrations->szInternalAddress, SLOT_Y.sAddress.c_str());
    // The load must notice that the extension values were not written for these four. Otherwise Y
    // would take over the listening address and options of another registration.
    EXPECT_FALSE(HasRegistrationOptions(&lpRegistrations->Options));
}

namespace {

// A record of slot's four values with options set by fnSet.
template <typename F>
Registration *MakeOptionRecord(const Slot &slot, F fnSet)
{
    Registration *lpReg = CreateRegistration();
    lpReg->wPort = (uint16_t)slot.dwPort;
    lpReg->dwType = slot.dwType;
    lpReg->wInternalPort = (uint16_t)slot.dwInternalPort;
    std::strncpy(lpReg->szInternalAddress, slot.sAddress.c_str(), sizeof lpReg->szInternalAddress - 1);
    fnSet(&lpReg->Options);
    return lpReg;
}

std::string OptionText(const Registration *lpReg)
{
    char sz[256];
    FormatRegistrationOptions(&lpReg->Options, sz, sizeof sz);
    return sz;
}

}  // namespace

// What a program that knows only the four values writes for a delete of
// slot d when the count is n: the lowered count, the last slot's four
// values into d (as they are stored), then the last slot's four deleted;
// the extension values stay where they were.
static void DeleteAsTheFourValueProgram(uint32_t dwHole, uint32_t dwCount,
                                        void (*lpfnPut)(const std::string &, uint32_t, const std::string &))
{
    // Values is a protected member of the fixture, so this free function reads the store itself,
    // and it gets Put as a function pointer. The map is filled before anything changes, so the
    // move copies what was stored at the start.
    ValueMap map;
    {
        StoreKey hKey = nullptr;
        ASSERT_EQ(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_QUERY, &hKey), 0u);
        std::vector<StoreValueItem> vValues;
        ASSERT_EQ(StoreEnumValues(hKey, &vValues), 0u);
        StoreCloseKey(hKey);
        for (const StoreValueItem &value : vValues)
            map[value.sName] = {value.dwType, value.sData};
    }
    uint32_t dwLast = dwCount - 1;
    // The lowered count is a change of its own, committed before the slot is moved.
    lpfnPut("NumRegistrations", STORE_REG_DWORD, DwordBytes(dwLast));
    std::string sLast = std::to_string(dwLast), sHole = std::to_string(dwHole);
    StoreKey hKey = nullptr;
    ASSERT_EQ(StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey), 0u);
    for (const char *szWord : {"Port", "Type", "InternalPort", "InternalAddress"}) {
        // If the last slot itself is deleted, as with hole 2 and count 3, there is nothing to move
        // and the loop below just deletes its four values.
        if (dwHole != dwLast) {
            const auto &value = map[szWord + sLast];
            // Type and bytes are copied as they are stored, without reading them as a number or an
            // address.
            ASSERT_EQ(StoreSetValue(hKey, (szWord + sHole).c_str(), value.first, value.second.data(),
                                    (uint32_t)value.second.size()),
                      0u);
        }
    }
    for (const char *szWord : {"Port", "Type", "InternalPort", "InternalAddress"})
        ASSERT_EQ(StoreDeleteValue(hKey, (szWord + sLast).c_str()), 0u);
    ASSERT_EQ(StoreCommitKey(hKey), 0u);
    StoreCloseKey(hKey);
}

TEST_F(StoreTest, ExtensionValuesThatAFourValueDeleteLeftPastTheCountAreTakenBack)
{
    auto Plain = [](RegistrationOptions *) {};
    auto Narrow = [](RegistrationOptions *lpOptions) {
        std::strcpy(lpOptions->szListen, "127.0.0.1");
        lpOptions->dwIdleSeconds = 30;
    };
    auto Other = [](RegistrationOptions *lpOptions) {
        std::strcpy(lpOptions->szListen, "127.0.0.2");
        lpOptions->nProxy = PROXY_V2;
    };
    typedef void (*SetOptions)(RegistrationOptions *);
    struct Case {
        const char *szName;
        std::vector<std::pair<Slot, SetOptions>> vSlots;
        // In the third case (0, 4) copies Z's four values to slot 0 and leaves its extension
        // values at 3; (2, 3) and (1, 2) then delete the last slots, which leaves Y's extension
        // values at 1. One registration remains, and the load has to find its options at 3, past
        // the gap at 2, and must not take Y's at 1.
        std::vector<std::pair<uint32_t, uint32_t>> vDeletes;    // (hole, count) in turn
        std::vector<std::string> vWant;                         // the options of the slots left
    } aCases[] = {
        {"a plain hole takes the moved slot's values", {{SLOT_X, Plain}, {SLOT_Z, Narrow}}, {{0, 2}},
         {"listen=127.0.0.1 idle=30"}},
        {"a hole with values of its own", {{SLOT_X, Other}, {SLOT_Z, Narrow}}, {{0, 2}},
         {"listen=127.0.0.1 idle=30"}},
        {"the values of the old last slot, past a gap and another's",
         {{SLOT_X, Plain}, {SLOT_Y, Other}, {SLOT_NEW, Plain}, {SLOT_Z, Narrow}},
         {{0, 4}, {2, 3}, {1, 2}},
         {"listen=127.0.0.1 idle=30"}},
        {"a moved plain slot stays plain", {{SLOT_X, Narrow}, {SLOT_Z, Plain}}, {{0, 2}}, {""}},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        ResetKey();
        ReleaseList();
        dwNumRegistrations = 0;
        // Loading the empty key makes the registration code start each case from a count of 0.
        LoadRegistrations();
        for (const auto &slot : c.vSlots) {
            Registration *lpReg = MakeOptionRecord(slot.first, slot.second);
            StoreKey hKey = nullptr;
            ASSERT_EQ(StoreNewRegistration(lpReg, &hKey), 1);
            ASSERT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
            PushRegistration(lpReg);
        }
        for (const auto &del : c.vDeletes)
            DeleteAsTheFourValueProgram(del.first, del.second, Put);
        ASSERT_EQ(LoadRegistrations(), LOAD_OK);
        std::vector<std::string> vGot;
        for (const Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
            vGot.push_back(OptionText(lpReg));
        // These come from a load, which must already match the stray values to their slot before
        // any change set has tidied the store.
        EXPECT_EQ(vGot, c.vWant);

        // The next change set moves them into their slot: the slot's own
        // values then match, and none are left past the count.
        Registration *lpNew = MakeRecord({3000, 6, 3000, "127.0.0.30"});
        StoreKey hKey = nullptr;
        ASSERT_EQ(StoreNewRegistration(lpNew, &hKey), 1);
        ASSERT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
        PushRegistration(lpNew);
        ValueMap map = Values();
        // One slot is left in each case and one is added, so a value numbered 2 or higher would be
        // a leftover.
        uint32_t dwCount = (uint32_t)c.vWant.size() + 1;
        for (const auto &value : map) {
            // Splits a name into word and slot number: ExtensionCheck0 gives 0. NumRegistrations
            // has no digits and is skipped.
            size_t nDigits = value.first.find_first_of("0123456789");
            if (nDigits != std::string::npos)
                EXPECT_LT(std::stoul(value.first.substr(nDigits)), dwCount) << value.first;
        }
        // The last case expects no options, so nothing is asked about the check value there.
        if (!c.vWant[0].empty())
            EXPECT_TRUE(map.count("ExtensionCheck0"));
        // Loads again from the tidied store, to show that the options moved into slot 0 and were
        // not lost.
        ASSERT_EQ(LoadRegistrations(), LOAD_OK);
        vGot.clear();
        // The list is in slot order after a load, so stopping at port 3000 leaves out just the
        // record that was added last.
        for (const Registration *lpReg = lpRegistrations; lpReg && lpReg->wPort != 3000; lpReg = lpReg->lpNext)
            vGot.push_back(OptionText(lpReg));
        EXPECT_EQ(vGot, c.vWant);
    }
}

TEST_F(StoreTest, ASlotWrittenOverKeepsNoNumberOfTheRegistrationBefore)
{
    // The moved registration has the default of one number option, where
    // the deleted one had another value; its listening address makes it
    // write extension values at all.
    struct Case {
        const char *szName;
        uint32_t dwType;
        void (*lpfnSet)(RegistrationOptions *);
    } aCases[] = {
        {"udp=reply", 17, [](RegistrationOptions *o) { o->nUdpMode = UDP_REPLIES; }},
        {"udp-idle", 17, [](RegistrationOptions *o) { o->dwUdpIdleSeconds = 5; }},
        {"udp-max", 17, [](RegistrationOptions *o) { o->dwUdpMax = 9; }},
        {"idle", 6, [](RegistrationOptions *o) { o->dwIdleSeconds = 30; }},
        {"proxy", 6, [](RegistrationOptions *o) { o->nProxy = PROXY_V1; }},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        ResetKey();
        ReleaseList();
        dwNumRegistrations = 0;
        LoadRegistrations();
        auto Listen = [](RegistrationOptions *o) { std::strcpy(o->szListen, "127.0.0.1"); };
        // Sets the one option under test, in slot 0. The delete puts the other record into that
        // slot, where this option must not survive.
        Registration *lpGone = MakeOptionRecord({1001, c.dwType, 81, "127.0.0.11"}, c.lpfnSet);
        Registration *lpMoved = MakeOptionRecord({1002, c.dwType, 82, "127.0.0.12"}, Listen);
        for (Registration *lpReg : {lpGone, lpMoved}) {
            StoreKey hKey = nullptr;
            ASSERT_EQ(StoreNewRegistration(lpReg, &hKey), 1);
            ASSERT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
            // Appending keeps the list in the order of the slots: lpGone has 0 and lpMoved has 1.
            AppendRegistration(lpReg);
        }
        ASSERT_EQ(DeleteStoredRegistration(lpGone), 1);
        UnlinkRegistration(lpGone);
        ASSERT_EQ(LoadRegistrations(), LOAD_OK);
        ASSERT_EQ(lpRegistrations->wPort, 1002);
        // The option of the deleted record would show up here as an extra word, such as "idle=30".
        EXPECT_EQ(OptionText(lpRegistrations), "listen=127.0.0.1");
        ValueMap map = Values();
        // A number option at its default is stored by leaving its value out. A move that merely
        // wrote the values it has would therefore keep the old number, so the slot's absent ones
        // must be deleted.
        for (const char *szName : {"UdpMode0", "UdpIdle0", "UdpMax0", "IdleTimeout0", "ProxyProtocol0"})
            EXPECT_FALSE(map.count(szName)) << szName;
    }
}

TEST_F(StoreTest, AddAndDeleteFollowTheCountThatTheStoreHoldsNow)
{
    // Slot 2 written from outside since the load (an import, say).
    LoadSlots({SLOT_X, SLOT_Y});
    // Written straight to the store: the list still holds two records and the count in memory
    // still says 2.
    PutSlot(2, SLOT_Z);
    PutDword("NumRegistrations", 3);
    Registration *lpNew = MakeRecord(SLOT_NEW);
    StoreKey hKey = nullptr;
    ASSERT_EQ(StoreNewRegistration(lpNew, &hKey), 1);
    // Slot 3, because the store's count of 3 is used. Going by the count in memory, the add would
    // have taken slot 2 and written over Z.
    EXPECT_EQ(lpNew->dwIndex, 3u);
    ASSERT_EQ(CommitAndCloseRegistrationKey(hKey), 1);
    PushRegistration(lpNew);
    ValueMap map = Values();
    EXPECT_EQ(map["NumRegistrations"].second, DwordBytes(4));
    ExpectSlot(map, 2, SLOT_Z);
    ExpectSlot(map, 3, SLOT_NEW);

    // The delete of X moves the store's last slot, whoever wrote it.
    ResetKey();
    ReleaseList();
    LoadSlots({SLOT_X, SLOT_Y});
    PutSlot(2, SLOT_Z);
    PutDword("NumRegistrations", 3);
    Registration *lpX = lpRegistrations;
    ASSERT_EQ(DeleteStoredRegistration(lpX), 1);
    UnlinkRegistration(lpX);
    map = Values();
    EXPECT_EQ(map["NumRegistrations"].second, DwordBytes(2));
    // Z has no record in memory, yet its values move: the last slot is found through the store's
    // count and not through the list.
    ExpectSlot(map, 0, SLOT_Z);
    ExpectSlot(map, 1, SLOT_Y);
    EXPECT_FALSE(HasSlotValues(map, 2));
    // Y is the one record left in the list and keeps slot 1. Slot 0 now belongs to Z, which memory
    // will not know about until the next load.
    EXPECT_EQ(lpRegistrations->dwIndex, 1u);
    // The store's 3 less one, not the 2 in memory less one.
    EXPECT_EQ(dwNumRegistrations, 2u);

    // A change to what the add read, made between its read and its commit,
    // fails the commit and leaves the other program's change.
    ResetKey();
    ReleaseList();
    LoadSlots({SLOT_X});
    lpNew = MakeRecord(SLOT_NEW);
    // The change set has read a count of 1 and chosen slot 1, but has not committed. The two
    // writes below take that same slot from outside.
    ASSERT_EQ(StoreNewRegistration(lpNew, &hKey), 1);
    PutSlot(1, SLOT_Z);
    PutDword("NumRegistrations", 2);
    // Committing would put SLOT_NEW over Z and lose the other program's registration, so the whole
    // add is refused.
    EXPECT_EQ(CommitAndCloseRegistrationKey(hKey), 0);
    ReleaseRegistration(lpNew);
    map = Values();
    EXPECT_EQ(map["NumRegistrations"].second, DwordBytes(2));
    ExpectSlot(map, 1, SLOT_Z);
}
