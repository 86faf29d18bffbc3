// The store tool's REGEDIT4 text: key names, writing a key tree out and
// applying a file to the store.  Shared by ferrygate-reg and its fuzz
// target.  The failures come back as messages, ready to print.
#pragma once

#include <cstdint>
#include <string>

struct KeyName {
    std::string sRoot;      // always STORE_ROOT_LOCAL_MACHINE
    std::string sPath;
};

extern const char SZ_NOT_FOUND[];   // the message for a missing key or value

// "HKLM\A\B" or "HKEY_LOCAL_MACHINE\A\B", with at most one trailing backslash.
bool ParseKeyName(std::string sText, KeyName *lpKey);
// "HKEY_LOCAL_MACHINE\A\B".
std::string FullKeyName(const KeyName &key);
// The message for a store call that failed with dwError while doing szWhat
// ("Could not read the store"); SZ_NOT_FOUND for a missing key or value.
std::string DescribeStoreFailure(uint32_t dwError, const char *szWhat);
// Bytes as hex: "0A1B" for display, "0a,1b" (bListed) as REGEDIT4 has them.
std::string FormatHexBytes(const std::string &sData, bool bListed);

// KEY and all its subkeys as REGEDIT4 text, from "REGEDIT4" on, in the form
// that ImportRegFile reads back to exactly these keys and values.  Fails
// (false and *lpsError) when the store fails, or when a key or value name
// holds a line break, which the text cannot carry.
bool ExportRegFile(const KeyName &key, std::string *lpsText, std::string *lpsError);
// Apply a REGEDIT4 text: [KEY] creates a key, [-KEY] deletes one with its
// subkeys, "NAME"=DATA sets a value of the last key, "NAME"=- deletes one.
// The whole text is read and checked first, then applied as one change: all
// of it or, after any failure, nothing.  A name that holds a NUL or a CR is
// refused.  Fails with false and *lpsError.
bool ImportRegFile(const std::string &sText, std::string *lpsError);
