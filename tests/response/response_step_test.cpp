#include "response/response_step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "response/response_table.h"

namespace qvx {
namespace {

using Buf = std::vector<uint8_t>;
using Action = CResponseStep::Action;

// What the step asked for, with the time it asked; "deliver" names the row's event code.
struct Done {
    uint64_t at;
    std::string what;
    bool operator==(const Done&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Done& d) {
    return out << d.at << ":" << d.what;
}

// The parser thread on a clock of the test's own: it looks when bytes arrive, at the step's
// deadlines, and wherever the test says, and carries out every result on a plain byte vector.
class Driver {
  public:
    explicit Driver(uint32_t limit = CResponseStep::kDefaultPendingLimit, uint32_t cut = 0) : cut(cut) {
        step.SetPendingLimit(limit);
    }
    void Feed(uint64_t at, const Buf& more) {
        PassTo(at);
        stored.insert(stored.end(), more.begin(), more.end());
        Look(false);
    }
    // Time passes to `at` with the thread waking only at deadlines; then it looks once more.
    void LookAt(uint64_t at) {
        PassTo(at);
        Look(false);
    }
    void GiveUpAt(uint64_t at) {
        PassTo(at);
        while (step.Busy() && Once(true)) {
        }
    }
    void Empty() {
        stored.clear();
        step.Reset();
    }
    uint64_t WakeAt() const { return wakeAt; }
    size_t Stored() const { return stored.size(); }
    std::vector<Done> log;

  private:
    void PassTo(uint64_t at) {
        while (wakeAt != CResponseStep::kNoDeadline && wakeAt <= at) {
            now = wakeAt;
            Look(false);
        }
        now = at;
    }
    void Look(bool givingUp) {
        while (Once(givingUp)) {
        }
    }
    bool Once(bool givingUp) {
        ReceivedBytes view;
        // The stored run cut in two, as the ring may hold it.
        const uint32_t size = uint32_t(stored.size());
        const uint32_t first = cut < size ? cut : size;
        view.first = stored.data();
        view.firstLength = cut == 0 ? size : first;
        view.second = stored.data() + view.firstLength;
        view.secondLength = size - view.firstLength;
        const CResponseStep::Result r = givingUp ? step.GiveUp(view, now) : step.Step(view, now);
        char text[64];
        switch (r.action) {
            case Action::kWait:
                wakeAt = r.wakeAtMs;
                return false;
            case Action::kDeliver:
                std::snprintf(text, sizeof text, "%s%05X %u", r.ackByte != 0 ? "ack+" : "", r.row->eventCode,
                              r.length);
                break;
            case Action::kDropByte:
                std::snprintf(text, sizeof text, "drop %02X", stored[0]);
                break;
            case Action::kFlush:
                std::snprintf(text, sizeof text, "flush %u", r.length);
                break;
            case Action::kAck:
                std::snprintf(text, sizeof text, "ack %02X", r.ackByte);
                break;
        }
        log.push_back({now, text});
        if (r.action != Action::kAck)
            stored.erase(stored.begin(), stored.begin() + r.length);
        return true;
    }

    CResponseStep step;
    Buf stored;
    uint64_t now = 0;
    uint64_t wakeAt = CResponseStep::kNoDeadline;
    uint32_t cut;
};

// The two time rules at their edges, on explicit clock values.
TEST(ResponseStepTime, UnknownByteIsDroppedOnlyAfterMoreThan100Ms) {
    Driver d;
    d.Feed(1000, {0x90});
    EXPECT_EQ(d.WakeAt(), 1101u);
    d.LookAt(1100);  // exactly 100 ms: not yet
    EXPECT_TRUE(d.log.empty());
    d.LookAt(1101);
    EXPECT_EQ(d.log, (std::vector<Done>{{1101, "drop 90"}}));
    EXPECT_EQ(d.WakeAt(), CResponseStep::kNoDeadline);  // nothing stored: only news wakes it
}

TEST(ResponseStepTime, AsbHalvesCompleteWithinTheDelayOrLoseTheirFirstByte) {
    Driver within;
    within.Feed(0, {0x10, 0x00});
    within.Feed(100, {0x00, 0x00});
    EXPECT_EQ(within.log, (std::vector<Done>{{100, "50001 4"}}));

    Driver late;
    late.Feed(0, {0x10, 0x00});
    late.Feed(150, {0x00, 0x00});  // the drop at 101 came first
    EXPECT_EQ(late.log,
              (std::vector<Done>{{101, "drop 10"}, {101, "50011 1"}, {150, "50011 1"}, {150, "50011 1"}}));
}

TEST(ResponseStepTime, StalledResponsesAreFlushed1000MsAfterTheLastNews) {
    struct Case {
        const char* name;
        Buf first;
        Buf more;  // at 600 ms: news that restarts the second
        uint64_t flushAt;
    };
    for (const Case& c :
         {Case{"text without its zero", {0x35, 0x41}, {0x42}, 1600},
          Case{"counted reply without its body", {0x53, 0x25, 0x00, 0x02, 0x00}, {0xAA}, 1600},
          Case{"text without news", {0x35, 0x41}, {}, 1000}}) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.Feed(0, c.first);
        if (!c.more.empty())
            d.Feed(600, c.more);
        d.LookAt(c.flushAt - 1);
        EXPECT_TRUE(d.log.empty()) << ::testing::PrintToString(d.log);
        d.LookAt(c.flushAt);
        const uint32_t all = uint32_t(c.first.size() + c.more.size());
        EXPECT_EQ(d.log, (std::vector<Done>{{c.flushAt, "flush " + std::to_string(all)}}));
    }
}

TEST(ResponseStepTime, IncompleteOrImpossibleLengthIsFlushedAtOnce) {
    for (const Buf& bytes :
         {Buf{0x53, 0x25, 0x00}, Buf{0x53, 0xE0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}) {
        Driver d;
        d.Feed(5, bytes);
        EXPECT_EQ(d.log, (std::vector<Done>{{5, "flush " + std::to_string(bytes.size())}}));
    }
}

// Multi-block replies: acknowledgements and give-ups on the clock.
TEST(ResponseStepBlocks, TransferBlocksAreAcknowledgedAndTheReplyDeliveredWhole) {
    Driver d;
    d.Feed(0, {0x53, 0xFF, 0x41, 0x02, 0x00, 'X', 'Y'});
    d.Feed(500, {0x40, 0x00, 0x00});
    EXPECT_EQ(d.log, (std::vector<Done>{{0, "ack 81"}, {500, "ack+50095 10"}}));
}

TEST(ResponseStepBlocks, StalledRepliesAreDeliveredAsFarAsTheyCame) {
    Driver transfer;
    transfer.Feed(0, {0x53, 0xFF, 0x41, 0x05, 0x00, 'X'});
    transfer.LookAt(999);
    transfer.LookAt(1000);
    EXPECT_EQ(transfer.log, (std::vector<Done>{{0, "ack 81"}, {1000, "50095 6"}}));

    // A text block without its zero is acknowledged after a second, and what came is delivered
    // after one more.
    Driver text;
    text.Feed(0, {0x31, 0x81, 0x41});
    text.LookAt(2000);
    EXPECT_EQ(text.log, (std::vector<Done>{{1000, "ack 81"}, {2000, "50095 3"}}));

    // The last transfer block cut short: acknowledged after a second; news then goes on reading.
    Driver last;
    last.Feed(0, {0x53, 0xFF, 0x40, 0x03, 0x00, 'A'});
    last.LookAt(1000);
    last.Feed(1500, {'B'});
    last.LookAt(2500);
    EXPECT_EQ(last.log, (std::vector<Done>{{1000, "ack 81"}, {2500, "50095 7"}}));
}

// Stopping in the middle of a response ends its waits at once.
TEST(ResponseStepGiveUp, AResponseInProgressEndsAsOnAnAbortAndNothingElseIsTouched) {
    Driver text;
    text.Feed(0, {0x35, 0x41});
    text.GiveUpAt(10);
    EXPECT_EQ(text.log, (std::vector<Done>{{10, "flush 2"}}));

    Driver block;
    block.Feed(0, {0x31, 0x81, 0x41});
    block.GiveUpAt(10);
    EXPECT_EQ(block.log, (std::vector<Done>{{10, "ack 81"}, {10, "50095 3"}}));

    Driver unknown;  // no response in progress: the unknown byte keeps waiting for its drop
    unknown.Feed(0, {0x90});
    unknown.GiveUpAt(10);
    EXPECT_TRUE(unknown.log.empty());
    EXPECT_EQ(unknown.Stored(), 1u);
}

TEST(ResponseStepReset, EmptyingForgetsTheResponseAndTheDropDelay) {
    Driver d;
    d.Feed(0, {0x90});
    d.LookAt(50);
    d.Empty();
    d.Feed(120, {0x10, 0x00});  // a delay of its own, not the old one's
    d.Feed(200, {0x00, 0x00});
    EXPECT_EQ(d.log, (std::vector<Done>{{200, "50001 4"}}));
}

// Complete responses in front of more than the pending limit are still delivered; bytes that
// start nothing beyond the limit are flushed at once.
TEST(ResponseStepLimits, CompleteResponsesAheadOfAFloodAreDeliveredTheFloodIsFlushed) {
    Driver d(16);
    Buf stream{0x10, 0x00, 0x00, 0x00, 0x16};
    stream.insert(stream.end(), 20, 0x90);
    d.Feed(0, stream);
    EXPECT_EQ(d.log, (std::vector<Done>{{0, "50001 4"}, {0, "50007 1"}, {0, "flush 20"}}));
}

// The ring may hold the stored run in two parts: wherever it is cut, the step sees the same.
TEST(ResponseStepView, EveryCutOfTheStoredRunGivesTheSameResults) {
    const Buf stream{0x53, 0x25, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0x37, 0x3B, 0x31, 0x1F, 0x32, 0x00,
                     0x53, 0xFF, 0x41, 0x01, 0x00, 'Z',  0x40, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
    Driver whole;
    whole.Feed(0, stream);
    ASSERT_EQ(whole.log.size(), 5u) << ::testing::PrintToString(whole.log);
    for (uint32_t cut = 1; cut < stream.size(); ++cut) {
        Driver split(CResponseStep::kDefaultPendingLimit, cut);
        split.Feed(0, stream);
        EXPECT_EQ(split.log, whole.log) << "cut at " << cut;
    }
}

TEST(ResponseStepMatch, RowsAreFoundByTheirFirstByteInTableOrder) {
    // Every one- and two-byte front against the plain walk through the table.
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t b = 0; b < 256; b += (a == 0x37 || a == 0x53 || a == 0x57 || a == 0x5B) ? 1 : 17) {
            const uint8_t bytes[2] = {uint8_t(a), uint8_t(b)};
            for (uint32_t length = 1; length <= 2; ++length) {
                ReceivedBytes view;
                view.first = bytes;
                view.firstLength = length;
                const ResponseDefinition* expected = nullptr;
                for (const ResponseDefinition* row = ResponseTable; row->eventCode != 0; ++row) {
                    if (row->headerLength > length)
                        continue;
                    const uint32_t value = row->headerLength == 1 ? a : (a | (b << 8));
                    if ((value & row->headerMask) == row->headerValue) {
                        expected = row;
                        break;
                    }
                }
                ASSERT_EQ(CResponseStep::MatchRow(view), expected) << a << " " << b << " " << length;
            }
        }
    }
}

}  // namespace
}  // namespace qvx
