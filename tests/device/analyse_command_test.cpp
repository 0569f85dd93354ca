// The command analyser over tables of byte streams: the units each stream is cut into, the owed
// count where a stream ends inside a command, the result of each call, and that any cutting of
// the same stream into pieces gives the same units.
#include "device/analyse_command.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "device/analyse_units.h"

using qvx::CAnalyseCommand;
using qvxtest::FeedUnits;
using qvxtest::Hex;
using qvxtest::Unit;

namespace {

// A unit cut off whole, with result 0. Type 2 marks a page end and type 1 a sheet wait in the
// cases below; 0 is everything else, so U(4, 1) is four bytes that end in a wait for a sheet.
Unit U(uint32_t length, uint32_t type = 0) {
    return Unit{length, type, 0, 0};
}
// An unrecognised unit, result 3. The length counts just the bytes given up on: 10 14 05 41 gives
// X(2), and the 05 after it starts a unit of its own.
Unit X(uint32_t length) {
    return Unit{length, 0, 3, 0};
}
// A unit still unfinished when the stream ended, so it can only stand last in a case. Owed is
// exact once the length is known, as 1 for a GS v 0 with one of its two data bytes; the cases have
// 0x10000 where the bytes so far don't settle it, as in a header cut short.
Unit O(uint32_t length, uint32_t owed) {
    return Unit{length, 0, 2, owed};
}

// The units are compared in order and in all four fields. FeedUnits goes on until no byte is left,
// so the lengths expected for a case must add up to its byte count.
struct StreamCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<Unit> units;
};

// Joins parts in order, so that a case can show its header bytes as hex and its bulk data as a
// count.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
// The default 0x55 is neither a prefix, ETB nor zero, so filler that is wrongly cut as commands
// shows up as extra one-byte units instead of passing unseen.
std::vector<uint8_t> Fill(size_t count, uint8_t value = 0x55) {
    return std::vector<uint8_t>(count, value);
}

// Built on the first call and never changed, so the instantiation below and the tests can share it
// by index. To work out a new case, add header and data: GS v 0 with 02 00 01 00 has 2 bytes x 1
// line, so 8 + 2 = 10 bytes, and FS q with two images has 3 + (4 + 8) + (4 + 0) = 19.
const std::vector<StreamCase>& Cases() {
    static const std::vector<StreamCase> cases = {
        {"print data and LF", Hex("41 42 0A"), {U(1), U(1), U(1)}},
        {"ESC @ then GS V 65 3", Hex("1B 40 1D 56 41 03"), {U(2), U(4)}},
        {"page end", Hex("17"), {U(1, 2)}},
        {"single-byte commands", Hex("08 09 0B 0C 0D 18 1E"), {U(1), U(1), U(1), U(1), U(1), U(1), U(1)}},
        {"ESC c 0 waits for a sheet", Hex("1B 63 30 04"), {U(4, 1)}},
        {"ESC c 0 without the sheet bits", Hex("1B 63 30 01"), {U(4)}},
        {"ESC c 4 takes one byte and never waits", Hex("1B 63 34 0C"), {U(4)}},
        {"GS ( K", Hex("1D 28 4B 02 00 30 41"), {U(7)}},
        {"GS ( with length 0 takes one byte", Hex("1D 28 41 00 00 42 43"), {U(6), U(1)}},
        {"GS v 0 with its data", Hex("1D 76 30 00 02 00 01 00 AA BB CC"), {U(10), U(1)}},
        {"GS v 0 short of one data byte", Hex("1D 76 30 00 02 00 01 00 AA"), {O(9, 1)}},
        {"GS Q 0", Hex("1D 51 30 00 01 00 02 00 0A 0B"), {U(10)}},
        {"lone DLE", Hex("10"), {O(1, 9)}},
        {"DLE EOT waiting for n", Hex("10 04"), {O(2, 8)}},
        {"DLE EOT 2", Hex("10 04 02"), {U(3)}},
        {"DLE EOT 7 1", Hex("10 04 07 01"), {U(4)}},
        {"DLE EOT 0 and 8 take one more", Hex("10 04 00 01 10 04 08 03"), {U(4), U(4)}},
        {"DLE ENQ", Hex("10 05 02"), {U(3)}},
        {"DLE DC4 functions",
         Hex("10 14 01 00 01 10 14 03 01 02 03 04 05 10 14 07 01 10 14 08 01 02 03 04 05 06 07"),
         {U(5), U(8), U(4), U(10)}},
        {"DLE DC4 12h and 14h", Hex("10 14 12 01 02 10 14 14 01 02 03 04"), {U(5), U(7)}},
        {"DLE DC4 waiting for fn", Hex("10 14"), {O(2, 8)}},
        {"DLE DC4 with an unknown fn goes on with fn", Hex("10 14 05 41"), {X(2), U(1), U(1)}},
        {"DLE DC4 with a prefix as fn", Hex("10 14 1B 40"), {X(2), U(2)}},
        {"unknown ESC command", Hex("1B 99 41"), {X(2), U(1)}},
        {"unknown DLE command", Hex("10 99"), {X(2)}},
        {"a prefix after a prefix", Hex("1B 1B 40"), {X(2), U(1)}},
        {"ESC & with two characters", Cat({Hex("1B 26 03 41 42 02"), Fill(6), Hex("01"), Fill(3)}), {U(16)}},
        {"ESC & with c1 above c2 has one character",
         Cat({Hex("1B 26 02 42 41 01"), Fill(2), Hex("41")}),
         {U(8), U(1)}},
        {"ESC & in the middle of an element", Hex("1B 26 03 41 42 02 01 02"), {O(8, 0x10000)}},
        {"ESC ( A", Hex("1B 28 41 02 00 30 31 41"), {U(7), U(1)}},
        {"FS ( with length 0", Hex("1C 28 41 00 00 42"), {U(5), U(1)}},
        {"US ( and US 8", Hex("1F 28 41 01 00 30 1F 38 4C 01 00 00 00 31"), {U(6), U(8)}},
        {"GS 8 L", Hex("1D 38 4C 02 00 00 00 30 31 41"), {U(9), U(1)}},
        {"GS 8 L with a 4 GB length", Hex("1D 38 4C FF FF FF FF 30"), {O(8, 0xFFFFFFFEu)}},
        {"ESC * by mode",
         Cat({Hex("1B 2A 00 02 00 AA BB 1B 2A 10 01 00"), Fill(2), Hex("1B 2A 21 02 00"), Fill(6),
              Hex("1B 2A 51 01 00"), Fill(6)}),
         {U(7), U(7), U(11), U(11)}},
        {"ESC D up to the zero", Hex("1B 44 08 10 00 41"), {U(5), U(1)}},
        {"ESC D without its zero", Hex("1B 44 08 10"), {O(4, 0x10000)}},
        {"FS a", Hex("1C 61 30 05 1C 61 31 41 1C 61 32"), {U(4), U(3), U(1), U(3)}},
        {"FS a with an unknown n", Hex("1C 61 33 41"), {X(3), U(1)}},
        {"FS g 1 and 2",
         Hex("1C 67 31 00 01 02 03 04 02 00 AA BB 1C 67 32 01 02 03 04 05 06 07"),
         {U(12), U(10)}},
        {"FS g with an unknown n", Hex("1C 67 30"), {X(3)}},
        {"FS q with two images",
         Cat({Hex("1C 71 02 01 00 01 00"), Fill(8), Hex("00 00 05 00 41")}),
         {U(19), U(1)}},
        {"FS q without images", Hex("1C 71 00 41"), {U(3), U(1)}},
        {"FS q inside an image", Hex("1C 71 01 01 00 01 00 01 02"), {O(9, 0x10000)}},
        {"FS h", Hex("1C 68 01 02 03 04 05 41 42 00 43"), {U(10), U(1)}},
        {"FS | M by m",
         Hex("1C 7C 4D A0 01 02 03 04 05 06 1C 7C 4D B1 01 02 03 04 05 06 07 1C 7C 4D F2 09"),
         {U(10), U(11), U(5)}},
        {"FS | M with another m", Hex("1C 7C 4D 00 41"), {U(4), U(1)}},
        {"FS | 7F", Hex("1C 7C 7F 01 02 03 04 02 00 AA BB"), {U(11)}},
        {"FS | with an unknown c", Hex("1C 7C 41"), {X(3)}},
        {"fixed lengths of every prefix",
         Cat({Hex("1C 32"), Fill(34), Hex("1B 57"), Fill(8), Hex("1F 01 1C 2B"), Fill(9)}),
         {U(36), U(10), U(2), U(11)}},
        {"GS *", Cat({Hex("1D 2A 01 02"), Fill(16)}), {U(20)}},
        {"GS C 0, 1, 2", Hex("1D 43 30 01 02 1D 43 31 01 02 03 04 05 06 1D 43 32 01 02"), {U(5), U(9), U(5)}},
        {"GS C ; up to the fifth semicolon", Hex("1D 43 3B 3B 41 3B 3B 42 3B 43 3B 44"), {U(11), U(1)}},
        {"GS C with an unknown n", Hex("1D 43 39"), {X(3)}},
        {"GS V without and with n", Hex("1D 56 00 1D 56 31 1D 56 04 05"), {U(3), U(3), U(4)}},
        {"GS k both forms", Hex("1D 6B 04 31 32 00 1D 6B 45 03 41 42 43"), {U(6), U(7)}},
        {"GS s", Hex("1D 73 00 01 02 1D 73 05 01"), {U(5), U(4)}},
        {"ETB inside parameters is data", Hex("1D 28 4B 02 00 17 17 17"), {U(7), U(1, 2)}},
        {"a lone prefix at the end", Hex("41 1D"), {U(1), O(1, 0x10000)}},
        {"a header cut short", Hex("1D 76 30 00"), {O(4, 0x10000)}},
        {"ESC c cut short", Hex("1B 63 30"), {O(3, 0x10000)}},
    };
    return cases;
}

// The parameter is an index into Cases(), not the case itself.
class StreamTest : public ::testing::TestWithParam<size_t> {};

TEST_P(StreamTest, CutsTheStreamIntoItsUnits) {
    const StreamCase& c = Cases()[GetParam()];
    CAnalyseCommand analyser;
    bool consistent = false;
    // No cuts: the whole stream is one piece, though Analyse is still called once or more for each
    // unit in it.
    const auto units = FeedUnits(analyser, c.bytes, {}, &consistent);
    EXPECT_TRUE(consistent);
    EXPECT_EQ(units, c.units) << c.name << ": " << qvxtest::ToString(units);
}

// The state kept between calls must make up for the bytes that are no longer in the buffer. A cut
// can also fall before a byte that turns out not to belong: with 10 14 | 05 41 the second piece
// ends the unit without taking a byte, and its length stays 2.
TEST_P(StreamTest, AnyCutIntoPiecesGivesTheSameUnits) {
    const StreamCase& c = Cases()[GetParam()];
    // Cuts run from 1 to size - 1, so both pieces hold at least one byte; a stream of one byte has
    // no cut and skips the loop.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
        // A new analyser for each cut, because the cases that end inside a command leave theirs in
        // the middle of it.
        CAnalyseCommand analyser;
        bool consistent = false;
        const auto units = FeedUnits(analyser, c.bytes, {cut}, &consistent);
        EXPECT_TRUE(consistent);
        EXPECT_EQ(units, c.units) << c.name << " cut at " << cut << ": " << qvxtest::ToString(units);
    }
    // The end of the last piece is implied, so n bytes need the n - 1 cuts 1 to n - 1 to be fed
    // one at a time.
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < c.bytes.size(); ++cut)
        everyByte.push_back(cut);
    CAnalyseCommand analyser;
    const auto units = FeedUnits(analyser, c.bytes, everyByte);
    EXPECT_EQ(units, c.units) << c.name << " byte by byte: " << qvxtest::ToString(units);
}

// Range leaves out its end, so the indices are 0 to size - 1 and a new case is picked up without a
// change here.
INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, ::testing::Range(size_t(0), Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, so case names must still differ after
                             // the replacement: "GS ( K" becomes GS___K. The cast keeps isalnum
                             // from getting a negative value, which is undefined.
                             for (const char* p = Cases()[info.param].name; *p != 0; ++p)
                                 name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

// One call to Analyse: how many bytes it is offered, then what it must return and leave behind.
// nextNull is true where the call takes all it was offered; owed is read after the call.
struct Call {
    uint32_t length;
    int result;
    uint32_t consumed;
    bool nextNull;
    uint32_t owed;
};

// The result of each call when a command spans calls: the first call reports it unfinished, a
// continued command that gets more bytes reports 0, and the owed count says what is missing.
TEST(AnalyseCalls, ResultsOfACommandSpanningCalls) {
    // Raster data in three calls shows the counting: the header asks for 10 bytes, the first call
    // brings 2 of them and owes 8, the next brings 5 and owes 3, the last brings 3 and owes 0. The
    // middle call returns 0 although the command is still open, so a caller needs InCommand or the
    // owed count to tell that it has ended.
    struct Script {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<Call> calls;
    } scripts[] = {
        {"GS ( K split after pL",
         Hex("1D 28 4B 02 00 30 41"),
         {{4, 2, 4, true, 0x10000}, {3, 0, 3, true, 0}}},
        {"GS v 0 short of data, then more than enough",
         Hex("1D 76 30 00 02 00 01 00 AA BB CC"),
         {{9, 2, 9, true, 1}, {2, 0, 1, false, 0}}},
        {"raster data in three calls",
         Cat({Hex("1D 76 30 00 0A 00 01 00"), Fill(10)}),
         {{10, 2, 10, true, 8}, {5, 0, 5, true, 3}, {3, 0, 3, true, 0}}},
        {"DLE DC4 split before an unknown fn", Hex("10 14 05"), {{2, 2, 2, true, 8}, {1, 3, 0, false, 0}}},
        {"lone ESC, then an unknown command byte",
         Hex("1B 99 41"),
         {{1, 2, 1, true, 0x10000}, {2, 3, 1, false, 0}}},
    };
    for (const auto& script : scripts) {
        // One analyser for all calls of a script, as the carried state is what is tested.
        CAnalyseCommand analyser;
        size_t offset = 0;
        for (size_t i = 0; i < script.calls.size(); ++i) {
            const Call& call = script.calls[i];
            uint32_t type = 0, consumed = 0;
            const uint8_t* next = nullptr;
            const int result =
                analyser.Analyse(script.bytes.data() + offset, call.length, &type, &consumed, &next);
            EXPECT_EQ(result, call.result) << script.name << " call " << i;
            EXPECT_EQ(consumed, call.consumed) << script.name << " call " << i;
            // A null next means nothing is left over. Otherwise it points at the first byte not
            // taken, which is the start of the piece itself when consumed is 0, as for the unknown
            // DLE DC4 function.
            EXPECT_EQ(next == nullptr, call.nextNull) << script.name << " call " << i;
            if (next != nullptr) {
                EXPECT_EQ(next, script.bytes.data() + offset + consumed) << script.name << " call " << i;
            }
            EXPECT_EQ(analyser.GetOwed(), call.owed) << script.name << " call " << i;
            // Moves by the bytes offered, not by those consumed. The two differ only in the last
            // call of a script; a script that goes on after a partly used piece would skip bytes
            // here.
            offset += call.length;
        }
    }
}

// Each refused call returns 1. That the state survives is shown by finishing the command
// afterwards with the very bytes that were refused.
TEST(AnalyseCalls, MissingInputOrOutputDoesNothingAndKeepsTheState) {
    CAnalyseCommand analyser;
    const uint8_t start[] = {0x1D, 0x28, 0x4B};
    uint32_t type = 0, consumed = 0;
    const uint8_t* next = nullptr;
    // The start stops before the two length bytes, so the command is open and its length unknown,
    // hence 0x10000 owed further down.
    ASSERT_EQ(analyser.Analyse(start, sizeof start, &type, &consumed, &next), 2);
    const uint8_t rest[] = {0x02, 0x00, 0x30, 0x41};
    EXPECT_EQ(analyser.Analyse(nullptr, 4, &type, &consumed, &next), 1);
    EXPECT_EQ(analyser.Analyse(rest, 0, &type, &consumed, &next), 1);
    EXPECT_EQ(analyser.Analyse(rest, 4, nullptr, &consumed, &next), 1);
    EXPECT_EQ(analyser.Analyse(rest, 4, &type, nullptr, &next), 1);
    EXPECT_EQ(analyser.Analyse(rest, 4, &type, &consumed, nullptr), 1);
    EXPECT_EQ(analyser.GetOwed(), 0x10000u);
    // 02 00 gives a length of 2, and 30 41 are those two bytes: all four are taken and the command
    // is closed.
    ASSERT_EQ(analyser.Analyse(rest, 4, &type, &consumed, &next), 0);
    EXPECT_EQ(consumed, 4u);
    EXPECT_FALSE(analyser.InCommand());
}

TEST(AnalyseCalls, ResetForgetsACommandInProgress) {
    CAnalyseCommand analyser;
    // The header alone, for 16 bytes x 16 lines, so all 256 data bytes are still owed.
    const uint8_t start[] = {0x1D, 0x76, 0x30, 0x00, 0x10, 0x00, 0x10, 0x00};
    uint32_t type = 0, consumed = 0;
    const uint8_t* next = nullptr;
    ASSERT_EQ(analyser.Analyse(start, sizeof start, &type, &consumed, &next), 2);
    EXPECT_EQ(analyser.GetOwed(), 256u);
    analyser.Reset();
    EXPECT_EQ(analyser.GetOwed(), 0u);
    const uint8_t text[] = {0x41, 0x42};
    ASSERT_EQ(analyser.Analyse(text, sizeof text, &type, &consumed, &next), 0);
    // One byte is print data on its own. Had the raster command still been open, both bytes would
    // have been taken as its data and consumed would be 2.
    EXPECT_EQ(consumed, 1u);
}

// The engine's chunk cut: runs of whole units, each ended by a page end (its ETB included) or a
// sheet wait, or by the end of the bytes.
std::vector<std::pair<uint32_t, uint32_t>> Chunks(CAnalyseCommand& analyser,
                                                  const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    uint32_t at = 0;
    while (at < bytes.size()) {
        // A fresh buffer with just the remaining bytes, while the analyser, and any state in it,
        // carries over from chunk to chunk.
        std::vector<uint8_t> rest(bytes.begin() + at, bytes.end());
        // 9 is no type that the tests expect, so a call that leaves type unset makes the
        // comparison fail.
        uint32_t type = 9;
        const uint32_t consumed = analyser.CutChunk(rest.data(), uint32_t(rest.size()), &type);
        // Without this a call that takes nothing would loop forever; the list then comes out too
        // short and the comparison fails.
        if (consumed == 0)
            break;
        chunks.emplace_back(consumed, type);
        at += consumed;
    }
    return chunks;
}

// In the first case 41 42 17 ends at the page end with 3 bytes, 43 and the four bytes of ESC c
// make 5 up to the sheet wait, and 44 is left with type 0. The ETBs inside GS ( K are parameters
// and end nothing, while the one after the unrecognised 1B 99 does.
TEST(CutChunk, EndsChunksAtPageEndsAndSheetWaits) {
    struct {
        std::vector<uint8_t> bytes;
        std::vector<std::pair<uint32_t, uint32_t>> chunks;
    } cases[] = {
        {Hex("41 42 17 43 1B 63 30 04 44"), {{3, 2}, {5, 1}, {1, 0}}},
        {Hex("17 17"), {{1, 2}, {1, 2}}},
        {Hex("1D 28 4B 02 00 17 17 41"), {{8, 0}}},
        {Hex("1B 63 30 01 41 17"), {{6, 2}}},
        {Hex("41 42 43"), {{3, 0}}},
        {Hex("1B 99 17 1D"), {{3, 2}, {1, 0}}},
    };
    for (const auto& c : cases) {
        CAnalyseCommand analyser;
        EXPECT_EQ(Chunks(analyser, c.bytes), c.chunks);
    }
}

// What CutChunk cuts is what unit-by-unit analysis delimits, for random streams rich in prefixes,
// ETB and length fields.
TEST(CutChunk, AgreesWithUnitByUnitAnalysis) {
    // The fixed seed gives the same streams in each run, so a round number in a failure is enough
    // to find its stream again.
    std::mt19937 random(12345);
    const uint8_t interesting[] = {0x10, 0x1B, 0x1C, 0x1D, 0x1F, 0x17, 0x00, 0x01, 0x02, 0x30,
                                   0x3B, 0x41, 0x63, 0x28, 0x76, 0x26, 0x71, 0x0C, 0x04, 0x14};
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes(random() % 64 + 1);
        // About a third of the bytes are arbitrary and the others come from the list, so that
        // commands, nested prefixes and cut-off headers turn up often in 1 to 64 bytes.
        for (uint8_t& b : bytes)
            b = random() % 3 == 0 ? uint8_t(random()) : interesting[random() % sizeof interesting];
        CAnalyseCommand byUnits;
        const auto units = FeedUnits(byUnits, bytes, {});
        std::vector<std::pair<uint32_t, uint32_t>> expected;
        // Bytes since the last chunk end. Units of 1, 1, 1 (type 2) and 1 byte fold into the
        // chunks {3, 2} and {1, 0}.
        uint32_t run = 0;
        for (const Unit& unit : units) {
            run += unit.length;
            // An unfinished unit never ends a chunk; its bytes stay in the run and go into the
            // closing chunk of type 0.
            if (unit.result != 2 && unit.type != 0) {
                expected.emplace_back(run, unit.type);
                run = 0;
            }
        }
        if (run != 0)
            expected.emplace_back(run, 0);
        CAnalyseCommand byChunks;
        ASSERT_EQ(Chunks(byChunks, bytes), expected) << "round " << round;
        // Equal chunks don't show whether both analysers stopped at the same point inside a last,
        // open command; the owed count does.
        EXPECT_EQ(byChunks.GetOwed(), byUnits.GetOwed()) << "round " << round;
    }
}

}  // namespace
