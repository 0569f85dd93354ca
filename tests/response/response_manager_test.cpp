#include "response/response_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "response/event_packager.h"
#include "response/receive_data_buffer.h"
#include "response/recorder.h"
#include "response/test_host.h"
#include "support/timing.h"

namespace qvx {
namespace {

using test::Entry;
using test::U32;
using Buf = std::vector<uint8_t>;
constexpr uint64_t kHandle = 0x1234;

class ResponseManagerTest : public ::testing::Test {
  protected:
    void Start() { manager.Start(kHandle, host.host); }
    // Bytes as the service hands them over, on a thread of the test's own (the call blocks until
    // the raw delivery is over).
    void Receive(const Buf& bytes) {
        CResponseManager::OnReceiveData(0, 0, nullptr, uint32_t(bytes.size()), bytes.data(),
                                        manager.ReceiveContext());
    }
    std::vector<Entry> Queued() {
        std::vector<Entry> out;
        for (const Entry& e : host.events.Entries())
            if (e.kind != 0x60002)
                out.push_back(e);
        return out;
    }
    static bool SameInAnyOrder(const std::vector<Entry>& expected, const std::vector<Entry>& actual) {
        return expected.size() == actual.size() &&
               std::is_permutation(expected.begin(), expected.end(), actual.begin());
    }
    bool WaitQueued(size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (Queued().size() >= count)
                return true;
            host.events.WaitFor(host.events.Size() + 1, 10);
        }
        return false;
    }
    test::TestHost host;
    CResponseManager manager;
};

TEST_F(ResponseManagerTest, AsbReachesTheCallbacksRawAndParsedAndIsKeptForReads) {
    Start();
    EXPECT_EQ(manager.ReceiveContext(), host.registered[0]);
    Buf asb{0x14, 0x00, 0x00, 0x00};
    Receive(asb);
    // The raw delivery is over when the receive callback returns.
    EXPECT_TRUE(host.events.WaitForKind(0x60002, 0));
    ASSERT_TRUE(WaitQueued(3));
    EXPECT_EQ((std::vector<Entry>{{0x50101, asb}, {0x50001, U32(4)}, {0x501FE, asb}}), Queued());
    EXPECT_EQ(kHandle, host.lastHandle.load());
    uint8_t out[4] = {};
    uint64_t returned = 0;
    EXPECT_EQ(0u, manager.GetResponse(0x40050001, out, 4, &returned));
    EXPECT_EQ(4u, returned);
    EXPECT_EQ(U32(4), Buf(out, out + 4));
    EXPECT_EQ(0u, manager.GetResponse(0x40050101, out, 4, &returned));
    EXPECT_EQ(asb, Buf(out, out + 4));
}

TEST_F(ResponseManagerTest, BitCustomisationQueuesTheStatusAsReceivedFirst) {
    host.customizeResult = 1;
    host.clearFourthByte = true;
    host.customizeXor = 0x8001;
    Start();
    Buf asb{0x14, 0x00, 0x00, 0x60};
    Receive(asb);
    ASSERT_TRUE(WaitQueued(4));
    Buf received{0x04, 0x00, 0x00, 0x00};  // fourth byte cleared
    Buf customised{0x05, 0x80, 0x00, 0x00};
    EXPECT_EQ(
        (std::vector<Entry>{{0x50101, asb}, {0x500F1, received}, {0x50001, customised}, {0x501FE, asb}}),
        Queued());
    uint8_t out[4] = {};
    uint64_t returned = 0;
    EXPECT_EQ(0u, manager.GetResponse(0x400500F1, out, 4, &returned));
    EXPECT_EQ(received, Buf(out, out + 4));
    EXPECT_EQ(0u, manager.GetResponse(0x40050001, out, 4, &returned));
    EXPECT_EQ(customised, Buf(out, out + 4));
}

TEST_F(ResponseManagerTest, GetResponseResults) {
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint64_t returned = 99;
    EXPECT_EQ(0x80000008u, manager.GetResponse(0x40050001, out, 4, &returned));
    EXPECT_EQ(0u, returned);
    Start();
    Receive({0x14, 0x00, 0x00, 0x00});
    ASSERT_TRUE(WaitQueued(3));
    EXPECT_EQ(0x80000003u, manager.GetResponse(0x40050001, nullptr, 4, nullptr));
    EXPECT_EQ(0x80000003u, manager.GetResponse(0x40050001, nullptr, 4, &returned));
    EXPECT_EQ(4u, returned);
    EXPECT_EQ(0x80000007u, manager.GetResponse(0x40050001, out, 2, &returned));
    EXPECT_EQ(4u, returned);
    EXPECT_EQ((Buf{0x04, 0x00, 0xEE, 0xEE}), Buf(out, out + 4));
    EXPECT_EQ(0x80000008u, manager.GetResponse(0x50001, out, 4, &returned));  // exact key only
    manager.Exit();
    EXPECT_EQ(0x80000008u, manager.GetResponse(0x40050001, out, 4, &returned));
    EXPECT_EQ(0u, returned);
}

TEST_F(ResponseManagerTest, MultiBlockReplyReachesTheCallbacksBlockByBlockThenAssembled) {
    Start();
    Receive({0x3F, 0x72, 0x01, 0x41, 0x42, 0x00});
    Receive({0x3F, 0x72, 0x04, 0x43, 0x44, 0x00});
    ASSERT_TRUE(WaitQueued(5));
    const std::vector<Entry> queued = Queued();
    ASSERT_EQ(5u, queued.size());
    EXPECT_EQ((std::vector<Entry>{{0x5001A, {0x3F, 0x72, 0x01, 0x41, 0x42, 0x00}},
                                  {0x501FF, {0x3F, 0x72, 0x01, 0x41, 0x42, 0x00}},
                                  {0x5001A, {0x3F, 0x72, 0x04, 0x43, 0x44, 0x00}}}),
              std::vector<Entry>(queued.begin(), queued.begin() + 3));
    // The assembly is posted while the last block is delivered, which may come before or after
    // the parser posts that block's 0x501FF.
    EXPECT_TRUE(
        SameInAnyOrder({{0x501FF, {0x3F, 0x72, 0x04, 0x43, 0x44, 0x00}}, {0x2001A, {0x41, 0x42, 0x43, 0x44}}},
                       std::vector<Entry>(queued.begin() + 3, queued.end())));
    EXPECT_EQ((std::vector<Entry>{{test::kAckKind, {0x06}}, {test::kAckKind, {0x06}}}), host.acks.Entries());
    uint8_t out[8] = {};
    uint64_t returned = 0;
    EXPECT_EQ(0u, manager.GetResponse(0x4002001A, out, 8, &returned));
    EXPECT_EQ(4u, returned);
}

TEST_F(ResponseManagerTest, ReadinessFiveBetweenBlocksAbandonsTheAssembly) {
    Start();
    Receive({0x3F, 0x72, 0x01, 0x41, 0x42, 0x00});
    ASSERT_TRUE(WaitQueued(2));
    // Until the packager has taken the first block the abandon could come too early.
    for (int i = 0; i < 500 && !manager.Packager().IsAssembling(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(manager.Packager().IsAssembling());
    manager.NotifyPortEvent(0x40002, U32(5).data(), 4);
    for (int i = 0; i < 500 && manager.Packager().IsAssembling(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Receive({0x3F, 0x72, 0x04, 0x43, 0x44, 0x00});
    ASSERT_TRUE(WaitQueued(5));
    // Only the second block is assembled; posted while that block is delivered, before or after
    // the parser posts its 0x501FF.
    const std::vector<Entry> queued = Queued();
    ASSERT_EQ(5u, queued.size());
    EXPECT_TRUE(SameInAnyOrder({{0x501FF, {0x3F, 0x72, 0x04, 0x43, 0x44, 0x00}}, {0x2001A, {0x43, 0x44}}},
                               std::vector<Entry>(queued.begin() + 3, queued.end())));
}

TEST_F(ResponseManagerTest, PowerOffEventEmptiesTheBufferWhileAReplyIsWaited) {
    qvxtest::ScopedTimeScale scale(0.1);  // the parser's wait for the zero does not run out meanwhile
    Start();
    Receive({0x35, 0x41, 0x42});  // a text without its zero: the parser waits for it
    ASSERT_TRUE(qvxtest::WaitUntil([&] {
        // It resets the data event only when it goes back to waiting with the bytes still stored.
        ScopedLock guard(manager.Buffer().lock);
        return manager.Buffer().GetDataSize() == 3 &&
               WaitForSingleObject(manager.Buffer().dataEvent, 0) == kWaitTimeout;
    }));
    manager.NotifyPortEvent(0x60001, U32(1).data(), 4);  // not power off: ignored
    manager.NotifyPortEvent(0x60001, U32(2).data(), 4);
    auto stored = [&] {
        ScopedLock guard(manager.Buffer().lock);
        return manager.Buffer().GetDataSize();
    };
    for (int i = 0; i < 500 && stored() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(0u, stored());
    // The parser is free again at once: a new response is recognised.
    Receive({0x16});
    ASSERT_TRUE(WaitQueued(3));
    EXPECT_EQ((std::vector<Entry>{{0x50107, {0x16}}, {0x50007, {0x04}}, {0x501FF, {0x16}}}), Queued());
}

TEST_F(ResponseManagerTest, AddEventOnlyRecordsWhileStoppedAndQueuesWhileStarted) {
    manager.AddEvent(0x50002, Buf{0, 0}.data(), 2);
    uint8_t out[2] = {1, 1};
    uint64_t returned = 0;
    EXPECT_EQ(0u, manager.GetResponse(0x40050002, out, 2, &returned));
    EXPECT_EQ(2u, returned);
    Start();
    manager.AddEvent(0x50001, U32(0).data(), 4);
    ASSERT_TRUE(WaitQueued(1));
    EXPECT_EQ((std::vector<Entry>{{0x50001, U32(0)}}), Queued());
    manager.NotifyPortEvent(0x40002, U32(1).data(), 4);
    manager.Exit();
    EXPECT_EQ(0, host.registered.count(0));
    EXPECT_FALSE(manager.IsStarted());
    manager.NotifyPortEvent(0x60001, U32(2).data(), 4);  // not started: nothing happens
    manager.CleanupHandle(1);
    EXPECT_EQ(0u, manager.WorkerCount());
}

TEST_F(ResponseManagerTest, SlowCallbackKeepsTheQueueInOrder) {
    host.BlockKind(0x50107);
    Start();
    Receive({0x16, 0x00});
    ASSERT_TRUE(host.WaitBlocked());
    Receive({0x35, 0x41, 0x00});
    host.Release();
    ASSERT_TRUE(WaitQueued(9));
    std::vector<uint32_t> kinds;
    for (const Entry& e : Queued())
        kinds.push_back(e.kind);
    EXPECT_EQ((std::vector<uint32_t>{0x50107, 0x50007, 0x501FF, 0x50111, 0x50011, 0x501FF, 0x50102, 0x50002,
                                     0x501FE}),
              kinds);
}

// The receive callback waits for the raw delivery; Exit releases it. The worker that delivers
// outlives that wait and still signals its completion event afterwards.
TEST_F(ResponseManagerTest, ReceiveReleasedByExitWhileItsWorkerStillDelivers) {
    host.BlockKind(0x60002);
    Start();
    std::atomic<bool> returned{false};
    std::thread service([&] {
        Receive({0x16});
        returned = true;
    });
    ASSERT_TRUE(host.WaitBlocked());
    EXPECT_FALSE(returned.load());
    manager.Exit();
    service.join();  // released by Exit although the delivery still runs
    EXPECT_TRUE(returned.load());
    host.Release();
    manager.CleanupHandle(1);  // the worker ends normally after signalling its own event
    EXPECT_EQ(0u, manager.WorkerCount());
    EXPECT_TRUE(host.events.WaitForKind(0x60002));
}

// After a restart the receive callback waits for the raw delivery again, and the manager works
// as a fresh one.
TEST_F(ResponseManagerTest, RestartedManagerWaitsForDeliveryAgain) {
    Start();
    Receive({0x16});
    ASSERT_TRUE(WaitQueued(3));
    manager.Exit();
    host.BlockKind(0x60002);
    Start();
    EXPECT_EQ(1, host.registered.count(0));
    uint8_t out[4];
    uint64_t returned = 0;
    EXPECT_EQ(0x80000008u, manager.GetResponse(0x40050007, out, 4, &returned));
    std::atomic<bool> done{false};
    std::thread service([&] {
        Receive({0x16});
        done = true;
    });
    ASSERT_TRUE(host.WaitBlocked());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // still waiting for its delivery
    host.Release();
    service.join();
    ASSERT_TRUE(WaitQueued(6));
    EXPECT_EQ(0u, manager.GetResponse(0x40050007, out, 4, &returned));
}

// Destroying a manager whose callback never returns: the forced end abandons the delivery
// thread, which still finds the manager's state alive when it finally returns.
TEST_F(ResponseManagerTest, DestroyedWhileADeliveryIsStuck) {
    qvxtest::ScopedTimeScale scale(50);
    auto* doomed = new CResponseManager();
    host.BlockKind(0x50107);
    doomed->Start(kHandle, host.host);
    CResponseManager::OnReceiveData(0, 0, nullptr, 1, Buf{0x16}.data(), doomed->ReceiveContext());
    ASSERT_TRUE(host.WaitBlocked());
    delete doomed;  // waits 5000 ms (scaled), abandons the stuck threads
    host.Release();
    EXPECT_TRUE(host.events.WaitForKind(0x50107));
    // The host is the fixture's: it must outlive the abandoned threads, which may still be on
    // their way out of its dispatch when the event is seen.
    EXPECT_TRUE(qvxtest::WaitUntil([] { return AbandonedThreadCount() == 0; }));
}

// A manager destroyed while a delivery is stuck abandons its queue thread, which waits for that
// delivery with the next event in hand and wakes when the delivery is ended by force. However
// late it wakes, it must hand nothing on: it asks its exit event, and on Windows the number of a
// handle that Exit has closed goes to the next object made, so asking by a closed handle read some
// other event as "not set" and delivered to a host that had gone. Here the host outlives every
// thread, and the events made right after each end take up the numbers that Exit gave back.
TEST_F(ResponseManagerTest, AbandonedQueueThreadHandsNothingOnAfterTheEnd) {
    qvxtest::ScopedTimeScale scale(100);
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        host.BlockKind(0x50107);
        auto* doomed = new CResponseManager();
        ASSERT_TRUE(doomed->Start(kHandle, host.host));
        CResponseManager::OnReceiveData(0, 0, nullptr, 1, Buf{0x16}.data(), doomed->ReceiveContext());
        ASSERT_TRUE(host.WaitBlocked());  // 0x50007 and 0x501FF wait behind it in the queue thread
        delete doomed;  // abandons the stuck delivery and the queue thread that waits for it
        std::vector<Handle> reused;
        for (int i = 0; i < 16; ++i)
            reused.push_back(CreateEvent(false));
        host.Release();
        // Every thread of the manager has returned once no abandoned one is left.
        ASSERT_TRUE(qvxtest::WaitUntil([] { return AbandonedThreadCount() == 0; }));
        for (Handle event : reused)
            CloseHandle(event);
    }
    EXPECT_EQ(std::vector<Entry>(kRounds, Entry{0x50107, {0x16}}), Queued());
}

}  // namespace
}  // namespace qvx
