/*
 * Delimits the units of a byte stream that mixes print data with commands introduced by DLE, ESC,
 * FS, GS or US. Constant tables give each known command a rule for its length; Analyse finds the
 * table row by look-up and RunRule applies the rule. A command may be split at any byte across
 * calls: the parse state stays in the object while the bytes do not, so pieces must arrive in
 * stream order, with Reset before an unrelated stream. CutChunk drives Analyse over a block and
 * stops after a unit whose type is not plain.
 */
#include "device/analyse_command.h"

#include <array>
#include <cstring>

namespace qvx {
namespace {

// Selects how RunRule finds the length of what follows the command byte. kFixed takes it from the
// table row; the other rules work it out from the bytes that follow.
enum Rule : uint8_t {
    kFixed,
    kEot,
    kDc4,
    kLength,
    kGsLength,
    kLongLength,
    kEscAmpersand,
    kEscStar,
    kToNul,
    kEscC,
    kFsA,
    kFsG,
    kFsQ,
    kFsH,
    kFsBar,
    kGsStar,
    kGsC,
    kRaster,
    kGsV,
    kGsK,
    kGsS,
};

// The object keeps the row number in commandIndex between calls, not the command byte, so a split
// command finds its rule again without a second look-up.
struct Command {
    uint8_t command;
    Rule rule;
    uint8_t fixed;  // parameter bytes of a kFixed command
};

constexpr Command F(uint8_t command, uint8_t fixed) {
    return {command, kFixed, fixed};
}
constexpr Command R(uint8_t command, Rule rule) {
    return {command, rule, 0};
}

// Row order is free, but a command byte may occur once per table, because MakeRowIndex lets a
// later row replace an earlier one. Counts exclude prefix and command byte: F(0x57, 8) under ESC
// describes a unit of 10 bytes.
constexpr Command kDleTable[] = {R(0x04, kEot), F(0x05, 1), R(0x14, kDc4)};
constexpr Command kEscTable[] = {
    F(0x0C, 0),       F(0x20, 1),        F(0x21, 1),     F(0x24, 2), F(0x25, 1),      R(0x26, kEscAmpersand),
    R(0x28, kLength), R(0x2A, kEscStar), F(0x2D, 1),     F(0x32, 0), F(0x33, 1),      F(0x3C, 0),
    F(0x3D, 1),       F(0x3F, 1),        F(0x40, 0),     F(0x43, 1), R(0x44, kToNul), F(0x45, 1),
    F(0x46, 1),       F(0x47, 1),        F(0x4A, 1),     F(0x4B, 1), F(0x4C, 0),      F(0x4D, 1),
    F(0x52, 1),       F(0x53, 0),        F(0x54, 1),     F(0x55, 1), F(0x56, 1),      F(0x57, 8),
    F(0x5C, 2),       F(0x61, 1),        R(0x63, kEscC), F(0x64, 1), F(0x65, 1),      F(0x66, 2),
    F(0x69, 0),       F(0x6D, 0),        F(0x6F, 0),     F(0x70, 3), F(0x71, 0),      F(0x72, 1),
    F(0x74, 1),       F(0x75, 1),        F(0x76, 0),     F(0x7A, 1), F(0x7B, 1)};
constexpr Command kFsTable[] = {
    F(0x21, 1),    F(0x26, 0), R(0x28, kLength), F(0x2D, 1), F(0x2E, 0),    F(0x32, 34),     F(0x3F, 2),
    F(0x43, 1),    F(0x4C, 0), F(0x53, 2),       F(0x57, 1), R(0x61, kFsA), F(0x62, 0),      F(0x63, 0),
    R(0x67, kFsG), F(0x70, 2), R(0x71, kFsQ),    F(0x2B, 9), R(0x68, kFsH), R(0x7C, kFsBar), F(0x7A, 3)};
constexpr Command kGsTable[] = {
    F(0x0C, 0),       F(0x21, 1),    F(0x24, 2),   R(0x28, kGsLength), R(0x38, kLongLength),
    R(0x2A, kGsStar), F(0x2F, 1),    F(0x3A, 0),   F(0x3C, 0),         F(0x41, 2),
    F(0x42, 1),       R(0x43, kGsC), F(0x45, 1),   F(0x48, 1),         F(0x49, 1),
    F(0x4C, 2),       F(0x4D, 1),    F(0x50, 2),   R(0x51, kRaster),   F(0x54, 1),
    R(0x56, kGsV),    F(0x57, 2),    F(0x5C, 2),   F(0x5E, 3),         F(0x61, 1),
    F(0x62, 1),       F(0x63, 0),    F(0x66, 1),   F(0x67, 4),         F(0x68, 1),
    F(0x6A, 1),       R(0x6B, kGsK), F(0x72, 1),   R(0x76, kRaster),   F(0x77, 1),
    F(0x7A, 3),       F(0x05, 0),    R(0x73, kGsS)};
constexpr Command kUsTable[] = {
    F(0x01, 0), F(0x02, 0),       F(0x03, 0),           F(0x0A, 0), F(0x0D, 0), F(0x23, 2),
    F(0x24, 2), R(0x28, kLength), R(0x38, kLongLength), F(0x2C, 1), F(0x2E, 1), F(0x3A, 0),
    F(0x3B, 1), F(0x40, 0),       F(0x42, 0),           F(0x43, 1), F(0x45, 1), F(0x54, 2),
    F(0x55, 0), F(0x58, 1),       F(0x5E, 2),           F(0x72, 1), F(0x76, 1), F(0x2B, 9)};

struct PrefixTable {
    uint8_t prefix;
    const Command* rows;
    uint32_t count;
};

// A table's position here is its number in kClasses and kRowIndex. Both are derived from this
// array, so they follow when a table is added or moved.
constexpr PrefixTable kTables[] = {
    {0x10, kDleTable, sizeof kDleTable / sizeof kDleTable[0]},
    {0x1B, kEscTable, sizeof kEscTable / sizeof kEscTable[0]},
    {0x1C, kFsTable, sizeof kFsTable / sizeof kFsTable[0]},
    {0x1D, kGsTable, sizeof kGsTable / sizeof kGsTable[0]},
    {0x1F, kUsTable, sizeof kUsTable / sizeof kUsTable[0]},
};

// Per byte: 0 print data or a single-byte command of type 0, 1 ETB, 2 + table number for a
// prefix. Together with the row index below, a command byte is found with one look-up instead of
// a scan of its table.
constexpr uint8_t kClassPlain = 0;
constexpr uint8_t kClassPageEnd = 1;
// Must stay the highest class: IsPrefixByte and Analyse treat every value from here upwards as a
// prefix.
constexpr uint8_t kClassPrefix = 2;

// With the tables above, DLE gets class 2, ESC 3, FS 4, GS 5 and US 6.
constexpr std::array<uint8_t, 256> MakeClasses() {
    std::array<uint8_t, 256> classes{};
    classes[0x17] = kClassPageEnd;
    for (uint8_t t = 0; t < sizeof kTables / sizeof kTables[0]; ++t)
        classes[kTables[t].prefix] = uint8_t(kClassPrefix + t);
    return classes;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

using RowIndex = std::array<std::array<int8_t, 256>, sizeof kTables / sizeof kTables[0]>;
// Row numbers are stored as int8_t, so a table can hold at most 128 rows; the longest, for ESC,
// has 47.
constexpr RowIndex MakeRowIndex() {
    RowIndex index{};
    // Without this fill the zero-initialised entries would name row 0, and each unlisted command
    // byte would be taken for the first command of its table.
    for (auto& rows : index)
        rows.fill(-1);
    for (size_t t = 0; t < index.size(); ++t) {
        for (uint32_t r = 0; r < kTables[t].count; ++r)
            index[t][kTables[t].rows[r].command] = int8_t(r);
    }
    return index;
}
constexpr RowIndex kRowIndex = MakeRowIndex();

// Valid for prefix bytes only: 0x1D has class 5 and gives table 3, while a plain byte gives -2,
// which must not be used as an index.
int TableOf(int prefix) {
    return kClasses[uint8_t(prefix)] - kClassPrefix;
}

// True when bit 2 or bit 3 is set: 0x04 and 0x0F qualify, 0x03 does not.
bool IsSheetWaitSelect(uint8_t m) {
    return (m & 0x0C) != 0;
}

}  // namespace

// State of a single Analyse call. The position counts from the start of the bytes given to this
// call, not from the start of the command, and never passes count, so Left cannot wrap.
struct CAnalyseCommand::Cursor {
    const uint8_t* bytes;
    uint32_t count;
    uint32_t at;
    uint32_t* type;
    uint32_t* consumed;
    const uint8_t** next;
    uint32_t Left() const { return count - at; }
};

bool CAnalyseCommand::IsPrefixByte(uint8_t byte) {
    return kClasses[byte] >= kClassPrefix;
}

// Independent of kClasses: apart from 0x17, the bytes listed here are classed as plain there and
// do not end a chunk.
bool CAnalyseCommand::IsControlByte(uint8_t byte) {
    switch (byte) {
        case 0x08:
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x17:
        case 0x18:
        case 0x1E:
            return true;
        default:
            return false;
    }
}

// Returns to the state between two units. Each slot has to go back to kUnread, because ReadParam
// and ReadSelector skip a filled slot and the next command would otherwise inherit old parameters.
void CAnalyseCommand::Reset() {
    prefix = -1;
    commandIndex = -1;
    selector = kUnread;
    owed = 0;
    continuing = 0;
    for (uint16_t& slot : charParams)
        slot = kUnread;
    remaining = 0;
    for (uint16_t& slot : params)
        slot = kUnread;
    elementsLeft = 0;
}

// Gives -1 between units and also while only the prefix has arrived. While a command waits for
// more bytes, including data owed by PassData, its command byte stays available.
int CAnalyseCommand::GetCommandByte() const {
    if (prefix == -1 || commandIndex == -1)
        return -1;
    return kTables[TableOf(prefix)].rows[commandIndex].command;
}

// Leaves *type alone, so a caller that reports a special type must set it beforehand.
int CAnalyseCommand::Complete(Cursor& c) {
    *c.consumed = c.at;
    *c.next = c.at < c.count ? c.bytes + c.at : nullptr;
    Reset();
    return kUnitDelimited;
}

// The bytes up to the cursor are given up as plain and the state is cleared, so the next call
// starts afresh behind them.
int CAnalyseCommand::Unrecognised(Cursor& c) {
    *c.type = kTypePlain;
    *c.consumed = c.at;
    *c.next = c.at < c.count ? c.bytes + c.at : nullptr;
    Reset();
    return kUnrecognised;
}

// Every given byte belongs to the command, which needs more; owed tells how many when known.
int CAnalyseCommand::Unfinished(Cursor& c) {
    *c.type = kTypePlain;
    *c.consumed = c.count;
    *c.next = nullptr;
    return kUnfinished;
}

// The command's remaining length is known: take it, or all that is there and owe the rest.
int CAnalyseCommand::PassData(Cursor& c, uint64_t length) {
    // A length of 0 completes at once, even with no bytes left. For ESC W with 8 parameter bytes
    // of which 3 are present, the branch is skipped and 5 are owed.
    if (c.Left() >= length) {
        c.at += uint32_t(length);
        return Complete(c);
    }
    // Every length passed here fits 32 bits (the largest is a 32-bit length field).
    owed = uint32_t(length - c.Left());
    // From here on Analyse only counts bytes down and does not enter RunRule again, so the rules
    // need no case for partly passed data.
    continuing = 1;
    return Unfinished(c);
}

// The terminating zero belongs to the unit. When it is missing, all bytes are consumed and a later
// call searches only its own bytes, so nothing is scanned twice.
int CAnalyseCommand::ToNul(Cursor& c) {
    const void* zero = std::memchr(c.bytes + c.at, 0, c.Left());
    if (zero == nullptr) {
        owed = kOwedParameter;
        return Unfinished(c);
    }
    c.at = uint32_t(static_cast<const uint8_t*>(zero) - c.bytes) + 1;
    return Complete(c);
}

// Fills a parameter slot unless an earlier call did; false when the bytes ended first, with the
// marker of an unknown length as owed count.
bool CAnalyseCommand::ReadParam(Cursor& c, int slot) {
    // Makes the rules repeatable: after a split, RunRule starts from the top and passes over the
    // slots already filled. This needs kUnread to lie outside 0 to 255, or a parameter of that
    // value would be read twice.
    if (params[slot] != kUnread)
        return true;
    if (c.at == c.count) {
        owed = prefix == 0x10 ? kOwedDleParameter : kOwedParameter;
        return false;
    }
    params[slot] = c.bytes[c.at++];
    return true;
}

bool CAnalyseCommand::ReadSelector(Cursor& c) {
    if (selector != kUnread)
        return true;
    if (c.at == c.count) {
        owed = prefix == 0x10 ? kOwedDleParameter : kOwedParameter;
        return false;
    }
    selector = c.bytes[c.at++];
    return true;
}

// Delimits at most one unit, beginning with the rest of a pending one. *consumed says how far to
// advance, and *next points at the first byte left over or is null when there is none.
int CAnalyseCommand::Analyse(const uint8_t* bytes, uint32_t count, uint32_t* type, uint32_t* consumed,
                             const uint8_t** next) {
    // An empty or invalid call returns before any state or output is touched, so a pending command
    // survives it.
    if (bytes == nullptr || count == 0 || type == nullptr || consumed == nullptr || next == nullptr)
        return kNothingDone;
    *type = kTypePlain;
    // Pays off the data owed by PassData. Each piece is reported as a delimited plain unit, even
    // when more is still owed: with 10 owed and 4 given, the call consumes 4 and leaves 6.
    if (continuing != 0) {
        if (owed > count) {
            owed -= count;
            *consumed = count;
            *next = nullptr;
            return kUnitDelimited;
        }
        *consumed = owed;
        *next = owed < count ? bytes + owed : nullptr;
        Reset();
        return kUnitDelimited;
    }
    Cursor c{bytes, count, 0, type, consumed, next};
    // A pending prefix came from an earlier call, so the position stays at 0 and the first byte is
    // already its command or parameter byte.
    if (prefix == -1) {
        const uint8_t first = bytes[0];
        const uint8_t cls = kClasses[first];
        c.at = 1;
        if (cls < kClassPrefix) {
            *type = cls == kClassPageEnd ? kTypePageEnd : kTypePlain;
            return Complete(c);
        }
        prefix = first;
    }
    if (commandIndex == -1) {
        if (c.at == count) {
            owed = prefix == 0x10 ? kOwedLoneDle : kOwedParameter;
            return Unfinished(c);
        }
        const int row = kRowIndex[TableOf(prefix)][bytes[c.at++]];
        // Prefix and unknown command byte are dropped together: 1B 01 41 consumes 2 bytes and goes
        // on at 41.
        if (row < 0)
            return Unrecognised(c);
        commandIndex = int16_t(row);
    }
    return RunRule(c);
}

// Runs again from the top each time a split command gets more bytes. A rule must therefore keep
// its progress in members, not in locals, and initialise a counter only in the call that reads the
// byte it comes from.
int CAnalyseCommand::RunRule(Cursor& c) {
    const Command& command = kTables[TableOf(prefix)].rows[commandIndex];
    // Widening to 64 bits keeps the arithmetic exact: 0xFF << 24 or 65535 * 65535 would overflow
    // an int.
    auto p = [this](int slot) { return uint64_t(params[slot]); };
    switch (command.rule) {
        case kFixed:
            return PassData(c, command.fixed);
        case kEot:
            if (!ReadSelector(c))
                return Unfinished(c);
            // Only the selectors 0, 7 and 8 are followed by one more byte; with others the unit
            // ends at the selector.
            return PassData(c, selector == 0 || selector == 7 || selector == 8 ? 1 : 0);
        case kDc4: {
            if (!ReadSelector(c))
                return Unfinished(c);
            switch (selector) {
                case 0x01:
                case 0x02:
                case 0x12:
                    return PassData(c, 2);
                case 0x03:
                    return PassData(c, 5);
                case 0x07:
                    return PassData(c, 1);
                case 0x08:
                    return PassData(c, 7);
                case 0x14:
                    return PassData(c, 4);
                default:
                    // The unknown function byte is not part of the unit: analysis goes on with it.
                    // It was read in this call, since an earlier call would have ended here.
                    --c.at;
                    return Unrecognised(c);
            }
        }
        case kLength:
        case kGsLength:
            for (int slot = 0; slot < 3; ++slot) {
                if (!ReadParam(c, slot))
                    return Unfinished(c);
            }
            if (command.rule == kGsLength) {
                // Complete only once at least one byte follows pH, also for a length of 0.
                const uint64_t length = p(1) + 256 * p(2);
                return PassData(c, length == 0 ? 1 : length);
            }
            // Slot 0 is passed over; slots 1 and 2 hold the length, low byte first. For 1B 28 41
            // 03 00 the length is 3, which makes a unit of 8 bytes.
            return PassData(c, p(1) + 256 * p(2));
        case kLongLength:
            for (int slot = 0; slot < 5; ++slot) {
                if (!ReadParam(c, slot))
                    return Unfinished(c);
            }
            // Four length bytes, lowest first: 00 01 00 00 gives 256.
            return PassData(c, p(1) | p(2) << 8 | p(3) << 16 | p(4) << 24);
        case kEscAmpersand:
            for (int slot = 0; slot < 3; ++slot) {
                if (charParams[slot] == kUnread) {
                    if (c.at == c.count) {
                        owed = kOwedParameter;
                        return Unfinished(c);
                    }
                    charParams[slot] = c.bytes[c.at++];
                }
            }
            // For each character code from c1 to c2 (at least one): a width x and y * x bytes.
            for (;;) {
                if (charParams[3] == kUnread) {
                    if (c.at == c.count) {
                        owed = kOwedParameter;
                        return Unfinished(c);
                    }
                    charParams[3] = c.bytes[c.at++];
                    // Computed once, as the width arrives; on a resumed call charParams[3] is
                    // filled and the count of bytes still to pass is kept. A height of 3 and a
                    // width of 10 give 30 bytes.
                    remaining = uint64_t(charParams[0]) * charParams[3];
                }
                const uint64_t pass = remaining < c.Left() ? remaining : c.Left();
                c.at += uint32_t(pass);
                remaining -= pass;
                if (remaining != 0) {
                    owed = kOwedParameter;
                    return Unfinished(c);
                }
                // Checked after the character has been passed, so a range with c1 above c2 still
                // takes one character. The 16-bit slot lets c1 be compared and raised without
                // wrapping at 0xFF.
                if (charParams[1] >= charParams[2])
                    return Complete(c);
                ++charParams[1];
                charParams[3] = kUnread;
            }
        case kEscStar: {
            for (int slot = 0; slot < 3; ++slot) {
                if (!ReadParam(c, slot))
                    return Unfinished(c);
            }
            // The count is in columns, and the mode decides the bytes per column: mode 0x21 with
            // 02 00 gives 2 * 3 = 6 bytes, an unlisted mode 2.
            uint64_t k = p(1) + 256 * p(2);
            switch (params[0]) {
                case 0x10:
                case 0x11:
                    k *= 2;
                    break;
                case 0x20:
                case 0x21:
                    k *= 3;
                    break;
                case 0x50:
                case 0x51:
                    k *= 6;
                    break;
                default:
                    break;
            }
            return PassData(c, k);
        }
        case kToNul:
            return ToNul(c);
        case kEscC:
            if (!ReadSelector(c) || !ReadParam(c, 0))
                return Unfinished(c);
            // The type is set before Complete, which preserves it. If the second parameter comes
            // in a later call, the type is reported by that call, while the earlier one returns
            // plain.
            if (selector == 0x30 && IsSheetWaitSelect(uint8_t(params[0])))
                *c.type = kTypeSheetWait;
            return Complete(c);
        case kFsA:
            if (!ReadSelector(c))
                return Unfinished(c);
            if (selector == 0x30)
                return PassData(c, 1);
            if (selector == 0x31 || selector == 0x32)
                return Complete(c);
            return Unrecognised(c);
        case kFsG:
            if (!ReadSelector(c))
                return Unfinished(c);
            if (selector == 0x31) {
                for (int slot = 0; slot < 7; ++slot) {
                    if (!ReadParam(c, slot))
                        return Unfinished(c);
                }
                // The last two of the seven parameters are the length of the data behind them, low
                // byte first.
                return PassData(c, p(5) + 256 * p(6));
            }
            if (selector == 0x32)
                return PassData(c, 7);
            return Unrecognised(c);
        case kFsQ:
            // The image count is loaded only when the selector is first read. Loading it on a
            // resumed call would restart the countdown; a count of 0 completes at once.
            if (selector == kUnread) {
                if (!ReadSelector(c))
                    return Unfinished(c);
                elementsLeft = selector;
            }
            // n images, each xL xH yL yH and (xL + 256 xH) * (yL + 256 yH) * 8 bytes.
            while (elementsLeft != 0) {
                for (int slot = 0; slot < 3; ++slot) {
                    if (!ReadParam(c, slot)) {
                        owed = kOwedParameter;
                        return Unfinished(c);
                    }
                }
                // The fourth size byte is read apart from the others so that the size is computed
                // exactly once. Computing it again after a split would count bytes already passed
                // a second time.
                if (params[3] == kUnread) {
                    if (c.at == c.count) {
                        owed = kOwedParameter;
                        return Unfinished(c);
                    }
                    params[3] = c.bytes[c.at++];
                    // Sizes 02 00 01 00 give 2 * 1 * 8 = 16 bytes. The largest product exceeds 32
                    // bits, so the data is counted down in remaining instead of going through
                    // PassData, which narrows what is owed to 32 bits.
                    remaining = (p(0) + 256 * p(1)) * (p(2) + 256 * p(3)) * 8;
                }
                const uint64_t pass = remaining < c.Left() ? remaining : c.Left();
                c.at += uint32_t(pass);
                remaining -= pass;
                if (remaining != 0) {
                    owed = kOwedParameter;
                    return Unfinished(c);
                }
                --elementsLeft;
                // Frees the size slots for the next image; left filled, they would keep ReadParam
                // from reading its header.
                for (int slot = 0; slot < 4; ++slot)
                    params[slot] = kUnread;
            }
            return Complete(c);
        case kFsH:
            for (int slot = 0; slot < 5; ++slot) {
                if (!ReadParam(c, slot))
                    return Unfinished(c);
            }
            // The five parameters are read first because they may be zero themselves; the search
            // for the terminator must start behind them.
            return ToNul(c);
        case kFsBar:
            if (!ReadSelector(c))
                return Unfinished(c);
            if (selector == 0x4D) {
                if (!ReadParam(c, 0))
                    return Unfinished(c);
                switch (params[0]) {
                    case 0xA0:
                    case 0xB0:
                    case 0xF0:
                        return PassData(c, 6);
                    case 0xA1:
                    case 0xB1:
                    case 0xF1:
                        return PassData(c, 7);
                    case 0xA2:
                    case 0xB2:
                    case 0xF2:
                        return PassData(c, 1);
                    // With another parameter value the unit ends right here, without data.
                    default:
                        return Complete(c);
                }
            }
            if (selector == 0x7F) {
                for (int slot = 0; slot < 6; ++slot) {
                    if (!ReadParam(c, slot))
                        return Unfinished(c);
                }
                return PassData(c, p(4) + 256 * p(5));
            }
            return Unrecognised(c);
        case kGsStar:
            if (!ReadParam(c, 0) || !ReadParam(c, 1))
                return Unfinished(c);
            // For 2 and 3 this is 2 * 3 * 8 = 48 bytes; a zero in either parameter ends the unit
            // without data.
            return PassData(c, p(0) * p(1) * 8);
        case kGsC:
            if (selector == kUnread) {
                if (!ReadSelector(c))
                    return Unfinished(c);
                // Set once, together with the selector, so that semicolons found in an earlier
                // call stay counted. Only selector 0x3B uses it.
                elementsLeft = 5;
            }
            switch (selector) {
                case 0x30:
                case 0x32:
                    return PassData(c, 2);
                case 0x31:
                    return PassData(c, 6);
                case 0x3B:
                    // Up to and including the fifth semicolon after n.
                    while (elementsLeft != 0) {
                        const void* found = std::memchr(c.bytes + c.at, 0x3B, c.Left());
                        if (found == nullptr) {
                            owed = kOwedParameter;
                            return Unfinished(c);
                        }
                        c.at = uint32_t(static_cast<const uint8_t*>(found) - c.bytes) + 1;
                        --elementsLeft;
                    }
                    return Complete(c);
                default:
                    return Unrecognised(c);
            }
        case kRaster:
            for (int slot = 0; slot < 6; ++slot) {
                if (!ReadParam(c, slot))
                    return Unfinished(c);
            }
            // Slots 0 and 1 do not affect the length. For 30 00 30 00 18 00 it is 48 * 24 = 1152
            // bytes.
            return PassData(c, (p(2) + 256 * p(3)) * (p(4) + 256 * p(5)));
        case kGsV:
            if (!ReadSelector(c))
                return Unfinished(c);
            // 0 to 3 and 0x30 to 0x33 stand alone; another selector brings one more byte.
            return PassData(c, selector <= 3 || (selector >= 0x30 && selector <= 0x33) ? 0 : 1);
        case kGsK:
            if (!ReadSelector(c))
                return Unfinished(c);
            // Two forms share this command: from 0x41 upwards a length byte precedes the data,
            // which may then contain zeros, while below that a zero ends it.
            if (selector >= 0x41) {
                if (!ReadParam(c, 0))
                    return Unfinished(c);
                return PassData(c, p(0));
            }
            return ToNul(c);
        case kGsS:
            if (!ReadSelector(c))
                return Unfinished(c);
            return PassData(c, selector != 0 ? 1 : 2);
    }
    return Unrecognised(c);
}

// Returns how many bytes belong to the chunk, including the unit that ended it, whose type goes to
// *type. For 41 42 17 43 the first call returns 3 with the page end type; called again with the
// last byte, it returns 1 and plain. A command cut off by the end of the block is carried over to
// the next call.
uint32_t CAnalyseCommand::CutChunk(const uint8_t* bytes, uint32_t count, uint32_t* type) {
    *type = kTypePlain;
    uint32_t at = 0;
    while (at < count) {
        // The sweep is allowed only between units. Inside a command, 0x17 is a parameter or data
        // byte and must not end the page.
        if (prefix == -1 && continuing == 0) {
            // Print data and single-byte commands of type 0 end no chunk: pass them in one sweep.
            while (at < count && kClasses[bytes[at]] == kClassPlain)
                ++at;
            if (at == count)
                break;
            if (kClasses[bytes[at]] == kClassPageEnd) {
                *type = kTypePageEnd;
                return at + 1;
            }
        }
        uint32_t unitType = 0;
        uint32_t consumed = 0;
        const uint8_t* next = nullptr;
        const int result = Analyse(bytes + at, count - at, &unitType, &consumed, &next);
        // This can add 0: if a block ends after DLE 14 and the next begins with an unknown
        // function byte, that byte is handed back. The loop still advances, because the state was
        // reset and the byte is then taken as the start of a new unit.
        at += consumed;
        // Plain, unrecognised and unfinished units stay inside the chunk; an unfinished one has
        // consumed the whole block, so the loop ends by itself.
        if (result == kUnitDelimited && unitType != kTypePlain) {
            *type = unitType;
            return at;
        }
    }
    return at;
}

}  // namespace qvx
