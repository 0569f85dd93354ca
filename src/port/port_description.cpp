/*
 * Turns a chain of XML property elements into a PortDescription and supplies the text conversions
 * this needs. ReadPortDescription fetches id, type and value of an element through ReadField, and
 * ApplyProperty routes the value by its id to a text field, a numeric field, the port type, the
 * svtInstall flag or the list of extra properties. The result is collected in a local description,
 * which replaces the caller's only after the whole chain was accepted. DecodeXmlEntities and
 * EscapeXmlValue share one entity table, so that decoding undoes escaping.
 */
#include "port/port_description.h"

#include <new>

#include "model/xml_parser.h"
#include "platform/wide.h"
#include "port/port_name.h"
#include "quorvex/quorvex.h"

namespace qvx {

namespace {

// No entity here is the beginning of another, so the order of the table does not affect decoding;
// a new entry has to keep that.
const struct {
    const QvxChar* entity;
    QvxChar character;
} kEntities[] = {
    {u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}, {u"&apos;", u'\''},
};

bool StartsWith(const QvxChar* text, const QvxChar* prefix) {
    while (*prefix != 0) {
        if (*text != *prefix)
            return false;
        ++text;
        ++prefix;
    }
    return true;
}

// One attribute of an element, decoded. False when it is too long for a description field; a
// raw value that filled the reader's whole buffer may have been cut there and counts as too long.
bool ReadField(const XMLNode* node, const QvxChar* name, QvxChar* field) {
    // The raw text has its own buffer because entities make it longer than the decoded field:
    // &quot; takes six characters for one.
    QvxChar raw[kMaxPath];
    CXMLParser::GetAttribute(node, name, raw);
    if (WideLength(raw) >= kMaxPath - 1)
        return false;
    return DecodeXmlEntities(raw, field, kDescriptionFieldLength + 1);
}

// Maps an id to the numeric member it fills, through pointers to members; null tells ApplyProperty
// to try the remaining ids.
uint32_t* NumberField(PortDescription* description, const QvxChar* id) {
    const struct {
        const QvxChar* id;
        uint32_t PortDescription::*field;
    } kNumbers[] = {
        {u"DeviceID", &PortDescription::deviceId},
        {u"InstallFromXRN4", &PortDescription::installFromXRN4},
        {u"BaudRate", &PortDescription::baudRate},
        {u"ByteSize", &PortDescription::byteSize},
        {u"Parity", &PortDescription::parity},
        {u"StopBits", &PortDescription::stopBits},
        {u"FlowControl", &PortDescription::flowControl},
    };
    for (const auto& number : kNumbers)
        if (WideCompare(id, number.id) == 0)
            return &(description->*number.field);
    return nullptr;
}

// The returned buffers all hold kDescriptionFieldLength + 1 characters, which ApplyProperty relies
// on when it copies; a text field of another size cannot simply be added.
QvxChar* TextField(PortDescription* description, const QvxChar* id) {
    if (WideCompare(id, u"ConfigurationPath") == 0)
        return description->configurationPath;
    if (WideCompare(id, u"PortName") == 0)
        return description->portName;
    if (WideCompare(id, u"ModelName") == 0)
        return description->modelName;
    return nullptr;
}

// Applies one element to the description; false when out of memory.
bool ApplyProperty(PortDescription* description, const QvxChar* id, const QvxChar* type,
                   const QvxChar* value) {
    if (QvxChar* text = TextField(description, id)) {
        WideCopy(text, kDescriptionFieldLength + 1, value);
        if (text == description->configurationPath)
            description->hasConfigurationPath = true;
    } else if (uint32_t* number = NumberField(description, id)) {
        *number = ParseDescriptionNumber(value);
    } else if (WideCompare(id, u"PortType") == 0) {
        // A text that names no connection type gives 0 and leaves portType as it was; "USB" gives
        // 3.
        const uint32_t type = ConnectionTypeNumber(value);
        if (type != 0)
            description->portType = type;
    } else if (WideCompare(id, u"SVTInstall") == 0) {
        // Reduced to a flag: "2" and "-1" both store 1, while a text without leading digits, such
        // as "true", stores 0.
        description->svtInstall = ParseDescriptionNumber(value) != 0 ? 1 : 0;
    } else {
        try {
            description->extraProperties.push_back({id, type, value});
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Works in a single pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". capacity must be at least 1, since the zero is written even for an empty text. After
// false, out has no terminating zero and must be discarded.
bool DecodeXmlEntities(const QvxChar* text, QvxChar* out, size_t capacity) {
    size_t used = 0;
    while (*text != 0) {
        QvxChar character = *text;
        size_t consumed = 1;
        if (character == u'&') {
            for (const auto& entity : kEntities) {
                if (StartsWith(text, entity.entity)) {
                    character = entity.character;
                    consumed = WideLength(entity.entity);
                    break;
                }
            }
        }
        if (used + 1 >= capacity)
            return false;
        out[used++] = character;
        text += consumed;
    }
    out[used] = 0;
    return true;
}

// An "&" is escaped even where it already starts an entity, so "&lt;" becomes "&amp;lt;" and
// decodes back to the same text. A null text gives an empty string.
std::u16string EscapeXmlValue(const QvxChar* text) {
    std::u16string escaped;
    for (; text != nullptr && *text != 0; ++text) {
        const QvxChar* replacement = nullptr;
        for (const auto& entity : kEntities)
            if (entity.character == *text)
                replacement = entity.entity;
        if (replacement != nullptr)
            escaped += replacement;
        else
            escaped += *text;
    }
    return escaped;
}

// Arithmetic is modulo 2^32: "4294967296" gives 0, and "-1" gives 0xFFFFFFFF, which equals
// kDescriptionNumberAbsent, so a BaudRate of "-1" looks like one that was not given.
uint32_t ParseDescriptionNumber(const QvxChar* text) {
    const bool negative = *text == u'-';
    if (negative)
        ++text;
    uint32_t value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text)
        value = value * 10 + uint32_t(*text - u'0');
    return negative ? 0u - value : value;
}

uint32_t ReadPortDescription(const XMLNode* first, PortDescription* description) {
    PortDescription read;
    bool anyProperty = false;
    for (const XMLNode* node = first; node != nullptr; node = node->nextSibling) {
        QvxChar id[kDescriptionFieldLength + 1], type[kDescriptionFieldLength + 1],
            value[kDescriptionFieldLength + 1];
        // Lengths are checked before the id is looked at, so an overlong type or value refuses the
        // chain even on an element that has no id.
        if (!ReadField(node, u"id", id) || !ReadField(node, u"type", type) ||
            !ReadField(node, u"value", value))
            return QVX_E_INVALID_PARAMETER;
        if (id[0] == 0)
            continue;
        anyProperty = true;
        // When an id occurs twice, the later element overwrites a fixed field, whereas extra
        // properties are appended and both stay.
        if (!ApplyProperty(&read, id, type, value))
            return QVX_E_INVALID_HANDLE;
    }
    // Nothing to register: an empty list, or one whose elements are no properties.
    if (!anyProperty)
        return QVX_E_INVALID_PARAMETER;
    try {
        *description = std::move(read);
    } catch (const std::bad_alloc&) {
        return QVX_E_INVALID_HANDLE;
    }
    return 0;
}

}  // namespace qvx
