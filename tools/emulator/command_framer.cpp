/*
 * Finds where each printer command ends and hands finished units to the sink. Feed works in one of
 * three states: counting off the rest of a command whose length is known, re-examining an
 * unfinished command kept in pending, or passing new data to FeedFresh. Both paths ask
 * FrameCommand, which looks at the bytes so far and answers complete, need more, known total or
 * unknown. The standard commands are looked up in four tables, indexed by the byte after the
 * prefix. Between calls, pending and skipRemaining hold the whole state of an unfinished command.
 */
#include "command_framer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Parameter layouts of the multi-byte commands. Non-negative table values are a fixed count of
// parameter bytes after the command byte.
enum Layout : int16_t {
    // Negative values select a case in FrameStandard, while zero and above are byte counts. A new
    // special layout therefore needs a negative value of its own and a case in that switch.
    kNone = -1,
    kLength = -2,      // c pL pH, then pL + 256 pH bytes
    kLongLength = -3,  // c p1 p2 p3 p4, then a 32-bit count of bytes
    kEscAmpersand = -4,
    kEscStar = -5,
    kToNul = -6,
    kEscC = -7,
    kFsA = -8,
    kFsG = -9,
    kFsQ = -10,
    kFsH = -11,
    kFsBar = -12,
    kGsStar = -13,
    kGsC = -14,
    kRaster = -15,
    kGsV = -16,
    kGsK = -17,
    kGsS = -18,
};

using LayoutTable = std::array<int16_t, 256>;

// Starts with kNone in all 256 places, so a command byte that is not listed is framed as unknown.
// If a byte is listed twice, the later entry wins.
LayoutTable MakeTable(std::initializer_list<std::pair<uint8_t, int16_t>> entries) {
    LayoutTable table;
    table.fill(kNone);
    for (const auto& [command, layout] : entries) {
        table[command] = layout;
    }
    return table;
}

const LayoutTable& EscTable() {
    // Built once, on the first call. The counts leave out the prefix and the command byte: {0x57,
    // 8} makes a command of 2 + 8 = 10 bytes.
    static const LayoutTable table = MakeTable({
        {0x0C, 0},       {0x20, 1},        {0x21, 1},     {0x24, 2}, {0x25, 1},      {0x26, kEscAmpersand},
        {0x28, kLength}, {0x2A, kEscStar}, {0x2D, 1},     {0x32, 0}, {0x33, 1},      {0x3C, 0},
        {0x3D, 1},       {0x3F, 1},        {0x40, 0},     {0x43, 1}, {0x44, kToNul}, {0x45, 1},
        {0x46, 1},       {0x47, 1},        {0x4A, 1},     {0x4B, 1}, {0x4C, 0},      {0x4D, 1},
        {0x52, 1},       {0x53, 0},        {0x54, 1},     {0x55, 1}, {0x56, 1},      {0x57, 8},
        {0x5C, 2},       {0x61, 1},        {0x63, kEscC}, {0x64, 1}, {0x65, 1},      {0x66, 2},
        {0x69, 0},       {0x6D, 0},        {0x6F, 0},     {0x70, 3}, {0x71, 0},      {0x72, 1},
        {0x74, 1},       {0x75, 1},        {0x76, 0},     {0x7A, 1}, {0x7B, 1},
    });
    return table;
}

const LayoutTable& FsTable() {
    static const LayoutTable table = MakeTable({
        {0x21, 1},    {0x26, 0}, {0x28, kLength}, {0x2D, 1}, {0x2E, 0},    {0x32, 34},     {0x3F, 2},
        {0x43, 1},    {0x4C, 0}, {0x53, 2},       {0x57, 1}, {0x61, kFsA}, {0x62, 0},      {0x63, 0},
        {0x67, kFsG}, {0x70, 2}, {0x71, kFsQ},    {0x2B, 9}, {0x68, kFsH}, {0x7C, kFsBar}, {0x7A, 3},
    });
    return table;
}

const LayoutTable& GsTable() {
    // The commands 51h and 76h share kRaster because both are framed with the same eight-byte
    // header and two size words.
    static const LayoutTable table = MakeTable({
        {0x0C, 0},       {0x21, 1},    {0x24, 2},    {0x28, kLength}, {0x38, kLongLength}, {0x2A, kGsStar},
        {0x2F, 1},       {0x3A, 0},    {0x3C, 0},    {0x41, 2},       {0x42, 1},           {0x43, kGsC},
        {0x45, 1},       {0x48, 1},    {0x49, 1},    {0x4C, 2},       {0x4D, 1},           {0x50, 2},
        {0x51, kRaster}, {0x54, 1},    {0x56, kGsV}, {0x57, 2},       {0x5C, 2},           {0x5E, 3},
        {0x61, 1},       {0x62, 1},    {0x63, 0},    {0x66, 1},       {0x67, 4},           {0x68, 1},
        {0x6A, 1},       {0x6B, kGsK}, {0x72, 1},    {0x76, kRaster}, {0x77, 1},           {0x7A, 3},
        {0x05, 0},       {0x73, kGsS},
    });
    return table;
}

const LayoutTable& UsTable() {
    static const LayoutTable table = MakeTable({
        {0x01, 0}, {0x02, 0},       {0x03, 0},           {0x0A, 0}, {0x0D, 0}, {0x23, 2},
        {0x24, 2}, {0x28, kLength}, {0x38, kLongLength}, {0x2C, 1}, {0x2E, 1}, {0x3A, 0},
        {0x3B, 1}, {0x40, 0},       {0x42, 0},           {0x43, 1}, {0x45, 1}, {0x54, 2},
        {0x55, 0}, {0x58, 1},       {0x5E, 2},           {0x72, 1}, {0x76, 1}, {0x2B, 9},
    });
    return table;
}

bool IsPrefix(uint8_t b) {
    return b == 0x10 || b == 0x1B || b == 0x1C || b == 0x1D || b == 0x1F;
}

// These bytes stand alone as one-byte units. The same value directly after a prefix is a command
// byte instead: 0Ch is listed in the ESC and GS tables as well.
bool IsControl(uint8_t b) {
    return b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x17 ||
           b == 0x18 || b == 0x1E;
}

// Bytes from 80h up count as print data too, not just ASCII.
bool IsPrintable(uint8_t b) {
    return b >= 0x20;
}

// Low byte first: 2Ch 01h gives 44 + 256 = 300. The 64-bit result lets callers multiply two such
// words without overflow.
uint64_t Word(const uint8_t* p) {
    return p[0] + 256u * p[1];
}

}  // namespace

bool CCommandFramer::UsableFactoryPrefix(const std::string& prefix) {
    return prefix.size() == 3 && IsPrefix(static_cast<uint8_t>(prefix[0]));
}

void CCommandFramer::SetFactoryPrefix(const std::string& prefix) {
    // An unusable prefix is stored as an empty string, which switches the factory test in
    // FrameCommand off.
    factoryPrefix = UsableFactoryPrefix(prefix) ? prefix : std::string();
}

CCommandFramer::Framing CCommandFramer::FrameCommand(const uint8_t* p, size_t n) const {
    // The prefix, the identifier byte and a five-byte sequence; the bytes seen so far decide
    // whether it can still be one.
    constexpr uint64_t kFactoryLength = 9;
    // Compares as many of the three prefix bytes as have arrived. A single matching byte already
    // waits for more, since the standard tables could otherwise claim a factory command. This test
    // comes first, so a factory prefix wins over a standard command that begins with the same
    // bytes. Callers pass at least one byte.
    if (!factoryPrefix.empty() && std::memcmp(p, factoryPrefix.data(), std::min<size_t>(n, 3)) == 0) {
        if (n < 3) {
            return Framing{Outcome::kNeedMore, 0};
        }
        return Framing{n >= kFactoryLength ? Outcome::kComplete : Outcome::kKnownTotal, kFactoryLength,
                       UnitKind::kFactory};
    }
    return FrameStandard(p, n);
}

// Needs p[0] to be a prefix byte; FeedFresh checks this before it asks, and pending begins with
// one. The answer depends on the bytes seen so far, so the same command gives needMore at first
// and a length once its header is there.
CCommandFramer::Framing CCommandFramer::FrameStandard(const uint8_t* p, size_t n) {
    const Framing needMore{Outcome::kNeedMore, 0};
    // A length within the n bytes at hand is complete. A longer one is reported as known total, so
    // Feed can count off the rest without framing again for each piece.
    auto total = [n](uint64_t length) {
        return Framing{length <= n ? Outcome::kComplete : Outcome::kKnownTotal, length};
    };
    auto unknown = [](uint64_t skip) { return Framing{Outcome::kUnknown, skip}; };
    // Ends at the first zero byte at or after 'from'.
    auto toNul = [&](size_t from) {
        if (from >= n) {
            return needMore;
        }
        const void* zero = std::memchr(p + from, 0, n - from);
        if (zero == nullptr) {
            return needMore;
        }
        return Framing{Outcome::kComplete, static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - p) + 1};
    };
    if (n < 2) {
        return needMore;
    }
    const uint8_t prefix = p[0];
    const uint8_t command = p[1];

    if (prefix == 0x10) {
        if (command == 0x05) {
            return total(3);
        }
        if (command != 0x04 && command != 0x14) {
            return unknown(2);
        }
        if (n < 3) {
            return needMore;
        }
        const uint8_t selector = p[2];
        if (command == 0x04) {
            // Selectors 0, 7 and 8 carry one more parameter byte, which makes four bytes instead
            // of three.
            return total(selector == 0 || selector == 7 || selector == 8 ? 4 : 3);
        }
        switch (selector) {
            case 0x01:
            case 0x02:
            case 0x12:
                return total(5);
            case 0x03:
                return total(8);
            case 0x06:
                return total(12);
            case 0x07:
                return total(4);
            case 0x08:
                return total(10);
            case 0x14:
                return total(7);
            default:
                // The function byte is not part of the skipped unit: it is read again as data.
                return unknown(2);
        }
    }

    // Four-way choice by prefix. 10h has been dealt with above, so what falls through to the last
    // table is 1Fh.
    const LayoutTable& table = prefix == 0x1B   ? EscTable()
                               : prefix == 0x1C ? FsTable()
                               : prefix == 0x1D ? GsTable()
                                                : UsTable();
    const int16_t layout = table[command];
    if (layout == kNone) {
        return unknown(2);
    }
    if (layout >= 0) {
        return total(2 + static_cast<uint64_t>(layout));
    }
    switch (layout) {
        case kLength:
            // The count sits in bytes 3 and 4, after prefix, command and function byte. With 02h
            // 00h there, the command has 5 + 2 = 7 bytes.
            return n < 5 ? needMore : total(5 + Word(p + 3));
        case kLongLength:
            if (n < 7) {
                return needMore;
            }
            // Each byte is widened before its shift, and the sum is 64 bits wide: a count of
            // FFFFFFFFh plus the seven header bytes would not fit in 32.
            return total(7 + (static_cast<uint64_t>(p[3]) | static_cast<uint64_t>(p[4]) << 8 |
                              static_cast<uint64_t>(p[5]) << 16 | static_cast<uint64_t>(p[6]) << 24));
        // Walks over character definitions: each has a width byte followed by y times that many
        // data bytes. With y = 3, codes 41h to 42h and both widths 12, the total is 5 + 37 + 37 =
        // 79. If the last code lies below the first, one definition is assumed. The walk must wait
        // for a missing width byte, but not for the data of the last character.
        case kEscAmpersand: {
            if (n < 5) {
                return needMore;
            }
            const uint64_t y = p[2];
            const int count = p[4] >= p[3] ? p[4] - p[3] + 1 : 1;
            uint64_t offset = 5;
            for (int c = 0; c < count; ++c) {
                if (offset >= n) {
                    return needMore;
                }
                offset += 1 + y * p[offset];
            }
            return total(offset);
        }
        case kEscStar: {
            if (n < 5) {
                return needMore;
            }
            const uint8_t m = p[2];
            const uint64_t columns = Word(p + 3);
            // The factor is the number of data bytes per column for this mode. Mode 21h with 200
            // columns gives 5 + 200 * 3 = 605 bytes.
            const uint64_t factor = (m == 0x10 || m == 0x11)   ? 2
                                    : (m == 0x20 || m == 0x21) ? 3
                                    : (m == 0x50 || m == 0x51) ? 6
                                                               : 1;
            return total(5 + columns * factor);
        }
        case kToNul:
            return toNul(2);
        case kEscC:
            return total(4);
        case kFsA:
            if (n < 3) {
                return needMore;
            }
            return p[2] == 0x30 ? total(4) : (p[2] == 0x31 || p[2] == 0x32) ? total(3) : unknown(3);
        case kFsG:
            if (n < 3) {
                return needMore;
            }
            if (p[2] == 0x31) {
                // The data length is in bytes 8 and 9, so ten bytes must be there before it can be
                // read.
                return n < 10 ? needMore : total(10 + Word(p + 8));
            }
            return p[2] == 0x32 ? total(10) : unknown(3);
        // Byte 2 counts the images. Each has a four-byte header with two size words and then their
        // product times 8 data bytes: sizes 2 and 3 take 4 + 48 = 52 bytes. A count of zero ends
        // the command after three bytes.
        case kFsQ: {
            if (n < 3) {
                return needMore;
            }
            uint64_t offset = 3;
            for (int image = 0; image < p[2]; ++image) {
                if (offset + 4 > n) {
                    return needMore;
                }
                offset += 4 + Word(p + offset) * Word(p + offset + 2) * 8;
            }
            return total(offset);
        }
        case kFsH:
            // The search starts at byte 7, so zero bytes among the first seven do not end the
            // command.
            return toNul(7);
        case kFsBar: {
            if (n < 3) {
                return needMore;
            }
            if (p[2] == 0x4D) {
                if (n < 4) {
                    return needMore;
                }
                const uint8_t m = p[3];
                const uint8_t low = m & 0x0F;
                const bool family = (m & 0xF0) == 0xA0 || (m & 0xF0) == 0xB0 || (m & 0xF0) == 0xF0;
                // Extra parameters exist when the high half of m is A, B or F, and then the low
                // half sets their number. For m = A1h the command has 4 + 7 = 11 bytes; for 01h it
                // has 4.
                const uint64_t extra = !family ? 0 : low == 0 ? 6 : low == 1 ? 7 : low == 2 ? 1 : 0;
                return total(4 + extra);
            }
            if (p[2] == 0x7F) {
                return n < 9 ? needMore : total(9 + Word(p + 7));
            }
            return unknown(3);
        }
        case kGsStar:
            return n < 4 ? needMore : total(4 + static_cast<uint64_t>(p[2]) * p[3] * 8);
        case kGsC: {
            if (n < 3) {
                return needMore;
            }
            switch (p[2]) {
                case 0x30:
                case 0x32:
                    return total(5);
                case 0x31:
                    return total(9);
                case 0x3B: {
                    // Ends at the fifth semicolon after the one in byte 2, which is not counted
                    // because the search starts at byte 3.
                    int semicolons = 0;
                    for (size_t i = 3; i < n; ++i) {
                        if (p[i] == 0x3B && ++semicolons == 5) {
                            return total(i + 1);
                        }
                    }
                    return needMore;
                }
                default:
                    return unknown(3);
            }
        }
        case kRaster:
            // The two size words are bytes per row and rows: 48 and 100 give 8 + 4800 = 4808
            // bytes.
            return n < 8 ? needMore : total(8 + Word(p + 4) * Word(p + 6));
        case kGsV:
            if (n < 3) {
                return needMore;
            }
            // Modes 0 to 3, as numbers or as ASCII digits, have no further parameter; other modes
            // carry one more byte.
            return (p[2] <= 3 || (p[2] >= 0x30 && p[2] <= 0x33)) ? total(3) : total(4);
        case kGsK:
            if (n < 3) {
                return needMore;
            }
            // Two forms: from 41h up, byte 3 holds the data length, so 10 data bytes make 14 in
            // all. Below 41h the data ends at the first zero byte.
            if (p[2] >= 0x41) {
                return n < 4 ? needMore : total(4 + static_cast<uint64_t>(p[3]));
            }
            return toNul(3);
        case kGsS:
            if (n < 3) {
                return needMore;
            }
            return total(p[2] != 0 ? 4 : 5);
        default:
            return unknown(2);
    }
}

// The sink runs before this returns and reads straight from the caller's data or from pending.
// Callers therefore clear pending after Emit, not before.
void CCommandFramer::Emit(UnitKind kind, const uint8_t* bytes, size_t stored, uint64_t length) {
    PrinterUnit unit;
    unit.kind = kind;
    unit.bytes = bytes;
    unit.stored = stored;
    unit.length = length;
    sink(unit);
}

void CCommandFramer::Feed(const uint8_t* data, size_t size) {
    while (size > 0) {
        if (skipRemaining > 0) {
            // Data of a command whose length is known: only its front is kept.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(skipRemaining, size));
            // Bytes past the store limit are counted off but not kept, so a huge unit reaches the
            // sink with stored smaller than length.
            const size_t room = pending.size() < kStoreLimit ? kStoreLimit - pending.size() : 0;
            pending.insert(pending.end(), data, data + std::min(take, room));
            skipRemaining -= take;
            data += take;
            size -= take;
            if (skipRemaining == 0) {
                Emit(pendingKind, pending.data(), pending.size(), pendingLength);
                pending.clear();
            }
            continue;
        }
        if (pending.empty()) {
            FeedFresh(data, size);
            return;
        }
        // A command began in an earlier piece: look at it again with the new bytes behind it.
        const size_t before = pending.size();
        // Limits how much one look copies. Pending was below the limit before, so it stays under
        // twice the limit, and data beyond this portion waits for the next turn of the loop.
        const size_t append = std::min(size, kStoreLimit);
        pending.insert(pending.end(), data, data + append);
        const Framing framing = FrameCommand(pending.data(), pending.size());
        switch (framing.outcome) {
            case Outcome::kComplete: {
                if (framing.length < before) {
                    // Cannot happen with a prefix-determined framing; stay safe if it ever does.
                    std::vector<uint8_t> rest(pending.begin() + static_cast<ptrdiff_t>(framing.length),
                                              pending.begin() + static_cast<ptrdiff_t>(before));
                    Emit(framing.kind, pending.data(), static_cast<size_t>(framing.length), framing.length);
                    pending.clear();
                    FeedFresh(rest.data(), rest.size());
                    break;
                }
                // Counts just the new bytes that belong to the command. With 3 bytes pending and a
                // length of 7, 4 are used, and what follows them stays in data for the next turn.
                const size_t used = static_cast<size_t>(framing.length) - before;
                Emit(framing.kind, pending.data(), static_cast<size_t>(framing.length), framing.length);
                pending.clear();
                data += used;
                size -= used;
                break;
            }
            case Outcome::kKnownTotal:
                pendingLength = framing.length;
                pendingKind = framing.kind;
                // Greater than zero, because a known total is longer than the bytes examined. The
                // next turn goes on in the counting branch above.
                skipRemaining = framing.length - pending.size();
                data += append;
                size -= append;
                break;
            case Outcome::kNeedMore:
                data += append;
                size -= append;
                if (pending.size() >= kStoreLimit) {
                    DropUnknownPending();
                }
                break;
            case Outcome::kUnknown: {
                ++unknownCommands;
                // The pending bytes are already consumed, so the skip can't be shorter than them;
                // the maximum also keeps the subtraction from wrapping below zero. One pending
                // byte and a skip of 2 use one new byte. No unit is emitted.
                const size_t used = static_cast<size_t>(std::max<uint64_t>(framing.length, before)) - before;
                pending.clear();
                data += used;
                size -= used;
                break;
            }
        }
    }
}

// Must be entered with nothing pending, since an unfinished command at the end of the data
// overwrites pending and sets up skipRemaining. It reads the data to its end or stops there with
// such a command stored.
void CCommandFramer::FeedFresh(const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size) {
        const uint8_t b = data[i];
        if (IsPrintable(b)) {
            size_t end = i + 1;
            // A run of text also ends with the piece it arrived in, so the sink may get one line
            // of print in several units.
            while (end < size && IsPrintable(data[end])) {
                ++end;
            }
            Emit(UnitKind::kText, data + i, end - i, end - i);
            i = end;
        } else if (IsControl(b)) {
            Emit(UnitKind::kControl, data + i, 1, 1);
            ++i;
        } else if (!IsPrefix(b)) {
            // Bytes without meaning (zero bytes of a null send among them) pass without effect.
            size_t end = i + 1;
            while (end < size && !IsPrintable(data[end]) && !IsControl(data[end]) && !IsPrefix(data[end])) {
                ++end;
            }
            Emit(UnitKind::kIgnored, data + i, end - i, end - i);
            i = end;
        } else {
            const Framing framing = FrameCommand(data + i, size - i);
            const size_t rest = size - i;
            switch (framing.outcome) {
                case Outcome::kComplete:
                    Emit(framing.kind, data + i, static_cast<size_t>(framing.length), framing.length);
                    i += static_cast<size_t>(framing.length);
                    break;
                case Outcome::kUnknown:
                    ++unknownCommands;
                    i += static_cast<size_t>(framing.length);
                    break;
                case Outcome::kKnownTotal:
                    pending.assign(data + i, data + i + std::min(rest, kStoreLimit));
                    pendingLength = framing.length;
                    pendingKind = framing.kind;
                    // Counted from the bytes present, not from the bytes stored. For a command of
                    // 4808 bytes with 1000 here, 3808 remain.
                    skipRemaining = framing.length - rest;
                    return;
                case Outcome::kNeedMore:
                    pending.assign(data + i, data + size);
                    if (pending.size() >= kStoreLimit) {
                        DropUnknownPending();
                    }
                    return;
            }
        }
    }
}

void CCommandFramer::DropUnknownPending() {
    // A command without a length that never ends: skip its prefix and command byte as a device
    // would skip an unknown command, and read the rest afresh.
    ++unknownCommands;
    // A copy, because FeedFresh may assign pending again while it reads these bytes. Callers get
    // here with at least kStoreLimit bytes pending, so the two skipped bytes exist.
    std::vector<uint8_t> rest(pending.begin() + 2, pending.end());
    pending.clear();
    FeedFresh(rest.data(), rest.size());
}

// Drops the stored front and the outstanding count together without emitting a unit. Afterwards
// the next byte fed is read as the start of something new.
void CCommandFramer::Abandon() {
    if (HasPending()) {
        ++abandonedCommands;
    }
    pending.clear();
    skipRemaining = 0;
    pendingLength = 0;
}
