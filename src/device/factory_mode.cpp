/*
 * Starts from the built-in factory mode sequences and lets each registry value that parses replace
 * its own field, so one bad value leaves the other two untouched.
 */
#include "device/factory_mode.h"

#include <cstring>
#include <string>

#include "device/check_replies.h"
#include "platform/settings.h"

namespace qvx {
namespace {

const char16_t kFactoryModeKey[] = u"SOFTWARE\\TAVON\\Quorvex\\FactoryMode";

void ReadSequence(const char16_t* name, uint8_t* bytes, size_t count) {
    std::u16string text;
    // Parsing goes to a scratch buffer, so a value that fails halfway cannot overwrite part of the
    // default; count may be at most 5.
    uint8_t parsed[5] = {};
    if (RegReadString(kFactoryModeKey, name, &text) && ParseHexBytes(text, parsed, count))
        std::memcpy(bytes, parsed, count);
}

}  // namespace

FactoryModeSequences DefaultFactoryModeSequences() {
    return FactoryModeSequences{
        {0x1F, 0x46, 0x4D}, {0x45, 0x4E, 0x54, 0x45, 0x52}, {0x4C, 0x45, 0x41, 0x56, 0x45}};
}

FactoryModeSequences ReadFactoryModeSequences() {
    FactoryModeSequences sequences = DefaultFactoryModeSequences();
    ReadSequence(u"Prefix", sequences.prefix, 3);
    ReadSequence(u"EnterSequence", sequences.enter, 5);
    ReadSequence(u"LeaveSequence", sequences.leave, 5);
    return sequences;
}

}  // namespace qvx
