// Job events of the send engine reach the client's callback in the order the engine produced
// them, on a delivery thread that runs only while there is something to deliver; Stop waits for
// what is queued and ends in bounded time also when a client callback never returns.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "control/input_output_control.h"
#include "device/send_event.h"
#include "interface/instance_list.h"
#include "platform/thread.h"
#include "quorvex/quorvex.h"
#include "support/fault_seam.h"
#include "support/timing.h"

using namespace qvx;

namespace {

constexpr uint64_t kHandle = 7;

struct Seen {
    uint32_t code, job;
};

// The client: records every job event; while held, the callback waits for Release.
class Client {
  public:
    static uint32_t Callback(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
        auto* self = reinterpret_cast<Client*>(context);
        if (kind != QVX_EVENT_JOB || size != 20)
            return 0;
        uint32_t v[5];
        std::memcpy(v, data, sizeof v);
        std::unique_lock<std::mutex> hold(self->mutex_);
        self->seen_.push_back({v[0], v[1]});
        ++self->inside_;
        self->changed_.notify_all();
        self->changed_.wait(hold, [&] { return !self->held_; });
        --self->inside_;
        self->changed_.notify_all();
        return 0;
    }
    void Hold() {
        std::lock_guard<std::mutex> hold(mutex_);
        held_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> hold(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool WaitForCount(size_t count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [&] { return seen_.size() >= count; });
    }
    bool WaitForInside(int timeoutMs = 10000) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return inside_ > 0; });
    }
    std::vector<Seen> Events() {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }
    // The codes of one job, in the order they arrived.
    std::vector<uint32_t> CodesOf(uint32_t job) {
        std::vector<uint32_t> codes;
        for (const Seen& e : Events())
            if (e.job == job)
                codes.push_back(e.code);
        return codes;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool held_ = false;
    int inside_ = 0;
};

std::vector<uint32_t> Sequence(uint32_t from, uint32_t count) {
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < count; ++i)
        codes.push_back(from + i);
    return codes;
}

class JobEventDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        holder_.SetDispatcher(&dispatcher_);
        holder_.SetHandle(kHandle);
        ASSERT_EQ(dispatcher_.RegisterCallback(kHandle, QVX_EVENT_JOB, Client::Callback,
                                               uint64_t(uintptr_t(&client_))),
                  0u);
        engine_.SetOwner(nullptr, &holder_);
        engine_.Start(kHandle);
    }
    void TearDown() override {
        client_.Release();
        engine_.Stop(kHandle);
        dispatcher_.RemoveAllCallbacks(kHandle);
    }
    bool ThreadEnds() {
        return qvxtest::WaitUntil([&] { return !engine_.IsJobEventThreadRunning(); });
    }

    CInputOutputControl dispatcher_;
    CInstanceList holder_;
    Client client_;
    CSendEvent engine_;
};

TEST_F(JobEventDelivery, AnEngineAtRestHasNoThreadAndEachBurstArrivesInOrder) {
    EXPECT_FALSE(engine_.IsJobEventThreadRunning());
    // Two bursts, the second after the thread of the first has ended.
    for (uint32_t burst = 0; burst < 2; ++burst) {
        const uint32_t first = burst * 1000;
        for (uint32_t code : Sequence(first, 200))
            engine_.NoticeCommandAsync(code, burst, 0, 0);
        ASSERT_TRUE(client_.WaitForCount(200 * (burst + 1)));
        EXPECT_EQ(client_.CodesOf(burst), Sequence(first, 200));
        EXPECT_TRUE(ThreadEnds());
    }
}

TEST_F(JobEventDelivery, SendersAtOnceEachKeepTheirOrder) {
    constexpr uint32_t kSenders = 4;
    constexpr uint32_t kEach = 150;
    std::vector<std::thread> senders;
    for (uint32_t job = 1; job <= kSenders; ++job) {
        senders.emplace_back([&, job] {
            for (uint32_t code : Sequence(1, kEach))
                engine_.NoticeCommandAsync(code, job, 0, 0);
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(client_.WaitForCount(kSenders * kEach));
    for (uint32_t job = 1; job <= kSenders; ++job)
        EXPECT_EQ(client_.CodesOf(job), Sequence(1, kEach)) << "job " << job;
    EXPECT_TRUE(ThreadEnds());
}

TEST_F(JobEventDelivery, WithoutADeliveryThreadTheCallerDelivers) {
    ASSERT_TRUE(qvxtest::FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(&BeginThread)));
    qvxtest::FaultSeam::Arm(qvxtest::Fault::kThreadStart, 1);
    engine_.NoticeCommandAsync(1, 5, 0, 0);
    const bool fired = qvxtest::FaultSeam::Fired();
    qvxtest::FaultSeam::Disarm();
    ASSERT_TRUE(fired);
    // Delivered before the call returned, and no thread was left behind.
    EXPECT_EQ(client_.CodesOf(5), (std::vector<uint32_t>{1}));
    EXPECT_FALSE(engine_.IsJobEventThreadRunning());
    // The next event has its thread again.
    engine_.NoticeCommandAsync(2, 5, 0, 0);
    ASSERT_TRUE(client_.WaitForCount(2));
    EXPECT_EQ(client_.CodesOf(5), (std::vector<uint32_t>{1, 2}));
}

TEST_F(JobEventDelivery, StopDeliversWhatIsQueuedAndDropsWhatComesAfter) {
    client_.Hold();
    engine_.NoticeCommandAsync(1, 3, 0, 0);
    ASSERT_TRUE(client_.WaitForInside());
    for (uint32_t code : Sequence(2, 3))
        engine_.NoticeCommandAsync(code, 3, 0, 0);
    EXPECT_TRUE(engine_.IsJobEventThreadRunning());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        engine_.Stop(kHandle);
        stopped = true;
    });
    // Stop waits while the delivery runs.
    EXPECT_FALSE(qvxtest::WaitUntil([&] { return stopped.load(); }, 300));
    client_.Release();
    stopper.join();
    EXPECT_EQ(client_.CodesOf(3), Sequence(1, 4));
    engine_.NoticeCommandAsync(9, 3, 0, 0);
    EXPECT_EQ(client_.CodesOf(3), Sequence(1, 4));
    EXPECT_FALSE(engine_.IsJobEventThreadRunning());
}

TEST_F(JobEventDelivery, StopEndsInBoundedTimeWhenACallbackNeverReturns) {
    qvxtest::ScopedTimeScale scale(100);
    client_.Hold();
    engine_.NoticeCommandAsync(1, 4, 0, 0);
    ASSERT_TRUE(client_.WaitForInside());
    const qvxtest::ScaledStopwatch watch;
    engine_.Stop(kHandle);
    // The delivery thread is given its 12 s and then abandoned.
    EXPECT_GE(watch.ElapsedMs(), 12000u);
    EXPECT_LE(watch.ElapsedMs(), qvxtest::UpperBoundMs(12000));
    EXPECT_EQ(AbandonedThreadCount(), 1u);
    // The abandoned thread returns as soon as the callback does.
    client_.Release();
    EXPECT_TRUE(qvxtest::WaitUntil([] { return AbandonedThreadCount() == 0; }));
}

}  // namespace
