// The printer models the emulator can pretend to be, read from the plain model files in data/.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One Device element: its own attributes and, for each child element, the attributes of the first
// child of that name.
struct EmulatedModel {
    std::map<std::string, std::string> attributes;
    std::map<std::string, std::map<std::string, std::string>> sections;

    // Value of an attribute of a child element; empty when the element or attribute is missing.
    std::string Value(const std::string& section, const std::string& key) const;
    bool Has(const std::string& section, const std::string& key) const;
    // Leading decimal number of a value (0 when missing, empty or not a number).
    long Number(const std::string& section, const std::string& key) const;
    bool Enabled(const std::string& section, const std::string& key) const {
        return Number(section, key) != 0;
    }

    uint32_t ModelId() const;
    // The name the device reports: ModelName, or id when the model has none.
    std::string ReportedName() const;
    bool IsGeneric() const;
    // The identifier byte of GS I 1: the identifier itself below 128, else 1 (extended form).
    uint8_t IdByte() const;
};

class CModelCatalog {
  public:
    virtual ~CModelCatalog() = default;

    // Reads every *.xml file of the folder in name order. False with a message when none could be read.
    bool LoadFolder(const std::string& folder, std::string& error);
    bool LoadFile(const std::string& path, std::string& error);

    // By ModelName or id; an empty name gives the first model that is not the generic entry.
    const EmulatedModel* Find(const std::string& name) const;
    const std::vector<EmulatedModel>& Models() const { return models; }

  private:
    std::vector<EmulatedModel> models;
};

long LeadingNumber(const std::string& text);
