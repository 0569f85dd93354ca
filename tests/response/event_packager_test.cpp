/*
 * Drives CEventPackager with hand-built reply blocks and compares what it posts with the expected
 * bytes. Block hands one block to PackageEvent, and a finished event comes back through Post into
 * the recorder before that call returns, so the tests check entries without waiting. Assembly
 * state lives in the packager between calls, which makes the order of blocks within a test part of
 * its meaning. Block codes such as 0x5001A finish under codes such as 0x2001A, and a set bit 0 in
 * the third byte means that more blocks follow.
 */
#include "response/event_packager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "response/recorder.h"

namespace qvx {
namespace {

using test::Bytes;
using test::Entry;
using test::Join;
using test::U32;
using test::U32s;
using Buf = std::vector<uint8_t>;

class PackagerTest : public ::testing::Test {
  protected:
    void SetUp() override { packager.SetManager(PackageSink{&recorder, &Post}); }
    // Post owns the payload: the recorder copies the bytes first, then the payload is deleted.
    static void Post(void* context, uint32_t code, CEventData* payload) {
        static_cast<test::Recorder*>(context)->Add(code, payload->Data(), payload->Length());
        delete payload;
    }
    void Block(uint32_t code, const Buf& bytes) {
        packager.PackageEvent(code, bytes.data(), uint32_t(bytes.size()));
    }
    // The 46-byte record as clients read it, written out field by field.
    static Buf RecordBytes(int32_t f1, uint8_t c1, uint8_t c2, int32_t f2, int32_t f3, std::vector<int32_t> s,
                           uint32_t dataLength) {
        // Numbers are laid down low byte first, so -12 becomes F4 FF FF FF.
        Buf out = U32(uint32_t(f1));
        out.push_back(c1);
        out.push_back(c2);
        out = Join(out, U32(uint32_t(f2)));
        out = Join(out, U32(uint32_t(f3)));
        // Callers must pass seven values to reach 46 bytes: 4 + 1 + 1 + 4 + 4 + 7 * 4 + 4.
        for (int32_t v : s)
            out = Join(out, U32(uint32_t(v)));
        return Join(out, U32(dataLength));
    }
    CEventPackager packager;
    test::Recorder recorder;
};

TEST_F(PackagerTest, TextBlocksAreJoinedWithoutHeaderFlagAndZero) {
    Block(0x5001A, {0x3F, 0x72, 0x01, 0x41, 0x42, 0x00});
    EXPECT_EQ(0u, recorder.Size());
    Block(0x5001A, {0x3F, 0x72, 0x00, 0x43, 0x44, 0x00});
    EXPECT_EQ((std::vector<Entry>{{0x2001A, {0x41, 0x42, 0x43, 0x44}}}), recorder.Entries());
}

TEST_F(PackagerTest, EveryTextBlockCodeFinishesUnderItsTwentyCode) {
    for (uint32_t code :
         {0x5001Au, 0x50053u, 0x50055u, 0x50063u, 0x50064u, 0x5006Au, 0x50074u, 0x50075u, 0x500A5u}) {
        // Each code is compared with a list of exactly one entry, so the previous code's event has
        // to go.
        recorder.Clear();
        Block(code, {0x37, 0x00, 0x04, 'Z', 0x00});  // flag 04: last block (bit 0 clear)
        EXPECT_EQ((std::vector<Entry>{{(code & 0xFFFF) | 0x20000, {'Z'}}}), recorder.Entries())
            << std::hex << code;
    }
}

TEST_F(PackagerTest, ReadinessFourOrFiveAbandonsTheAssembly) {
    Block(0x5001A, {0x3F, 0x72, 0x01, 0x41, 0x42, 0x00});
    Block(0x40002, U32(3));  // not an abandon
    EXPECT_TRUE(packager.IsAssembling());
    Block(0x40002, U32(5));
    EXPECT_FALSE(packager.IsAssembling());
    Block(0x5001A, {0x3F, 0x72, 0x00, 0x43, 0x44, 0x00});
    Block(0x5001A, {0x3F, 0x72, 0x01, 0x45, 0x00});
    Block(0x40002, U32(4));
    Block(0x40002, {5, 0, 0});  // not exactly 4 bytes: ignored
    Block(0x5001A, {0x3F, 0x72, 0x00, 0x46, 0x00});
    EXPECT_EQ((std::vector<Entry>{{0x2001A, {0x43, 0x44}}, {0x2001A, {0x46}}}), recorder.Entries());
}

TEST_F(PackagerTest, NumberListOfSignedFields) {
    // Each number takes four bytes, with -3 stored as FD FF FF FF.
    Block(0x50044, Join({0x37, 0x75, 0x00}, Bytes("12,-3,4", true)));
    Block(0x50047, {0x37, 0x76, 0x00, 0x00});                      // empty text: empty list
    Block(0x50047, Join({0x37, 0x76, 0x01}, Bytes("-,7", true)));  // the blocks join into "-,78"
    Block(0x50047, Join({0x37, 0x76, 0x00}, Bytes("8", true)));
    EXPECT_EQ(
        (std::vector<Entry>{{0x20044, U32s({12, uint32_t(-3), 4})}, {0x20047, {}}, {0x20047, U32s({0, 78})}}),
        recorder.Entries());
}

TEST_F(PackagerTest, HexTransferWithSInformationGivesTheRecordByteForByte) {
    // Flag 03 combines bit 0, more blocks follow, with bit 1, which marks the text as information
    // and not data.
    Block(0x50049, Join({0x37, 0x74, 0x03}, Bytes("S1,2,3,4,5,6,7", true)));
    EXPECT_EQ(0u, recorder.Size());
    Block(0x50049, Join({0x37, 0x74, 0x00}, Bytes("0A0B", true)));
    // Four hexadecimal digits make two data bytes, hence the length of 2.
    Buf expected = Join(RecordBytes(0, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7}, 2), {0x0A, 0x0B});
    ASSERT_EQ(46u + 2, expected.size());
    EXPECT_EQ((std::vector<Entry>{{0x2004A, expected}}), recorder.Entries());
}

TEST_F(PackagerTest, FInformationAndRawTransferKeepTheRecordAcrossTransfers) {
    Block(0x5004A, Join({0x53, 0x20, 0x03, 0x00, 0x00}, Bytes("F-12,AB,300,-4")));
    // In a raw transfer the two bytes after the flag are left out of the data, while zeros behind
    // them count: this block adds 00 FF.
    Block(0x5004A, {0x53, 0x20, 0x01, 0x00, 0x00, 0x00, 0xFF});
    Block(0x5004A, {0x53, 0x20, 0x00, 0x00, 0x00, 0x7F});
    Buf first = Join(RecordBytes(-12, 'A', 'B', 300, -4, {0, 0, 0, 0, 0, 0, 0}, 3), {0x00, 0xFF, 0x7F});
    // A later transfer: the F numbers stay; an S text and an odd hexadecimal text with a bad pair.
    Block(0x50049, Join({0x37, 0x74, 0x03}, Bytes("S9,-8", true)));
    // The pairs are 1G, ?A and a lone 5, which give 01, 00 and 05.
    Block(0x50049, Join({0x37, 0x74, 0x00}, Bytes("1G?A5", true)));
    Buf second = Join(RecordBytes(-12, 'A', 'B', 300, -4, {9, -8, 0, 0, 0, 0, 0}, 3), {0x01, 0x00, 0x05});
    // F text shorter than its fields: missing characters read as 0.
    Block(0x50049, Join({0x37, 0x74, 0x02}, Bytes("F5,C", true)));
    // The S numbers survive from the transfer before, but the new F text replaces all its fields,
    // so 300 and -4 become 0. No data block came, so the length is 0.
    Buf third = RecordBytes(5, 'C', 0, 0, 0, {9, -8, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ((std::vector<Entry>{{0x2004A, first}, {0x2004A, second}, {0x2004A, third}}),
              recorder.Entries());
}

TEST_F(PackagerTest, CountedBlocksKeepTheirLengthFields) {
    Block(0x5001B, {0x53, 0x25, 0x01, 0x02, 0x00, 0xA1, 0xA2});
    Block(0x5001B, {0x53, 0x25, 0x00, 0x01, 0x00, 0xB1});
    // Only the three leading bytes of each block are dropped; both two-byte lengths stay in front
    // of their data.
    EXPECT_EQ((std::vector<Entry>{{0x2001B, {0x02, 0x00, 0xA1, 0xA2, 0x01, 0x00, 0xB1}}}),
              recorder.Entries());
}

TEST_F(PackagerTest, CountedReplyWithFourByteLengthDropsTheAssemblyAndIsPostedWhole) {
    Block(0x5001A, {0x3F, 0x72, 0x01, 0x41, 0x00});
    // The four length bytes 01 00 00 00 announce the single byte CC.
    Buf whole{0x53, 0xE0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xCC};
    Block(0x5004B, whole);
    EXPECT_FALSE(packager.IsAssembling());
    EXPECT_EQ((std::vector<Entry>{{0x2004B, whole}}), recorder.Entries());
}

TEST_F(PackagerTest, InterleavedCodesJoinIntoOneAndUnknownCodesAreIgnored) {
    Block(0x5001A, {0x3F, 0x72, 0x01, 0x41, 0x00});
    Block(0x50093, {0x53, 0x21, 0x00, 0x00, 0x00, 0x00});
    Block(0x50001, U32(0));
    // This last block closes the text begun under 0x5001A, and its own code decides the result's
    // code, 0x20053.
    Block(0x50053, {0x37, 0x72, 0x00, 0x42, 0x00});
    EXPECT_EQ((std::vector<Entry>{{0x20053, {0x41, 0x42}}}), recorder.Entries());
}

TEST_F(PackagerTest, ShortBlocksNeverReadOutside) {
    for (uint32_t code : {0x5001Au, 0x5001Bu, 0x50044u, 0x50049u, 0x5004Au}) {
        // From three bytes on, the flag byte is 03 and leaves an assembly open; shorter blocks
        // have no flag byte. The loop checks no result itself, it only has to get through every
        // length.
        for (uint32_t n = 0; n <= 5; ++n) {
            Buf bytes(n, 0x03);  // flag bits set where a flag byte exists
            Block(code, bytes);
        }
    }
    // Drops what the loop left open, so that the final event can be expected to hold no bytes.
    Block(0x40002, U32(4));
    EXPECT_FALSE(packager.IsAssembling());
    packager.PackageEvent(0x5001A, nullptr, 10);  // a missing block counts as empty
    // Stops the test here if nothing was posted, since back() needs at least one entry.
    ASSERT_GT(recorder.Size(), 0u);
    EXPECT_EQ((Entry{0x2001A, {}}), recorder.Entries().back());
}

}  // namespace
}  // namespace qvx
