// The description of a port that an installer registers: the elements of an XML property list
// (<property id="..." type="..." value="..."/>), read into the fields the registration uses and
// the further properties it writes as they are.
//
// Values may carry the five standard XML entities (&amp; &lt; &gt; &quot; &apos;); they are
// decoded, so that a list written by the configuration export (which escapes them) reads back
// exactly. An "&" that starts none of them is kept as it stands, as in lists of older tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qvx {

struct XMLNode;

// The longest id, type or value of a description element, in characters.
constexpr size_t kDescriptionFieldLength = 63;
constexpr uint32_t kDescriptionNumberAbsent = 0xFFFFFFFFu;

struct PortDescriptionProperty {
    std::u16string id;
    std::u16string type;  // "number", "string" or "binary"; others are skipped when written
    std::u16string value;
};

struct PortDescription {
    bool hasConfigurationPath = false;  // an element "ConfigurationPath", with a value or none
    QvxChar configurationPath[kDescriptionFieldLength + 1] = {};
    QvxChar portName[kDescriptionFieldLength + 1] = {};
    QvxChar modelName[kDescriptionFieldLength + 1] = {};
    uint32_t portType = 0;
    uint32_t deviceId = 0;
    uint32_t installFromXRN4 = 0;
    uint32_t baudRate = kDescriptionNumberAbsent;
    uint32_t byteSize = kDescriptionNumberAbsent;
    uint32_t parity = kDescriptionNumberAbsent;
    uint32_t stopBits = kDescriptionNumberAbsent;
    uint32_t flowControl = kDescriptionNumberAbsent;
    uint32_t svtInstall = 0;
    std::vector<PortDescriptionProperty> extraProperties;  // in document order
};

// Reads the elements of the sibling chain that starts at first (elements without an "id" are not
// properties and are passed over). A field longer than kDescriptionFieldLength characters, after
// decoding, is refused rather than cut, and so is a chain without any property: a cut device path or host name would register a port
// that cannot be opened. Returns 0, QVX_E_INVALID_PARAMETER (a field too long) or
// QVX_E_INVALID_HANDLE (out of memory); on failure the description is left as it was.
uint32_t ReadPortDescription(const XMLNode* first, PortDescription* description);

// Decodes the five standard entities of text into out (capacity characters with the zero).
// False when the decoded text does not fit.
bool DecodeXmlEntities(const QvxChar* text, QvxChar* out, size_t capacity);
// The text with & < > " ' replaced by their entities, for an attribute value in double quotes.
std::u16string EscapeXmlValue(const QvxChar* text);

// A decimal number: an optional "-" (two's complement, as the list writes signed numbers), then
// digits up to the first other character; 0 when there is none.
uint32_t ParseDescriptionNumber(const QvxChar* text);

}  // namespace qvx
