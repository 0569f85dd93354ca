/*
 * Classifying a reply turns a row's hex text into bytes, compares the reply's front with them
 * under the mask, and works out the length by the row's rule. Walking a longer byte string repeats
 * that at each reply's end, so one wrong length misreads what follows. A length of 0 stops the
 * walk even when the event is known. Nothing is kept between calls: the constant table is the sole
 * shared data.
 */
#include "reply_shapes.h"

#include <cstring>

namespace {

// How a matched row finds the reply's end: a set total, the first zero byte, a length field inside
// the reply, or no length at all for kBlocks.
enum Rule { kFixed, kToZero, kCounted, kBlocks };

struct Row {
    uint32_t event;
    // Two-digit hex text, since a plain C string would end at the first 00 byte. A bit set here
    // but clear in the mask would keep the row from ever matching.
    const char* header;
    // Needs at least as many bytes as the header, because the comparison indexes both by the
    // header's size.
    const char* mask;
    Rule rule;
    // In the kCounted rows this equals fieldOffset + fieldSize: the bytes up to and including the
    // length field.
    uint32_t fixed;        // kFixed: total; kCounted: the part the length field does not count
    // Counted from the reply's first byte, header included.
    uint32_t fieldOffset;  // kCounted
    uint32_t fieldSize;    // kCounted
};

// Order matters: narrow rows must precede wider ones. 37 44 00 and 37 45 00 both fit the 0x50008
// row, as mask FE drops the lowest bit; with another third byte they fall through to 0x50034 and
// 0x50005. The 0x500B0 rows come last because 37 00 under FF 00 fits any second byte and would
// take 37 2D from 0x50004. The row 00 under mask 10 takes every first byte with that bit clear.
const Row kRows[] = {
    {0x50001, "10 00 00 00", "93 90 90 90", kFixed, 4, 0, 0},
    {0x50002, "35", "FF", kToZero, 0, 0, 0},
    {0x50003, "39", "FF", kToZero, 0, 0, 0},
    {0x50004, "37 2D", "FF FF", kToZero, 0, 0, 0},
    {0x50008, "37 44 00", "FF FE FF", kFixed, 3, 0, 0},
    {0x50005, "37 45", "FF FF", kToZero, 0, 0, 0},
    {0x50006, "37 4E", "FF FF", kToZero, 0, 0, 0},
    {0x50007, "12", "93", kFixed, 1, 0, 0},
    {0x50011, "00", "10", kFixed, 1, 0, 0},
    {0x50012, "3D", "FF", kToZero, 0, 0, 0},
    {0x50013, "5F", "FF", kToZero, 0, 0, 0},
    {0x50014, "3B 30", "FF FF", kToZero, 0, 0, 0},
    {0x50015, "3B 31", "FF FF", kToZero, 0, 0, 0},
    {0x50016, "37 22", "FF FF", kToZero, 0, 0, 0},
    {0x50017, "37 4C", "FF FF", kToZero, 0, 0, 0},
    {0x50018, "37 4D", "FF FF", kToZero, 0, 0, 0},
    {0x50019, "37 5C", "FF FF", kToZero, 0, 0, 0},
    {0x5001A, "3F 72", "FF FF", kToZero, 0, 0, 0},
    {0x5001B, "53 25", "FF FF", kCounted, 5, 3, 2},
    {0x50021, "37 2E", "FF FF", kToZero, 0, 0, 0},
    {0x50022, "37 23", "FF FF", kToZero, 0, 0, 0},
    {0x50023, "37 25", "FF FF", kToZero, 0, 0, 0},
    {0x50024, "37 24", "FF FF", kToZero, 0, 0, 0},
    {0x50025, "37 2B", "FF FF", kToZero, 0, 0, 0},
    {0x50026, "37 42", "FF FF", kToZero, 0, 0, 0},
    {0x50027, "37 43", "FF FF", kToZero, 0, 0, 0},
    {0x50028, "37 35", "FF FF", kToZero, 0, 0, 0},
    {0x50029, "37 51", "FF FF", kToZero, 0, 0, 0},
    {0x50031, "37 2A", "FF FF", kToZero, 0, 0, 0},
    {0x50032, "37 3F", "FF FF", kToZero, 0, 0, 0},
    {0x50033, "37 3A", "FF FF", kToZero, 0, 0, 0},
    {0x50034, "37 44", "FF FF", kToZero, 0, 0, 0},
    {0x50041, "37 3B", "FF FF", kToZero, 0, 0, 0},
    {0x50042, "37 3C", "FF FF", kToZero, 0, 0, 0},
    {0x50043, "37 3D", "FF FF", kToZero, 0, 0, 0},
    {0x50044, "37 75", "FF FF", kToZero, 0, 0, 0},
    {0x50045, "37 3E", "FF FF", kToZero, 0, 0, 0},
    {0x50046, "37 40", "FF FF", kToZero, 0, 0, 0},
    {0x50047, "37 76", "FF FF", kToZero, 0, 0, 0},
    {0x50048, "37 41", "FF FF", kToZero, 0, 0, 0},
    {0x50049, "37 74", "FF FF", kToZero, 0, 0, 0},
    {0x5004A, "53 20", "FF FF", kCounted, 5, 3, 2},
    {0x5004B, "53 E0", "FF FF", kCounted, 8, 4, 4},
    {0x50051, "37 30", "FF FF", kToZero, 0, 0, 0},
    {0x50052, "37 31", "FF FF", kToZero, 0, 0, 0},
    {0x50053, "37 72", "FF FF", kToZero, 0, 0, 0},
    {0x50054, "37 32", "FF FF", kToZero, 0, 0, 0},
    {0x50055, "37 73", "FF FF", kToZero, 0, 0, 0},
    {0x50061, "37 28", "FF FF", kToZero, 0, 0, 0},
    {0x50062, "37 29", "FF FF", kToZero, 0, 0, 0},
    {0x50063, "37 70", "FF FF", kToZero, 0, 0, 0},
    {0x50064, "37 71", "FF FF", kToZero, 0, 0, 0},
    {0x50065, "37 20", "FF FF", kToZero, 0, 0, 0},
    {0x50066, "37 21", "FF FF", kToZero, 0, 0, 0},
    {0x50067, "37 27", "FF FF", kToZero, 0, 0, 0},
    {0x5006E, "37 5B", "FF FF", kToZero, 0, 0, 0},
    {0x50068, "37 33", "FF FF", kToZero, 0, 0, 0},
    {0x50069, "37 4A", "FF FF", kToZero, 0, 0, 0},
    {0x5006A, "37 7A", "FF FF", kToZero, 0, 0, 0},
    {0x5006D, "37 52", "FF FF", kToZero, 0, 0, 0},
    {0x5006B, "37 39", "FF FF", kToZero, 0, 0, 0},
    {0x5006C, "37 26", "FF FF", kToZero, 0, 0, 0},
    {0x50081, "37 2F", "FF FF", kToZero, 0, 0, 0},
    {0x50082, "37 36", "FF FF", kToZero, 0, 0, 0},
    {0x50083, "37 37", "FF FF", kToZero, 0, 0, 0},
    {0x50084, "37 4F", "FF FF", kToZero, 0, 0, 0},
    {0x50085, "37 50", "FF FF", kToZero, 0, 0, 0},
    {0x50071, "37 38", "FF FF", kToZero, 0, 0, 0},
    {0x50072, "37 4B", "FF FF", kToZero, 0, 0, 0},
    {0x50073, "37 47", "FF FF", kToZero, 0, 0, 0},
    {0x50074, "37 78", "FF FF", kToZero, 0, 0, 0},
    {0x50075, "37 79", "FF FF", kToZero, 0, 0, 0},
    {0x50076, "37 48", "FF FF", kToZero, 0, 0, 0},
    {0x50077, "37 49", "FF FF", kToZero, 0, 0, 0},
    {0x50091, "37 2C", "FF FF", kToZero, 0, 0, 0},
    {0x50092, "57 80", "FF 80", kToZero, 0, 0, 0},
    {0x50092, "57 70", "FF F0", kToZero, 0, 0, 0},
    {0x50092, "57 00", "FF 00", kToZero, 0, 0, 0},
    {0x50092, "3B 41", "FF FF", kToZero, 0, 0, 0},
    {0x50093, "5B 21", "FF FF", kToZero, 0, 0, 0},
    {0x50093, "53 21", "FF FF", kCounted, 6, 4, 2},
    {0x50094, "5B 40", "FF F8", kToZero, 0, 0, 0},
    {0x500A1, "3B 32", "FF FF", kToZero, 0, 0, 0},
    {0x500A2, "7B 20", "FF FF", kToZero, 0, 0, 0},
    {0x500A3, "37 34", "FF FF", kToZero, 0, 0, 0},
    {0x500A4, "37 46", "FF FF", kToZero, 0, 0, 0},
    {0x500A5, "37 77", "FF FF", kToZero, 0, 0, 0},
    {0x500A6, "11", "FD", kFixed, 1, 0, 0},
    {0x500A7, "15", "FF", kFixed, 1, 0, 0},
    {0x500A7, "7D", "FF", kFixed, 1, 0, 0},
    {0x50095, "31 81", "FF FF", kBlocks, 0, 0, 0},
    {0x50095, "53 FF", "FF FF", kBlocks, 0, 0, 0},
    {0x500A8, "31 00", "FF 00", kToZero, 0, 0, 0},
    {0x500A9, "33", "FF", kToZero, 0, 0, 0},
    {0x500AA, "55", "FF", kToZero, 0, 0, 0},
    {0x500AB, "7F", "FF", kToZero, 0, 0, 0},
    {0x500B0, "17", "FF", kToZero, 0, 0, 0},
    {0x500B0, "19", "F9", kToZero, 0, 0, 0},
    {0x500B0, "3F", "FF", kToZero, 0, 0, 0},
    {0x500B0, "51", "D7", kToZero, 0, 0, 0},
    {0x500B0, "5D", "FF", kToZero, 0, 0, 0},
    {0x500B0, "71", "F9", kToZero, 0, 0, 0},
    {0x500B0, "37 80", "FF 80", kToZero, 0, 0, 0},
    {0x500B0, "37 70", "FF F0", kToZero, 0, 0, 0},
    {0x500B0, "37 00", "FF 00", kToZero, 0, 0, 0},
    {0x500B0, "3B 00", "FF 00", kToZero, 0, 0, 0},
    {0x500B0, "53 00", "FF E0", kCounted, 5, 3, 2},
    {0x500B0, "5B 00", "FF 00", kToZero, 0, 0, 0},
    {0x500B0, "7B 00", "FF 00", kToZero, 0, 0, 0},
};

// Digits must come in pairs: after a lone last digit, the step of two would pass the terminating
// zero. Text that is not hex makes std::stoi throw.
std::vector<uint8_t> ParseHex(const char* text) {
    std::vector<uint8_t> bytes;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

}  // namespace

ReplyShape ClassifyReply(const std::string& text) {
    // Unsigned bytes, so that a value of 80h or more is not sign-extended when the length field is
    // put together.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    for (const Row& row : kRows) {
        const auto header = ParseHex(row.header);
        const auto mask = ParseHex(row.mask);
        // Keeps the comparison below inside the reply. A shorter header further down may still
        // match.
        if (size < header.size()) {
            continue;
        }
        bool match = true;
        for (size_t i = 0; i < header.size() && match; ++i) {
            // For example 16h & 93h = 12h, so a lone 16h matches the row for 0x50007.
            match = (bytes[i] & mask[i]) == header[i];
        }
        if (!match) {
            continue;
        }
        size_t length = 0;
        switch (row.rule) {
            case kFixed:
                length = row.fixed <= size ? row.fixed : 0;
                break;
            case kToZero: {
                // The search starts at the first byte, so a zero within a masked header counts: 37
                // 00 has length 2. The + 1 takes in the zero itself: 35 41 42 00 gives 4.
                const void* zero = std::memchr(bytes, 0, size);
                length = zero == nullptr ? 0 : static_cast<const uint8_t*>(zero) - bytes + 1;
                break;
            }
            case kCounted:
                // A reply cut off before the end of its length field keeps length 0, and the field
                // is not read.
                if (row.fieldOffset + row.fieldSize <= size) {
                    uint64_t field = 0;
                    for (uint32_t i = 0; i < row.fieldSize; ++i) {
                        // Lowest byte first: 04 01 gives 4 + 256 = 260, and with a fixed part of 5
                        // the length is 265.
                        field |= static_cast<uint64_t>(bytes[row.fieldOffset + i]) << (8 * i);
                    }
                    // Added and compared in 64 bits, as a four-byte field near its maximum plus 8
                    // would wrap in 32 bits and look short enough.
                    length = row.fixed + field <= size ? static_cast<size_t>(row.fixed + field) : 0;
                }
                break;
            case kBlocks:
                length = 0;  // not produced by the emulator
                break;
        }
        // Returns even with length 0, so an incomplete reply keeps its own event: 37 2D 41 gives
        // 0x50004 with length 0 and is not tried against the wider 37 row.
        return {row.event, length};
    }
    // Empty input ends here too, since each header has at least one byte.
    return {0, 0};
}

// 14 00 00 00 16 gives 0x50001, then 0x50007. Empty input gives an empty list, without a 0.
std::vector<uint32_t> ReplyEvents(const std::string& bytes) {
    std::vector<uint32_t> events;
    size_t offset = 0;
    while (offset < bytes.size()) {
        const ReplyShape shape = ClassifyReply(bytes.substr(offset));
        // A length of 0 would leave the offset where it is and loop forever. It also turns a
        // kBlocks match into a 0 in the list.
        if (shape.event == 0 || shape.length == 0) {
            events.push_back(0);
            break;
        }
        events.push_back(shape.event);
        // Cannot pass the end, because a length is never more than the bytes handed to
        // ClassifyReply.
        offset += shape.length;
    }
    return events;
}
