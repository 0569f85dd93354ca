// The description reader of port registrations over arbitrary wide text, and the property-list
// round trip: values made of arbitrary characters, written as the configuration export writes
// them and read back as a registration reads them, come back exactly or are refused whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/port_property_list.h"
#include "model/xml_parser.h"
#include "platform/wide.h"
#include "port/port_description.h"

namespace {

using namespace qvx;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

bool FieldIsSound(const QvxChar* field) {
    return WideLengthBounded(field, kDescriptionFieldLength + 1) <= kDescriptionFieldLength;
}

void FuzzReader(const QvxChar* text, size_t length) {
    CXMLParser parser;
    parser.Parse(text, static_cast<uint32_t>(length));
    const XMLNode* document = parser.GetDocumentElement();
    PortDescription description;
    if (document == nullptr || ReadPortDescription(document->firstChild, &description) != 0)
        return;
    Check(FieldIsSound(description.configurationPath) && FieldIsSound(description.portName) &&
          FieldIsSound(description.modelName));
    for (const PortDescriptionProperty& property : description.extraProperties)
        Check(property.id.size() <= kDescriptionFieldLength &&
              property.value.size() <= kDescriptionFieldLength);
}

// Splits the input into values at each 0xFFFF character; a zero ends a value's text early, as it
// would end the stored text.
std::vector<std::u16string> Values(const QvxChar* text, size_t length) {
    std::vector<std::u16string> values(1);
    for (size_t i = 0; i < length && values.size() < 16; ++i) {
        if (text[i] == 0xFFFF)
            values.emplace_back();
        else if (text[i] != 0)
            values.back() += text[i];
    }
    return values;
}

void FuzzRoundTrip(const QvxChar* text, size_t length) {
    const std::vector<std::u16string> values = Values(text, length);
    std::u16string list = u"<xmlroot>";
    AppendPropertyLine(&list, u"ConfigurationPath", false, u"QK/");
    std::vector<std::u16string> ids;
    for (size_t i = 0; i < values.size(); ++i) {
        ids.push_back(u"extra" + Utf8ToWide(std::to_string(i)));
        AppendPropertyLine(&list, ids.back().c_str(), false, values[i].c_str());
    }
    list += u"</xmlroot>";

    CXMLParser parser;
    parser.Parse(list.data(), static_cast<uint32_t>(list.size()));
    const XMLNode* document = parser.GetDocumentElement();
    Check(document != nullptr);
    PortDescription description;
    const uint32_t result = ReadPortDescription(document->firstChild, &description);
    bool allFit = true;
    for (const std::u16string& value : values)
        allFit = allFit && value.size() <= kDescriptionFieldLength &&
                 EscapeXmlValue(value.c_str()).size() < kMaxPath - 1;
    if (!allFit) {
        Check(result != 0);  // refused whole, never cut
        return;
    }
    Check(result == 0);
    Check(WideCompare(description.configurationPath, u"QK/") == 0);
    Check(description.extraProperties.size() == values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        Check(description.extraProperties[i].id == ids[i]);
        Check(description.extraProperties[i].type == u"string");
        Check(description.extraProperties[i].value == values[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t length = (size - 1) / 2;
    // Exactly the given characters, no terminator: a read past the length is caught.
    std::unique_ptr<QvxChar[]> text(new QvxChar[length == 0 ? 1 : length]);
    std::memcpy(text.get(), data + 1, length * 2);
    if (data[0] & 1)
        FuzzReader(text.get(), length);
    else
        FuzzRoundTrip(text.get(), length);
    return 0;
}
