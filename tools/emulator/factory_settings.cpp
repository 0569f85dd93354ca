/*
 * Reads the byte sequences of the factory mode from text settings and falls back to built-in
 * values. Load walks the kValues table: it first writes the default of an entry, then lets
 * ParseHexBytes replace it with the text that ReadText found. ParseHexBytes writes its result only
 * on success, so unusable text leaves the default standing.
 */
#include "factory_settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

struct Value {
    const char* name;
    const char* fallback;
    size_t count;
    // A pointer to member lets one loop in Load fill three different strings.
    std::string FactoryCommands::*field;
};

const Value kValues[] = {
    {"Prefix", "1F 46 4D", 3, &FactoryCommands::prefix},
    {"EnterSequence", "45 4E 54 45 52", 5, &FactoryCommands::enter},
    {"LeaveSequence", "4C 45 41 56 45", 5, &FactoryCommands::leave},
};

std::string SettingsFolder() {
    const char* dir = std::getenv("QUORVEX_SETTINGS_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/etc/quorvex";
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

}  // namespace

bool CFactorySettings::ParseHexBytes(const std::string& text, size_t count, std::string& bytes) {
    std::istringstream in(text);
    std::string word;
    std::string parsed;
    while (in >> word) {
        // The cast matters because isxdigit is undefined for negative char values, which bytes
        // from 80h up can be.
        if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
            !std::isxdigit(static_cast<unsigned char>(word[1]))) {
            return false;
        }
        parsed.push_back(static_cast<char>(std::strtol(word.c_str(), nullptr, 16)));
    }
    if (parsed.size() != count) {
        return false;
    }
    bytes = parsed;
    return true;
}

FactoryCommands CFactorySettings::Load(std::vector<std::string>& warnings) {
    const std::string folder = SettingsFolder() + "/registry/SOFTWARE/TAVON/Quorvex/FactoryMode/";
    FactoryCommands commands;
    for (const Value& value : kValues) {
        std::string text;
        std::string& bytes = commands.*value.field;
        ParseHexBytes(value.fallback, value.count, bytes);
        // A file that cannot be opened is skipped without a warning; one that opens but does not
        // parse gets one.
        if (ReadText(folder + value.name, text) && !ParseHexBytes(text, value.count, bytes)) {
            warnings.push_back(folder + value.name + " is not " + std::to_string(value.count) +
                               " hex bytes; using " + value.fallback);
        }
    }
    return commands;
}
