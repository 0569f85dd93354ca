// What a delivery still on its way may touch after the library stopped waiting for it: the
// registrant's context, the caller's reply buffer, the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "control/dispatcher_host.h"
#include "control/input_output_control.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "response/response_manager.h"

using namespace qvx;

namespace {

constexpr uint64_t kHandle = 61;

// The 5000 ms limits pass in a quarter of a second.
class FastClock : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = GetTimeScale();
        SetTimeScale(20);
    }
    void TearDown() override { SetTimeScale(previous_); }
    double previous_ = 1;
};

struct Gate {
    Handle entered = CreateEvent(false);
    Handle release = CreateEvent(false);
    std::atomic<int> returned{0};
    ~Gate() {
        CloseHandle(entered);
        CloseHandle(release);
    }
};

// A callback that blocks until released and then uses its context.
struct Waiting {
    Handle entered = kNullHandle;
    Handle release = kNullHandle;
    std::atomic<int>* returned = nullptr;
    uint32_t seen = 0;
};

uint32_t WaitThenUseContext(uint64_t context, uint32_t, const void* data, uint32_t size) {
    auto* waiting = reinterpret_cast<Waiting*>(context);
    SetEvent(waiting->entered);
    WaitForSingleObject(waiting->release, kInfinite);
    std::memcpy(&waiting->seen, data, size < 4 ? size : 4);
    waiting->returned->fetch_add(1);
    return 0;
}

bool Eventually(const std::function<bool()>& predicate) {
    for (int i = 0; i < 1000 && !predicate(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return predicate();
}

}  // namespace

TEST_F(FastClock, ADeliveryUnregisterGaveUpOnKeepsItsContextAlive) {
    Gate gate;
    CInputOutputControl dispatcher;
    auto context = std::make_shared<Waiting>();
    context->entered = gate.entered;
    context->release = gate.release;
    context->returned = &gate.returned;
    std::weak_ptr<Waiting> watch = context;
    const uint64_t key = uint64_t(uintptr_t(context.get()));
    ASSERT_EQ(dispatcher.RegisterCallbackEx(kHandle, 0x50001, WaitThenUseContext, key, 0, context), 0u);
    std::thread sender([&] {
        uint32_t value = 0x1234;
        dispatcher.DispatchEvent(0x50001, &value, 4, kHandle, nullptr);
    });
    ASSERT_EQ(WaitForSingleObject(gate.entered, 5000), kWaitObject0);

    // Gives up after 5000 ms while the callback still runs; the registrant lets go of its context.
    EXPECT_EQ(dispatcher.UnRegisterCallback(kHandle, 0x50001, WaitThenUseContext, key), 0u);
    context.reset();
    EXPECT_FALSE(watch.expired()) << "freed under the running callback";
    EXPECT_EQ(gate.returned.load(), 0);

    SetEvent(gate.release);
    sender.join();
    EXPECT_EQ(gate.returned.load(), 1);
    EXPECT_TRUE(watch.expired()) << "kept after the delivery ended";
}

TEST(ReplyContextTest, AReplyAfterTheCallTookItWritesNothing) {
    uint8_t buffer[4] = {0, 0, 0, 0};
    ReplyContext reply;
    reply.copiedEvent = CreateEvent(false);
    reply.signalEvent = CreateEvent(false);
    reply.buffer = buffer;
    reply.capacity = sizeof(buffer);
    const uint64_t key = uint64_t(uintptr_t(&reply));
    const uint8_t first[2] = {1, 2};
    CopyReplyCallback(key, 0x50011, first, sizeof(first));
    EXPECT_EQ(reply.Take(), 2u);
    EXPECT_EQ(WaitForSingleObject(reply.copiedEvent, 0), kWaitObject0);

    ResetEvent(reply.copiedEvent);
    const uint8_t late[4] = {9, 9, 9, 9};
    CopyReplyCallback(key, 0x50011, late, sizeof(late));
    SignalReplyCallback(key, 0x50012, nullptr, 0);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(reply.received, 2u);
    EXPECT_EQ(WaitForSingleObject(reply.copiedEvent, 0), kWaitTimeout);
    EXPECT_EQ(WaitForSingleObject(reply.signalEvent, 0), kWaitTimeout);
    CloseHandle(reply.copiedEvent);
    CloseHandle(reply.signalEvent);
}

// A response manager's worker that Close abandons (CleanupHandle) is still inside the dispatcher;
// the last Close letting go of the dispatcher must not destroy it under that worker.
TEST_F(FastClock, AnAbandonedWorkerKeepsTheDispatcherAlive) {
    Gate gate;
    auto dispatcher = std::make_shared<CInputOutputControl>();
    std::weak_ptr<CInputOutputControl> watch = dispatcher;
    auto manager = std::make_unique<CResponseManager>();
    manager->Start(kHandle, MakeDispatcherHost(dispatcher.get()));
    Waiting waiting;
    waiting.entered = gate.entered;
    waiting.release = gate.release;
    waiting.returned = &gate.returned;
    const uint32_t kReceivedBytes = 0x60002;
    dispatcher->RegisterCallback(kHandle, kReceivedBytes, WaitThenUseContext, uint64_t(uintptr_t(&waiting)));
    std::thread service([&] {
        const uint8_t bytes[3] = {0x14, 0x00, 0x00};
        CResponseManager::OnReceiveData(0, 0, nullptr, sizeof(bytes), bytes, manager->ReceiveContext());
    });
    ASSERT_EQ(WaitForSingleObject(gate.entered, 5000), kWaitObject0);

    manager->CleanupHandle(1);  // 5000 ms, then the worker is abandoned
    EXPECT_EQ(manager->WorkerCount(), 0u);
    dispatcher.reset();  // the last Close's ReleaseDispatcherUse
    EXPECT_FALSE(watch.expired()) << "destroyed under the abandoned worker";

    SetEvent(gate.release);
    manager->Exit();  // also releases the service's callback thread
    service.join();
    EXPECT_TRUE(Eventually([] { return AbandonedThreadCount() == 0; }));
    manager.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(gate.returned.load(), 1);
}
