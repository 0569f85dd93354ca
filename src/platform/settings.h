// The settings layer: the registry values and ini files that the library reads, kept as plain
// files below one folder, QUORVEX_SETTINGS_DIR (default /etc/quorvex). The library only reads it.
//
//   registry key  HKLM "SOFTWARE\A\B"   ->  <dir>/registry/SOFTWARE/A/B/        (a folder)
//   value "Name" of that key            ->  <dir>/registry/SOFTWARE/A/B/Name    (a file; its text,
//                                           without a trailing newline; numbers in decimal or 0x hex)
//   the default value ""                ->  the file "@"
//   subkeys                             ->  subfolders, enumerated in name order
//   the system folder                   ->  <dir>/system   (ini files below it, usual ini syntax)
//
// Key and value names are checked: no empty components, no "." or "..", no "/" inside a name, so
// nothing outside the settings folder can be named.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace qvx {

std::string SettingsFolder();

// True when the key exists.
bool RegKeyExists(const QvxChar* keyPath);
// Names of the direct subkeys of keyPath, in name order. False when the key does not exist.
bool RegEnumSubkeys(const QvxChar* keyPath, std::vector<std::u16string>* names);
// A 32-bit value. False when missing or not a number.
bool RegReadDword(const QvxChar* keyPath, const QvxChar* valueName, uint32_t* value);
// A text value. False when missing.
bool RegReadString(const QvxChar* keyPath, const QvxChar* valueName, std::u16string* value);

// The system folder of the settings layer (<dir>/system) as a path with backslashes converted.
bool GetSystemDirectory(QvxChar* destination, size_t capacity);
// The section names of an ini file (given by a path that may use backslashes), each followed by
// a zero and the whole followed by another zero, cut to capacity like the Win32 call. Returns the
// number of characters written, not counting the final zero; 0 when the file cannot be read.
uint32_t GetPrivateProfileSectionNames(QvxChar* buffer, uint32_t capacity, const QvxChar* iniPath);

}  // namespace qvx
