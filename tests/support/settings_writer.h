// Writes the settings that the library reads, where the platform layer of the build reads them:
// on POSIX the files of the settings folder (QUORVEX_SETTINGS_DIR), on Windows the registry
// (HKLM). Texts and numbers; for tests.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <filesystem>
#include <fstream>
#endif

namespace qvxtest {

// settingsDir: the test's QUORVEX_SETTINGS_DIR (unused on Windows); key: "SOFTWARE\\A\\B".
inline void WriteSettingText(const std::string& settingsDir, const std::string& key, const std::string& name,
                             const std::string& text) {
#if defined(_WIN32)
    (void)settingsDir;
    HKEY opened = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &opened, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(opened, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD(text.size() + 1));
    RegCloseKey(opened);
#else
    std::string folder = settingsDir + "/registry/" + key;
    for (char& c : folder) {
        if (c == '\\')
            c = '/';
    }
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name, std::ios::binary) << text;
#endif
}

// A number (REG_DWORD on Windows; on POSIX its decimal text, as the settings files hold numbers).
inline void WriteSettingNumber(const std::string& settingsDir, const std::string& key,
                               const std::string& name, uint32_t value) {
#if defined(_WIN32)
    (void)settingsDir;
    HKEY opened = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &opened, nullptr) != ERROR_SUCCESS)
        return;
    const DWORD number = value;
    RegSetValueExA(opened, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(opened);
#else
    WriteSettingText(settingsDir, key, name, std::to_string(value));
#endif
}

// Removes one value (the registry of a Windows machine outlives the test's scratch folder).
inline void RemoveSettingValue(const std::string& settingsDir, const std::string& key,
                               const std::string& name) {
#if defined(_WIN32)
    (void)settingsDir;
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str());
#else
    std::string file = settingsDir + "/registry/" + key + "/" + name;
    for (char& c : file) {
        if (c == '\\')
            c = '/';
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
#endif
}

// Makes the key without values.
inline void CreateSettingKey(const std::string& settingsDir, const std::string& key) {
#if defined(_WIN32)
    (void)settingsDir;
    HKEY opened = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &opened, nullptr) == ERROR_SUCCESS)
        RegCloseKey(opened);
#else
    std::string folder = settingsDir + "/registry/" + key;
    for (char& c : folder) {
        if (c == '\\')
            c = '/';
    }
    std::filesystem::create_directories(folder);
#endif
}

// Removes the key with everything below it.
inline void RemoveSettingKey(const std::string& settingsDir, const std::string& key) {
#if defined(_WIN32)
    (void)settingsDir;
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
#else
    std::string folder = settingsDir + "/registry/" + key;
    for (char& c : folder) {
        if (c == '\\')
            c = '/';
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
#endif
}

}  // namespace qvxtest
