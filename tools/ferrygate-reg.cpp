// ferrygate-reg: the installer's and the user's tool for Ferrygate's store,
// with the command syntax of the Windows registry tool, so that the same
// scripts serve both systems.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/storeadmin.h"
#include "platform/store.h"
#include "regfile.h"

// Runs one add, query, delete, export or import against Ferrygate's store for each call of the
// program. main passes the arguments after the command through ParseArgs into an Args record, and
// the Run function for that command first refuses the switches it cannot use, then works on the
// store. Key names go through TakeKey, while import takes a file name instead. Store calls report
// a uint32_t code with zero for success; helpers pass the first failure up unchanged, and the Run
// function turns it into one message and exit status 1.
static const char SZ_USAGE[] =
    "Usage: ferrygate-reg COMMAND ...\n"
    "       ferrygate-reg --help | --version\n"
    "\n"
    "  add KEY [/v NAME /t REG_DWORD|REG_SZ /d DATA] [/f]\n"
    "      Without /v: create KEY and its missing parents (nothing happens when\n"
    "      it exists).  With /v: set the value NAME (creating KEY when missing).\n"
    "      /t defaults to REG_SZ and /d to empty data.  REG_DWORD data is\n"
    "      decimal or 0x hex; REG_SZ data is stored without a terminating NUL.\n"
    "  query KEY [/v NAME]\n"
    "      Show KEY's values (or only NAME) and its subkeys.\n"
    "  delete KEY [/v NAME | /va] [/f]\n"
    "      Delete KEY with its values and subkeys, or only the value NAME, or\n"
    "      all values of KEY (/va).\n"
    "  export KEY FILE [/y]\n"
    "      Write KEY and its subkeys to FILE as REGEDIT4 text, which import\n"
    "      reads back to exactly the same keys and values; a key or value\n"
    "      whose name holds a line break cannot be written so and is refused.\n"
    "  import FILE\n"
    "      Apply a REGEDIT4 file: [KEY] creates a key, [-KEY] deletes one,\n"
    "      \"NAME\"=- deletes a value.  The whole file is applied as one change,\n"
    "      or nothing of it; a name holding a NUL or a CR is refused.\n"
    "\n"
    "KEY begins with HKLM\\ or HKEY_LOCAL_MACHINE\\.  This tool never asks: an\n"
    "add that replaces a value, a delete and an export over an existing file go\n"
    "ahead as if /f (or /y) had been given.\n"
    "\n"
    "The store file is $FERRYGATE_STORE; by default /var/lib/ferrygate/registry.db\n"
    "for root and ${XDG_STATE_HOME:-$HOME/.local/state}/ferrygate/registry.db for\n"
    "other users.\n"
    "\n"
    "Exit status: 0 on success, 1 with a message on standard error otherwise.\n";

// szFormat is a real printf format, so it must be a literal with at most one %s, and text that
// comes from the user belongs in szArg. A format without %s is fine too, since printf ignores a
// surplus argument. The return value of 1 lets callers write the message and the exit status in
// one return statement.
static int Fail(const char *szFormat, const char *szArg = "")
{
    std::fputs("ERROR: ", stderr);
    std::fprintf(stderr, szFormat, szArg);
    std::fputc('\n', stderr);
    return 1;
}

static int FailStore(uint32_t dwError, const char *szWhat)
{
    return Fail("%s", DescribeStoreFailure(dwError, szWhat).c_str());
}

// The first character is checked by hand because strtoull would skip a leading space and accept a
// sign, turning "-1" into a huge number. "0x10" gives 16 and "4294967295" is the largest decimal
// accepted; *lpdw stays untouched on failure.
static bool ParseDword(const std::string &s, uint32_t *lpdw)
{
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ')
        return false;
    // Requiring more than two characters keeps a bare "0x" out of the hex case. It is then read as
    // decimal, stops at the x and is refused by the *lpEnd test.
    bool bHex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    char *lpEnd = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str() + (bHex ? 2 : 0), &lpEnd, bHex ? 16 : 10);
    // errno catches numbers too large for strtoull, *lpEnd catches trailing text, and the
    // UINT32_MAX test catches what fits 64 bits but not 32. The sign and space test is repeated
    // behind the 0x, where strtoull would accept them again.
    if (errno || *lpEnd || n > UINT32_MAX || (bHex && (s[2] == '-' || s[2] == '+' || s[2] == ' ')))
        return false;
    *lpdw = (uint32_t)n;
    return true;
}

// The type number is the index into the table, so the order of the names is fixed: REG_SZ must
// stay at 1, REG_DWORD at 4 and REG_QWORD at 11. Numbers past the end give REG_UNKNOWN.
static const char *TypeName(uint32_t dwType)
{
    static const char *const aszNames[] = {"REG_NONE",      "REG_SZ",        "REG_EXPAND_SZ", "REG_BINARY",
                                           "REG_DWORD",     "REG_DWORD_BIG_ENDIAN", "REG_LINK",
                                           "REG_MULTI_SZ",  "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR",
                                           "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD"};
    return dwType < sizeof aszNames / sizeof aszNames[0] ? aszNames[dwType] : "REG_UNKNOWN";
}

// Gives text for the string types and a hex number for the integer types. Whatever a case does not
// return, such as a REG_DWORD that is not exactly four bytes long, leaves the switch and is shown
// as hex bytes.
static std::string DisplayData(const StoreValueItem &value)
{
    const std::string &s = value.sData;
    char ach[32];
    switch (value.dwType) {
    case STORE_REG_SZ:
    case 2:
        // Cuts at the first NUL. Data stored by this tool's add normally has none, in which case
        // find gives npos and substr returns the whole string.
        return s.substr(0, s.find('\0'));
    case STORE_REG_DWORD:
        if (s.size() == 4) {
            uint32_t dw;
            // memcpy reads the bytes in the machine's own order, the counterpart of how RunAdd
            // stores them, and needs no aligned source.
            std::memcpy(&dw, s.data(), 4);
            std::snprintf(ach, sizeof ach, "0x%x", dw);
            return ach;
        }
        break;
    case 11:
        if (s.size() == 8) {
            uint64_t qw;
            std::memcpy(&qw, s.data(), 8);
            std::snprintf(ach, sizeof ach, "0x%llx", (unsigned long long)qw);
            return ach;
        }
        break;
    case 7: {
        // Shows a list of strings up to its double NUL, with each single NUL written as \0, so
        // that a, NUL, b, NUL, NUL prints as a\0b. The explicit length 2 matters: without it the
        // search string would be empty and match at once.
        std::string sOut;
        for (char c : s.substr(0, s.find(std::string("\0\0", 2))))
            sOut += c ? std::string(1, c) : std::string("\\0");
        return sOut;
    }
    }
    return FormatHexBytes(s, false);
}

static void PrintValue(const StoreValueItem &value)
{
    std::printf("    %s    %s    %s\n", value.sName.empty() ? "(Default)" : value.sName.c_str(),
                TypeName(value.dwType), DisplayData(value).c_str());
}

// The flags record that a switch was given, which the strings cannot tell: sType holds REG_SZ
// without any /t, and /d may be given with empty data. The Run functions use the flags to refuse
// switches that do not belong to their command.
struct Args {
    std::vector<std::string> vPositional;
    std::string sName;
    std::string sType = "REG_SZ";
    std::string sData;
    bool bName = false, bType = false, bData = false, bAllValues = false;
};

// The whole rest of the argument must match, so "/va" is not taken for "/v", nor "/tmp/x.reg" for
// "/t".
static bool IsSwitch(const std::string &s, const char *szName)
{
    return (s[0] == '/' || s[0] == '-') && strcasecmp(s.c_str() + 1, szName) == 0;
}

// Switches may come in any order, in any case, with / or -; /v, /t and /d
// take the next argument.
static bool ParseArgs(int argc, char **argv, Args *lpArgs)
{
    // Starts at 2 because argv[1] is the command, which main handles.
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        std::string *lpsTarget = nullptr;
        bool *lpbSeen = nullptr;
        if (s.size() > 1 && IsSwitch(s, "v")) {
            lpsTarget = &lpArgs->sName;
            lpbSeen = &lpArgs->bName;
        } else if (s.size() > 1 && IsSwitch(s, "t")) {
            lpsTarget = &lpArgs->sType;
            lpbSeen = &lpArgs->bType;
        } else if (s.size() > 1 && IsSwitch(s, "d")) {
            lpsTarget = &lpArgs->sData;
            lpbSeen = &lpArgs->bData;
        } else if (s.size() > 1 && (IsSwitch(s, "f") || IsSwitch(s, "y"))) {
            // Accepted with every command and then forgotten, since nothing here asks for
            // confirmation.
            continue;
        } else if (s.size() > 1 && IsSwitch(s, "va")) {
            lpArgs->bAllValues = true;
            continue;
        } else {
            // Anything else, a path such as /tmp/x.reg included, is positional.
            lpArgs->vPositional.push_back(s);
            continue;
        }
        // A switch given twice, or one with no argument behind it, is refused. The next argument
        // is taken as it stands, even if it looks like a switch: "/d /f" sets the data to "/f".
        if (*lpbSeen || i + 1 >= argc) {
            Fail("Invalid syntax: %s needs one value.", s.c_str());
            return false;
        }
        *lpbSeen = true;
        *lpsTarget = argv[++i];
    }
    return true;
}

// Checks the exact number of positionals and parses the first one as the key. It prints its own
// message on failure, so callers only return 1.
static bool TakeKey(const Args &args, size_t nPositional, KeyName *lpKey)
{
    if (args.vPositional.size() != nPositional) {
        Fail("Invalid syntax.  Type \"ferrygate-reg --help\" for usage.");
        return false;
    }
    if (!ParseKeyName(args.vPositional[0], lpKey)) {
        Fail("Invalid key name %s: it must begin with HKLM\\ or HKEY_LOCAL_MACHINE\\.", args.vPositional[0].c_str());
        return false;
    }
    return true;
}

// Opens, sets and commits, with each step skipped once an earlier one has failed. The close is
// reached on every path, which is why hKey starts as null.
static uint32_t SetOneValue(const KeyName &key, const std::string &sName, uint32_t dwType, const std::string &sData)
{
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(key.sRoot.c_str(), key.sPath.c_str(), STORE_SET, &hKey);
    if (!dwError)
        dwError = StoreSetValue(hKey, sName.c_str(), dwType, sData.data(), (uint32_t)sData.size());
    if (!dwError)
        dwError = StoreCommitKey(hKey);
    StoreCloseKey(hKey);
    return dwError;
}

static int RunAdd(const Args &args)
{
    KeyName key;
    if (!TakeKey(args, 1, &key))
        return 1;
    // This and the type and data checks below come before the first store call, so a bad argument
    // is reported without creating the key.
    if (!args.bName && (args.bType || args.bData))
        return Fail("Invalid syntax: /t and /d need /v NAME.");
    uint32_t dwType = STORE_REG_SZ;
    std::string sData;
    if (args.bName) {
        if (strcasecmp(args.sType.c_str(), "REG_DWORD") == 0) {
            uint32_t dw = 0;
            if (!ParseDword(args.sData, &dw))
                return Fail("Invalid REG_DWORD data %s: give a decimal or 0x hex number below 2^32.",
                            args.sData.c_str());
            dwType = STORE_REG_DWORD;
            // Stores the four bytes of dw as they lie in memory; DisplayData reads them back the
            // same way.
            sData.assign((const char *)&dw, sizeof dw);
        } else if (strcasecmp(args.sType.c_str(), "REG_SZ") == 0) {
            sData = args.sData;
        } else {
            return Fail("Invalid type %s: REG_DWORD or REG_SZ.", args.sType.c_str());
        }
    }
    // The key is created even when /v is given, because SetOneValue opens the key by name and
    // needs it to be there.
    uint32_t dwError = StoreCreateKey(key.sRoot.c_str(), key.sPath.c_str());
    if (!dwError && args.bName)
        dwError = SetOneValue(key, args.sName, dwType, sData);
    if (dwError)
        return FailStore(dwError, "Could not change the store");
    std::puts("The operation completed successfully.");
    return 0;
}

// Reads everything it needs before printing, so a store failure gives only an error and no partial
// listing. With /v the subkeys are not read, and the single value is picked from the full
// enumeration without regard to case.
static int RunQuery(const Args &args)
{
    KeyName key;
    if (!TakeKey(args, 1, &key))
        return 1;
    if (args.bType || args.bData || args.bAllValues)
        return Fail("Invalid syntax: query takes only /v NAME.");
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(key.sRoot.c_str(), key.sPath.c_str(), STORE_QUERY, &hKey);
    std::vector<StoreValueItem> vValues;
    if (!dwError)
        dwError = StoreEnumValues(hKey, &vValues);
    StoreCloseKey(hKey);
    std::vector<std::string> vSubkeys;
    if (!dwError && !args.bName)
        dwError = StoreEnumSubkeys(key.sRoot.c_str(), key.sPath.c_str(), &vSubkeys);
    if (dwError)
        return FailStore(dwError, "Could not read the store");
    if (args.bName) {
        const StoreValueItem *lpFound = nullptr;
        for (const StoreValueItem &value : vValues)
            if (strcasecmp(value.sName.c_str(), args.sName.c_str()) == 0)
                lpFound = &value;
        if (!lpFound)
            return Fail("%s", SZ_NOT_FOUND);
        // lpFound points into vValues itself. The braces copy the value into a temporary list
        // first, so the assignment can drop the old elements.
        vValues = {*lpFound};
    }
    std::printf("\n%s\n", FullKeyName(key).c_str());
    for (const StoreValueItem &value : vValues)
        PrintValue(value);
    std::printf("\n");
    for (const std::string &sSubkey : vSubkeys)
        std::printf("%s\\%s\n", FullKeyName(key).c_str(), sSubkey.c_str());
    return 0;
}

// Collects the names first and deletes afterwards, so the enumeration is over before the key
// changes. The commit comes once, after the last deletion, and is skipped when a deletion failed.
// A key without values passes /va with success.
static uint32_t DeleteValues(const KeyName &key, const Args &args)
{
    StoreKey hKey = nullptr;
    uint32_t dwError = StoreOpenKey(key.sRoot.c_str(), key.sPath.c_str(), STORE_QUERY | STORE_SET, &hKey);
    std::vector<StoreValueItem> vValues;
    if (!dwError && args.bAllValues)
        dwError = StoreEnumValues(hKey, &vValues);
    else if (!dwError)
        vValues.push_back(StoreValueItem{args.sName, 0, std::string()});
    for (size_t i = 0; !dwError && i < vValues.size(); ++i)
        dwError = StoreDeleteValue(hKey, vValues[i].sName.c_str());
    if (!dwError)
        dwError = StoreCommitKey(hKey);
    StoreCloseKey(hKey);
    return dwError;
}

static int RunDelete(const Args &args)
{
    KeyName key;
    if (!TakeKey(args, 1, &key))
        return 1;
    if (args.bType || args.bData || (args.bName && args.bAllValues))
        return Fail("Invalid syntax: delete takes /v NAME or /va.");
    // Without /v and /va the whole key goes, in one call by name and without an open handle.
    uint32_t dwError = args.bName || args.bAllValues ? DeleteValues(key, args)
                                                     : StoreDeleteKey(key.sRoot.c_str(), key.sPath.c_str());
    if (dwError)
        return FailStore(dwError, "Could not change the store");
    std::puts("The operation completed successfully.");
    return 0;
}

static bool WriteWholeFile(const std::string &sFile, const std::string &sText)
{
    FILE *lpFile = std::fopen(sFile.c_str(), "wb");
    if (!lpFile)
        return false;
    bool bOk = std::fwrite(sText.data(), 1, sText.size(), lpFile) == sText.size();
    // fclose stands first so that it runs even after a short write. Its result counts because
    // buffered data may reach the disk only at the close.
    return std::fclose(lpFile) == 0 && bOk;
}

static int RunExport(const Args &args)
{
    KeyName key;
    if (!TakeKey(args, 2, &key))
        return 1;
    if (args.bName || args.bType || args.bData || args.bAllValues)
        return Fail("Invalid syntax: export takes KEY FILE [/y].");
    std::string sText, sError;
    // The whole text is built in memory before the file is opened, so an export that is refused
    // leaves an existing file as it was.
    if (!ExportRegFile(key, &sText, &sError))
        return Fail("%s", sError.c_str());
    if (!WriteWholeFile(args.vPositional[1], sText))
        return Fail("Could not write %s.", args.vPositional[1].c_str());
    std::puts("The operation completed successfully.");
    return 0;
}

static int RunImport(const Args &args)
{
    if (args.vPositional.size() != 1 || args.bName || args.bType || args.bData || args.bAllValues)
        return Fail("Invalid syntax: import takes FILE.");
    FILE *lpFile = std::fopen(args.vPositional[0].c_str(), "rb");
    if (!lpFile)
        return Fail("Could not read %s.", args.vPositional[0].c_str());
    std::string sText;
    char ach[65536];
    size_t n;
    // The count is passed to append so that NUL bytes reach ImportRegFile instead of ending the
    // text early. The file is gathered whole because the import takes it as one text.
    while ((n = std::fread(ach, 1, sizeof ach, lpFile)) > 0)
        sText.append(ach, n);
    std::fclose(lpFile);
    std::string sError;
    if (!ImportRegFile(sText, &sError))
        return Fail("%s", sError.c_str());
    std::puts("The operation completed successfully.");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs(SZ_USAGE, stderr);
        return 1;
    }
    std::string sCommand = argv[1];
    // Help and version are recognised before ParseArgs and only in this exact spelling, while the
    // commands below match in any case.
    if (sCommand == "--help" || sCommand == "-h" || sCommand == "/?") {
        std::fputs(SZ_USAGE, stdout);
        return 0;
    }
    if (sCommand == "--version") {
        std::printf("ferrygate-reg %s\n", FERRYGATE_VERSION);
        return 0;
    }
    Args args;
    if (!ParseArgs(argc, argv, &args))
        return 1;
    if (strcasecmp(sCommand.c_str(), "add") == 0)
        return RunAdd(args);
    if (strcasecmp(sCommand.c_str(), "query") == 0)
        return RunQuery(args);
    if (strcasecmp(sCommand.c_str(), "delete") == 0)
        return RunDelete(args);
    if (strcasecmp(sCommand.c_str(), "export") == 0)
        return RunExport(args);
    if (strcasecmp(sCommand.c_str(), "import") == 0)
        return RunImport(args);
    return Fail("Unknown command %s.  Type \"ferrygate-reg --help\" for usage.", sCommand.c_str());
}
