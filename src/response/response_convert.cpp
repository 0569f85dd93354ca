/*
 * Builds the payload that one table row asks for from the raw response bytes. ConvertPayload tests
 * the row's flags in a fixed order: empty, status bits, nothing to strip, and last the text cases.
 * For those it cuts header and terminator off and hands the remaining range to one builder. The
 * builders only read that range and write little-endian numbers or 16-bit characters into a buffer
 * of their own, from which the result is created. No state is kept between calls, and raw is not
 * freed here.
 */
#include "response/response_convert.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace qvx {

namespace {

bool IsDigit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

void PutChar16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

// Bytes from 0x80 up fill the high half with ones: 0xE9 becomes 0xFFE9, while 0x41 becomes 0x0041.
uint16_t SignExtend(uint8_t byte) {
    return uint16_t(int16_t(int8_t(byte)));
}

// Payload builders; each returns null when out of memory.
CEventData* NumberList(const uint8_t* text, uint32_t length) {
    // Counts separators, not numbers, up to the first foreign byte. Digits after the last
    // separator are therefore dropped: "12", 0x1F, "7" gives only 12, and a closing zero byte adds
    // the 7.
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = text[i];
        if (byte == 0x1F || byte == 0x00)
            ++count;
        else if (!IsDigit(byte))
            break;
    }
    uint8_t* out = count != 0 ? new (std::nothrow) uint8_t[count * 4] : nullptr;
    if (count != 0 && out == nullptr)
        return nullptr;
    uint32_t accumulator = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length && written < count; ++i) {
        uint8_t byte = text[i];
        if (IsDigit(byte)) {
            accumulator = accumulator * 10 + (byte - '0');
        } else if (byte == 0x1F || byte == 0x00) {
            // Two separators in a row store a 0, so later entries keep their position.
            PutU32(out + 4 * written++, accumulator);
            accumulator = 0;
        } else {
            break;
        }
    }
    CEventData* result = CEventData::Create(out, count * 4);
    delete[] out;
    return result;
}

CEventData* CharacterText(const uint8_t* text, uint32_t length, bool asList) {
    uint64_t characters = uint64_t(length) + (asList ? 1 : 0);
    if (characters * 2 > 0xFFFFFFFFu)
        return nullptr;
    if (characters == 0)
        return CEventData::Create(nullptr, 0);
    // The buffer starts zeroed, and a list has one character more than the text, so it ends in a
    // zero character. "ab", 0x1F, "c" becomes a, b, 0, c, 0, which is 10 bytes.
    uint8_t* out = new (std::nothrow) uint8_t[characters * 2]();
    if (out == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < length; ++i) {
        uint16_t character = (asList && text[i] == 0x1F) ? 0 : SignExtend(text[i]);
        PutChar16(out + 2 * i, character);
    }
    CEventData* result = CEventData::Create(out, uint32_t(characters * 2));
    delete[] out;
    return result;
}

// False when the text is not a well-formed counted list (the caller then delivers the text);
// otherwise *list is the list, or null when out of memory.
bool CountedList(const uint8_t* text, uint32_t length, CEventData** list) {
    if (length < 2 || (text[0] & 0x30) != 0x30)
        return false;
    uint32_t count = text[0] - 0x30u;
    // One count byte, three digits per entry and a closing zero byte: "2015120" plus the zero is 8
    // = 3 * 2 + 2 bytes and gives 15 and 120.
    if (length != 3 * count + 2 || text[length - 1] != 0)
        return false;
    for (uint32_t i = 1; i < length - 1; ++i) {
        if (!IsDigit(text[i]))
            return false;
    }
    // The count byte is at most 0xFF, so count is at most 0xCF and the entries fit.
    uint8_t out[4 * 0xD0];
    for (uint32_t n = 0; n < count; ++n) {
        const uint8_t* group = text + 1 + 3 * n;
        PutU32(out + 4 * n, 100u * (group[0] - '0') + 10u * (group[1] - '0') + (group[2] - '0'));
    }
    *list = CEventData::Create(out, count * 4);
    return true;
}

bool IsSpace(uint8_t byte) {
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

// A signed decimal number with the clamping of the C library's conversion.
CEventData* Number(const uint8_t* text, uint32_t length) {
    uint32_t i = 0;
    while (i < length && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t magnitude = 0;
    for (; i < length && IsDigit(text[i]); ++i) {
        // Growth stops once the magnitude passes 2^32, so it cannot overflow 64 bits. Further
        // digits are skipped, which is harmless because the value is already out of range and gets
        // clamped below.
        if (magnitude <= int64_t(1) << 32)
            magnitude = magnitude * 10 + (text[i] - '0');
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    uint8_t out[4];
    PutU32(out, uint32_t(int32_t(value)));
    return CEventData::Create(out, 4);
}

}  // namespace

CEventData* ConvertPayload(CEventData* raw, const ResponseDefinition& row) {
    const uint32_t flags = row.flags;
    if (flags & kFlagEmpty)
        return CEventData::Create(nullptr, 0);
    const uint8_t* bytes = raw->Data();
    uint32_t length = raw->Length();
    if (flags & kFlagStatusBits) {
        uint32_t taken = length < 4 ? length : 4;
        uint32_t value = 0;
        for (uint32_t i = 0; i < taken; ++i)
            value |= uint32_t(bytes[i]) << (8 * i);
        // Clears the row's header bits: 0x16 with a mask of 0x12 leaves 0x04.
        value &= ~row.headerMask;
        uint8_t out[4] = {};
        PutU32(out, value);
        // The payload keeps the length of raw. A longer response is copied whole and only its
        // first four bytes are replaced.
        CEventData* bits = length <= 4 ? CEventData::Create(out, length) : CEventData::Copy(*raw);
        if (bits != nullptr && length > 4)
            std::memcpy(bits->Data(), out, 4);
        return bits;
    }

    uint32_t strip = flags & kStripModeMask;
    // The result is the same object as raw here, so a caller must not free both.
    if (strip == 0)
        return raw;
    uint32_t begin = (strip & kStripHeader) ? row.headerLength : 0;
    uint32_t end = (strip & kStripTerminator) ? (length > 0 ? length - 1 : 0) : length;
    // Keeps the subtraction below from wrapping: 3 bytes with a 3-byte header and a stripped
    // terminator give end 2 and begin 3, hence empty text.
    if (begin > end)
        begin = end;
    const uint8_t* text = bytes + begin;
    uint32_t textLength = end - begin;

    // Each builder gives null only when out of memory; only text that is not what its row
    // expects (a malformed counted list) and rows without a builder deliver the stripped text.
    if (flags & kStripHeader) {
        // The flag pairs are tested before the single flags, because a list row also carries the
        // number or text flag and would otherwise be converted as one value.
        if ((flags & kFlagList) && (flags & kFlagNumber))
            return NumberList(text, textLength);
        if ((flags & kFlagList) && (flags & kFlagText))
            return CharacterText(text, textLength, true);
        if ((flags & kFlagCountedList) && (flags & kFlagNumber)) {
            CEventData* list = nullptr;
            return CountedList(text, textLength, &list) ? list : CEventData::Create(text, textLength);
        }
        if (flags & kFlagNumber)
            return Number(text, textLength);
        if (flags & kFlagText)
            return CharacterText(text, textLength, false);
    }
    return CEventData::Create(text, textLength);
}

}  // namespace qvx
