// The device check's byte-level decisions, each over a table of replies: short, empty, garbage and
// well-formed ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/asb_transfer.h"
#include "device/check_replies.h"

using namespace qvx;

namespace {

using Bytes = std::vector<uint8_t>;

// Turns an empty reply into a null pointer with length 0, so each table's empty row also proves
// that the function under test checks the length before it reads.
const uint8_t* Data(const Bytes& b) {
    return b.empty() ? nullptr : b.data();
}

// Writes each character low byte first by shifting, so the bytes are the same whatever the byte
// order of the host. With the default end mark u"A" becomes 41 00 00 00; without it, 41 00.
Bytes Utf16(const std::u16string& text, bool zero = true) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    if (zero) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

}  // namespace

// The reply is read two bytes at a time, key then value, and only an even position can hold a key.
// In the row '3' '1' '4' '1' the pairs are ('3','1') and ('4','1'), so no key '1' is found and the
// result is 0, which stands for no identifier.
TEST(CheckReplies, ModelIdentifierPairs) {
    struct Case {
        Bytes reply;
        uint32_t expected;
    } cases[] = {
        {{}, 0},
        {{'1'}, 0},  // a key without its value is no pair
        {{'1', 33}, 33},
        {{'2', 7, '1', 40}, 40},
        {{'1', 40, '1', 41}, 41},   // the last pair with key '1' counts
        {{'1', 40, '1'}, 40},       // odd last byte ignored
        {{'3', '1', '4', '1'}, 0},  // '1' as a value is not a key
        {{0xFF, 0xFF, 0x00, 0x00}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModelIdFromPairs(Data(c.reply), uint32_t(c.reply.size())), c.expected) << c.reply.size();
}

// The digits start at the second byte. That is why '3' '0' '0' succeeds with 0: the '3' is skipped
// and "00" is parsed. An identifier of 0 is therefore a valid result, and only the return value
// tells it from a failure.
TEST(CheckReplies, ExtendedIdentifier) {
    struct Case {
        Bytes reply;
        bool ok;
        uint32_t expected;
    } cases[] = {
        {{}, false, 0},
        {{0x24}, false, 0},
        {{0x24, '3', '0', '0'}, true, 300},
        {{0x24, '3', '0', '0', 'x', '9'}, true, 300},  // digits up to the first other character
        {{0x24, 'x'}, false, 0},
        {{0x24, '9', '9', '9', '9', '9', '9', '9', '9', '9', '9', '9'}, false, 0},  // beyond 32 bits
        {{'3', '0', '0'}, true, 0},  // the first character is the item byte, whatever it is
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so a success that forgets to write the identifier
        // fails the comparison below.
        uint32_t id = 12345;
        EXPECT_EQ(ExtendedIdFromReply(Data(c.reply), uint32_t(c.reply.size()), &id), c.ok);
        // After a failure only the return value is checked; the table fixes nothing about what the
        // identifier then holds.
        if (c.ok) {
            EXPECT_EQ(id, c.expected);
        }
    }
}

// The two answers are not opposites: a short or offline status gives false for both. The error
// mask applies to the second byte, where 2Ch is 20h + 08h + 04h, so 40h & 2Ch is 0 and the check
// may run, while each of the three error bits alone forbids it.
TEST(CheckReplies, StatusBytesDecideWhetherADueCheckRuns) {
    struct Case {
        Bytes status;
        bool allows;
        bool error;
    } cases[] = {
        {{}, false, false},
        {{0x10}, false, false},  // too short to tell
        {{0x10, 0x00, 0x00, 0x00}, true, false},
        {{0x18, 0x00, 0x00, 0x00}, false, false},  // offline
        {{0x10, 0x08, 0x00, 0x00}, false, true},   // cutter error
        {{0x10, 0x20, 0x00, 0x00}, false, true},
        {{0x10, 0x04, 0x00, 0x00}, false, true},
        {{0x10, 0x40, 0x00, 0x00}, true, false},  // a bit outside 2Ch is no error
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusAllowsCheck(Data(c.status), uint32_t(c.status.size())), c.allows);
        EXPECT_EQ(StatusReportsError(Data(c.status), uint32_t(c.status.size())), c.error);
    }
}

// Either bit of the mask is enough: 04h and 08h are both fatal, while 12h & 0Ch is 0. The length
// must be exactly one, so 0Ch followed by another byte is not fatal although its first byte has
// both bits set.
TEST(CheckReplies, ErrorStatusIsFatalOnlyForOneByteWithBit0C) {
    struct Case {
        Bytes reply;
        bool fatal;
    } cases[] = {{{}, false}, {{0x12}, false}, {{0x04}, true}, {{0x08}, true}, {{0x0C, 0x00}, false}};
    for (const Case& c : cases)
        EXPECT_EQ(ErrorStatusIsFatal(Data(c.reply), uint32_t(c.reply.size())), c.fatal);
}

TEST(CheckReplies, OfflineItemsInRecordOrder) {
    // Stops the test here if the count differs, because the fixed indexes up to 12 below would
    // otherwise read past the table.
    ASSERT_EQ(kOfflineItemCount, 13u);
    EXPECT_EQ(kOfflineItems[0].n, 1);
    EXPECT_EQ(kOfflineItems[6].n, 0);
    EXPECT_EQ(kOfflineItems[6].a, 1);
    EXPECT_EQ(kOfflineItems[12].n, 8);
    EXPECT_EQ(kOfflineItems[12].a, 3);
    for (size_t i = 0; i < kOfflineItemCount; ++i) {
        // The two retry items are named by their n and a values, not by their index. The loop also
        // proves that none of the other items asks for a retry.
        const bool retry = (kOfflineItems[i].n == 0 && kOfflineItems[i].a == 2) ||
                           (kOfflineItems[i].n == 7 && kOfflineItems[i].a == 1);
        EXPECT_EQ(OfflineItemAsksRetry(i), retry) << i;
    }
}

// The notice is read from one of two reply forms, chosen by the first argument. A reply too short
// to hold the deciding character gives false in both forms, so false means "not known to be off"
// rather than "on".
TEST(CheckReplies, PowerOnNoticeAndSwitchCharacters) {
    const Bytes factoryOff = {0x5F, '0', 0x00};
    const Bytes factoryOn = {0x5F, '1', 0x00};
    const Bytes switchOff = {0x37, 0x21, '0', '0', '0', '0', '0', '1', '0', '0', 0x00};
    const Bytes switchOn = {0x37, 0x21, '0', '0', '0', '0', '0', '0', '0', '1', 0x00};
    const Bytes cut = {0x37, 0x21, '0', '0'};
    struct Case {
        bool factory;
        Bytes reply;
        bool off;
    } cases[] = {{true, factoryOff, true}, {true, factoryOn, false}, {true, {0x5F}, false}, {true, {}, false},
                 {false, switchOff, true}, {false, switchOn, false}, {false, cut, false}};
    for (const Case& c : cases)
        EXPECT_EQ(PowerOnNoticeIsOff(c.factory, Data(c.reply), uint32_t(c.reply.size())), c.off);
    // The position counts from the start of the whole reply, with its two header bytes. Bytes 7
    // and 9 are thus the sixth and eighth switch characters, the only places where switchOff and
    // switchOn differ.
    EXPECT_TRUE(SwitchCharacterIsOne(switchOff.data(), uint32_t(switchOff.size()), 7));
    EXPECT_FALSE(SwitchCharacterIsOne(switchOff.data(), uint32_t(switchOff.size()), 9));
    EXPECT_TRUE(SwitchCharacterIsOne(switchOn.data(), uint32_t(switchOn.size()), 9));
    EXPECT_FALSE(SwitchCharacterIsOne(cut.data(), uint32_t(cut.size()), 7));  // byte 7 missing
}

// Each bit of needs turns one '2' into '1': 1h the last character of switch 1, 2h its sixth, 4h
// the last of switch 8. So 7h gives 22222121 and 22222221. A string of '2' only counts as no
// change.
TEST(CheckReplies, MemorySwitchStringsAndCommands) {
    struct Case {
        uint32_t needs;
        const char* switch1;
        const char* switch8;
    } cases[] = {
        {0x0, "22222222", "22222222"}, {0x1, "22222221", "22222222"},
        {0x3, "22222121", "22222222"},  // power-on notice and busy condition: one switch, two characters
        {0x4, "22222222", "22222221"}, {0x7, "22222121", "22222221"},
    };
    for (const Case& c : cases) {
        // Eight characters and the terminating zero that the string comparisons below rely on.
        char s1[9], s8[9];
        BuildSwitchStrings(c.needs, s1, s8);
        EXPECT_STREQ(s1, c.switch1);
        EXPECT_STREQ(s8, c.switch8);
        EXPECT_EQ(SwitchStringChangesSomething(s1), std::string(c.switch1) != "22222222");
    }
    char s1[9], s8[9];
    BuildSwitchStrings(0x3, s1, s8);
    // Seven bytes in front and eight switch characters, without the string's terminating zero. The
    // length field 0A 00 counts what follows it: 03, the switch number 01 and the eight
    // characters, ten bytes in all.
    uint8_t command[15];
    BuildSetSwitchCommand(1, s1, command);
    const Bytes expected = {0x1D, 0x28, 0x45, 0x0A, 0x00, 0x03, 0x01, '2', '2', '2', '2', '2', '1', '2', '1'};
    EXPECT_EQ(Bytes(command, command + 15), expected);
}

// The three header bytes of the binary form do not count towards the capacity, so a reply of
// capacity + 3 bytes still fits and one more byte is refused. The text form stores one byte for
// each two-byte character and adds an end mark.
TEST(CheckReplies, FactoryRecordIsBoundedByItsArea) {
    Bytes binary = {0x37, 0x63, 0x01};
    for (int i = 0; i < 10; ++i)
        binary.push_back(uint8_t(0x30 + i));
    Bytes tooLong = {0x37, 0x63, 0x01};
    tooLong.resize(3 + kFactoryRecordCapacity + 1, 0x41);
    Bytes exactlyFull = {0x37, 0x63, 0x01};
    exactlyFull.resize(3 + kFactoryRecordCapacity, 0x41);
    // The end mark takes one byte of the area: capacity characters need capacity + 1 bytes and are
    // refused, while one character fewer fills the area exactly.
    std::u16string longText(kFactoryRecordCapacity, u'A');
    std::u16string fullText(kFactoryRecordCapacity - 1, u'A');
    struct Case {
        uint32_t kind;
        Bytes reply;
        bool stored;
        uint32_t length;
    } cases[] = {
        {0x50063, binary, true, 10},
        {0x50063, {0x37, 0x63, 0x01}, false, 0},  // header only
        {0x50063, {}, false, 0},
        {0x50063, tooLong, false, 0},  // refused, never cut
        {0x50063, exactlyFull, true, kFactoryRecordCapacity},
        {0x50013, Utf16(u"AB"), true, 3},  // with its end mark, as the binary form
        {0x50013, Utf16(fullText), true, kFactoryRecordCapacity},
        {0x50013, Utf16(u""), false, 0},
        {0x50013, Utf16(longText), false, 0},
        {0x50013, {0x41}, false, 0},  // half a character
        {0x50011, binary, false, 0},  // not a record reply
    };
    for (const Case& c : cases) {
        // Eight guard bytes behind the area, filled with EEh, show a write past the capacity.
        uint8_t area[kFactoryRecordCapacity + 8];
        std::memset(area, 0xEE, sizeof(area));
        // Not 0, so the refused rows prove that the length is set to 0 and not just left alone.
        uint32_t length = 99;
        EXPECT_EQ(StoreFactoryRecord(c.kind, Data(c.reply), uint32_t(c.reply.size()), area, &length),
                  c.stored);
        EXPECT_EQ(length, c.length);
        // Nothing beyond the area is touched.
        for (size_t i = kFactoryRecordCapacity; i < sizeof(area); ++i)
            ASSERT_EQ(area[i], 0xEE);
    }
}

// The written data can be shorter than the record: three bytes in give two bytes out. pL follows
// the written length, not the record's: 1 + 5 = 6 and 2 + 5 = 7.
TEST(CheckReplies, FactoryRecordWriteBack) {
    uint8_t data[kFactoryRecordCapacity];
    uint32_t dataLength = 0;
    uint8_t pL = 0;
    const uint8_t one[1] = {0x07};
    ASSERT_TRUE(BuildFactoryRecordWrite(one, 1, data, &dataLength, &pL));
    EXPECT_EQ(dataLength, 1u);
    EXPECT_EQ(data[0], 0x42);
    EXPECT_EQ(pL, 6);
    const uint8_t three[3] = {0x01, 0x02, 0x03};
    ASSERT_TRUE(BuildFactoryRecordWrite(three, 3, data, &dataLength, &pL));
    EXPECT_EQ(dataLength, 2u);
    EXPECT_EQ(data[0], 0x43);
    EXPECT_EQ(data[1], 0x02);
    EXPECT_EQ(pL, 7);  // data length + 5
    EXPECT_FALSE(BuildFactoryRecordWrite(three, 0, data, &dataLength, &pL));
    // One byte over the capacity must be refused, just as the empty record above is; after a
    // refusal the outputs are not checked.
    uint8_t big[kFactoryRecordCapacity + 1] = {};
    EXPECT_FALSE(BuildFactoryRecordWrite(big, kFactoryRecordCapacity + 1, data, &dataLength, &pL));
}

// The reply is a pair of 32-bit numbers, key first and value second. A value is given only for the
// key asked for and only from a reply with all eight bytes.
TEST(CheckReplies, CustomizedValuesAndNumberLists) {
    uint8_t reply[8];
    const uint32_t pair[2] = {11, 42};
    // Copied from an array of numbers, so the reply has the host's byte order.
    std::memcpy(reply, pair, 8);
    uint32_t value = 0;
    EXPECT_TRUE(CustomizedValueFromReply(reply, 8, 11, &value));
    EXPECT_EQ(value, 42u);
    EXPECT_FALSE(CustomizedValueFromReply(reply, 8, 12, &value));
    EXPECT_FALSE(CustomizedValueFromReply(reply, 7, 11, &value));
    // A null reply must be refused even though the length claims eight bytes.
    EXPECT_FALSE(CustomizedValueFromReply(nullptr, 8, 11, &value));
    // Whole numbers are compared, so 111 does not contain 11. Blanks before a number and empty
    // items are passed over, and a letter after the digits ends the number, but one in front
    // spoils the item. Number 0 is not found even in a list that holds it.
    struct Case {
        std::u16string list;
        uint32_t n;
        bool contains;
    } cases[] = {{u"11", 11, true},    {u"3, 11,12", 12, true}, {u"111", 11, false}, {u"", 11, false},
                 {u"0,11x", 11, true}, {u"x11", 11, false},     {u"0", 0, false},    {u"12,,11", 11, true}};
    for (const Case& c : cases)
        EXPECT_EQ(NumberListContains(c.list, c.n), c.contains) << std::string(c.list.begin(), c.list.end());
}

// Each group is one or two hex digits of either case, and the number of groups must equal the
// count exactly: too few and too many both fail. Extra blanks between or around the groups do no
// harm.
TEST(CheckReplies, HexSequencesOfTheFactoryMode) {
    struct Case {
        std::u16string text;
        size_t count;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {u"1F 46 4D", 3, true, {0x1F, 0x46, 0x4D}},
        {u"45 4e 54 45 52", 5, true, {0x45, 0x4E, 0x54, 0x45, 0x52}},
        {u" 1  2 3 ", 3, true, {0x01, 0x02, 0x03}},
        {u"1F 46", 3, false, {}},
        {u"1F 46 4D 00", 3, false, {}},
        {u"1F4 46 4D", 3, false, {}},
        {u"GG 46 4D", 3, false, {}},
        {u"", 3, false, {}},
    };
    for (const Case& c : cases) {
        uint8_t bytes[8] = {};
        EXPECT_EQ(ParseHexBytes(c.text, bytes, c.count), c.ok) << std::string(c.text.begin(), c.text.end());
        if (c.ok) {
            EXPECT_EQ(Bytes(bytes, bytes + c.count), c.bytes);
        }
    }
    const uint8_t prefix[3] = {0x1F, 0x46, 0x4D};
    const uint8_t enter[5] = {0x45, 0x4E, 0x54, 0x45, 0x52};
    // Three prefix bytes, the mode as one binary byte and five closing bytes make nine. Mode 69 is
    // 45h, the same value as the first closing byte, so 45h appears twice in a row.
    uint8_t command[9];
    BuildFactoryModeCommand(prefix, 69, enter, command);
    EXPECT_EQ(Bytes(command, command + 9), (Bytes{0x1F, 0x46, 0x4D, 69, 0x45, 0x4E, 0x54, 0x45, 0x52}));
}

TEST(CheckReplies, ReplyTextStopsAtZeroAndBounds) {
    // Both temporaries live until the call has returned, so the pointer stays valid while the text
    // is read.
    EXPECT_EQ(ReplyText16(Utf16(u"QK-T40III").data(), uint32_t(Utf16(u"QK-T40III").size()), 259),
              u"QK-T40III");
    const Bytes unterminated = Utf16(u"ABCDEF", false);
    // The limit counts characters, not bytes: 3 takes six of the twelve bytes.
    EXPECT_EQ(ReplyText16(unterminated.data(), uint32_t(unterminated.size()), 3), u"ABC");
    EXPECT_EQ(ReplyText16(unterminated.data(), 5, 259), u"AB");  // half a character at the end
    // Null gives an empty text whatever length is claimed.
    EXPECT_EQ(ReplyText16(nullptr, 10, 259), u"");
}

// The custom pairs go out first, then the selected rows in their fixed order. In the custom
// command the length 05 00 counts the byte 61h and two bytes for each of the two pairs.
TEST(AsbTransfer, RowsInOrderAndTheBatteryOnlyForTheCheck) {
    AsbSelection selection;
    selection.rows[kAsbBase] = true;
    selection.rows[kAsbBattery] = true;
    selection.rows[kAsbBatch] = true;
    selection.pairs.count = 2;
    selection.pairs.a[0] = 3;
    selection.pairs.b[0] = 1;
    selection.pairs.a[1] = 4;
    selection.pairs.b[1] = 0;
    std::vector<uint8_t> check, send;
    std::vector<uint32_t> included;
    BuildAsbTransfer(selection, true, &check, &included);
    // The list of included rows is optional; null leaves it out.
    BuildAsbTransfer(selection, false, &send, nullptr);
    const Bytes custom = {0x1D, 0x28, 0x42, 0x05, 0x00, 0x61, 3, 1, 4, 0};
    const Bytes base = {0x1D, 0x61, 0xFF};
    const Bytes battery = {0x10, 0x14, 0x07, 0x05};
    const Bytes batch = {0x10, 0x14, 0x14, 0x00, 0x00, 0x01, 0x08};
    Bytes expectedCheck = custom;
    for (const Bytes* part : {&base, &battery, &batch})
        expectedCheck.insert(expectedCheck.end(), part->begin(), part->end());
    Bytes expectedSend = custom;
    for (const Bytes* part : {&base, &batch})
        expectedSend.insert(expectedSend.end(), part->begin(), part->end());
    EXPECT_EQ(check, expectedCheck);
    EXPECT_EQ(send, expectedSend);
    // The custom pairs have no row of their own, so kAsbRowCount stands for them here and in
    // AsbTraceLine.
    EXPECT_EQ(included, (std::vector<uint32_t>{kAsbRowCount, kAsbBase, kAsbBattery, kAsbBatch}));
    EXPECT_EQ(std::u16string(AsbTraceLine(kAsbBattery)), u"--,%X,,EnableASB,Check,Enable BatteryASB");
    EXPECT_EQ(std::u16string(AsbTraceLine(kAsbRowCount)), u"--,%X,,EnableASB,Check,Enable ASBCustom");
}

// A selection as constructed has no row and no pair set. It must give no bytes at all, not even a
// custom command with zero pairs.
TEST(AsbTransfer, NothingSelectedGivesNothing) {
    AsbSelection selection;
    std::vector<uint8_t> transfer;
    std::vector<uint32_t> included;
    BuildAsbTransfer(selection, true, &transfer, &included);
    EXPECT_TRUE(transfer.empty());
    EXPECT_TRUE(included.empty());
}
