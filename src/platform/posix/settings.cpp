/*
 * Serves registry-style keys and INI section lists from plain files. A backslash key path becomes
 * a folder under "registry" in SettingsFolder(), its subfolders are the subkeys, and each value is
 * a text file inside it. The registry calls build their paths through KeyFolder, from parts that
 * SplitKey has accepted. Nothing is cached, so an edited file shows at the next call.
 */
#include "platform/settings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/wide.h"

namespace qvx {
namespace {

// Splits a backslash path into checked components; false when one is empty, "." or "..", or holds
// a slash.
bool SplitKey(const QvxChar* keyPath, std::vector<std::string>* parts) {
    if (keyPath == nullptr)
        return false;
    std::string key = WideToUtf8(keyPath);
    std::string part;
    std::istringstream in(key);
    // getline yields no empty part after a final backslash, so "A\B\" is accepted as A and B,
    // while "\A" and "A\\B" fail.
    while (std::getline(in, part, '\\')) {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
            part.find('\0') != std::string::npos)
            return false;
        parts->push_back(part);
    }
    // An empty path has no parts and fails, so the registry root itself cannot be named.
    return !parts->empty();
}

bool KeyFolder(const QvxChar* keyPath, std::string* folder) {
    std::vector<std::string> parts;
    if (!SplitKey(keyPath, &parts))
        return false;
    *folder = SettingsFolder() + "/registry";
    for (const std::string& p : parts)
        *folder += "/" + p;
    return true;
}

// On false, *file may already hold the key's folder; use it only after true.
bool ValueFile(const QvxChar* keyPath, const QvxChar* valueName, std::string* file) {
    if (!KeyFolder(keyPath, file))
        return false;
    std::string name = WideToUtf8(valueName);
    // The unnamed value lives in the file "@", which a value actually named "@" shares.
    if (name.empty())
        name = "@";
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    *file += "/" + name;
    return true;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadText(const std::string& file, std::string* text) {
    struct stat st;
    // A subfolder of that name is a subkey, not a value, and is refused here.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    // Line ends left by an editor would make the number check in RegReadDword fail: "42\n" must
    // become "42". Trailing blanks stay.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    return true;
}

}  // namespace

std::string SettingsFolder() {
    return GetEnvironment("QUORVEX_SETTINGS_DIR", "/etc/quorvex");
}

bool RegKeyExists(const QvxChar* keyPath) {
    std::string folder;
    return KeyFolder(keyPath, &folder) && IsFolder(folder);
}

bool RegEnumSubkeys(const QvxChar* keyPath, std::vector<std::u16string>* names) {
    std::string folder;
    if (names == nullptr || !KeyFolder(keyPath, &folder))
        return false;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    std::vector<std::string> found;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // stat follows links, so a link to a folder counts as a subkey.
        if (IsFolder(folder + "/" + name))
            found.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting by UTF-8 bytes keeps the enumeration repeatable.
    std::sort(found.begin(), found.end());
    // Cleared only now, so a failed call leaves the caller's list as it was.
    names->clear();
    for (const std::string& n : found)
        names->push_back(Utf8ToWide(n));
    return true;
}

bool RegReadDword(const QvxChar* keyPath, const QvxChar* valueName, uint32_t* value) {
    std::string file, text;
    if (value == nullptr || !ValueFile(keyPath, valueName, &file) || !ReadText(file, &text))
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "10" is 10, "0x10" is 16 and "010" is 8.
    unsigned long long v = std::strtoull(begin, &end, 0);
    // Refuses empty text, anything after the digits and values over 32 bits: 4294967295 passes,
    // 4294967296 fails, and "-1" wraps to a 64-bit maximum and fails too.
    if (end == begin || *end != 0 || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

bool RegReadString(const QvxChar* keyPath, const QvxChar* valueName, std::u16string* value) {
    std::string file, text;
    if (value == nullptr || !ValueFile(keyPath, valueName, &file) || !ReadText(file, &text))
        return false;
    *value = Utf8ToWide(text);
    return true;
}

bool GetSystemDirectory(QvxChar* destination, size_t capacity) {
    std::u16string folder = Utf8ToWide(SettingsFolder() + "/system");
    return WideCopy(destination, capacity, folder.c_str());
}

// Writes the names one after another, each with its zero, and a final zero behind them: sections
// [A] and [BC] give A, 0, B, C, 0, 0 and the result 5, which leaves out the final zero.
uint32_t GetPrivateProfileSectionNames(QvxChar* buffer, uint32_t capacity, const QvxChar* iniPath) {
    if (buffer == nullptr || capacity < 2 || iniPath == nullptr)
        return 0;
    // An unreadable file thus still leaves a valid empty list.
    buffer[0] = buffer[1] = 0;
    std::string path = WideToUtf8(iniPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string text;
    if (!ReadText(path, &text))
        return 0;
    std::istringstream in(text);
    std::string line;
    uint32_t used = 0;  // characters written, without the final zero
    while (std::getline(in, line)) {
        size_t open = line.find_first_not_of(" \t");
        if (open == std::string::npos || line[open] != '[')
            continue;
        size_t close = line.find(']', open);
        if (close == std::string::npos)
            continue;
        std::u16string name = Utf8ToWide(line.substr(open + 1, close - open - 1));
        // Each name and its zero must fit before the final zero; a name that does not is cut.
        for (QvxChar c : name) {
            // With capacity 5, "ABCDE" is cut to "ABC": the two places left hold its zero and the
            // final one, and the result is 4.
            if (used + 2 >= capacity)
                break;
            buffer[used++] = c;
        }
        if (used + 1 >= capacity)
            break;
        buffer[used++] = 0;
    }
    buffer[std::min(used, capacity - 1)] = 0;
    return used;
}

}  // namespace qvx
