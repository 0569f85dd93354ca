/*
 * Turns the XML model files of a folder into a list of models and finds one by name. LoadFolder
 * sorts the file names and passes them to LoadFile, where expat calls StartElement and EndElement;
 * these share a ParseState whose depth tells Device elements from their children. The finished
 * models keep plain text, which Value, Has and Number look up on demand. A pointer from Find
 * points into the list, so loading has to be over before one is taken.
 */
#include "model_catalog.h"

#include <dirent.h>
#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

// "203 dpi" gives 203, "-5" gives -5 and "dpi" gives 0, so a caller cannot tell text without a
// number from a real 0.
long LeadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    // Digits stop counting once the value reaches 100000000, which keeps it within a 32-bit long:
    // "12345678901" gives 123456789.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000000) {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    return negative ? -value : value;
}

// A missing attribute and an empty one look the same here; Has tells them apart.
std::string EmulatedModel::Value(const std::string& section, const std::string& key) const {
    auto s = sections.find(section);
    if (s == sections.end()) {
        return {};
    }
    auto v = s->second.find(key);
    return v == s->second.end() ? std::string() : v->second;
}

bool EmulatedModel::Has(const std::string& section, const std::string& key) const {
    auto s = sections.find(section);
    return s != sections.end() && s->second.count(key) != 0;
}

long EmulatedModel::Number(const std::string& section, const std::string& key) const {
    return LeadingNumber(Value(section, key));
}

uint32_t EmulatedModel::ModelId() const {
    auto it = attributes.find("ModelID");
    return it == attributes.end() ? 0 : static_cast<uint32_t>(LeadingNumber(it->second));
}

std::string EmulatedModel::ReportedName() const {
    auto it = attributes.find("ModelName");
    if (it != attributes.end() && !it->second.empty()) {
        return it->second;
    }
    it = attributes.find("id");
    return it == attributes.end() ? std::string() : it->second;
}

bool EmulatedModel::IsGeneric() const {
    auto it = attributes.find("ModelName");
    return ModelId() == 10000 && it != attributes.end() && it->second == "Printer";
}

uint8_t EmulatedModel::IdByte() const {
    uint32_t id = ModelId();
    return id < 128 ? static_cast<uint8_t>(id) : 1;
}

namespace {

// Collects Device elements that are direct children of the document element.
struct ParseState {
    std::vector<EmulatedModel>* models;
    // The document element has depth 1, a Device 2 and its children 3; deeper elements are counted
    // but not stored.
    int depth = 0;
    bool inDevice = false;
};

std::map<std::string, std::string> AttributeMap(const XML_Char** attributes) {
    // expat passes names and values in turn, ended by a null pointer, hence the step of two.
    std::map<std::string, std::string> result;
    for (int i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        result.emplace(attributes[i], attributes[i + 1]);
    }
    return result;
}

void XMLCALL StartElement(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* state = static_cast<ParseState*>(user);
    ++state->depth;
    std::string element(name);
    if (state->depth == 2 && element == "Device") {
        state->models->push_back(EmulatedModel{AttributeMap(attributes), {}});
        state->inDevice = true;
    } else if (state->depth == 3 && state->inDevice) {
        // The first child of a name counts, as for the library.
        state->models->back().sections.emplace(element, AttributeMap(attributes));
    }
}

void XMLCALL EndElement(void* user, const XML_Char*) {
    auto* state = static_cast<ParseState*>(user);
    // depth still belongs to the element being closed, since it is lowered last. The end of a
    // child at depth 3 therefore leaves inDevice set for the next child.
    if (state->depth == 2) {
        state->inDevice = false;
    }
    --state->depth;
}

}  // namespace

bool CModelCatalog::LoadFile(const std::string& path, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path;
        return false;
    }
    std::string text;
    char chunk[8192];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    std::fclose(file);

    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        &XML_ParserFree);
    if (!parser) {
        error = "out of memory";
        return false;
    }
    // Models are collected here first and added to the catalog after a complete parse, so a broken
    // file contributes none of its devices.
    std::vector<EmulatedModel> found;
    ParseState state{&found};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), StartElement, EndElement);
    // The final 1 marks this as the whole document, so a file that breaks off early is an error
    // too.
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_ERROR) {
        error = path + ":" + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                XML_ErrorString(XML_GetErrorCode(parser.get()));
        return false;
    }
    models.insert(models.end(), found.begin(), found.end());
    return true;
}

bool CModelCatalog::LoadFolder(const std::string& folder, std::string& error) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        error = "cannot read the folder " + folder;
        return false;
    }
    std::vector<std::string> files;
    while (dirent* entry = readdir(dir)) {
        std::string name(entry->d_name);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            files.push_back(folder + "/" + name);
        }
    }
    closedir(dir);
    // readdir gives no fixed order; sorting keeps the first model, the default of Find, the same
    // from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        if (!LoadFile(file, error)) {
            return false;
        }
    }
    if (models.empty()) {
        error = "no Device element in the *.xml files of " + folder;
        return false;
    }
    return true;
}

const EmulatedModel* CModelCatalog::Find(const std::string& name) const {
    for (const auto& model : models) {
        if (name.empty() ? !model.IsGeneric() : model.ReportedName() == name) {
            return &model;
        }
    }
    // An id is tried only after no model has this name, so a model's name wins over another
    // model's id.
    if (!name.empty()) {
        for (const auto& model : models) {
            auto id = model.attributes.find("id");
            if (id != model.attributes.end() && id->second == name) {
                return &model;
            }
        }
    }
    return nullptr;
}
