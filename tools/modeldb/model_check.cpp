/*
 * Checks a model database in two stages and gathers the findings as sentences in one vector that
 * the helpers receive by pointer. CheckModelDatabase first looks at the raw bytes and the quoted
 * values, then parses the text and walks the children of the document element. CheckDevice takes
 * one Device, CheckChild one element inside it and CheckValue one attribute value. The elements
 * and attributes that are accepted come from the table in Schema(), apart from one element whose
 * attribute names follow a pattern. Rules that span devices, such as a shared ModelID, are applied
 * after the walk, once the entries have been gathered.
 */
#include "model_check.h"

#include <map>
#include <set>

#include "model/xml_parser.h"
#include "platform/wide.h"

namespace qvx {

namespace {

// Selects the syntax CheckValue applies to an attribute value. An empty value passes for each
// kind, and a new kind needs its own case there.
enum class Kind { kNumber, kText, kNumberList, kPairList, kBitList };

// One element a Device may contain, with the attributes it may carry. Nothing here is mandatory:
// an attribute that is listed but absent from the file is not reported.
struct ElementSchema {
    const char* element;
    std::map<std::string, Kind> attributes;
};

// The table is built on the first call and shared afterwards, so CheckChild can hold iterators
// into it. OfflineCommand_DLEEOT has no row because CheckChild tests its attribute names by
// pattern. Names are compared exactly, including case.
const std::vector<ElementSchema>& Schema() {
    static const std::vector<ElementSchema> schema = {
        {"OfflineCommand_DLEDC4", {{"fn7m1", Kind::kNumber}}},
        {"SetMSW", {{"BusyCondition", Kind::kNumber}, {"StatusNotice", Kind::kNumber}}},
        {"GetInfo",
         {{"TakenSensor", Kind::kNumber},
          {"CustomizeValue", Kind::kNumberList},
          {"RealTimeInkStatus", Kind::kNumber},
          {"TypeInfo", Kind::kNumber},
          {"Type112", Kind::kNumber},
          {"MultiFont", Kind::kNumber},
          {"DeflateSupport", Kind::kNumber},
          {"Resolution", Kind::kNumber}}},
        {"EnableASB",
         {{"BaseASB", Kind::kNumber},
          {"OfflineResponse", Kind::kNumber},
          {"PrintAndFeed", Kind::kNumber},
          {"EndActionFeel", Kind::kNumber},
          {"BatchASB", Kind::kNumber},
          {"InkASB", Kind::kNumber},
          {"BatteryASB", Kind::kNumber},
          {"ExtASB", Kind::kNumber},
          {"PresenterASB", Kind::kNumber}}},
        {"BitCustomize", {{"Value", Kind::kPairList}}},
        {"BitCustomizeReverseBit", {{"Value", Kind::kBitList}, {"Type", Kind::kNumber}}},
        {"ProcessID", {{"Type", Kind::kNumber}}},
        {"PrintBehavior", {{"PaperEndFail", Kind::kNumber}}},
        {"InterruptPrinting", {{"Value", Kind::kNumber}, {"ReleaseActive", Kind::kNumber}}},
        {"InitializeSupport",
         {{"SimpleCheckSupport", Kind::kNumber},
          {"OfflineCheckSupport", Kind::kNumber},
          {"RetryInitializeIfOnline", Kind::kNumber}}},
        {"DMATransfer", {{"Value", Kind::kNumber}}},
        {"PowerOnNotice", {{"Type", Kind::kText}}},
        {"RealTimeCancel", {{"Value", Kind::kNumber}}},
    };
    return schema;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A whole decimal number, optional sign; empty counts as "no" and is accepted.
bool IsNumber(const std::string& text) {
    // Callers that need a value must test for empty themselves, as the list checks and CheckDevice
    // do.
    if (text.empty()) {
        return true;
    }
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // A lone "-" or "+" has no digit for the loop to reject, so it has to be refused here.
    if (i == text.size()) {
        return false;
    }
    // Neither length nor range is limited, so a caller that converts the text must bound it first.
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i])) {
            return false;
        }
    }
    return true;
}

// Keeps empty parts: "1,,2" gives "1", "" and "2", "1," gives "1" and "", and an empty text gives
// one empty part. The list checks rely on this to notice stray separators.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool IsNumberList(const std::string& text) {
    for (const std::string& part : Split(text, ',')) {
        // The separate test for empty is needed because IsNumber accepts an empty text; without it
        // "1,,2" would pass.
        if (part.empty() || !IsNumber(part)) {
            return false;
        }
    }
    return true;
}

bool IsPairList(const std::string& text) {
    for (const std::string& part : Split(text, ',')) {
        // Cutting at the first colon also rejects a part with two: "1:2:3" leaves "2:3" on the
        // right, which is not a number. ":5" and "5:" fail the position tests, since IsNumber
        // would accept their empty side.
        const size_t colon = part.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == part.size() ||
            !IsNumber(part.substr(0, colon)) || !IsNumber(part.substr(colon + 1))) {
            return false;
        }
    }
    return true;
}

// Byte-bit positions ("10", byte 1 bit 0) separated by ":" or ",", in source:target pairs.
bool IsBitList(const std::string& text, std::string* why) {
    // Counts positions, not pairs. "10:20,11:21" gives 4 and passes, while "10:20,11" gives 3 and
    // fails the test for an even count at the end. The text in why is set only when the result is
    // false.
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        // The length test comes first so that text[i + 1] is read only when it exists. The
        // position in the message counts from 1.
        if (i + 1 >= text.size() || !IsDigit(text[i]) || !IsDigit(text[i + 1])) {
            *why = "expects two digits (byte 1-4, bit 0-7) at character " + std::to_string(i + 1);
            return false;
        }
        // Both characters are known to be digits here, so the bit needs only an upper limit: "47"
        // passes, "48" and "51" do not.
        if (text[i] < '1' || text[i] > '4' || text[i + 1] > '7') {
            *why = "position " + text.substr(i, 2) + " is outside bytes 1-4, bits 0-7";
            return false;
        }
        ++count;
        i += 2;
        if (i < text.size() && (text[i] == ':' || text[i] == ',')) {
            ++i;
        }
    }
    if (count % 2 != 0) {
        *why = "has an unpaired last position, which is ignored";
        return false;
    }
    return true;
}

// OfflineCommand_DLEEOT takes n1..n6 and n<0|7|8>a<digit>.
bool IsRealTimeStatusName(const std::string& name) {
    // The two forms do not mix: "n1" and "n7a3" are accepted, "n7" and "n1a3" are not.
    if (name.size() == 2 && name[0] == 'n' && name[1] >= '1' && name[1] <= '6') {
        return true;
    }
    return name.size() == 4 && name[0] == 'n' && (name[1] == '0' || name[1] == '7' || name[1] == '8') &&
           name[2] == 'a' && IsDigit(name[3]);
}

std::string Narrow(const QvxChar* text) {
    return WideToUtf8(text);
}

// Returns an empty string both for a missing attribute and for an empty one; HasAttribute tells
// the two apart.
std::string Attribute(const XMLNode* node, const char* name) {
    QvxChar value[kMaxPath];
    if (CXMLParser::GetAttribute(node, Utf8ToWide(name).c_str(), value) != 1) {
        return std::string();
    }
    return Narrow(value);
}

bool HasAttribute(const XMLNode* node, const char* name) {
    QvxChar value[kMaxPath];
    return CXMLParser::GetAttribute(node, Utf8ToWide(name).c_str(), value) == 1;
}

// Builds the prefix of the messages about one device, for example "Device #3 (ModelID 10000,
// Printer)". The name is left out when it is empty, and the number helps to find a device whose
// ModelID is missing.
std::string DeviceLabel(size_t index, const XMLNode* device) {
    std::string label = "Device #" + std::to_string(index) + " (ModelID " + Attribute(device, "ModelID");
    const std::string name = Attribute(device, "ModelName");
    if (!name.empty()) {
        label += ", " + name;
    }
    return label + ")";
}

// Adds at most one problem for a value. The list kinds skip an empty value explicitly because
// their parsers would reject it or have nothing to judge, while kNumber leaves that decision to
// IsNumber.
void CheckValue(const std::string& where, const std::string& attribute, Kind kind, const std::string& value,
                std::vector<std::string>* problems) {
    std::string why;
    switch (kind) {
        case Kind::kNumber:
            if (!IsNumber(value)) {
                problems->push_back(where + ": " + attribute + "=\"" + value + "\" is not a number");
            }
            break;
        case Kind::kNumberList:
            if (!value.empty() && !IsNumberList(value)) {
                problems->push_back(where + ": " + attribute + "=\"" + value +
                                    "\" is not a comma-separated list of numbers");
            }
            break;
        case Kind::kPairList:
            if (!value.empty() && !IsPairList(value)) {
                problems->push_back(where + ": " + attribute + "=\"" + value +
                                    "\" is not a list of pairs a:b");
            }
            break;
        case Kind::kBitList:
            if (!value.empty() && !IsBitList(value, &why)) {
                problems->push_back(where + ": " + attribute + "=\"" + value + "\" " + why);
            }
            break;
        case Kind::kText:
            break;
    }
}

// Checks one element of a device against the pattern rule or its row in Schema(). The set seen
// belongs to one device, so the same element in another Device is no repetition.
void CheckChild(const std::string& label, const XMLNode* child, std::set<std::string>* seen,
                std::vector<std::string>* problems) {
    const std::string element = Narrow(child->name);
    const std::string where = label + " <" + element + ">";
    // insert reports false in second when the name was already there. The repeated element is
    // still checked below, so its own mistakes are listed as well.
    if (!seen->insert(element).second) {
        problems->push_back(where + ": repeated element; only the first one counts");
    }
    // This element must be handled before the table search, which would report it as unknown.
    if (element == "OfflineCommand_DLEEOT") {
        for (const XMLAttribute* a = child->attributes; a != nullptr; a = a->next) {
            const std::string name = Narrow(a->name);
            if (!IsRealTimeStatusName(name)) {
                problems->push_back(where + ": unknown attribute " + name);
            } else {
                CheckValue(where, name, Kind::kNumber, Narrow(a->value), problems);
            }
        }
        return;
    }
    for (const ElementSchema& schema : Schema()) {
        if (element != schema.element) {
            continue;
        }
        for (const XMLAttribute* a = child->attributes; a != nullptr; a = a->next) {
            const std::string name = Narrow(a->name);
            const auto known = schema.attributes.find(name);
            if (known == schema.attributes.end()) {
                problems->push_back(where + ": unknown attribute " + name);
            } else {
                CheckValue(where, name, known->second, Narrow(a->value), problems);
            }
        }
        return;
    }
    // Reached only when no row matched, since both branches above return.
    problems->push_back(label + ": unknown element <" + element + ">");
}

// Checks the attributes of one Device, then its ModelID, then its child elements. Comparison with
// other devices is left to CheckModelDatabase.
void CheckDevice(size_t index, const XMLNode* device, std::vector<std::string>* problems) {
    const std::string label = DeviceLabel(index, device);
    for (const XMLAttribute* a = device->attributes; a != nullptr; a = a->next) {
        const std::string name = Narrow(a->name);
        if (name != "ModelID" && name != "ModelName" && name != "id") {
            problems->push_back(label + ": unknown attribute " + name);
        }
    }
    const std::string id = Attribute(device, "ModelID");
    // The order of the tests matters. Signs are refused although IsNumber allows them, so the
    // conversion in the last test sees digits only, and at most 12 of them, which cannot overflow
    // unsigned long long. "0" and "000" both convert to 0 and are reported.
    if (!HasAttribute(device, "ModelID")) {
        problems->push_back(label + ": no ModelID");
    } else if (id.empty() || !IsNumber(id) || id[0] == '-' || id[0] == '+') {
        problems->push_back(label + ": ModelID=\"" + id + "\" is not a number");
    } else if (std::stoull(id.substr(0, 12)) == 0) {
        problems->push_back(label + ": ModelID 0 can never be selected");
    }
    std::set<std::string> seen;
    for (const XMLNode* child = device->firstChild; child != nullptr; child = child->nextSibling) {
        CheckChild(label, child, &seen, problems);
    }
}

// Quoted texts the reader would cut to 259 characters.
void CheckLongValues(const std::string& text, std::vector<std::string>* problems) {
    // Counts from 1 and, when a value is reported, still holds the line of its opening quote.
    size_t line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
        } else if (text[i] == '"') {
            const size_t close = text.find('"', i + 1);
            // Without a closing quote the remaining quotes cannot be paired, so the scan ends.
            if (close == std::string::npos) {
                problems->push_back("line " + std::to_string(line) + ": unterminated quoted value");
                return;
            }
            // With the opening quote at offset 10 and the closing one at 271, the length is 271 -
            // 10 - 1 = 260, the first that is reported; 259 still fits.
            if (close - i - 1 > kMaxPath - 1) {
                problems->push_back("line " + std::to_string(line) + ": value of " +
                                    std::to_string(close - i - 1) + " characters is cut to " +
                                    std::to_string(kMaxPath - 1));
            }
            // The jump to the closing quote skips the main loop's newline count, so line breaks
            // inside the value are added here.
            for (size_t j = i; j < close; ++j) {
                line += text[j] == '\n' ? 1 : 0;
            }
            // The loop's own increment then steps past the closing quote, which would otherwise be
            // taken for the start of another value.
            i = close;
        }
    }
}

}  // namespace

// Problems accumulate in the order of the checks, and an empty result means none were found. The
// only early return is for a text without a document element.
std::vector<std::string> CheckModelDatabase(const std::string& text) {
    std::vector<std::string> problems;
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) {
        problems.push_back("zero byte at offset " + std::to_string(zero) +
                           ": the library stops reading there");
    }
    // Stops at the first byte outside ASCII, so a file full of such bytes yields one message and
    // not thousands.
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            problems.push_back("byte " + std::to_string(static_cast<unsigned char>(text[i])) + " at offset " +
                               std::to_string(i) + ": only ASCII text is read as written");
            break;
        }
    }
    CheckLongValues(text, &problems);
    // Only the part before a zero byte is parsed, matching the message above.
    std::u16string wide(text.begin(), text.begin() + (zero == std::string::npos ? text.size() : zero));
    // Where char is signed, copying the range turns byte 0xE9 into 0xFFE9. Writing each unit again
    // through unsigned char gives 0x00E9.
    for (size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<unsigned char>(text[i]);
    }
    CXMLParser parser;
    parser.Parse(wide.data(), static_cast<uint32_t>(wide.size()));
    const XMLNode* document = parser.GetDocumentElement();
    if (document == nullptr) {
        problems.push_back("no document element");
        return problems;
    }
    // The checks continue after this message, so the same file can also be reported for lacking
    // the generic entry.
    if (Narrow(document->name) == "xml") {
        problems.push_back(
            "an <?xml ...?> declaration becomes the document element: no Device would be found");
    }
    for (const XMLNode* extra = document->nextSibling; extra != nullptr; extra = extra->nextSibling) {
        problems.push_back("element <" + Narrow(extra->name) + "> after the document element is ignored");
    }
    // Filled during the walk and judged afterwards, because whether a ModelID is shared is known
    // only when the last Device has been read.
    std::map<std::string, std::vector<std::pair<size_t, std::string>>> byId;  // ModelID -> (index, name)
    bool generic = false;
    size_t index = 0;
    for (const XMLNode* node = document->firstChild; node != nullptr; node = node->nextSibling) {
        if (Narrow(node->name) != "Device") {
            problems.push_back("unknown element <" + Narrow(node->name) + "> in <" + Narrow(document->name) +
                               ">");
            continue;
        }
        // Counts Device elements only, from 1; an unknown element in between does not shift the
        // numbers.
        ++index;
        CheckDevice(index, node, &problems);
        const std::string id = Attribute(node, "ModelID");
        const std::string name = Attribute(node, "ModelName");
        byId[id].push_back({index, name});
        // Both values must match as text and in the same Device.
        generic = generic || (id == "10000" && name == "Printer");
    }
    for (const auto& [id, entries] : byId) {
        if (entries.size() < 2) {
            continue;
        }
        // For three devices with one ModelID and the names "A", "" and "A", the second is reported
        // for having no name and the third as a repetition. The first is accepted, because the set
        // holds only names met earlier.
        std::set<std::string> names;
        for (const auto& [number, name] : entries) {
            if (name.empty()) {
                problems.push_back("Device #" + std::to_string(number) + ": ModelID " + id +
                                   " is shared with other devices but has no ModelName to tell it apart");
            } else if (!names.insert(name).second) {
                problems.push_back("Device #" + std::to_string(number) + ": ModelID " + id +
                                   " with ModelName " + name + " repeats an earlier entry");
            }
        }
    }
    if (!generic) {
        problems.push_back("no generic entry Device ModelID=\"10000\" ModelName=\"Printer\"");
    }
    return problems;
}

}  // namespace qvx
