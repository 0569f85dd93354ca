#include "response/response_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "response/receive_data_buffer.h"
#include "response/recorder.h"
#include "response/response_table.h"
#include "support/timing.h"

namespace qvx {
namespace {

using test::Bytes;
using test::Chars16;
using test::Entry;
using test::Join;
using test::kAckKind;
using test::U32;
using test::U32s;
using Buf = std::vector<uint8_t>;

// The parser on a real buffer, with its results and acknowledgements in one recorded sequence.
class ParserFixture {
  public:
    ParserFixture() {
        buffer.CreateEvents();
        parser.Wire(&buffer, ParseSink{&recorder, &Post, &Ack});
        parser.PrepareStart();
        parser.StartParsing();
    }
    ~ParserFixture() { parser.Exit(); }
    void Feed(const Buf& bytes) { buffer.AddData(bytes.data(), uint32_t(bytes.size())); }

    static void Post(void* context, uint32_t code, CEventData* payload) {
        static_cast<test::Recorder*>(context)->Add(code, payload->Data(), payload->Length());
        delete payload;
    }
    static void Ack(void* context, uint8_t byte) {
        static_cast<test::Recorder*>(context)->Add(kAckKind, &byte, 1);
    }

    // The parser has taken up everything fed so far and waits for the rest of a response: it
    // resets the data event only when it goes back to waiting with the bytes still stored (a byte
    // that matches no row keeps the event set while its delay runs).
    bool WaitsForMore(size_t stored) {
        ScopedLock guard(buffer.lock);
        return buffer.GetDataSize() == stored && WaitForSingleObject(buffer.dataEvent, 0) == kWaitTimeout;
    }

    CReceiveDataBuffer buffer;
    CResponseParse parser;
    test::Recorder recorder;
};

// The three events of a recognised response whose row converts its payload.
std::vector<Entry> Converted(uint32_t code, const Buf& raw, const Buf& payload, uint32_t type = 0x501FF) {
    return {{code | 0x100, raw}, {code, payload}, {type, raw}};
}
// The two events of a response delivered unchanged.
std::vector<Entry> Unchanged(uint32_t code, const Buf& raw, uint32_t type = 0x501FF) {
    return {{code, raw}, {type, raw}};
}
std::vector<Entry> Cat(std::initializer_list<std::vector<Entry>> parts) {
    std::vector<Entry> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Entry kAck06{kAckKind, {0x06}};
const Entry kAck81{kAckKind, {0x81}};

// When the next chunk of a case is fed.
enum class Gap {
    kNone,             // at once
    kParserWaits,      // once the parser has taken up the chunks before and waits for the rest
    kAfterFirstEvent,  // once the parser posted its first event (a delay ran out)
    kPause,            // after a short real pause that lets the parser see the chunks before
};
constexpr int kPauseMs = 20;
// Scale for cases that feed a response in pieces: the parser's waits of 100 ms and a second last
// ten and a hundred real seconds, far beyond any pause or look at the parser.
constexpr double kSlowClock = 0.1;
// Scale for a case whose unrecognised bytes must wait out a pause: their 100 ms delay lasts two
// real seconds.
constexpr double kSlowerClock = 0.05;

struct ParseCase {
    std::string name;
    std::vector<Buf> chunks;  // fed one after the other
    Gap gap;
    std::vector<Entry> expected;
    double scale = 1;
};

// Every received byte must end in exactly one recognised response (its 0x501FE/0x501FF copy), one
// 0x501FC byte or one 0x501FD flush, in order.
Buf AccountedBytes(const std::vector<Entry>& entries) {
    Buf out;
    for (const Entry& e : entries)
        if (e.kind == 0x501FE || e.kind == 0x501FF || e.kind == 0x501FC || e.kind == 0x501FD)
            out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
}

class ParseTableTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTableTest, PostsTheDocumentedEventsInOrder) {
    const ParseCase& c = GetParam();
    qvxtest::ScopedTimeScale scale(c.scale);
    ParserFixture f;
    Buf all;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        if (i > 0 && c.gap == Gap::kParserWaits) {
            ASSERT_TRUE(qvxtest::WaitUntil([&] { return f.WaitsForMore(all.size()); })) << "chunk " << i;
        } else if (i > 0 && c.gap == Gap::kAfterFirstEvent) {
            ASSERT_TRUE(f.recorder.WaitFor(1));
        } else if (i > 0 && c.gap == Gap::kPause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
        }
        f.Feed(c.chunks[i]);
        all.insert(all.end(), c.chunks[i].begin(), c.chunks[i].end());
    }
    ASSERT_TRUE(f.recorder.WaitFor(c.expected.size()))
        << "got " << ::testing::PrintToString(f.recorder.Entries());
    // A sentinel response: whatever the case still produced would come before its events.
    f.Feed({0x00});
    ASSERT_TRUE(f.recorder.WaitFor(c.expected.size() + 3));
    std::vector<Entry> got = f.recorder.Entries();
    std::vector<Entry> expected = Cat({c.expected, Converted(0x50011, {0x00}, {0x00})});
    EXPECT_EQ(expected, got);
    all.push_back(0x00);
    EXPECT_EQ(all, AccountedBytes(got));
}

const Buf kAsbZero{0x10, 0x00, 0x00, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Responses, ParseTableTest,
    ::testing::Values(
        ParseCase{
            "AsbWithoutStatusBits", {kAsbZero}, Gap::kNone, Converted(0x50001, kAsbZero, U32(0), 0x501FE)},
        ParseCase{"AsbBitTwoOfFirstByte",
                  {{0x14, 0, 0, 0}},
                  Gap::kNone,
                  Converted(0x50001, {0x14, 0, 0, 0}, U32(4), 0x501FE)},
        ParseCase{"AsbEveryStatusBitFixedBitsCleared",
                  {{0x7C, 0x6F, 0x6F, 0x6F}},
                  Gap::kNone,
                  Converted(0x50001, {0x7C, 0x6F, 0x6F, 0x6F}, {0x6C, 0x6F, 0x6F, 0x6F}, 0x501FE)},
        ParseCase{"LeadingByteWithBitSevenMatchesNoRow",
                  {{0x90, 0x00}},
                  Gap::kNone,
                  Cat({{{0x501FC, {0x90}}}, Converted(0x50011, {0x00}, {0x00})}),
                  10},
        ParseCase{
            "LoneUnknownByteIsDroppedWithoutFurtherData", {{0x74}}, Gap::kNone, {{0x501FC, {0x74}}}, 10},
        ParseCase{"RealTimeStatusByte", {{0x16}}, Gap::kNone, Converted(0x50007, {0x16}, {0x04})},
        ParseCase{"OneByteReplyClearsBitFour", {{0x2E}}, Gap::kNone, Converted(0x50011, {0x2E}, {0x2E})},
        ParseCase{"InformationTextStripped",
                  {{0x35, 0x41, 0x42, 0x00}},
                  Gap::kNone,
                  Converted(0x50002, {0x35, 0x41, 0x42, 0x00}, {0x41, 0x42}, 0x501FE)},
        ParseCase{"EmptyReplyBeforeLongerHeaderRow",
                  {{0x37, 0x44, 0x00}},
                  Gap::kNone,
                  Converted(0x50008, {0x37, 0x44, 0x00}, {0, 0, 0}, 0x501FE)},
        ParseCase{"EmptyReplyWithItsBit",
                  {{0x37, 0x45, 0x00}},
                  Gap::kNone,
                  Converted(0x50008, {0x37, 0x45, 0x00}, {0, 1, 0}, 0x501FE)},
        ParseCase{"NumberList",
                  {{0x37, 0x3B, 0x31, 0x32, 0x1F, 0x33, 0x34, 0x00}},
                  Gap::kNone,
                  Converted(0x50041, {0x37, 0x3B, 0x31, 0x32, 0x1F, 0x33, 0x34, 0x00}, U32s({12, 34}))},
        ParseCase{"NumberListEndsAtOtherByte",
                  {{0x37, 0x3B, 0x35, 0x1F, 0x41, 0x36, 0x00}},
                  Gap::kNone,
                  Converted(0x50041, {0x37, 0x3B, 0x35, 0x1F, 0x41, 0x36, 0x00}, U32s({5}))},
        ParseCase{"CountedList",
                  {Join(Bytes("7B2001255"), {0x00})},
                  Gap::kNone,
                  Converted(0x50026, Join(Bytes("7B2001255"), {0x00}), U32s({1, 255}))},
        ParseCase{"CountedListFailingItsCheckGivesTheText",
                  {Join(Bytes("7B2001"), {0x00})},
                  Gap::kNone,
                  Converted(0x50026, Join(Bytes("7B2001"), {0x00}), Join(Bytes("2001"), {0x00}))},
        ParseCase{"StringList",
                  {{0x37, 0x2A, 0x41, 0x1F, 0x42, 0x00}},
                  Gap::kNone,
                  Converted(0x50031, {0x37, 0x2A, 0x41, 0x1F, 0x42, 0x00}, Chars16({0x41, 0, 0x42, 0, 0}))},
        ParseCase{"TextSignExtended",
                  {{0x5F, 0x41, 0xC1, 0x00}},
                  Gap::kNone,
                  Converted(0x50013, {0x5F, 0x41, 0xC1, 0x00}, Chars16({0x41, 0xFFC1, 0}))},
        ParseCase{"SignedNumber",
                  {Join(Bytes("7+ -42x"), {0x00})},
                  Gap::kNone,
                  Converted(0x50025, Join(Bytes("7+ -42x"), {0x00}), U32(uint32_t(-42)))},
        ParseCase{"NumberClampedToTheSignedRange",
                  {Join(Bytes("7+99999999999"), {0x00})},
                  Gap::kNone,
                  Converted(0x50025, Join(Bytes("7+99999999999"), {0x00}), U32(0x7FFFFFFF))},
        ParseCase{"EmptyPayload",
                  {{0x37, 0x25, 0x41, 0x00}},
                  Gap::kNone,
                  Converted(0x50023, {0x37, 0x25, 0x41, 0x00}, {})},
        ParseCase{"EmptyPayloadStatusType",
                  {{0x3B, 0x30, 0x41, 0x00}},
                  Gap::kNone,
                  Converted(0x50014, {0x3B, 0x30, 0x41, 0x00}, {}, 0x501FE)},
        ParseCase{"AcknowledgedBeforeItsEvents",
                  {{0x3F, 0x72, 0x41, 0x00}},
                  Gap::kNone,
                  Cat({{kAck06}, Unchanged(0x5001A, {0x3F, 0x72, 0x41, 0x00})})},
        ParseCase{"CountedReplyWithTwoByteLength",
                  {{0x53, 0x25, 0x01, 0x02, 0x00, 0xAA, 0xBB}},
                  Gap::kNone,
                  Cat({{kAck06}, Unchanged(0x5001B, {0x53, 0x25, 0x01, 0x02, 0x00, 0xAA, 0xBB})})},
        ParseCase{
            "CountedReplyWithFourByteLength",
            {{0x53, 0xE0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xCC}},
            Gap::kNone,
            Cat({{kAck06}, Unchanged(0x5004B, {0x53, 0xE0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xCC})})},
        ParseCase{"CountedReplyLengthAtFour",
                  {{0x53, 0x21, 0x00, 0x00, 0x01, 0x00, 0xDD}},
                  Gap::kNone,
                  Cat({{kAck06}, Unchanged(0x50093, {0x53, 0x21, 0x00, 0x00, 0x01, 0x00, 0xDD})})},
        ParseCase{"CountedReplyOfTheCatchAllRow",
                  {{0x53, 0x05, 0x00, 0x01, 0x00, 0xEE}},
                  Gap::kNone,
                  Cat({{kAck06}, Unchanged(0x500B0, {0x53, 0x05, 0x00, 0x01, 0x00, 0xEE})})},
        ParseCase{"CountedReplyBodyArrivingInPieces",
                  {{0x53, 0x25, 0x01, 0x02, 0x00}, {0xAA}, {0xBB}},
                  Gap::kParserWaits,
                  Cat({{kAck06}, Unchanged(0x5001B, {0x53, 0x25, 0x01, 0x02, 0x00, 0xAA, 0xBB})}),
                  kSlowClock},
        ParseCase{"IncompleteLengthFieldFlushedAtOnce",
                  {{0x53, 0x25, 0x00}},
                  Gap::kNone,
                  {{0x501FD, {0x53, 0x25, 0x00}}}},
        ParseCase{"LengthFieldBeyondThirtyTwoBitsFlushedAtOnce",
                  {{0x53, 0xE0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
                  Gap::kNone,
                  {{0x501FD, {0x53, 0xE0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}}},
        ParseCase{"HugeAnnouncedLengthThatNeverArrivesIsFlushed",
                  {{0x53, 0xE0, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x01, 0x02}},
                  Gap::kNone,
                  {{0x501FD, {0x53, 0xE0, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x01, 0x02}}},
                  10},
        ParseCase{"UnterminatedTextFlushedAfterASecond",
                  {{0x35, 0x41, 0x42}},
                  Gap::kNone,
                  {{0x501FD, {0x35, 0x41, 0x42}}},
                  10},
        ParseCase{"TextArrivingSlowlyStillCompletes",
                  {{0x35, 0x41}, {0x42}, {0x00}},
                  Gap::kParserWaits,
                  Converted(0x50002, {0x35, 0x41, 0x42, 0x00}, {0x41, 0x42}, 0x501FE),
                  kSlowClock},
        ParseCase{"FlowControlBytes",
                  {{0x13, 0x15, 0x7D, 0x11}},
                  Gap::kNone,
                  Cat({Unchanged(0x500A6, {0x13}), Unchanged(0x500A7, {0x15}), Unchanged(0x500A7, {0x7D}),
                       Unchanged(0x500A6, {0x11})})},
        // The slower clock gives the 100 ms delay two real seconds against the pause.
        ParseCase{"AsbHalvesWithinTheDelayAreOneResponse",
                  {{0x10, 0x00}, {0x00, 0x00}},
                  Gap::kPause,
                  Converted(0x50001, kAsbZero, U32(0), 0x501FE),
                  kSlowerClock},
        ParseCase{"AsbHalvesAfterTheDelayLoseTheFirstByte",
                  {{0x10, 0x00}, {0x00, 0x00}},
                  Gap::kAfterFirstEvent,
                  Cat({{{0x501FC, {0x10}}},
                       Converted(0x50011, {0x00}, {0x00}),
                       Converted(0x50011, {0x00}, {0x00}),
                       Converted(0x50011, {0x00}, {0x00})}),
                  10},
        ParseCase{"TextBlocksAcknowledgedWith81",
                  {{0x31, 0x81, 0x41}, {0x42, 0x00}},
                  Gap::kParserWaits,
                  Cat({{kAck81}, Unchanged(0x50095, {0x31, 0x81, 0x41, 0x42, 0x00})}),
                  kSlowClock},
        ParseCase{"BackToBackResponsesInOneChunk",
                  {Join(kAsbZero, {0x16, 0x35, 0x41, 0x00})},
                  Gap::kNone,
                  Cat({Converted(0x50001, kAsbZero, U32(0), 0x501FE), Converted(0x50007, {0x16}, {0x04}),
                       Converted(0x50002, {0x35, 0x41, 0x00}, {0x41}, 0x501FE)})}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Blocks of a 53h FFh transfer arrive only after the previous one was acknowledged, as a device
// that waits for 81h would send them.
TEST(ResponseParseMultiBlock, TransferBlocksAreAcknowledgedOneByOneAndDeliveredWhole) {
    ParserFixture f;
    f.Feed({0x53, 0xFF, 0x41, 0x02, 0x00, 'X', 'Y'});
    ASSERT_TRUE(f.recorder.WaitFor(1));
    EXPECT_EQ(kAck81, f.recorder.Entries()[0]);
    f.Feed({0x40, 0x00, 0x00});
    ASSERT_TRUE(f.recorder.WaitFor(4));
    Buf whole{0x53, 0xFF, 0x41, 0x02, 0x00, 'X', 'Y', 0x40, 0x00, 0x00};
    EXPECT_EQ(Cat({{kAck81, kAck81}, Unchanged(0x50095, whole)}), f.recorder.Entries());
}

TEST(ResponseParseMultiBlock, TransferThatStopsArrivingIsDeliveredAsStored) {
    qvxtest::ScopedTimeScale scale(10);
    ParserFixture f;
    Buf partial{0x53, 0xFF, 0x41, 0x05, 0x00, 'X'};
    f.Feed(partial);
    ASSERT_TRUE(f.recorder.WaitFor(3));
    EXPECT_EQ(Cat({{kAck81}, Unchanged(0x50095, partial)}), f.recorder.Entries());
}

// With a small pending limit: a reply that never ends, a length that is never completed and a
// flood of bytes that start nothing are each given up once the limit is passed, and every byte is
// still accounted for.
TEST(ResponseParseBounds, StalledRepliesAreFlushedOnceThePendingLimitIsPassed) {
    struct Case {
        const char* name;
        Buf first;
        uint8_t filler;
        uint32_t givenUpAs;  // a transfer is delivered as far as it came, the others are flushed
    };
    for (const Case& c : {Case{"endless text", {0x35}, 'A', 0x501FD},
                          Case{"long announced length", {0x53, 0xE0, 0, 0, 0x00, 0x10, 0, 0}, 0x41, 0x501FD},
                          Case{"endless block transfer", {0x53, 0xFF, 0x41, 0x02, 0x00}, 0x41, 0x50095},
                          Case{"flood of unknown bytes", {0x90}, 0x90, 0x501FD}}) {
        SCOPED_TRACE(c.name);
        // Only the limit may end these replies: no wait of the parser runs out meanwhile.
        qvxtest::ScopedTimeScale scale(kSlowClock);
        CReceiveDataBuffer buffer;
        buffer.CreateEvents();
        CResponseParse parser;
        test::Recorder recorder;
        parser.Wire(&buffer, ParseSink{&recorder, &ParserFixture::Post, &ParserFixture::Ack});
        parser.SetPendingLimit(64);
        parser.PrepareStart();
        parser.StartParsing();
        Buf all = c.first;
        buffer.AddData(c.first.data(), uint32_t(c.first.size()));
        // Keeps streaming, far faster than any give-up by time.
        for (int i = 0; i < 40; ++i) {
            Buf more(8, c.filler);
            buffer.AddData(more.data(), 8);
            all.insert(all.end(), more.begin(), more.end());
        }
        bool flushed = recorder.WaitForKind(c.givenUpAs, 5000);
        // What came after the last give-up may be less than the limit: those bytes wait for their
        // own (slow) deadlines. Once no more than the limit is stored the parser is stopped, and
        // every byte must be either delivered, in order, or still stored behind them.
        auto storedBytes = [&buffer] {
            ScopedLock guard(buffer.lock);
            return buffer.GetDataSize();
        };
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return storedBytes() <= 64; }));
        parser.Exit();
        EXPECT_TRUE(flushed);
        const Buf accounted = AccountedBytes(recorder.Entries());
        const uint32_t stored = storedBytes();
        EXPECT_LE(stored, 64u);
        ASSERT_EQ(all.size(), accounted.size() + stored);
        EXPECT_TRUE(std::equal(accounted.begin(), accounted.end(), all.begin()));
    }
}

// The owner empties the buffer while the parser waits for the rest of a reply: the reply is over,
// and bytes that arrive right after belong to the next response, whenever the parser looks.
TEST(ResponseParseClear, ClearedReplyIsDroppedAndTheNextBytesStartAfresh) {
    qvxtest::ScopedTimeScale scale(kSlowClock);  // the wait for the zero does not run out meanwhile
    ParserFixture f;
    f.Feed({0x35, 0x41, 0x42});
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return f.WaitsForMore(3); }));
    f.buffer.Clear();
    f.Feed({0x16});
    ASSERT_TRUE(f.recorder.WaitFor(3));
    f.Feed({0x00});
    ASSERT_TRUE(f.recorder.WaitFor(6));
    EXPECT_EQ(Cat({Converted(0x50007, {0x16}, {0x04}), Converted(0x50011, {0x00}, {0x00})}),
              f.recorder.Entries());
}

// The owner empties the buffer while an unknown byte waits for its drop: nothing is left to drop,
// and a response that arrives later in pieces gets the full delay like any other.
TEST(ResponseParseClear, ClearedUnknownByteLeavesNoDropPendingForTheNextResponse) {
    // The pause lets the parser see the byte and start its delay; nothing is dropped by time
    // before the clear.
    qvxtest::ScopedTimeScale slow(kSlowerClock);
    ParserFixture f;
    f.Feed({0x90});
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    f.buffer.Clear();
    // The parser has seen the empty buffer and waits for bytes, no drop pending.
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return f.WaitsForMore(0); }));
    {
        // Whatever delay began before the clear runs out, in a fraction of a real millisecond.
        qvxtest::ScopedTimeScale fast(1000);
        Sleep(500);
    }
    f.Feed({0x10, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    f.Feed({0x00, 0x00});
    ASSERT_TRUE(f.recorder.WaitFor(3));
    EXPECT_EQ(Converted(0x50001, kAsbZero, U32(0), 0x501FE), f.recorder.Entries());
}

TEST(ResponseParseLifecycle, StartTwiceTracesAndKeepsOneThreadExitStopsAndCheckAliveRestarts) {
    ParserFixture f;
    Handle first = f.parser.ThreadHandle();
    ASSERT_NE(kNullHandle, first);
    f.parser.StartParsing();
    EXPECT_EQ(first, f.parser.ThreadHandle());
    f.parser.Exit();
    EXPECT_EQ(kNullHandle, f.parser.ThreadHandle());
    f.parser.PrepareStart();
    f.parser.CheckAlive();  // nothing recorded: starts one
    ASSERT_NE(kNullHandle, f.parser.ThreadHandle());
    f.Feed({0x16});
    ASSERT_TRUE(f.recorder.WaitFor(3));
}

TEST(ResponseParseTable, HasAllRowsAndHeadersFitTheirMasks) {
    uint32_t rows = 0;
    for (const ResponseDefinition* row = ResponseTable; row->eventCode != 0; ++row, ++rows) {
        EXPECT_GE(row->headerLength, 1u);
        EXPECT_LE(row->headerLength, 4u);
        EXPECT_EQ(row->headerValue, row->headerValue & row->headerMask) << "row " << rows;
    }
    EXPECT_EQ(109u, rows);
}

}  // namespace
}  // namespace qvx
