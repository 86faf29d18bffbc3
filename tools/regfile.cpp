#include "regfile.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/storeadmin.h"
#include "platform/store.h"

const char SZ_NOT_FOUND[] = "The system was unable to find the specified registry key or value.";

static bool HasPrefixNoCase(const std::string &s, const char *szPrefix)
{
    // At most the prefix's length is compared, and a shorter s already differs at its terminating
    // NUL.
    return strncasecmp(s.c_str(), szPrefix, std::strlen(szPrefix)) == 0;
}

// Takes either spelling of the root in any case and stores the one root constant for both, so
// "hklm\A\" and "HKEY_LOCAL_MACHINE\A" give the same KeyName. *lpKey is written only on success.
bool ParseKeyName(std::string sText, KeyName *lpKey)
{
    std::string sRest;
    if (HasPrefixNoCase(sText, "HKLM\\"))
        sRest = sText.substr(5);
    else if (HasPrefixNoCase(sText, "HKEY_LOCAL_MACHINE\\"))
        sRest = sText.substr(19);
    else
        return false;
    // One trailing backslash is forgiven; a second one is still there for the next test, which
    // refuses empty path parts. A bare "HKLM\" is refused too, so a parsed key never has an empty
    // path, and ParseImportFile relies on that.
    if (!sRest.empty() && sRest.back() == '\\')
        sRest.pop_back();
    if (sRest.empty() || sRest.front() == '\\' || sRest.back() == '\\' || sRest.find("\\\\") != std::string::npos)
        return false;
    lpKey->sRoot = STORE_ROOT_LOCAL_MACHINE;
    lpKey->sPath = sRest;
    return true;
}

std::string FullKeyName(const KeyName &key)
{
    return key.sRoot + "\\" + key.sPath;
}

std::string DescribeStoreFailure(uint32_t dwError, const char *szWhat)
{
    // A missing key or value gets the fixed text alone, without szWhat or the store's path.
    if (dwError == STORE_ERROR_NOT_FOUND)
        return SZ_NOT_FOUND;
    char szCause[256];
    DescribeStoreError(dwError, szCause, sizeof szCause);
    return std::string(szWhat) + ": " + szCause + " (store " + GetStoreFilePath() + ")";
}

// Bytes 01 AB give "01,ab" when bListed, the form that ParseHexBytes reads back, and "01AB"
// otherwise.
std::string FormatHexBytes(const std::string &sData, bool bListed)
{
    std::string s;
    char ach[8];
    for (size_t i = 0; i < sData.size(); ++i) {
        // The cast through unsigned char keeps a byte such as 0xAB from being sign-extended to
        // ffffffab where char is signed.
        std::snprintf(ach, sizeof ach, bListed ? "%s%02x" : "%s%02X", bListed && i ? "," : "",
                      (unsigned)(unsigned char)sData[i]);
        s += ach;
    }
    return s;
}

// ---- Export ----

static std::string QuoteText(const std::string &s)
{
    // Backslashes and quotes get a backslash in front, which ParseQuoted takes off again: C:\a
    // becomes "C:\\a".
    std::string sOut = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            sOut += '\\';
        sOut += c;
    }
    return sOut + "\"";
}

// A text shows as a quoted string only when it has no NUL and no line
// break; anything else keeps its exact bytes as hex(1).
static bool IsPlainText(const std::string &s)
{
    // The length 3 is needed, since a string built from the literal alone would end at its leading
    // NUL.
    return s.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
}

// Names have no escape for a line break: a line of REGEDIT4 text ends there.
static bool HasLineBreak(const std::string &s)
{
    return s.find_first_of("\r\n") != std::string::npos;
}

// The name for a message, its line breaks shown as \r and \n.
static std::string ShowName(const std::string &s)
{
    std::string sOut;
    for (char c : s)
        sOut += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return sOut;
}

// The readable forms come first, each only when it loses nothing; a DWORD value that is not
// exactly four bytes falls through to the hex form. The type in hex(...) is itself hexadecimal, so
// type 11 is written as hex(b).
static std::string ExportData(const StoreValueItem &value)
{
    char ach[32];
    if (value.dwType == STORE_REG_SZ && IsPlainText(value.sData))
        return QuoteText(value.sData);
    if (value.dwType == STORE_REG_DWORD && value.sData.size() == 4) {
        uint32_t dw;
        // The bytes are taken in the machine's own order, as ParseValueData puts them back on
        // import.
        std::memcpy(&dw, value.sData.data(), 4);
        std::snprintf(ach, sizeof ach, "dword:%08x", dw);
        return ach;
    }
    if (value.dwType == 3)
        return "hex:" + FormatHexBytes(value.sData, true);
    std::snprintf(ach, sizeof ach, "hex(%x):", value.dwType);
    return ach + FormatHexBytes(value.sData, true);
}

// Appends to *lpsOut as it goes, so after a refusal the text of earlier keys and values is still
// there and the caller must go by the result.
static bool ExportKey(const KeyName &key, const std::vector<StoreValueItem> &vValues, std::string *lpsOut,
                      std::string *lpsError)
{
    if (HasLineBreak(key.sPath)) {
        *lpsError = "Cannot export the key " + ShowName(FullKeyName(key)) +
                    ": its name holds a line break, which REGEDIT4 text cannot carry.";
        return false;
    }
    *lpsOut += "[" + FullKeyName(key) + "]\r\n";
    // The value with an empty name is written as @, which ParseImportLine turns back into an empty
    // name.
    for (const StoreValueItem &value : vValues) {
        if (HasLineBreak(value.sName)) {
            *lpsError = "Cannot export the value \"" + ShowName(value.sName) + "\" of " + FullKeyName(key) +
                        ": its name holds a line break, which REGEDIT4 text cannot carry.";
            return false;
        }
        *lpsOut += (value.sName.empty() ? std::string("@") : QuoteText(value.sName)) + "=" + ExportData(value) + "\r\n";
    }
    *lpsOut += "\r\n";
    return true;
}

bool ExportRegFile(const KeyName &key, std::string *lpsText, std::string *lpsError)
{
    // One snapshot of the whole tree, so that a change made meanwhile is in
    // the text whole or not at all.
    std::vector<StoreKeyItem> vKeys;
    uint32_t dwError = StoreEnumTree(key.sRoot.c_str(), key.sPath.c_str(), &vKeys);
    if (dwError) {
        *lpsError = DescribeStoreFailure(dwError, "Could not read the store");
        return false;
    }
    *lpsText = "REGEDIT4\r\n\r\n";
    // The front of each stored path is swapped for the key as the user typed it: for "software\x",
    // a stored "Software\X\Sub" shows as "software\x\Sub". This needs every item's path to begin
    // with the key's own path at the same length; substr throws if the path is shorter.
    for (const StoreKeyItem &item : vKeys) {
        // The key as it was named, its subkeys below it as they are stored.
        KeyName keyItem{key.sRoot, key.sPath + item.sPath.substr(key.sPath.size())};
        if (!ExportKey(keyItem, item.vValues, lpsText, lpsError))
            return false;
    }
    return true;
}

// ---- Import ----

// One line of the file: a key line (with bDelete for [-KEY]) or a value
// line of the last key.
struct ImportLine {
    bool bKey;
    // Also set on a value line whose data is a lone "-", which deletes that value.
    bool bDelete;
    // Filled by key lines only; a value line goes to the key that is open in ParseImportFile.
    KeyName key;
    std::string sName;
    uint32_t dwType;
    // The raw bytes to store, empty for key lines and deletions.
    std::string sData;
};

// A quoted text from position i (at the opening quote); i ends after the
// closing quote.
static bool ParseQuoted(const std::string &sLine, size_t &i, std::string *lps)
{
    if (i >= sLine.size() || sLine[i] != '"')
        return false;
    lps->clear();
    for (++i; i < sLine.size(); ++i) {
        char c = sLine[i];
        if (c == '"') {
            ++i;
            return true;
        }
        // A backslash makes the next character literal, whatever it is: \" gives a quote and \n
        // gives the letter n. This also keeps an escaped quote from ending the text.
        if (c == '\\' && i + 1 < sLine.size())
            c = sLine[++i];
        *lps += c;
    }
    // The line ended before a closing quote.
    return false;
}

// Reads one or two digits per byte, separated by commas with blanks allowed around them: "1, ab"
// gives 01 AB. Empty text is valid and gives no bytes, and a comma after the last byte is
// accepted.
static bool ParseHexBytes(const std::string &sText, std::string *lpsData)
{
    lpsData->clear();
    size_t i = 0;
    while (i < sText.size()) {
        while (i < sText.size() && (sText[i] == ' ' || sText[i] == '\t'))
            ++i;
        if (i == sText.size())
            break;
        size_t nStart = i;
        while (i < sText.size() && std::isxdigit((unsigned char)sText[i]))
            ++i;
        if (i - nStart < 1 || i - nStart > 2)
            return false;
        *lpsData += (char)std::strtoul(sText.substr(nStart, i - nStart).c_str(), nullptr, 16);
        while (i < sText.size() && (sText[i] == ' ' || sText[i] == '\t'))
            ++i;
        // The test also steps past the comma; two bytes with only a blank between them are refused
        // here.
        if (i < sText.size() && sText[i++] != ',')
            return false;
    }
    return true;
}

static bool ParseValueData(const std::string &sText, ImportLine *lpLine)
{
    if (sText == "-") {
        lpLine->bDelete = true;
        return true;
    }
    if (!sText.empty() && sText[0] == '"') {
        size_t i = 0;
        lpLine->dwType = STORE_REG_SZ;
        // Only blanks may follow the closing quote, so "a" b is refused.
        return ParseQuoted(sText, i, &lpLine->sData) && sText.find_first_not_of(" \t", i) == std::string::npos;
    }
    if (HasPrefixNoCase(sText, "dword:")) {
        std::string sHex = sText.substr(6);
        // The digits are checked first because strtoul would also take a sign, leading blanks or
        // an 0x. Eight digits are the most that fit in 32 bits.
        if (sHex.empty() || sHex.size() > 8 || sHex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        uint32_t dw = (uint32_t)std::strtoul(sHex.c_str(), nullptr, 16);
        lpLine->dwType = STORE_REG_DWORD;
        lpLine->sData.assign((const char *)&dw, sizeof dw);
        return true;
    }
    if (HasPrefixNoCase(sText, "hex:")) {
        lpLine->dwType = 3;
        return ParseHexBytes(sText.substr(4), &lpLine->sData);
    }
    if (HasPrefixNoCase(sText, "hex(")) {
        size_t nClose = sText.find("):");
        // The type starts at position 4, so a close at 4 means that it is empty, and a close at 12
        // at the latest leaves no more than eight digits. For "hex(7):" the close is at 5 and the
        // type is "7".
        if (nClose == std::string::npos || nClose == 4 || nClose > 12)
            return false;
        std::string sType = sText.substr(4, nClose - 4);
        if (sType.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        lpLine->dwType = (uint32_t)std::strtoul(sType.c_str(), nullptr, 16);
        return ParseHexBytes(sText.substr(nClose + 2), &lpLine->sData);
    }
    return false;
}

// The caller must pass a non-empty line, since the first character is read unchecked. It must also
// pass a fresh ImportLine, because a value line does not reset bKey.
static bool ParseImportLine(const std::string &sLine, ImportLine *lpLine)
{
    if (sLine[0] == '[') {
        // This also refuses a lone "[", so the line has at least two characters when the brackets
        // are cut off.
        if (sLine.back() != ']')
            return false;
        std::string sKey = sLine.substr(1, sLine.size() - 2);
        lpLine->bKey = true;
        lpLine->bDelete = !sKey.empty() && sKey[0] == '-';
        return ParseKeyName(lpLine->bDelete ? sKey.substr(1) : sKey, &lpLine->key);
    }
    size_t i = 0;
    if (sLine[0] == '@') {
        lpLine->sName.clear();
        i = 1;
    } else if (!ParseQuoted(sLine, i, &lpLine->sName)) {
        return false;
    }
    while (i < sLine.size() && (sLine[i] == ' ' || sLine[i] == '\t'))
        ++i;
    if (i >= sLine.size() || sLine[i] != '=')
        return false;
    // When nothing follows the equals sign, nData is npos, which substr would throw on; the empty
    // text passed instead is refused by ParseValueData.
    size_t nData = sLine.find_first_not_of(" \t", i + 1);
    return ParseValueData(nData == std::string::npos ? std::string() : sLine.substr(nData), lpLine);
}

// Keeps empty lines, so that index + 1 is the line number used in messages. "a\r\nb\n" gives "a",
// "b" and a last empty line, which the import skips.
static std::vector<std::string> SplitLines(const std::string &sText)
{
    std::vector<std::string> vLines;
    size_t nStart = 0;
    while (nStart <= sText.size()) {
        size_t nEnd = sText.find('\n', nStart);
        std::string sLine = sText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        if (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        vLines.push_back(sLine);
        if (nEnd == std::string::npos)
            break;
        nStart = nEnd + 1;
    }
    return vLines;
}

static std::string Trim(const std::string &s)
{
    size_t nStart = s.find_first_not_of(" \t");
    if (nStart == std::string::npos)
        return std::string();
    return s.substr(nStart, s.find_last_not_of(" \t") - nStart + 1);
}

// A NUL would cut the name where the store takes it as text, and a CR
// could not be written back: both are refused.
static bool IsStorableName(const std::string &s)
{
    return s.find_first_of(std::string("\0\r", 2)) == std::string::npos;
}

// The step starts as a set and is changed for the other kinds. bKey is tested first because
// bDelete means a key deletion on a key line and a value deletion on a value line. The step
// carries only the path; the root is given once, to StoreApplyBatch.
static void AddStep(const ImportLine &line, const KeyName &key, std::vector<StoreBatchStep> *lpvSteps)
{
    StoreBatchStep step{STORE_BATCH_SET_VALUE, key.sPath, line.sName, line.dwType, line.sData};
    if (line.bKey)
        step.nKind = line.bDelete ? STORE_BATCH_DELETE_KEY : STORE_BATCH_CREATE_KEY;
    else if (line.bDelete)
        step.nKind = STORE_BATCH_DELETE_VALUE;
    lpvSteps->push_back(step);
}

// The whole file, read and checked, as the steps of one batch.
static bool ParseImportFile(const std::string &sText, std::vector<StoreBatchStep> *lpvSteps, std::string *lpsError)
{
    // A UTF-8 byte order mark would otherwise become part of the first line and spoil the header
    // test.
    std::vector<std::string> vLines = SplitLines(sText.compare(0, 3, "\xEF\xBB\xBF") == 0 ? sText.substr(3) : sText);
    bool bHeader = false;
    KeyName keyOpen;        // the key that value lines set; none after [-KEY]
    for (size_t n = 0; n < vLines.size(); ++n) {
        size_t nFirst = n;
        std::string sLine = Trim(vLines[n]);
        // A hex list may go on over lines that end in a backslash.
        while (!sLine.empty() && sLine.back() == '\\' && sLine.find("=hex") != std::string::npos && n + 1 < vLines.size()) {
            // The backslash goes and the next line joins without its blanks: "hex:01,\" and "  02"
            // become "hex:01,02".
            sLine.pop_back();
            sLine += Trim(vLines[++n]);
        }
        // Skipped before the header test, so blank lines and comments may come ahead of REGEDIT4.
        if (sLine.empty() || sLine[0] == ';')
            continue;
        std::string sLineNumber = std::to_string(nFirst + 1);
        if (!bHeader) {
            if (sLine != "REGEDIT4" && sLine != "Windows Registry Editor Version 5.00") {
                *lpsError = "Not a REGEDIT4 file: line " + sLineNumber + " should be REGEDIT4.";
                return false;
            }
            bHeader = true;
            continue;
        }
        ImportLine line{false, false, {}, {}, 0, {}};
        if (!ParseImportLine(sLine, &line)) {
            *lpsError = "Invalid line " + sLineNumber + " in the file.";
            return false;
        }
        // A line fills only one of the two names; the other is empty and passes.
        if (!IsStorableName(line.key.sPath) || !IsStorableName(line.sName)) {
            *lpsError = "Invalid line " + sLineNumber + " in the file: a name holds a NUL or a CR.";
            return false;
        }
        // Deleting a key closes it, so a value line right after [-KEY] is refused until another
        // key line opens one.
        if (line.bKey)
            keyOpen = line.bDelete ? KeyName() : line.key;
        else if (keyOpen.sPath.empty()) {
            *lpsError = "Line " + sLineNumber + " sets a value outside any key.";
            return false;
        }
        // Steps are added in file order, so a [-KEY] followed by [KEY] deletes the key before
        // creating it anew.
        AddStep(line, line.bKey ? line.key : keyOpen, lpvSteps);
    }
    // Reached without a header only when the text holds nothing but blank lines and comments.
    if (!bHeader) {
        *lpsError = "Not a REGEDIT4 file: it is empty.";
        return false;
    }
    return true;
}

bool ImportRegFile(const std::string &sText, std::string *lpsError)
{
    std::vector<StoreBatchStep> vSteps;
    if (!ParseImportFile(sText, &vSteps, lpsError))
        return false;
    // One call for all steps; the failure message below depends on the store applying the batch
    // whole or not at all.
    uint32_t dwError = StoreApplyBatch(STORE_ROOT_LOCAL_MACHINE, vSteps);
    if (dwError) {
        *lpsError = DescribeStoreFailure(dwError, "Could not import the file; nothing of it was applied");
        return false;
    }
    return true;
}
