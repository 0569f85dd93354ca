/*
 * Checks events, waits, threads and the recursive lock of the platform layer, mostly by their
 * return codes. The events stay signalled until they are reset, so a successful wait changes
 * nothing for the next one. Threads get pointers to locals of the test, which therefore has to
 * wait for the thread before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace qvx {
namespace {

TEST(Events, ManualResetStaysSetUntilReset) {
    Handle e = CreateEvent(false);
    ASSERT_NE(e, kNullHandle);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
    EXPECT_TRUE(CloseHandle(e));
}

TEST(Events, ClosedHandleFailsWithInvalidHandle) {
    // Made before e is closed: Windows gives a closed handle's value to the next new object.
    Handle other = CreateEvent(false);
    // Created signalled, so a wait that still reached the old event would succeed instead of
    // failing.
    Handle e = CreateEvent(true);
    ASSERT_TRUE(CloseHandle(e));
    EXPECT_EQ(WaitForSingleObject(e, 10), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_FALSE(CloseHandle(e));
    Handle pair[2] = {other, e};
    // One closed handle fails the whole wait, even though the other is valid.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, false, 10), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    CloseHandle(other);
}

TEST(Events, WaitAnyReturnsLowestSignalledIndex) {
    // The argument is the initial state: the first event starts unset, the other two set. The wait
    // for any therefore reports index 1, and the wait for all times out until the first is set as
    // well.
    Handle h[3] = {CreateEvent(false), CreateEvent(true), CreateEvent(true)};
    EXPECT_EQ(WaitForMultipleObjects(3, h, false, 0), kWaitObject0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, h, true, 0), kWaitTimeout);
    SetEvent(h[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, h, true, 0), kWaitObject0);
    for (Handle x : h)
        CloseHandle(x);
}

uint32_t SetAfterDelay(void* arg) {
    Sleep(30);
    SetEvent(*static_cast<Handle*>(arg));
    return 7;
}

TEST(Events, WaitWakesWhenAnotherThreadSets) {
    Handle e = CreateEvent(false);
    Handle t = BeginThread(SetAfterDelay, &e);
    ASSERT_NE(t, kNullHandle);
    EXPECT_EQ(WaitForSingleObject(e, 5000), kWaitObject0);
    // The thread is waited for as well as the event, because its exit code is final only after it
    // has returned.
    EXPECT_EQ(WaitForSingleObject(t, 5000), kWaitObject0);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(Events, TimedWaitLastsAboutItsTimeout) {
    Handle e = CreateEvent(false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 100), kWaitTimeout);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    // The stopwatch runs in real time while the timeout is scaled, hence the division: at scale 2
    // the lower bound is 47.5 ms.
    EXPECT_GE(ms, 95 / GetTimeScale());
    EXPECT_LT(ms, 2000);
    CloseHandle(e);
}

// On Windows a thread parked in a wait is ended for real instead (win_backend_test.cpp).
#if !defined(_WIN32)
struct Blocker {
    Handle release;
    // Atomic because the thread writes it while the test polls it.
    std::atomic<bool> returned{false};
};

uint32_t BlockUntilReleased(void* arg) {
    auto* b = static_cast<Blocker*>(arg);
    WaitForSingleObject(b->release, kInfinite);
    b->returned = true;
    return 0;
}

TEST(Threads, ExitCodeWhileRunningAndForcedEnd) {
    Blocker b;
    b.release = CreateEvent(false);
    Handle t = BeginThread(BlockUntilReleased, &b);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, kStillActive);
    EXPECT_EQ(WaitForSingleObject(t, 20), kWaitTimeout);
    ASSERT_TRUE(TerminateThread(t, kForcedEndExitCode));
    EXPECT_EQ(WaitForSingleObject(t, 0), kWaitObject0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, kForcedEndExitCode);
    // The abandoned thread still runs; when it returns the code stays that of the forced end.
    SetEvent(b.release);
    // The thread uses b, which lives on this stack, so the test must not go on to its end before
    // the flag is set.
    while (!b.returned)
        Sleep(1);
    // The flag is set just before the thread function returns 0. The pause gives that return time
    // to finish, so a 0 written over the forced code would be seen.
    Sleep(5);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, kForcedEndExitCode);
    CloseHandle(t);
    CloseHandle(b.release);
}
#endif

uint32_t ReportOwnId(void* arg) {
    *static_cast<uint32_t*>(arg) = GetCurrentThreadId();
    return 0;
}

TEST(Threads, IdFromStartMatchesIdInside) {
    uint32_t inside = 0, outside = 0;
    Handle t = BeginThread(ReportOwnId, &inside, &outside);
    // The wait comes before the comparison because inside is written by the thread, while outside
    // is filled in by BeginThread.
    WaitForSingleObject(t, kInfinite);
    EXPECT_EQ(inside, outside);
    EXPECT_NE(outside, GetCurrentThreadId());
    CloseHandle(t);
}

TEST(Locks, RecursiveAndTryEnterFromOtherThread) {
    // Static, so the lambda can use it without a capture and still convert to a plain function
    // pointer.
    static CriticalSection cs;
    cs.Enter();
    cs.Enter();
    // Starts at -1, so a thread that never ran is not mistaken for a refused TryEnter, which
    // stores 0.
    std::atomic<int> got{-1};
    Handle t = BeginThread(
        [](void* a) -> uint32_t {
            bool ok = cs.TryEnter();
            if (ok)
                cs.Leave();
            static_cast<std::atomic<int>*>(a)->store(ok ? 1 : 0);
            return 0;
        },
        &got);
    WaitForSingleObject(t, kInfinite);
    EXPECT_EQ(got.load(), 0);
    // Entered twice, so it takes two calls to release it.
    cs.Leave();
    cs.Leave();
    CloseHandle(t);
}

}  // namespace
}  // namespace qvx
