/*
 * Interprets reply and status bytes of the device and builds byte strings to send to it. The
 * functions keep no state, but some are tied together by their data. BuildSwitchStrings makes the
 * text that SwitchStringChangesSomething tests and BuildSetSwitchCommand packs. StoreFactoryRecord
 * leaves an end byte on the record, which BuildFactoryRecordWrite drops again, so a change to one
 * side needs the same change on the other.
 */
#include "device/check_replies.h"

#include <cstring>

namespace qvx {

const OfflineItem kOfflineItems[kOfflineItemCount] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {0, 1},
                                                      {0, 2}, {7, 1}, {7, 2}, {8, 1}, {8, 2}, {8, 3}};

bool OfflineItemAsksRetry(size_t index) {
    // These are positions in kOfflineItems, so inserting or reordering entries there must be
    // matched here.
    return index == 7 || index == 8;
}

bool StatusAllowsCheck(const uint8_t* status, uint32_t size) {
    if (status == nullptr || size < 2)
        return false;
    // A false result does not imply an error: bytes 08 00 mean offline, and then
    // StatusReportsError is false as well.
    return (status[1] & 0x2C) == 0 && (status[0] & 0x08) == 0;
}

bool StatusReportsError(const uint8_t* status, uint32_t size) {
    return status != nullptr && size >= 2 && (status[1] & 0x2C) != 0;
}

bool ErrorStatusIsFatal(const uint8_t* reply, uint32_t size) {
    return reply != nullptr && size == 1 && (reply[0] & 0x0C) != 0;
}

uint32_t ModelIdFromPairs(const uint8_t* reply, uint32_t size) {
    uint32_t identifier = 0;
    if (reply == nullptr)
        return 0;
    // Steps by whole pairs, so a value byte that happens to be '1' is not taken for a key. 31 05
    // 32 07 31 09 gives 9.
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        if (reply[i] == '1')
            identifier = reply[i + 1];
    }
    return identifier;
}

bool ExtendedIdFromReply(const uint8_t* reply, uint32_t size, uint32_t* identifier) {
    if (reply == nullptr || size < 2)
        return false;
    uint64_t value = 0;
    bool digits = false;
    for (uint32_t i = 1; i < size && reply[i] >= '0' && reply[i] <= '9'; ++i) {
        value = value * 10 + (reply[i] - '0');
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap. 4294967296 is refused, and *identifier stays untouched.
        if (value > 0xFFFFFFFFull)
            return false;
        digits = true;
    }
    if (!digits)
        return false;
    *identifier = uint32_t(value);
    return true;
}

std::u16string ReplyText16(const uint8_t* reply, uint32_t size, size_t maxCharacters) {
    std::u16string text;
    if (reply == nullptr)
        return text;
    for (uint32_t i = 0; i + 1 < size && text.size() < maxCharacters; i += 2) {
        // The low byte comes first: 41 00 is 'A'. An odd last byte is ignored.
        const char16_t c = char16_t(reply[i] | (reply[i + 1] << 8));
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

bool PowerOnNoticeIsOff(bool factoryKind, const uint8_t* reply, uint32_t size) {
    const uint32_t index = factoryKind ? 1 : 9;
    return reply != nullptr && index < size && reply[index] == '0';
}

bool SwitchCharacterIsOne(const uint8_t* reply, uint32_t size, uint32_t index) {
    return reply != nullptr && index < size && reply[index] == '1';
}

void BuildSwitchStrings(uint32_t needs, char switch1[9], char switch8[9]) {
    // Nine bytes, so that the terminating zero is copied too. Needs 3 turns switch1 into
    // "22222121" and leaves switch8 all '2'.
    std::memcpy(switch1, "22222222", 9);
    std::memcpy(switch8, "22222222", 9);
    if (needs & 0x1)
        switch1[7] = '1';
    if (needs & 0x2)
        switch1[5] = '1';
    if (needs & 0x4)
        switch8[7] = '1';
}

bool SwitchStringChangesSomething(const char text[9]) {
    return std::memcmp(text, "22222222", 8) != 0;
}

void BuildSetSwitchCommand(uint8_t number, const char text[9], uint8_t command[15]) {
    // 0x0A is the length of what follows the two length bytes: 0x03, the switch number and 8
    // characters. The terminator of text is not sent.
    const uint8_t head[7] = {0x1D, 0x28, 0x45, 0x0A, 0x00, 0x03, number};
    std::memcpy(command, head, sizeof(head));
    std::memcpy(command + 7, text, 8);
}

bool StoreFactoryRecord(uint32_t kind, const uint8_t* reply, uint32_t size,
                        uint8_t area[kFactoryRecordCapacity], uint32_t* length) {
    *length = 0;
    if (reply == nullptr)
        return false;
    if (kind == 0x50063) {
        // The first test must precede the subtraction, which would wrap for a size below 3. Sizes
        // 4 to 83 pass.
        if (size <= 3 || size - 3 > kFactoryRecordCapacity)
            return false;
        // "From its 4th byte on" with a length of size - 3: the last byte is the reply's end mark.
        std::memcpy(area, reply + 3, size - 3);
        *length = size - 3;
        return true;
    }
    if (kind == 0x50013) {
        uint32_t count = 0;
        for (uint32_t i = 0; i + 1 < size; i += 2) {
            const uint16_t c = uint16_t(reply[i] | (reply[i + 1] << 8));
            if (c == 0)
                break;
            if (count == kFactoryRecordCapacity)
                return false;
            area[count++] = uint8_t(c);
        }
        // A full area is refused because the end mark still needs a byte, so a text may hold at
        // most 79 characters.
        if (count == 0 || count == kFactoryRecordCapacity)
            return false;
        // The text keeps the end mark that the binary form has: the write-back leaves the last
        // byte out, and for a text that byte is the mark, not the record's last character.
        area[count++] = 0;
        *length = count;
        return true;
    }
    return false;
}

bool BuildFactoryRecordWrite(const uint8_t* record, uint32_t length, uint8_t data[kFactoryRecordCapacity],
                             uint32_t* dataLength, uint8_t* pL) {
    if (record == nullptr || length == 0 || length > kFactoryRecordCapacity)
        return false;
    // A record of length 1 is nothing but its end byte. The general path would copy no bytes and
    // then OR into an unset data[0].
    if (length == 1) {
        data[0] = 0x42;
        *dataLength = 1;
        *pL = 6;
        return true;
    }
    std::memcpy(data, record, length - 1);
    // Changes the copy only, so the stored record stays as it was read. pL covers 5 fixed bytes
    // plus the data: length 10 sends 9 data bytes with pL 14, and the largest record gives 84,
    // which fits one byte.
    data[0] |= 0x42;
    *dataLength = length - 1;
    *pL = uint8_t(length + 4);
    return true;
}

bool CustomizedValueFromReply(const uint8_t* reply, uint32_t size, uint32_t n, uint32_t* value) {
    if (reply == nullptr || size != 8)
        return false;
    uint32_t first = 0;
    // Copied rather than read through a cast pointer, as the reply need not be aligned. Both
    // numbers are taken in the byte order of the host.
    std::memcpy(&first, reply, 4);
    if (first != n)
        return false;
    std::memcpy(value, reply + 4, 4);
    return true;
}

bool NumberListContains(const std::u16string& list, uint32_t n) {
    size_t at = 0;
    // The <= lets an empty list or a trailing comma yield one empty element, which has no digits
    // and matches nothing. After the last element, at becomes size + 1 and ends the loop.
    while (at <= list.size()) {
        size_t end = list.find(u',', at);
        if (end == std::u16string::npos)
            end = list.size();
        size_t i = at;
        while (i < end && (list[i] == u' ' || list[i] == u'\t'))
            ++i;
        uint64_t value = 0;
        bool digits = false;
        // Stops once the value exceeds 32 bits; it can then no longer equal n. In "12, 7x" the
        // second element reads as 7. A sign is not accepted, and n = 0 never matches.
        while (i < end && list[i] >= u'0' && list[i] <= u'9' && value <= 0xFFFFFFFFull) {
            value = value * 10 + (list[i] - u'0');
            digits = true;
            ++i;
        }
        if (digits && value != 0 && value == n)
            return true;
        at = end + 1;
    }
    return false;
}

void BuildFactoryModeCommand(const uint8_t prefix[3], uint8_t idByte, const uint8_t sequence[5],
                             uint8_t command[9]) {
    std::memcpy(command, prefix, 3);
    command[3] = idByte;
    std::memcpy(command + 4, sequence, 5);
}

namespace {
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}
}  // namespace

bool ParseHexBytes(const std::u16string& text, uint8_t* bytes, size_t count) {
    size_t found = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u' ' || text[i] == u'\t') {
            ++i;
            continue;
        }
        int high = HexDigit(text[i]);
        // Tested before the write, so a text with too many bytes cannot run past the array. On a
        // false result, bytes may already hold the values read so far.
        if (high < 0 || found == count)
            return false;
        int value = high;
        ++i;
        if (i < text.size() && HexDigit(text[i]) >= 0) {
            value = value * 16 + HexDigit(text[i]);
            ++i;
        }
        // A third digit or any other character directly after a byte is refused: "F" is 15 and
        // "1F" is 31, but "1F4" and "0x1F" fail.
        if (i < text.size() && text[i] != u' ' && text[i] != u'\t')
            return false;
        bytes[found++] = uint8_t(value);
    }
    return found == count;
}

}  // namespace qvx
