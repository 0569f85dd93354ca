// The settings layer of Windows: the real registry (local machine hive, 64-bit view) and the
// system's ini file functions.
#include "platform/settings.h"

#include <algorithm>

#include "platform/wide.h"
#include "platform/win/win32.h"

namespace qvx {
namespace {

// An open key of HKLM, closed on scope exit.
class Key {
  public:
    explicit Key(const QvxChar* path) {
        if (path == nullptr || *path == 0)
            return;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Win(path), 0, KEY_READ | KEY_WOW64_64KEY, &key_) !=
            ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~Key() {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The value's type and bytes; false when it is missing.
bool ReadValue(const QvxChar* keyPath, const QvxChar* valueName, DWORD* type, std::u16string* bytes) {
    Key key(keyPath);
    if (key.get() == nullptr)
        return false;
    const wchar_t* name = valueName == nullptr ? L"" : Win(valueName);
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD size = 0;
        if (RegQueryValueExW(key.get(), name, nullptr, type, nullptr, &size) != ERROR_SUCCESS)
            return false;
        // Room for a terminating zero that the stored text may lack.
        bytes->assign(size / sizeof(QvxChar) + 2, u'\0');
        DWORD room = DWORD(bytes->size() * sizeof(QvxChar));
        LONG rc =
            RegQueryValueExW(key.get(), name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &room);
        if (rc == ERROR_MORE_DATA)
            continue;  // the value grew in between
        if (rc != ERROR_SUCCESS)
            return false;
        bytes->resize((room + 1) / sizeof(QvxChar));
        return true;
    }
    return false;
}

}  // namespace

std::string SettingsFolder() {
    return "HKEY_LOCAL_MACHINE";
}

bool RegKeyExists(const QvxChar* keyPath) {
    Key key(keyPath);
    return key.get() != nullptr;
}

bool RegEnumSubkeys(const QvxChar* keyPath, std::vector<std::u16string>* names) {
    if (names == nullptr)
        return false;
    Key key(keyPath);
    if (key.get() == nullptr)
        return false;
    std::vector<std::u16string> found;
    wchar_t name[256];  // the longest key name the registry allows, and its zero
    for (DWORD index = 0;; ++index) {
        DWORD length = DWORD(sizeof name / sizeof name[0]);
        LONG rc = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            return false;
        found.emplace_back(Qvx(name), length);
    }
    std::sort(found.begin(), found.end());
    *names = std::move(found);
    return true;
}

bool RegReadDword(const QvxChar* keyPath, const QvxChar* valueName, uint32_t* value) {
    DWORD type = 0;
    std::u16string bytes;
    if (value == nullptr || !ReadValue(keyPath, valueName, &type, &bytes) || type != REG_DWORD ||
        bytes.size() < sizeof(uint32_t) / sizeof(QvxChar))
        return false;
    *value = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 16);
    return true;
}

bool RegReadString(const QvxChar* keyPath, const QvxChar* valueName, std::u16string* value) {
    DWORD type = 0;
    std::u16string bytes;
    if (value == nullptr || !ReadValue(keyPath, valueName, &type, &bytes) ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // Stored texts may or may not carry their zero.
    *value = bytes.substr(0, WideLengthBounded(bytes.c_str(), bytes.size()));
    return true;
}

bool GetSystemDirectory(QvxChar* destination, size_t capacity) {
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    return WideCopy(destination, capacity, Qvx(folder));
}

uint32_t GetPrivateProfileSectionNames(QvxChar* buffer, uint32_t capacity, const QvxChar* iniPath) {
    if (buffer == nullptr || capacity < 2 || iniPath == nullptr)
        return 0;
    buffer[0] = buffer[1] = 0;
    // The system reads a missing file as one without sections.
    if (GetFileAttributesW(Win(iniPath)) == INVALID_FILE_ATTRIBUTES)
        return 0;
    return GetPrivateProfileSectionNamesW(Win(buffer), capacity, Win(iniPath));
}

}  // namespace qvx
