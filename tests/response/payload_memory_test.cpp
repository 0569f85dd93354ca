// Payloads when memory runs out: no empty or unconverted payload stands in for the one that
// found no room.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "response/event_data.h"
#include "response/receive_data_buffer.h"
#include "response/recorder.h"
#include "response/response_parse.h"
#include "response/response_table.h"
#include "response/status_event_data.h"
#include "support/fault_seam.h"

namespace qvx {
namespace {

using qvxtest::Fault;
using qvxtest::FaultSeam;

class PayloadMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This executable holds the payload code: its own allocations count.
        ASSERT_TRUE(FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(&CEventData::Create)));
    }
    void TearDown() override { FaultSeam::Disarm(); }
};

const std::vector<uint8_t> kBytes{1, 2, 3, 4, 5};

// The first allocation is the object, the second its bytes: either failing gives no payload.
TEST_F(PayloadMemoryTest, PayloadsWithoutRoomForTheirBytesAreNotMade) {
    for (uint64_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        FaultSeam::Arm(Fault::kNothrowAllocation, nth);
        std::unique_ptr<CEventData> event(CEventData::Create(kBytes.data(), 5));
        EXPECT_TRUE(FaultSeam::Fired());
        EXPECT_EQ(event, nullptr);

        std::unique_ptr<CEventData> original(CEventData::Create(kBytes.data(), 5));
        ASSERT_NE(original, nullptr);
        FaultSeam::Arm(Fault::kNothrowAllocation, nth);
        std::unique_ptr<CEventData> copy(CEventData::Copy(*original));
        EXPECT_EQ(copy, nullptr);

        FaultSeam::Arm(Fault::kNothrowAllocation, nth);
        std::unique_ptr<CStatusEventData> status(CStatusEventData::Create(kBytes.data(), 5));
        EXPECT_EQ(status, nullptr);
        FaultSeam::Disarm();
    }
    // With room, every byte is there; an empty payload needs none.
    std::unique_ptr<CStatusEventData> status(CStatusEventData::Create(kBytes.data(), 5));
    ASSERT_NE(status, nullptr);
    std::unique_ptr<CStatusEventData> copy(CStatusEventData::Copy(*status));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(copy->Data(), copy->Data() + copy->Length()), kBytes);
    FaultSeam::Arm(Fault::kNothrowAllocation, 2);
    std::unique_ptr<CEventData> empty(CEventData::Create(nullptr, 0));
    EXPECT_NE(empty, nullptr);
}

// A converting row whose converted payload finds no room gives null, not the raw bytes that the
// parser would then post under the converted kind.
TEST_F(PayloadMemoryTest, ConversionWithoutMemoryGivesNoPayload) {
    const ResponseDefinition* realTimeStatus = nullptr;
    for (const ResponseDefinition* row = ResponseTable; row->eventCode != 0; ++row)
        if (row->eventCode == 0x50007)
            realTimeStatus = row;
    ASSERT_NE(realTimeStatus, nullptr);
    CResponseParse parser;
    std::unique_ptr<CEventData> raw(CEventData::Create(std::vector<uint8_t>{0x16}.data(), 1));
    ASSERT_NE(raw, nullptr);
    FaultSeam::Arm(Fault::kNothrowAllocation, 1);
    CEventData* converted = parser.ConvertResponse(raw.get(), *realTimeStatus);
    EXPECT_TRUE(FaultSeam::Fired());
    EXPECT_EQ(converted, nullptr);
    FaultSeam::Disarm();
    converted = parser.ConvertResponse(raw.get(), *realTimeStatus);
    ASSERT_NE(converted, nullptr);
    ASSERT_NE(converted, raw.get());
    EXPECT_EQ(std::vector<uint8_t>(converted->Data(), converted->Data() + converted->Length()),
              std::vector<uint8_t>{0x04});
    delete converted;
}

// The parser finds no memory for the bytes of a response it has recognised: the bytes stay in the
// buffer and the response is delivered whole once memory is there again, not lost.
TEST_F(PayloadMemoryTest, ResponseWithoutMemoryForItsBytesIsTakenOnceMemoryReturns) {
    CReceiveDataBuffer buffer;
    ASSERT_TRUE(buffer.CreateEvents());
    CResponseParse parser;
    test::Recorder recorder;
    auto post = [](void* context, uint32_t code, CEventData* payload) {
        static_cast<test::Recorder*>(context)->Add(code, payload->Data(), payload->Length());
        delete payload;
    };
    parser.Wire(&buffer, ParseSink{&recorder, post, nullptr});
    ASSERT_TRUE(parser.PrepareStart());
    parser.StartParsing();
    const std::vector<uint8_t> head{0x35, 0x41};
    buffer.AddData(head.data(), 2);  // the storage exists from here on; the reply waits for its zero
    // The parser thread's next allocation is the one for the reply's bytes.
    FaultSeam::Arm(Fault::kNothrowAllocation, 1, true);
    const uint8_t zero = 0;
    buffer.AddData(&zero, 1);
    const bool arrived = recorder.WaitFor(3);
    const bool fired = FaultSeam::Fired();
    FaultSeam::Disarm();
    parser.Exit();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(fired);
    const std::vector<uint8_t> raw{0x35, 0x41, 0x00};
    EXPECT_EQ(recorder.Entries(),
              (std::vector<test::Entry>{{0x50102, raw}, {0x50002, {0x41}}, {0x501FE, raw}}));
}

}  // namespace
}  // namespace qvx
