// The stacks of the platform's threads, owned by the platform layer and used again: the library
// starts a thread for every delivery of every event, and a stack that the C library maps, caches
// and trims for each of them costs every thread start and end of the process a turn at the C
// library's stack cache lock, and its end a release of the pages it used (a TLB flush on every
// core the process runs on) that the next thread faults in again.
//
// A stack goes back into the pool only once its thread has been joined: the kernel has then
// left it for good. A thread that cannot be joined at once (it dropped the last reference to its
// own handle, it was abandoned by a forced end, or its join timed out) hands its stack over with
// its thread to the pool's retired list, and the stack comes back only when a later try to join
// that thread succeeds; an abandoned thread that never returns keeps its stack for good.
//
// Bounded: at most kMostPooledStacks stacks wait in the pool, more are unmapped. A stack taken
// back keeps only its top kWarmBytes resident: the thread's control block and the frames of a
// thread that waits (an open port's threads rest a little over 5 kB deep, and the threads of a
// status's way to the application stay within them); what a deeper thread used below them is
// given back to the system first, so that a thread that then waits for long (the managers'
// threads of an open port) holds no pages an earlier one touched.
//
// Thread safety: every operation may be called from any thread. Never destroyed: threads may
// outlive the module's statics.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVX_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVX_SANITIZED_STACKS 1
#endif

namespace qvx {

// Whether the platform's threads run on the pool's stacks: not in the sanitizer builds (see
// thread.cpp).
#ifdef QVX_SANITIZED_STACKS
inline constexpr bool kThreadStacksPooled = false;
#else
inline constexpr bool kThreadStacksPooled = true;
#endif

struct ThreadStack {
    void* mapping = nullptr;  // the guard page, then the stack
    size_t bytes = 0;         // of the whole mapping
    void* Bottom() const;
    size_t StackBytes() const;
};

class CThreadStackPool {
  public:
    static constexpr size_t kStackBytes = size_t(1) << 20;
    static constexpr size_t kMostPooledStacks = 64;
    static constexpr size_t kWarmBytes = 8 * 1024;

    static CThreadStackPool& Instance();

    // A stack from the pool, or a new mapping; false when none can be mapped.
    bool Take(ThreadStack* stack);
    // The stack of a thread that has been joined (or never started).
    void Give(const ThreadStack& stack);
    // A thread that may still run on stack: joined later by Reap (or never), then its stack is
    // given back.
    void Retire(pthread_t thread, const ThreadStack& stack);
    // Joins the retired threads that have ended and gives their stacks back. Never blocks.
    void Reap();

    // Unmaps the stacks waiting in the pool (when the module that holds the pool is unloaded).
    void ReleasePooled();
    // The same for the pool if one was made (the sanitizer builds use none).
    static void ReleaseIfMade();

    // For tests and measurements.
    size_t PooledCount();
    size_t RetiredCount();

  private:
    struct Retired {
        pthread_t thread;
        ThreadStack stack;
    };
    CThreadStackPool() = default;
    // Gives back what a thread used below the warm top, when it used anything there.
    static void Cool(const ThreadStack& stack);
    static void Unmap(const ThreadStack& stack);

    std::mutex mutex_;
    std::vector<ThreadStack> pooled_;  // the most recently used last
    std::vector<Retired> retired_;
};

}  // namespace qvx
