// The factory mode commands are three-part: a prefix, the model's one-byte identifier and an enter
// or leave sequence. Their bytes are settings, read from the same files as the library reads them,
// so both sides agree without either hard-coding the other's values.
#pragma once

#include <string>
#include <vector>

struct FactoryCommands {
    std::string prefix;  // 3 bytes
    std::string enter;   // 5 bytes
    std::string leave;   // 5 bytes
};

class CFactorySettings {
  public:
    virtual ~CFactorySettings() = default;

    // Reads <QUORVEX_SETTINGS_DIR or /etc/quorvex>/registry/SOFTWARE/TAVON/Quorvex/FactoryMode/
    // Prefix, EnterSequence and LeaveSequence. A missing value gives its default; a value that is
    // not the right number of hex bytes gives its default and a warning.
    static FactoryCommands Load(std::vector<std::string>& warnings);
    // "1F 46 4D" -> three bytes. False unless the text is exactly count bytes of two hex digits
    // separated by white space.
    static bool ParseHexBytes(const std::string& text, size_t count, std::string& bytes);
};
