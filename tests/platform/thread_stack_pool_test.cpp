#include "platform/posix/thread_stack_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/posix/waitable.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace qvx {
namespace {

// The sanitizer builds run their threads on the C library's own stacks.
constexpr bool kPooled = kThreadStacksPooled;

struct Range {
    uintptr_t low = 0;
    uintptr_t high = 0;
    bool Holds(uintptr_t at) const { return at >= low && at < high; }
};

Range CurrentStack() {
    pthread_attr_t attributes;
    void* address = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &address, &size);
        pthread_attr_destroy(&attributes);
    }
    return {uintptr_t(address), uintptr_t(address) + size};
}

// A thread that tells where its stack is, then waits for release (when set).
struct Held {
    std::atomic<bool> started{false};
    Range stack;
    Handle release = kNullHandle;
};

uint32_t TellAndWait(void* argument) {
    auto* held = static_cast<Held*>(argument);
    held->stack = CurrentStack();
    held->started.store(true);
    if (held->release != kNullHandle)
        WaitForSingleObject(held->release, kInfinite);
    return 0;
}

Range RunOnce() {
    Held held;
    Handle thread = BeginThread(TellAndWait, &held);
    EXPECT_NE(thread, kNullHandle);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
    CloseHandle(thread);
    return held.stack;
}

template <typename Predicate>
bool Eventually(Predicate predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate())
            return true;
        usleep(2000);
    }
    return predicate();
}

// A stack that a thread may still run on is not given to another thread: not after its handle
// was closed while it ran (it drops the last reference itself), nor after a forced end abandoned
// it. Once it has returned, its stack comes back to the pool.
TEST(ThreadStacks, AStackIsNotUsedAgainWhileItsThreadMayRun) {
    if (!kPooled)
        GTEST_SKIP() << "the sanitizer builds use the C library's stacks";
    Held closed;
    Held abandoned;
    closed.release = CreateEvent(false);
    abandoned.release = CreateEvent(false);
    Handle first = BeginThread(TellAndWait, &closed);
    Handle second = BeginThread(TellAndWait, &abandoned);
    ASSERT_NE(first, kNullHandle);
    ASSERT_NE(second, kNullHandle);
    ASSERT_TRUE(Eventually([&] { return closed.started.load() && abandoned.started.load(); }));
    CloseHandle(first);
    ASSERT_TRUE(TerminateThread(second, 1067));
    CloseHandle(second);
    for (int i = 0; i < 200; ++i) {
        const Range other = RunOnce();
        ASSERT_FALSE(closed.stack.Holds(other.low)) << i;
        ASSERT_FALSE(abandoned.stack.Holds(other.low)) << i;
    }
    EXPECT_GE(CThreadStackPool::Instance().RetiredCount(), 1u);  // the abandoned one
    SetEvent(closed.release);
    SetEvent(abandoned.release);
    // Reaped by the thread starts that follow their end.
    EXPECT_TRUE(Eventually([] {
        RunOnce();
        return CThreadStackPool::Instance().RetiredCount() == 0;
    }));
    EXPECT_EQ(AbandonedThreadCount(), 0u);
    CloseHandle(closed.release);
    CloseHandle(abandoned.release);
}

// A port keeps the handles of threads that have ended (its last delivery thread, its check thread)
// for long: the pages they used come back without waiting for those handles to close, once other
// threads have ended after them, and the handles still tell the exit code.
std::atomic<uintptr_t> gDeepPage{0};
uint32_t GoDeep(void*) {
    volatile char buffer[256 * 1024];
    std::memset(const_cast<char*>(buffer), 1, sizeof buffer);
    gDeepPage.store(uintptr_t(&buffer[0]) & ~uintptr_t(sysconf(_SC_PAGESIZE) - 1));
    return buffer[100] + 6;
}

bool Resident(uintptr_t page) {
    unsigned char state = 0;
    return mincore(reinterpret_cast<void*>(page), 1, &state) == 0 && (state & 1) != 0;
}

TEST(ThreadStacks, WhatAnEndedThreadUsedComesBackWhileItsHandleIsHeld) {
    if (!kPooled)
        GTEST_SKIP() << "the sanitizer builds use the C library's stacks";
    Handle thread = BeginThread(GoDeep, nullptr);
    ASSERT_NE(thread, kNullHandle);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
    const uintptr_t deep = gDeepPage.load();
    ASSERT_NE(deep, 0u);
    // Threads that start and end after it (their handles closed as usual) join it.
    int after = 0;
    EXPECT_TRUE(Eventually([&] {
        RunOnce();
        ++after;
        return !Resident(deep);
    }));
    EXPECT_LE(after, int(kEndedThreadsJoinedAt) + 2);
    uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), kWaitObject0);
    CloseHandle(thread);
}

// However many threads ran at once, the pool keeps no more than its bound, and a thread started
// later takes its stack from there.
TEST(ThreadStacks, ThePoolIsBoundedAndUsedAgain) {
    if (!kPooled)
        GTEST_SKIP() << "the sanitizer builds use the C library's stacks";
    CThreadStackPool& pool = CThreadStackPool::Instance();
    constexpr size_t kThreads = CThreadStackPool::kMostPooledStacks + 36;
    Handle release = CreateEvent(false);
    std::vector<Held> held(kThreads);
    std::vector<Handle> threads;
    for (Held& one : held) {
        one.release = release;
        threads.push_back(BeginThread(TellAndWait, &one));
        ASSERT_NE(threads.back(), kNullHandle);
    }
    SetEvent(release);
    for (Handle thread : threads) {
        ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
        CloseHandle(thread);
    }
    // Full, with every thread joined (a thread whose handle was closed before its way out was
    // done is joined by a later thread's start or end instead of at its handle's close).
    EXPECT_TRUE(Eventually([&] {
        return JoinEndedThreads() == 0 && pool.RetiredCount() == 0 &&
               pool.PooledCount() == CThreadStackPool::kMostPooledStacks;
    }));

    Held next;
    next.release = CreateEvent(false);
    Handle thread = BeginThread(TellAndWait, &next);
    ASSERT_TRUE(Eventually([&] { return next.started.load(); }));
    EXPECT_EQ(pool.PooledCount(), CThreadStackPool::kMostPooledStacks - 1);
    SetEvent(next.release);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(next.release);
    CloseHandle(release);
}

// A deep thread's pages below the warm top of its stack go back to the system when the stack
// goes back to the pool, so the next thread on it, which may wait for hours, does not keep them.
TEST(ThreadStacks, WhatADeepThreadUsedIsGivenBack) {
    if (!kPooled)
        GTEST_SKIP() << "the sanitizer builds use the C library's stacks";
    Handle thread = BeginThread(GoDeep, nullptr);
    ASSERT_NE(thread, kNullHandle);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
    CloseHandle(thread);
    const uintptr_t deep = gDeepPage.load();
    ASSERT_NE(deep, 0u);
    EXPECT_TRUE(Eventually([&] {
        RunOnce();  // reaps the deep thread when it was not joined at its handle's close
        return CThreadStackPool::Instance().RetiredCount() == 0 && !Resident(deep);
    }));
}

}  // namespace
}  // namespace qvx
