// The fault seam on the platform layer of this executable: the Nth call fails once, the calls of
// other threads and other modules do not count.
#include "support/fault_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "platform/sync.h"
#include "platform/thread.h"

#if defined(_WIN32)
// Imported (not through windows.h, whose macros would rename the platform's calls): its address
// is kernel32's own.
extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
#endif

namespace qvx {
namespace {

using qvxtest::Fault;
using qvxtest::FaultSeam;

uint32_t Nothing(void*) {
    return 0;
}

// One kind of fault point, and a call that passes it once.
struct Calls {
    Fault fault;
    bool (*call)();
};

bool EventCreated() {
    Handle event = CreateEvent(false);
    if (event == kNullHandle)
        return false;
    CloseHandle(event);
    return true;
}

bool ThreadStarted() {
    Handle thread = BeginThread(&Nothing, nullptr);
    if (thread == kNullHandle)
        return false;
    WaitForSingleObject(thread, kInfinite);
    CloseHandle(thread);
    return true;
}

bool Allocated() {
    // Volatile: the allocation must happen and be seen, not be folded away.
    int* volatile p = new (std::nothrow) int(7);
    const bool ok = p != nullptr;
    delete p;
    return ok;
}

class FaultSeamTest : public ::testing::TestWithParam<Calls> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(&Allocated)));
    }
    void TearDown() override { FaultSeam::Disarm(); }
};

// A thread started before the seam is armed (starting one allocates), which makes its calls when
// told to.
class Helper {
  public:
    explicit Helper(bool (*call)())
        : thread_([this, call] {
              while (go_.load() == 0)
                  std::this_thread::yield();
              first_ = call();
              second_ = call();
              third_ = call();
          }) {}
    void RunAndJoin() {
        go_.store(1);
        thread_.join();
    }
    bool first_ = false, second_ = false, third_ = false;

  private:
    std::atomic<int> go_{0};
    std::thread thread_;
};

TEST_P(FaultSeamTest, TheNthCallFailsOnceAndOnlyOnTheArmingThread) {
    const Calls& c = GetParam();
    Helper other(c.call);
    FaultSeam::Arm(c.fault, 3);
    EXPECT_TRUE(c.call());
    // Another thread's calls do not move the count.
    other.RunAndJoin();
    EXPECT_TRUE(other.first_ && other.second_ && other.third_);
    EXPECT_TRUE(c.call());
    EXPECT_FALSE(FaultSeam::Fired());
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(FaultSeam::Fired());
    if (c.fault != Fault::kAllocation) {
        EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
    }
    EXPECT_TRUE(c.call());
    EXPECT_EQ(FaultSeam::Counted(), 4u);
}

TEST_P(FaultSeamTest, EveryThreadCountsWhenAskedAndDisarmEndsIt) {
    const Calls& c = GetParam();
    Helper other(c.call);
    FaultSeam::Arm(c.fault, 2, true);
    other.RunAndJoin();
    EXPECT_TRUE(other.first_);
    EXPECT_FALSE(other.second_);
    EXPECT_TRUE(other.third_);
    FaultSeam::Arm(c.fault, 1);
    FaultSeam::Disarm();
    EXPECT_TRUE(c.call());
    EXPECT_FALSE(FaultSeam::Fired());
}

INSTANTIATE_TEST_SUITE_P(Points, FaultSeamTest,
                         ::testing::Values(Calls{Fault::kAllocation, &Allocated},
                                           Calls{Fault::kEventCreation, &EventCreated},
                                           Calls{Fault::kThreadStart, &ThreadStarted}),
                         [](const ::testing::TestParamInfo<Calls>& info) {
                             return std::string(info.param.fault == Fault::kAllocation      ? "Allocation"
                                                : info.param.fault == Fault::kEventCreation ? "EventCreation"
                                                                                            : "ThreadStart");
                         });

#if defined(_WIN32)
constexpr bool kEventsAllocate = false;
#else
constexpr bool kEventsAllocate = true;
#endif

// Every allocation of the platform's event creation and thread start fails in turn: each call
// answers (a null handle with kErrorNotEnoughMemory), none throws, and nothing is left behind
// that a later call trips over. A wait allocates nothing at all, so that no wait can fail (or
// leave its waiter on an event after its frame is gone) for want of memory.
TEST(PlatformOutOfMemory, EveryAllocationFailureIsAnAnswerAndLeavesNothingBehind) {
    ASSERT_TRUE(FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(&Allocated)));
    struct Operation {
        const char* name;
        bool (*run)(Handle, Handle);  // true when it succeeded
        bool allocates;
    };
    const Operation operations[] = {
        // On Windows an event is the system's object alone: its creation allocates nothing here.
        {"CreateEvent", [](Handle, Handle) { return EventCreated(); }, kEventsAllocate},
        {"BeginThread", [](Handle, Handle) { return ThreadStarted(); }, true},
        {"WaitForMultipleObjects",
         [](Handle a, Handle b) {
             const Handle both[2] = {a, b};
             return WaitForMultipleObjects(2, both, false, 0) == kWaitTimeout;
         },
         false},
    };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        Handle a = CreateEvent(false), b = CreateEvent(false);
        uint64_t points = 0;
        for (uint64_t n = 1; n < 100; ++n) {
            SetLastError(0);
            FaultSeam::Arm(Fault::kAllocation, n);
            bool succeeded = false;
            try {
                succeeded = operation.run(a, b);
            } catch (...) {
                ADD_FAILURE() << "exception at allocation " << n;
            }
            FaultSeam::Disarm();
            if (!FaultSeam::Fired())
                break;
            points = n;
            if (!succeeded) {
                EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory) << n;
            }
            // The events still work, and nobody waits on them any more.
            EXPECT_TRUE(SetEvent(a));
            EXPECT_TRUE(ResetEvent(a));
            EXPECT_TRUE(operation.run(a, b)) << "after allocation " << n;
        }
        EXPECT_EQ(points > 0, operation.allocates) << points;
        CloseHandle(a);
        CloseHandle(b);
    }
}

// The code of another module than this program's: the C library on Linux; on Windows, where the C
// runtime is linked into the program, the system's kernel32.
const void* AnotherModule() {
#if defined(_WIN32)
    return reinterpret_cast<const void*>(&::Sleep);
#else
    return reinterpret_cast<const void*>(&::free);
#endif
}

// Calls from code outside the limited module are not counted.
TEST(FaultSeamModule, CallsFromAnotherModuleDoNotCount) {
    ASSERT_TRUE(FaultSeam::LimitToModuleOf(AnotherModule()));
    FaultSeam::Arm(Fault::kAllocation, 1);
    EXPECT_TRUE(Allocated());
    EXPECT_EQ(FaultSeam::Counted(), 0u);
    FaultSeam::Disarm();
    EXPECT_FALSE(FaultSeam::LimitToModuleOf(nullptr));
}

}  // namespace
}  // namespace qvx
