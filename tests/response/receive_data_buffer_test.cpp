#include "response/receive_data_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/timing.h"

namespace qvx {
namespace {

class ReceiveDataBufferTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(buffer.CreateEvents()); }
    // A counted read waits for more: it resets the data event before each wait.
    bool ReaderWaits() { return WaitForSingleObject(buffer.dataEvent, 0) == kWaitTimeout; }
    void Add(uint32_t count, uint8_t fill) {
        std::vector<uint8_t> bytes(count, fill);
        ASSERT_EQ(0u, buffer.AddData(bytes.data(), count));
    }
    bool DataSet() { return WaitForSingleObject(buffer.dataEvent, 0) == kWaitObject0; }
    uint32_t Size() {
        ScopedLock guard(buffer.lock);
        return buffer.GetDataSize();
    }
    // Every storage byte outside the stored data is zero.
    void ExpectFreeBytesZero() {
        ScopedLock guard(buffer.lock);
        uint32_t cap = buffer.Capacity();
        uint32_t stored = buffer.GetDataSize();
        for (uint32_t i = stored; i < cap; ++i)
            ASSERT_EQ(0, buffer.Storage()[(buffer.ReadIndex() + i) % cap]) << "free byte " << i;
    }
    CReceiveDataBuffer buffer;
};

TEST_F(ReceiveDataBufferTest, FirstDataAllocatesAtLeast4096AndSetsTheDataEvent) {
    EXPECT_EQ(1u, buffer.AddData(nullptr, 5));
    uint8_t one = 1;
    EXPECT_EQ(1u, buffer.AddData(&one, 0));
    EXPECT_TRUE(buffer.IsEmpty());
    Add(10, 0xAA);
    EXPECT_EQ(4096u, buffer.Capacity());
    EXPECT_EQ(0u, buffer.ReadIndex());
    EXPECT_EQ(10u, buffer.WriteIndex());
    EXPECT_TRUE(DataSet());
    ExpectFreeBytesZero();
}

TEST_F(ReceiveDataBufferTest, GrowsWhenNoFreeByteWouldRemainAndKeepsOrder) {
    Add(2000, 0x11);
    Add(2000, 0x11);
    ASSERT_EQ(0u, buffer.DeleteData(2904));  // 1096 stored from index 2904
    ASSERT_EQ(4096u, buffer.Capacity());
    Add(3000, 0x22);  // 4096 - 1096 = 3000 is not more than 3000
    EXPECT_EQ(8192u, buffer.Capacity());
    EXPECT_EQ(0u, buffer.ReadIndex());
    EXPECT_EQ(4096u, buffer.WriteIndex());
    std::vector<uint8_t> out(4096);
    uint32_t length = 4096;
    ASSERT_EQ(0u, buffer.GetData(out.data(), &length));
    for (uint32_t i = 0; i < 4096; ++i)
        ASSERT_EQ(i < 1096 ? 0x11 : 0x22, out[i]) << i;
    ExpectFreeBytesZero();
}

TEST_F(ReceiveDataBufferTest, ExactFitsAtTheEndWrapBothIndicesToZero) {
    Add(2000, 1);
    buffer.DeleteData(1000);
    Add(2096, 2);  // ends exactly at the end of storage
    EXPECT_EQ(4096u, buffer.Capacity());
    EXPECT_EQ(0u, buffer.WriteIndex());
    Add(10, 3);
    buffer.DeleteData(3096);  // removal ends exactly at the end of storage
    EXPECT_EQ(0u, buffer.ReadIndex());
    EXPECT_EQ(10u, Size());
    EXPECT_FALSE(buffer.IsEmpty());
    const uint8_t zero = 0;
    buffer.AddData(&zero, 1);
    uint32_t length = 0;
    ASSERT_EQ(0u, buffer.GetData(nullptr, &length));  // the scan starts at the front of storage
    EXPECT_EQ(11u, length);
    ExpectFreeBytesZero();
}

TEST_F(ReceiveDataBufferTest, DeleteOfExactlyOrMoreThanStoredEmptiesAndZeroes) {
    Add(20, 7);
    buffer.DeleteData(20);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(0u, buffer.ReadIndex());
    EXPECT_EQ(0u, buffer.WriteIndex());
    EXPECT_FALSE(DataSet());
    Add(20, 7);
    buffer.DeleteData(500);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_FALSE(DataSet());
    for (uint32_t i = 0; i < buffer.Capacity(); ++i)
        ASSERT_EQ(0, buffer.Storage()[i]);
}

TEST_F(ReceiveDataBufferTest, TerminatorRunsAreFoundAcrossTheWrap) {
    Add(2000, 'a');
    Add(2000, 'a');
    buffer.DeleteData(3990);  // 10 'a' at 3990..3999
    std::vector<uint8_t> more(116, 'b');
    more[50] = 0;  // zero at storage 4050, before the end
    buffer.AddData(more.data(), uint32_t(more.size()));
    ASSERT_EQ(20u, buffer.WriteIndex());  // the write wrapped to the front
    uint32_t length = 0;
    ASSERT_EQ(0u, buffer.GetData(nullptr, &length));
    EXPECT_EQ(61u, length);  // 10 + 50 + the zero
    // Now a run that crosses the end of storage: terminated at the front.
    buffer.DeleteData(61);
    const uint8_t zero = 0;
    buffer.AddData(&zero, 1);
    length = 0;
    ASSERT_EQ(0u, buffer.GetData(nullptr, &length));
    EXPECT_EQ(66u, length);  // 45 + 20 'b' + the zero at the front
}

TEST_F(ReceiveDataBufferTest, PeekValueReadsLittleEndianAndDrivesTheDataEvent) {
    const uint8_t one[] = {0x34};
    buffer.AddData(one, 1);
    uint32_t value = 0xDEAD;
    EXPECT_EQ(0u, buffer.PeekValue(0, 2, &value));
    EXPECT_EQ(0xDEADu, value);
    EXPECT_FALSE(DataSet());
    const uint8_t two[] = {0x12, 0x56};
    buffer.AddData(two, 2);
    buffer.ResetDataEvent();
    EXPECT_EQ(1u, buffer.PeekValue(0, 2, &value));
    EXPECT_EQ(0x1234u, value);
    EXPECT_TRUE(DataSet());  // set again by a successful peek
    EXPECT_EQ(1u, buffer.PeekValue(1, 2, &value));
    EXPECT_EQ(0x5612u, value);
    EXPECT_EQ(3u, Size());  // nothing removed by looking
}

TEST_F(ReceiveDataBufferTest, CountedGetDataGivesUpAfterASecondAndLeavesTheData) {
    qvxtest::ScopedTimeScale scale(10);
    const uint8_t bytes[] = {1, 2, 3};
    buffer.AddData(bytes, 3);
    uint8_t out[8] = {};
    uint32_t length = 8;
    qvxtest::ScaledStopwatch watch;
    EXPECT_EQ(1u, buffer.GetData(out, &length));
    const uint32_t elapsed = watch.ElapsedMs();
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, qvxtest::UpperBoundMs(1000));
    EXPECT_EQ(3u, Size());
    length = 4;
    EXPECT_EQ(0xFFFFFFFFu, buffer.GetData(nullptr, &length));
}

TEST_F(ReceiveDataBufferTest, CountedGetDataCompletesWhenTheRestArrivesAndAbortEndsAWaitAtOnce) {
    // The reader's wait of a second lasts ten real ones: only the rest or the abort ends it.
    qvxtest::ScopedTimeScale scale(0.1);
    const uint8_t first[] = {1, 2};
    buffer.AddData(first, 2);
    std::thread late([&] {
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return ReaderWaits(); }));
        const uint8_t rest[] = {3, 4};
        buffer.AddData(rest, 2);
    });
    uint8_t out[4] = {};
    uint32_t length = 4;
    EXPECT_EQ(0u, buffer.GetData(out, &length));
    late.join();
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(out, out + 4));

    std::atomic<bool> done{false};
    uint32_t result = 99;
    std::thread reader([&] {
        uint32_t want = 100;
        uint8_t big[100];
        result = buffer.GetData(big, &want);
        done = true;
    });
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return ReaderWaits(); }));
    qvxtest::RealStopwatch watch;
    SetEvent(buffer.abortEvent);
    reader.join();
    EXPECT_EQ(1u, result);
    EXPECT_LT(watch.ElapsedMs(), qvxtest::kLoadAllowanceRealMs);  // not the ten seconds of the wait
    EXPECT_EQ(4u, Size());
}

// Random appends and removals against a plain model: order kept, free bytes always zero.
TEST_F(ReceiveDataBufferTest, RandomTrafficKeepsOrderAndInvariants) {
    std::vector<uint8_t> model;
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    uint8_t counter = 1;
    for (int step = 0; step < 2000; ++step) {
        if (next() % 2 == 0) {
            uint32_t n = 1 + next() % 3000;
            std::vector<uint8_t> bytes(n);
            for (auto& b : bytes)
                b = counter++ | 1;  // never zero, so the invariant check is meaningful
            buffer.AddData(bytes.data(), n);
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else if (!model.empty()) {
            uint32_t n = 1 + next() % uint32_t(model.size());
            buffer.DeleteData(n);
            model.erase(model.begin(), model.begin() + n);
        }
        ASSERT_EQ(model.size(), Size());
        if (!model.empty()) {
            std::vector<uint8_t> out(model.size());
            uint32_t length = uint32_t(out.size());
            ASSERT_EQ(0u, buffer.GetData(out.data(), &length));
            ASSERT_EQ(model, out);
        }
        ASSERT_EQ(0, buffer.Storage() == nullptr ? 0 : buffer.Storage()[buffer.WriteIndex()]);
    }
    ExpectFreeBytesZero();
}

}  // namespace
}  // namespace qvx
