// The callback registry: who gets which event, on which thread, and what happens to deliveries that
// do not return.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "control/callback_manager.h"
#include "control/input_output_control.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "support/fault_seam.h"
#include "support/timing.h"

using namespace qvx;

namespace {

// One call as a recording callback saw it. The bytes are copied because the test reads them after
// the callback has returned, and dataWasNull tells a null pointer from a valid pointer with size
// zero.
struct Delivery {
    uint64_t context;
    uint32_t kind;
    std::vector<uint8_t> data;
    bool dataWasNull;
    uint32_t threadId;
};

// Guards gDeliveries, which callbacks fill from other threads. It is not recursive: a test that
// holds it must neither dispatch to Record nor call DeliveredContexts, which take it themselves.
std::mutex gMutex;
std::vector<Delivery> gDeliveries;

uint32_t Record(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    std::lock_guard<std::mutex> hold(gMutex);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    gDeliveries.push_back({context, kind,
                           bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{},
                           data == nullptr, GetCurrentThreadId()});
    return 0;
}

// A second function address that behaves like Record. Adding 1000 keeps the two apart in the
// results: context 2 is recorded as 1002.
uint32_t RecordOther(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    return Record(context + 1000, kind, data, size);
}

// Covers what was recorded since SetUp, so counts grow over the dispatches of one test. A multiset
// ignores the order between parallel deliveries but still counts a context that was reached twice.
std::multiset<uint64_t> DeliveredContexts() {
    std::lock_guard<std::mutex> hold(gMutex);
    std::multiset<uint64_t> contexts;
    for (const auto& d : gDeliveries)
        contexts.insert(d.context);
    return contexts;
}

class CallbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> hold(gMutex);
        gDeliveries.clear();
    }
    // DispatchEvent waits for the callbacks it starts, so the local value can be passed by address
    // and a test may look at gDeliveries right afterwards.
    void Dispatch(uint32_t kind, uint32_t value = 7) {
        dispatcher.DispatchEvent(kind, &value, sizeof(value), kHandle, nullptr);
    }
    static constexpr uint64_t kHandle = 42;
    CInputOutputControl dispatcher;
};

}  // namespace

struct MaskCase {
    uint32_t mask;
    uint32_t kind;
    uint32_t deliveryClass;
    bool delivered;
};

// Mask 0 lets events through whatever the class. Under mask 0x2, kind 0x50011 is kept for class
// bit 2, so classes 0 and 4 miss it, while 0x50001 still reaches class 0. The kind matters too:
// under mask 0x4, class 4 gets 0x50011 but not 0x50016.
TEST(DeliveryMaskTest, FilterTable) {
    const MaskCase cases[] = {
        {0, 0x50011, 0, true},    {0, 0x12345, 2, true},        {0x1, 0x40002, 0, true},
        {0x1, 0x40005, 0, true},  {0x1, 0x40102, 0, true},      {0x1, 0x50001, 0, false},
        {0x1, 0x50001, 1, true},  {0x1, 0x50011, 0x101, true},  {0x3, 0x50011, 2, false},
        {0x2, 0x50011, 2, true},  {0x2, 0x50011, 0, false},     {0x2, 0x50011, 4, false},
        {0x4, 0x50011, 4, true},  {0x8, 0x50011, 8, true},      {0x6, 0x50011, 4, true},
        {0x2, 0x50111, 2, true},  {0x2, 0x50111, 0, false},     {0x2, 0x50016, 2, true},
        {0x4, 0x50016, 4, false}, {0x8, 0x50016, 8, true},      {0x2, 0x50001, 0, true},
        {0x4, 0x60001, 0, true},  {0x2, 0x50011, 0x200, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PassesDeliveryMask(c.mask, c.kind, c.deliveryClass), c.delivered)
            << std::hex << "mask " << c.mask << " kind " << c.kind << " class " << c.deliveryClass;
    }
}

// A value in the low half adds its bits, one in the high half clears the same bits shifted down by
// 16, and 0 clears the mask. Traced: 2, then 4 makes 6, 8 makes 14, 0x40000 leaves 10, 0x20000
// leaves 8, 1 makes 9, 0x10000 leaves 8.
TEST_F(CallbackTest, SetDeliveryMaskSetsAndClearsBits) {
    struct Step {
        uint32_t value;
        uint32_t mask;
    };
    const Step steps[] = {{2, 2}, {4, 6}, {8, 14}, {0x40000, 10}, {0x20000, 8}, {1, 9}, {0x10000, 8}, {0, 0}};
    for (const auto& step : steps) {
        dispatcher.SetDeliveryMask(kHandle, step.value);
        EXPECT_EQ(dispatcher.GetDeliveryMask(kHandle), step.mask) << std::hex << step.value;
    }
    // The first value for a handle is taken as it is.
    dispatcher.SetDeliveryMask(7, 0x20000);
    EXPECT_EQ(dispatcher.GetDeliveryMask(7), 0x20000u);
}

TEST_F(CallbackTest, OneFunctionTwoContextsRunsTwiceOnTwoThreads) {
    ASSERT_EQ(dispatcher.RegisterCallback(kHandle, 0x50001, Record, 1), 0u);
    ASSERT_EQ(dispatcher.RegisterCallback(kHandle, 0x50001, Record, 2), 0u);
    Dispatch(0x50001, 0x11223344);
    std::lock_guard<std::mutex> hold(gMutex);
    ASSERT_EQ(gDeliveries.size(), 2u);
    EXPECT_EQ(std::set<uint64_t>({gDeliveries[0].context, gDeliveries[1].context}),
              std::set<uint64_t>({1, 2}));
    // The two deliveries run on different threads, and the one checked next is not on the
    // dispatching thread.
    EXPECT_NE(gDeliveries[0].threadId, gDeliveries[1].threadId);
    EXPECT_NE(gDeliveries[0].threadId, GetCurrentThreadId());
    uint32_t value = 0;
    std::memcpy(&value, gDeliveries[0].data.data(), 4);
    EXPECT_EQ(value, 0x11223344u);
}

// Handle, kind, function and context together identify a registration. The second identical call
// adds nothing and needs no second unregister, and the registration for 0x50002 is untouched by
// the removal.
TEST_F(CallbackTest, DuplicateRegistrationIsOneAndOneUnregisterRemovesIt) {
    dispatcher.RegisterCallback(kHandle, 0x50001, Record, 1);
    dispatcher.RegisterCallback(kHandle, 0x50001, Record, 1);
    dispatcher.RegisterCallback(kHandle, 0x50002, Record, 1);
    Dispatch(0x50001);
    EXPECT_EQ(DeliveredContexts().size(), 1u);
    EXPECT_EQ(dispatcher.UnRegisterCallback(kHandle, 0x50001, Record, 1), 0u);
    Dispatch(0x50001);
    EXPECT_EQ(DeliveredContexts().size(), 1u);
    Dispatch(0x50002);
    EXPECT_EQ(DeliveredContexts().size(), 2u);
}

// Many kinds under one (function, context), as the library's own components register them: each
// kind registered out of order is found, one unregistered from the middle or either end is gone and
// the others stay.
TEST_F(CallbackTest, ManyKindsOfOneRegistrationEachReachItAndLeaveAlone) {
    const uint32_t kinds[] = {0x50016, 0x40002, 0x50111, 0x50001, 0x60001, 0x50011, 0x40005};
    for (uint32_t kind : kinds)
        dispatcher.RegisterCallback(kHandle, kind, Record, 1);
    // In sorted order the seven kinds run from 0x40002 to 0x60001 with 0x50011 in fourth place, so
    // these are the middle, the lowest and the highest.
    const uint32_t removed[] = {0x50011, 0x40002, 0x60001};
    for (uint32_t kind : removed)
        dispatcher.UnRegisterCallback(kHandle, kind, Record, 1);
    size_t expected = 0;
    for (uint32_t kind : kinds) {
        Dispatch(kind);
        const bool kept = std::find(std::begin(removed), std::end(removed), kind) == std::end(removed);
        expected += kept ? 1 : 0;
        EXPECT_EQ(DeliveredContexts().size(), expected) << std::hex << kind;
    }
    // Was not registered, but lies between the registered 0x50001 and 0x50016: a search that
    // settled for a neighbour would deliver it.
    Dispatch(0x50002);
    EXPECT_EQ(DeliveredContexts().size(), expected);
    for (uint32_t kind : kinds)
        dispatcher.UnRegisterCallback(kHandle, kind, Record, 1);
    EXPECT_FALSE(dispatcher.HasCallbackManager(kHandle));
}

// The class belongs to the pair of function and context, not to a single kind. Registering 0x50016
// with class 2 also moves the earlier 0x50011 into that class; without this, mask 2 would hold
// 0x50011 back, as it does for class 0 in the filter table.
TEST_F(CallbackTest, LaterClassReplacesTheClassOfAllKinds) {
    dispatcher.RegisterCallback(kHandle, 0x50011, Record, 1);
    dispatcher.RegisterCallbackEx(kHandle, 0x50016, Record, 1, 2);
    dispatcher.SetDeliveryMask(kHandle, 2);
    Dispatch(0x50011);
    EXPECT_EQ(DeliveredContexts().size(), 1u);
}

// Context 1 registers without a class, RecordOther with class 2. Under mask 2, kinds 0x50011 and
// 0x50111 reach just the class 2 registration, recorded as 1002, while 0x50001 still goes to
// context 1.
TEST_F(CallbackTest, MaskReservesReplyKindsForItsClass) {
    dispatcher.RegisterCallback(kHandle, 0x50011, Record, 1);
    dispatcher.RegisterCallback(kHandle, 0x50001, Record, 1);
    dispatcher.RegisterCallbackEx(kHandle, 0x50011, RecordOther, 2, 2);
    dispatcher.RegisterCallbackEx(kHandle, 0x50111, RecordOther, 2, 2);
    dispatcher.RegisterCallback(kHandle, 0x50111, Record, 1);
    dispatcher.SetDeliveryMask(kHandle, 2);
    Dispatch(0x50011);
    EXPECT_EQ(DeliveredContexts(), std::multiset<uint64_t>({1002}));
    Dispatch(0x50111);
    EXPECT_EQ(DeliveredContexts(), std::multiset<uint64_t>({1002, 1002}));
    Dispatch(0x50001);
    EXPECT_EQ(DeliveredContexts(), std::multiset<uint64_t>({1002, 1002, 1}));
    // Clears bit 2 again, which leaves mask 0, so the next 0x50011 reaches both and adds 1 and
    // 1002.
    dispatcher.SetDeliveryMask(kHandle, 0x20000);
    Dispatch(0x50011);
    EXPECT_EQ(DeliveredContexts(), std::multiset<uint64_t>({1002, 1002, 1, 1, 1002}));
}

TEST_F(CallbackTest, CheckMaskLetsOnlyReadinessThroughToOthers) {
    dispatcher.RegisterCallback(kHandle, 0x50001, Record, 1);
    dispatcher.RegisterCallback(kHandle, 0x40002, Record, 1);
    dispatcher.RegisterCallbackEx(kHandle, 0x50001, RecordOther, 2, 1);
    dispatcher.SetDeliveryMask(kHandle, 1);
    Dispatch(0x50001);
    Dispatch(0x40002);
    EXPECT_EQ(DeliveredContexts(), std::multiset<uint64_t>({1002, 1}));
}

// The sender passes a valid pointer with size 0, yet the callback gets null, so a callback has to
// check before it reads.
TEST_F(CallbackTest, EmptyEventArrivesWithNullData) {
    dispatcher.RegisterCallback(kHandle, 0x50002, Record, 1);
    dispatcher.DispatchEvent(0x50002, "x", 0, kHandle, nullptr);
    std::lock_guard<std::mutex> hold(gMutex);
    ASSERT_EQ(gDeliveries.size(), 1u);
    EXPECT_TRUE(gDeliveries[0].dataWasNull);
}

TEST_F(CallbackTest, NullFunctionIsRefusedAndChangesNothing) {
    EXPECT_EQ(dispatcher.RegisterCallback(kHandle, 0x50001, nullptr, 1), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(dispatcher.UnRegisterCallback(kHandle, 0x50001, nullptr, 1), QVX_E_INVALID_PARAMETER);
    EXPECT_FALSE(dispatcher.HasCallbackManager(kHandle));
    EXPECT_EQ(dispatcher.UnRegisterCallback(kHandle, 0x50001, Record, 9), 0u);
}

TEST_F(CallbackTest, LastUnregisterDeletesTheManagerAndDoneIsStillSignalled) {
    dispatcher.RegisterCallback(kHandle, 0x50001, Record, 1);
    dispatcher.RegisterCallback(kHandle, 0x50002, Record, 1);
    dispatcher.UnRegisterCallback(kHandle, 0x50001, Record, 1);
    EXPECT_TRUE(dispatcher.HasCallbackManager(kHandle));
    dispatcher.UnRegisterCallback(kHandle, 0x50002, Record, 1);
    EXPECT_FALSE(dispatcher.HasCallbackManager(kHandle));
    Handle done = CreateEvent(false);
    // No manager is left for the handle, so there is nobody to wait for, but a sender waiting on
    // the done event would hang if it were not set. The wait with timeout 0 shows that it is set
    // when DispatchEvent returns.
    dispatcher.DispatchEvent(0x50002, nullptr, 0, kHandle, &done);
    EXPECT_EQ(WaitForSingleObject(done, 0), kWaitObject0);
    CloseHandle(done);
    dispatcher.RegisterCallback(kHandle, 0x50002, Record, 1);
    EXPECT_TRUE(dispatcher.HasCallbackManager(kHandle));
    Dispatch(0x50002);
    EXPECT_EQ(DeliveredContexts().size(), 1u);
}

// ---- deliveries that take long or never return ----

namespace {

// Shared between a test and BlockUntilReleased, which gets its address as the context. It must
// outlive the callback, because the destructor closes the events the callback uses.
struct Blocker {
    Handle release = CreateEvent(false);
    Handle entered = CreateEvent(false);
    std::atomic<int> finished{0};
    std::atomic<uint32_t> lastValue{0};
    ~Blocker() {
        CloseHandle(release);
        CloseHandle(entered);
    }
};

// Reports that it runs, then blocks until the test sets release. finished is raised last, so a
// test that sees 1 there can read lastValue and let the blocker go.
uint32_t BlockUntilReleased(uint64_t context, uint32_t, const void* data, uint32_t size) {
    auto* blocker = reinterpret_cast<Blocker*>(context);
    SetEvent(blocker->entered);
    WaitForSingleObject(blocker->release, kInfinite);
    // The private copy must still be readable after the delivery was abandoned.
    uint32_t value = 0;
    std::memcpy(&value, data, size < 4 ? size : 4);
    blocker->lastValue = value;
    blocker->finished++;
    return 0;
}

CInputOutputControl* gSelfDispatcher = nullptr;

// Removes its own registration from inside the delivery. Unregistering waits for a running
// delivery, here the very call that is waiting, so the wait can end only by its time limit.
uint32_t UnregisterItself(uint64_t context, uint32_t kind, const void*, uint32_t) {
    gSelfDispatcher->UnRegisterCallback(7, kind, UnregisterItself, context);
    return 0;
}

// The grace period of 5000 ms lasts 1.25 real seconds: fast, yet the bounds tell one grace period
// from two on a loaded machine.
class ScaledClock : public ::testing::Test {
  protected:
    qvxtest::ScopedTimeScale scale_{4};
};

}  // namespace

// RemoveAllCallbacks waits one grace period for the blocked delivery, then abandons it, which lets
// the blocked DispatchEvent return too. The Record registration finishes at once and adds nothing
// to the time.
TEST_F(ScaledClock, RemoveAllCallbacksEndsABlockedDeliveryAfterTheGracePeriod) {
    auto blocker = std::make_unique<Blocker>();
    auto dispatcher = std::make_unique<CInputOutputControl>();
    dispatcher->RegisterCallback(5, 0x50001, BlockUntilReleased, uint64_t(uintptr_t(blocker.get())));
    dispatcher->RegisterCallback(5, 0x50001, Record, 77);
    std::atomic<bool> dispatchReturned{false};
    // DispatchEvent blocks until its deliveries end, so it needs a thread of its own. value is
    // gone once this lambda returns; the 0xABCD read after the release therefore has to come from
    // a copy.
    std::thread sender([&] {
        uint32_t value = 0xABCD;
        dispatcher->DispatchEvent(0x50001, &value, 4, 5, nullptr);
        dispatchReturned = true;
    });
    ASSERT_EQ(WaitForSingleObject(blocker->entered, 5000), kWaitObject0);
    qvxtest::ScaledStopwatch watch;
    dispatcher->RemoveAllCallbacks(5);
    const uint32_t elapsed = watch.ElapsedMs();
    sender.join();
    EXPECT_TRUE(dispatchReturned);
    // Allows 500 ms below the 5000 ms period. The check on UpperBoundMs keeps the upper allowance
    // under 10000 ms, so that two periods in a row cannot pass as one.
    EXPECT_GE(elapsed, 4500u);
    EXPECT_LE(elapsed, qvxtest::UpperBoundMs(5000));
    EXPECT_LT(qvxtest::UpperBoundMs(5000), 10000u);
    EXPECT_FALSE(dispatcher->HasCallbackManager(5));
    EXPECT_EQ(blocker->finished.load(), 0);
    // The dispatcher goes away while the abandoned callback still runs; the callback's own data
    // stays valid until it returns.
    dispatcher.reset();
    SetEvent(blocker->release);
    for (int i = 0; i < 500 && blocker->finished.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(blocker->finished.load(), 1);
    EXPECT_EQ(blocker->lastValue.load(), 0xABCDu);
}

// Handle 7 has to match the one written into UnregisterItself. DispatchEvent waits for the
// callback, so the callback's time limit shows up in the time of the dispatch.
TEST_F(ScaledClock, UnregisterWaitsForItsRunningDeliveryAtMostFiveSeconds) {
    CInputOutputControl dispatcher;
    gSelfDispatcher = &dispatcher;
    dispatcher.RegisterCallback(7, 0x50001, UnregisterItself, 1);
    qvxtest::ScaledStopwatch watch;
    uint32_t value = 1;
    dispatcher.DispatchEvent(0x50001, &value, 4, 7, nullptr);
    const uint32_t elapsed = watch.ElapsedMs();
    EXPECT_GE(elapsed, 4500u);
    EXPECT_LE(elapsed, qvxtest::UpperBoundMs(5000));
    EXPECT_LT(qvxtest::UpperBoundMs(5000), 10000u);
    EXPECT_FALSE(dispatcher.HasCallbackManager(7));
}

TEST_F(CallbackTest, DispatchWaitsForEveryCallback) {
    Blocker blocker;
    dispatcher.RegisterCallback(kHandle, 0x50001, BlockUntilReleased, uint64_t(uintptr_t(&blocker)));
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        Dispatch(0x50001);
        returned = true;
    });
    ASSERT_EQ(WaitForSingleObject(blocker.entered, 5000), kWaitObject0);
    // Gives a dispatch that does not wait the time to return, so that the next check would catch
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
    SetEvent(blocker.release);
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(blocker.finished.load(), 1);
}

// Three threads add and remove contexts 0 to 2 during the dispatches. Context 99 stays registered,
// so it must get exactly one delivery per dispatch; the number for the others depends on timing
// and is not checked.
TEST_F(CallbackTest, ConcurrentRegistrationAndDeliveryStayConsistent) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                dispatcher.RegisterCallback(kHandle, 0x50001, Record, uint64_t(t));
                dispatcher.UnRegisterCallback(kHandle, 0x50001, Record, uint64_t(t));
            }
        });
    }
    // Registered after the threads have started, so it competes with the making and deleting of
    // the handle's manager.
    dispatcher.RegisterCallback(kHandle, 0x50001, Record, 99);
    for (int i = 0; i < 100; ++i)
        Dispatch(0x50001);
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(DeliveredContexts().count(99), 100u);
}

// Every allocation of a first registration fails in turn: the registration answers (or, past the
// manager's making, lets the bad_alloc go to the export's barrier), and no empty entry is left for
// the next delivery to the handle to call into.
TEST(CallbackRegistrationOutOfMemory, NoHalfMadeManagerIsLeftForTheNextDelivery) {
    ASSERT_TRUE(qvxtest::FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(&Record)));
    CInputOutputControl dispatcher;
    uint64_t points = 0;
    // Fails the nth allocation, with n counting up from 1. Once the armed fault no longer fires,
    // the registration needed fewer than n allocations, so the loop ends. Each round uses a fresh
    // handle, which makes it a first registration again.
    for (uint64_t n = 1; n < 100; ++n) {
        const uint64_t handle = 100 + n;
        uint32_t result = 0;
        qvxtest::FaultSeam::Arm(qvxtest::Fault::kAllocation, n);
        try {
            result = dispatcher.RegisterCallback(handle, 0x50001, Record, n);
        } catch (const std::bad_alloc&) {
            result = QVX_E_INSUFFICIENT_BUFFER;  // what the export's barrier answers
        }
        qvxtest::FaultSeam::Disarm();
        if (!qvxtest::FaultSeam::Fired())
            break;
        points = n;
        uint32_t value = 7;
        // Runs after failed and successful registrations alike, with the fault disarmed, so a bad
        // entry would show up here.
        dispatcher.DispatchEvent(0x50001, &value, 4, handle, nullptr);
        if (result != 0) {
            EXPECT_TRUE(result == QVX_E_NO_RESOURCES || result == QVX_E_INSUFFICIENT_BUFFER) << n;
        }
        dispatcher.RemoveAllCallbacks(handle);
        EXPECT_FALSE(dispatcher.HasCallbackManager(handle)) << n;
    }
    // Without a single fired fault the loop would have tested nothing.
    EXPECT_GT(points, 0u);
}
