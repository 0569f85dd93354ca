#if defined(_WIN32)
#include "platform/win/win32.h"

#include <tlhelp32.h>
#endif
#include "response/status_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "response/recorder.h"
#include "response/test_host.h"
#include "support/timing.h"

namespace qvx {
namespace {

using test::Entry;
using test::U32;
using test::U32s;
using Buf = std::vector<uint8_t>;
constexpr uint64_t kHandle = 77;

class StatusManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host.checkStatus = &manager;
        manager.Start(kHandle, host.host);
    }
    void TearDown() override { manager.Exit(); }
    void Notify(uint32_t code, std::vector<uint32_t> values) {
        CStatusManager::OnServiceEvent(code, uint32_t(values.size()),
                                       values.empty() ? nullptr : values.data(), 0, nullptr,
                                       manager.ServiceContext());
    }
    // Two notifications whose events mark the end of everything sent before them, removed again:
    // news and client notices each keep their order, but notices go after the news that wait.
    void Sync() {
        const Entry newsSentinel{0x60003, U32(0xABCDEF)};
        const Entry noticeSentinel{0x10002, U32(0xABCDEF)};
        Notify(0x40000002, {0, 0xABCDEF});
        Notify(0x20000003, {1, 0xABCDEF});
        auto seen = [](const std::vector<Entry>& all, const Entry& e) {
            return std::find(all.begin(), all.end(), e) != all.end();
        };
        std::vector<Entry> all;
        for (int i = 0; i < 500; ++i) {
            all = host.events.Entries();
            if (seen(all, newsSentinel) && seen(all, noticeSentinel))
                break;
            host.events.WaitFor(all.size() + 1, 10);
        }
        ASSERT_TRUE(seen(all, newsSentinel));
        ASSERT_TRUE(seen(all, noticeSentinel));
        host.events.Clear();
        for (const Entry& e : all) {
            if (!(e == newsSentinel) && !(e == noticeSentinel))
                host.events.Add(e.kind, e.bytes.data(), uint32_t(e.bytes.size()));
        }
    }
    test::TestHost host;
    CStatusManager manager;
};

TEST_F(StatusManagerTest, RegistersBothServiceKindsAndUnregistersThemAtExit) {
    EXPECT_EQ(manager.ServiceContext(), host.registered[1]);
    EXPECT_EQ(manager.ServiceContext(), host.registered[2]);
    manager.Exit();
    EXPECT_TRUE(host.registered.empty());
    EXPECT_EQ(2, host.unregistered.load());
}

TEST_F(StatusManagerTest, PowerGoingThenOnCancelsTheTimer) {
    host.SetProperty(u"/Control.TimeoutPowerOff", 1000);
    Notify(0x40000000, {3});
    Notify(0x40000000, {1});
    ASSERT_TRUE(host.events.WaitFor(2));
    EXPECT_FALSE(manager.HasPowerOffTimer());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the time-out
    Sync();
    EXPECT_EQ((std::vector<Entry>{{0x60001, U32(3)}, {0x60001, U32(1)}}), host.events.Entries());
}

TEST_F(StatusManagerTest, PowerGoingAloneTurnsIntoOffAfterTheDefaultTimeOut) {
    qvxtest::ScopedTimeScale scale(100);  // the unreadable property gives 10000 ms: 100 ms here
    qvxtest::ScaledStopwatch watch;
    Notify(0x40000000, {3});
    ASSERT_TRUE(host.events.WaitFor(2));
    const uint32_t elapsed = watch.ElapsedMs();
    EXPECT_EQ((std::vector<Entry>{{0x60001, U32(3)}, {0x60001, U32(2)}}), host.events.Entries());
    EXPECT_GE(elapsed, 10000u);
    uint32_t power = 0;
    uint64_t returned = 0;
    EXPECT_EQ(0u, manager.GetStatus(0x40060001, &power, 4, &returned));
    EXPECT_EQ(2u, power);
}

TEST_F(StatusManagerTest, PowerOffWhileTheCheckRunsPostsOnlyThePowerState) {
    host.SetProperty(u"/Port.Preparing", 3);
    Notify(0x40000000, {2});
    Sync();
    EXPECT_EQ((std::vector<Entry>{{0x60001, U32(2)}}), host.events.Entries());
    EXPECT_EQ(0, host.checkDue.load());
}

TEST_F(StatusManagerTest, PowerOffWhileReadyMarksTheCheckDueAndPostsUnavailable) {
    host.SetProperty(u"/Port.Preparing", 1);
    Notify(0x40000000, {2});
    Sync();
    EXPECT_EQ((std::vector<Entry>{{0x60001, U32(2)}, {0x40002, U32(5)}}), host.events.Entries());
    EXPECT_EQ(1, host.checkDue.load());
}

TEST_F(StatusManagerTest, NotificationsIntoStatusEvents) {
    Notify(0x40000000, {7});
    Notify(0x20000001, {0});
    Notify(0x20000001, {5});
    Notify(0x40000002, {9, 0x11223344});
    Notify(0x40000002, {9});  // too few values: dropped
    Notify(0x40000004, {});
    Notify(0x40000006, {0});
    Notify(0x40000006, {1});  // dropped
    Notify(0x20000003, {1, 7, 8});
    Notify(0x20000003, {2, 7});  // first value not 0 or 1: dropped
    Notify(0x20000003, {0});     // too few: dropped
    CStatusManager::OnServiceEvent(0x40000000, 0, nullptr, 4, U32(3).data(),
                                   manager.ServiceContext());  // no values
    Notify(0x40000005, {});
    Notify(0x20000002, {});
    Notify(0x12345678, {1});
    Sync();
    EXPECT_EQ((std::vector<Entry>{{0x60001, U32(0xFFFFFFFF)},
                                  {0x10003, U32(2)},
                                  {0x10003, U32(0)},
                                  {0x60003, U32(0x11223344)},
                                  {0x40002, U32(5)},
                                  {0x10001, U32(3)},
                                  {0x10002, U32s({7, 8})}}),
              host.events.Entries());
    EXPECT_EQ(1, host.triggered.load());
    EXPECT_EQ(5000u, host.nullSendTimeout.load());
    EXPECT_FALSE(manager.HasPowerOffTimer());
}

TEST_F(StatusManagerTest, GetStatusResults) {
    uint8_t out[16] = {};
    uint64_t returned = 9;
    EXPECT_EQ(0x80000008u, manager.GetStatus(0x40040002, out, 4, &returned));
    EXPECT_EQ(0u, returned);
    Buf info{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    manager.AddStatusEvent(0x40005, info.data(), 13);
    ASSERT_TRUE(host.events.WaitFor(1));
    EXPECT_EQ((Entry{0x40005, info}), host.events.Entries()[0]);
    EXPECT_EQ(0x80000007u, manager.GetStatus(0x40040005, out, 4, &returned));
    EXPECT_EQ(13u, returned);
    EXPECT_EQ((Buf{1, 2, 3, 4, 0}), Buf(out, out + 5));
    EXPECT_EQ(0u, manager.GetStatus(0x40040005, out, 16, &returned));
    EXPECT_EQ(info, Buf(out, out + 13));
    EXPECT_EQ(0x80000003u, manager.GetStatus(0x40040005, nullptr, 16, nullptr));
    EXPECT_EQ(0x80000003u, manager.GetStatus(0x40040005, nullptr, 16, &returned));
    EXPECT_EQ(13u, returned);
    manager.Exit();
    EXPECT_EQ(0x80000008u, manager.GetStatus(0x40040005, out, 16, &returned));
    // Stopped: only the latest value is kept, nothing is delivered.
    manager.AddStatusEvent(0x40002, U32(1).data(), 4);
    EXPECT_EQ(0u, manager.GetStatus(0x40040002, out, 4, &returned));
    EXPECT_EQ(1u, host.events.Size());
}

TEST_F(StatusManagerTest, SlowDeliveryKeepsThePostingOrder) {
    host.BlockKind(0x40002);
    manager.AddStatusEvent(0x40002, U32(3).data(), 4);
    ASSERT_TRUE(host.WaitBlocked());
    for (uint32_t v = 0; v < 4; ++v)
        manager.AddStatusEvent(0x60001, U32(v).data(), 4);
    host.Release();
    ASSERT_TRUE(host.events.WaitFor(5));
    EXPECT_EQ(
        (std::vector<Entry>{
            {0x40002, U32(3)}, {0x60001, U32(0)}, {0x60001, U32(1)}, {0x60001, U32(2)}, {0x60001, U32(3)}}),
        host.events.Entries());
}

// A manager destroyed while a delivery is stuck abandons its queue thread, which waits for that
// delivery with the next event behind it and wakes when the delivery is ended by force. However
// late it wakes, it hands nothing on and returns: Exit closed the queue's events before, and on
// Windows the number of a closed handle goes to the next object made, so that thread must not ask
// its events by handles that the manager has let go. The events made right after each end take
// up the numbers that Exit gave back; the host outlives every thread.
TEST_F(StatusManagerTest, AbandonedQueueThreadHandsNothingOnAfterTheEnd) {
    qvxtest::ScopedTimeScale scale(100);
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        host.BlockKind(0x40002);
        auto* doomed = new CStatusManager();
        ASSERT_TRUE(doomed->Start(kHandle, host.host));
        doomed->AddStatusEvent(0x40002, U32(3).data(), 4);
        ASSERT_TRUE(host.WaitBlocked());
        doomed->AddStatusEvent(0x60001, U32(1).data(), 4);  // waits behind the stuck delivery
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
    EXPECT_EQ(std::vector<Entry>(kRounds, Entry{0x40002, U32(3)}), host.events.OfKinds({0x40002, 0x60001}));
}

TEST_F(StatusManagerTest, RestartedManagerStartsEmptyAndWorks) {
    manager.AddStatusEvent(0x40002, U32(1).data(), 4);
    ASSERT_TRUE(host.events.WaitFor(1));
    manager.Exit();
    manager.Start(kHandle, host.host);
    uint32_t value = 0;
    uint64_t returned = 0;
    EXPECT_EQ(0x80000008u, manager.GetStatus(0x40040002, &value, 4, &returned));
    Notify(0x40000004, {});
    ASSERT_TRUE(host.events.WaitFor(2));
    EXPECT_EQ(0u, manager.GetStatus(0x40040002, &value, 4, &returned));
    EXPECT_EQ(5u, value);
}

// The kernel ids of the threads of this process.
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            ids.insert(std::to_string(entry.th32ThreadID));
    }
    ::CloseHandle(snapshot);
#else
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
#endif
    return ids;
}

// A second Start without an Exit must not leave the first Start's threads waiting for good.
TEST_F(StatusManagerTest, StartWithoutExitEndsTheThreadsOfTheFirstStart) {
    manager.Exit();
    const std::set<std::string> before = ThreadIds();
    manager.Start(kHandle, host.host);
    // Both threads of the first Start have taken up their events: a notice went through the data
    // thread and its status event through the queue thread.
    Notify(0x40000004, {});
    ASSERT_TRUE(host.events.WaitFor(1));
    std::set<std::string> firstStart;
    for (const std::string& id : ThreadIds())
        if (before.count(id) == 0)
            firstStart.insert(id);
    EXPECT_GE(firstStart.size(), 2u);
    manager.Start(kHandle, host.host);
    manager.Exit();
    // Every thread started since (the first Start's included) has ended.
    std::set<std::string> left;
    qvxtest::WaitUntil([&] {
        left.clear();
        for (const std::string& id : ThreadIds())
            if (before.count(id) == 0)
                left.insert(id);
        return left.empty();
    });
    EXPECT_TRUE(left.empty()) << left.size() << " threads still run";
    manager.Start(kHandle, host.host);  // for TearDown
}

// A timer still running when the manager goes away is stopped with it.
TEST_F(StatusManagerTest, ExitStopsARunningPowerOffTimer) {
    host.SetProperty(u"/Control.TimeoutPowerOff", 60000);
    Notify(0x40000000, {3});
    ASSERT_TRUE(host.events.WaitFor(1));
    auto start = std::chrono::steady_clock::now();
    manager.Exit();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_LT(ms, 2000);
    EXPECT_FALSE(manager.HasPowerOffTimer());
}

// Every Lock and Unlock of another client of the device is a notice; a busy port sends thousands.
// Power news must not wait behind them, the notices that say nothing new must not pile up, and the
// records the device check exchanges (100, 101) must all arrive.
TEST_F(StatusManagerTest, ClientNoticesNeitherDelayNorBuryPowerNews) {
    host.BlockKind(0x10002);
    Notify(0x20000003, {0, 1});
    ASSERT_TRUE(host.WaitBlocked());
    const std::vector<uint32_t> request = {1, 100, 0};
    const std::vector<uint32_t> data = {1, 101, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    for (uint32_t i = 0; i < 5000; ++i) {
        Notify(0x20000003, {0, i % 2 == 0 ? 2u : 1u});
        if (i == 1000)
            Notify(0x20000003, data);
        if (i == 3000)
            Notify(0x20000003, request);
    }
    Notify(0x40000000, {2});
    uint32_t power = 0;
    uint64_t returned = 0;
    for (int i = 0; i < 500 && manager.GetStatus(0x40060001, &power, 4, &returned) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(power, 2u);  // every notification before it was handled
    host.Release();
    // Notices keep their order among themselves: once this one is there, so is every notice
    // before it.
    const Entry last{0x10002, U32s({77, 77})};
    Notify(0x20000003, {1, 77, 77});
    std::vector<Entry> all;
    for (int i = 0; i < 500 && (all.empty() || !(all.back() == last)); ++i) {
        host.events.WaitFor(all.size() + 1, 10);
        all = host.events.Entries();
    }
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(last, all.back());
    all.pop_back();

    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ((Entry{0x10002, U32(1)}), all[0]);  // the one that was on its way
    EXPECT_EQ((Entry{0x60001, U32(2)}), all[1]);  // then the news, ahead of every waiting notice
    std::vector<Entry> notices;
    for (const Entry& e : all) {
        if (e.kind == 0x10002)
            notices.push_back(e);
    }
    // The latest lock change (the last one posted was 1), the status data and the request.
    EXPECT_EQ((std::vector<Entry>{{0x10002, U32(1)},
                                  {0x10002, U32s({101, 11, 12, 13, 14, 15, 16, 17, 18, 19})},
                                  {0x10002, U32s({100, 0})},
                                  {0x10002, U32(1)}}),
              notices);
}

}  // namespace
}  // namespace qvx
