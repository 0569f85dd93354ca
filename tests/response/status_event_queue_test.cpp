/*
 * Checks the order and limits of the status event queue by pushing a list of events and comparing
 * what comes out. Push turns a code with its values into a byte payload, and Drain turns payloads
 * back until the queue gives no more, so expectations read as plain lists. The parameterised test
 * covers ordering and collapsing; the limit tests flood the queue and look at what survives at
 * both ends.
 */
#include "response/status_event_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qvx {
namespace {

constexpr uint32_t kNotice = 0x10002;
constexpr uint32_t kPower = 0x60001;
constexpr uint32_t kReadiness = 0x40002;

struct Event {
    uint32_t code;
    std::vector<uint32_t> values;
    bool operator==(const Event& other) const { return code == other.code && values == other.values; }
};

// std::hex stays set on the stream, so the values print in hex too: {kNotice, {7, 999}} shows as
// 10002[7 3e7 ].
std::ostream& operator<<(std::ostream& out, const Event& e) {
    out << std::hex << e.code << "[";
    for (uint32_t v : e.values)
        out << v << " ";
    return out << "]";
}

void Push(CStatusEventQueue& queue, const Event& e) {
    queue.Push(e.code, std::make_unique<CStatusEventData>(e.values.data(), uint32_t(e.values.size() * 4)));
}

std::vector<Event> Drain(CStatusEventQueue& queue) {
    std::vector<Event> out;
    uint32_t code = 0;
    std::unique_ptr<CStatusEventData> payload;
    while (queue.TakeNext(&code, &payload)) {
        std::vector<uint32_t> values(payload->Length() / 4);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!values.empty())
            std::memcpy(values.data(), payload->Data(), values.size() * 4);
        out.push_back({code, values});
    }
    return out;
}

struct OrderCase {
    const char* name;
    std::vector<Event> pushed;
    std::vector<Event> delivered;
};

class StatusEventQueueOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(StatusEventQueueOrder, DeliversNewsFirstAndCollapsesWhatCarriesNothingNew) {
    CStatusEventQueue queue;
    for (const Event& e : GetParam().pushed)
        Push(queue, e);
    EXPECT_EQ(Drain(queue), GetParam().delivered);
    EXPECT_TRUE(queue.Empty());
}

const Event kLockTaken{kNotice, {1}};
const Event kLockReleased{kNotice, {2}};
const Event kRequest{kNotice, {100, 0}};
const Event kData{kNotice, {101, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
const Event kOtherData{kNotice, {101, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

// In IdenticalNoticesCollapse the last request pushed takes the place of the earlier ones at the
// back, so the data comes out first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusEventQueueOrder,
    ::testing::Values(
        OrderCase{"NewsOvertakeWaitingNotices",
                  {kLockTaken, {kPower, {2}}, kRequest, {kReadiness, {5}}, {kPower, {0}}},
                  {{kPower, {2}}, {kReadiness, {5}}, {kPower, {0}}, kLockTaken, kRequest}},
        OrderCase{"ALockChangeReplacesTheWaitingOne",
                  {kLockTaken, kData, kLockReleased, kLockTaken, kLockReleased},
                  {kData, kLockReleased}},
        OrderCase{"IdenticalNoticesCollapse", {kRequest, kRequest, kData, kRequest}, {kData, kRequest}},
        OrderCase{"DifferentStatusDataIsKept", {kData, kOtherData}, {kData, kOtherData}},
        OrderCase{"NewsKeepEveryValueBelowTheLimit",
                  {{kPower, {3}}, {kPower, {1}}, {kPower, {3}}},
                  {{kPower, {3}}, {kPower, {1}}, {kPower, {3}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 1000 {7, i} notices all differ, so only the limit can keep Size down. The two records pushed
// first must still lead the output, so what is discarded has to come from the {7, i} notices.
TEST(StatusEventQueueLimits, NoticesStayBoundedAndTheCheckRecordsStay) {
    CStatusEventQueue queue;
    Push(queue, kRequest);
    Push(queue, kData);
    for (uint32_t i = 0; i < 1000; ++i)
        Push(queue, {kNotice, {7, i}});
    EXPECT_LE(queue.Size(), CStatusEventQueue::kNoticeLimit);
    const std::vector<Event> delivered = Drain(queue);
    ASSERT_GE(delivered.size(), 3u);
    EXPECT_EQ(delivered[0], kRequest);
    EXPECT_EQ(delivered[1], kData);
    EXPECT_EQ(delivered.back(), (Event{kNotice, {7, 999}}));
}

// The single readiness event is the oldest, so dropping purely by age would lose it. Power values
// cycle through 0 to 3 and end at 999 % 4 = 3.
TEST(StatusEventQueueLimits, NewsStayBoundedAndTheLatestOfEveryKindStays) {
    CStatusEventQueue queue;
    Push(queue, {kReadiness, {3}});
    for (uint32_t i = 0; i < 1000; ++i)
        Push(queue, {kPower, {i % 4}});
    EXPECT_LE(queue.Size(), CStatusEventQueue::kNewsLimit);
    const std::vector<Event> delivered = Drain(queue);
    EXPECT_EQ(delivered.front(), (Event{kReadiness, {3}}));
    EXPECT_EQ(delivered.back(), (Event{kPower, {999 % 4}}));
}

}  // namespace
}  // namespace qvx
