// Fuzz target: the store tool's REGEDIT4 import and export.
//
// The input is one byte that may make the store fail at a step of the
// import, and then the text of a file.  On a store that holds a few keys and
// values, the target imports the text and checks:
// - an import that fails changes nothing: the whole store exports as before;
// - whatever an import made can be exported, and that export, imported into
//   an empty store, gives exactly the same export again.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/storeadmin.h"
#include "platform/posix/store_testing.h"
#include "regfile.h"

namespace {

const char SZ_HEADER[] = "REGEDIT4\r\n\r\n";
std::string sStoreDir;
// One idle connection held for the whole run, so that the store's
// write-ahead log is not taken down and made again at every close.
sqlite3 *lpHeldDb = nullptr;

void Check(bool bTrue, const char *szWhat, const std::string &sDetail = std::string())
{
    if (!bTrue) {
        std::fprintf(stderr, "fuzz_regfile: check failed: %s\n%s\n", szWhat, sDetail.c_str());
        std::abort();
    }
}

std::vector<std::string> TopKeys()
{
    std::vector<std::string> vNames;
    uint32_t dwError = StoreEnumSubkeys(STORE_ROOT_LOCAL_MACHINE, "", &vNames);
    Check(dwError == 0, "the store lists its keys");
    return vNames;
}

// Every key of the store as one REGEDIT4 text; false when export refuses.
bool ExportStore(std::string *lpsText, std::string *lpsError)
{
    *lpsText = SZ_HEADER;
    for (const std::string &sName : TopKeys()) {
        std::string sKeyText;
        if (!ExportRegFile(KeyName{STORE_ROOT_LOCAL_MACHINE, sName}, &sKeyText, lpsError))
            return false;
        *lpsText += sKeyText.substr(sizeof SZ_HEADER - 1);
    }
    return true;
}

std::string ExportSound()
{
    std::string sText, sError;
    Check(ExportStore(&sText, &sError), "the store exports", sError);
    return sText;
}

void EmptyStore()
{
    for (const std::string &sName : TopKeys())
        Check(StoreDeleteKey(STORE_ROOT_LOCAL_MACHINE, sName.c_str()) == 0, "a key can be deleted");
}

void FillStore()
{
    std::string sError;
    Check(ImportRegFile("REGEDIT4\r\n\r\n"
                        "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters]\r\n"
                        "\"NumRegistrations\"=dword:00000001\r\n\"Port0\"=dword:00000050\r\n"
                        "\"Type0\"=dword:00000011\r\n\"InternalAddress0\"=\"127.0.0.1\"\r\n"
                        "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters\\Sub]\r\n"
                        "@=hex(b):01,02\r\n\"Text\"=hex(1):61,0d,0a\r\n"
                        "[HKLM\\SOFTWARE\\Other]\r\n\"Name\"=\"Value \\\"quoted\\\"\"\r\n",
                        &sError),
          "the store takes its first keys", sError);
}

void RemoveStore()
{
    sqlite3_close_v2(lpHeldDb);
    if (!sStoreDir.empty())
        std::filesystem::remove_all(sStoreDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *szBase = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string sTemplate = std::string(szBase) + "/ferrygate-fuzz-regfile-XXXXXX";
    std::vector<char> vTemplate(sTemplate.begin(), sTemplate.end());
    vTemplate.push_back('\0');
    Check(mkdtemp(vTemplate.data()) != nullptr, "a store folder");
    sStoreDir = vTemplate.data();
    setenv("FERRYGATE_STORE", (sStoreDir + "/registry.db").c_str(), 1);
    Check(StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, "SYSTEM") == 0, "the store can be made");
    Check(sqlite3_open_v2((sStoreDir + "/registry.db").c_str(), &lpHeldDb, SQLITE_OPEN_READONLY, nullptr) ==
              SQLITE_OK,
          "the store opens");
    sqlite3_exec(lpHeldDb, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    std::atexit(RemoveStore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *lpData, size_t nSize)
{
    if (nSize < 1)
        return 0;
    uint32_t dwFailAt = lpData[0] < 16 ? lpData[0] : 0;
    std::string sText((const char *)lpData + 1, nSize - 1);
    EmptyStore();
    FillStore();
    std::string sBefore = ExportSound();

    std::string sError;
    StoreTestingFailCommit(dwFailAt);
    bool bImported = ImportRegFile(sText, &sError);
    StoreTestingFailCommit(0);
    if (!bImported) {
        Check(ExportSound() == sBefore, "a failed import changes nothing", sError);
        return 0;
    }
    std::string sExported;
    Check(ExportStore(&sExported, &sError), "what an import made can be exported", sError);
    EmptyStore();
    Check(ImportRegFile(sExported, &sError), "an export imports", sError + "\n" + sExported);
    Check(ExportSound() == sExported, "export then import restores what was exported", sExported);
    return 0;
}
