// The objects behind handles (internal to the platform layer).
#pragma once

#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/thread_stack_pool.h"
#include "platform/types.h"

namespace qvx {

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

// One waiter's place on one object's list. The links live in the waiting frame, one per object
// waited on, so that waiting never allocates and never fails for want of memory.
struct WaiterLink {
    Waiter* waiter = nullptr;
    WaiterLink* previous = nullptr;
    WaiterLink* next = nullptr;
};

// A waitable object: signalled or not, with the waiters to wake when it becomes signalled.
struct WaitObject {
    enum class Kind { kEvent, kThread };
    explicit WaitObject(Kind k) : kind(k) {}
    virtual ~WaitObject() = default;
    // A handle of the object was closed (outside every lock of the table).
    virtual void HandleClosed() {}

    void Signal();
    void Reset();

    // Under mutex.
    void AddWaiter(WaiterLink* link);
    void RemoveWaiter(WaiterLink* link);

    const Kind kind;
    std::mutex mutex;
    bool signalled = false;
    WaiterLink* waiters = nullptr;
};

struct ThreadObject : WaitObject {
    ThreadObject() : WaitObject(Kind::kThread) {}
    // Joins a thread that ended normally (or detaches it when the last reference goes on the
    // thread itself); an abandoned thread was detached already.
    ~ThreadObject() override;
    // Joins the thread when its function has returned: closing the handle of an ended thread
    // leaves nothing of it, even while the list of ended threads still names it.
    void HandleClosed() override;
    std::atomic<uint32_t> exitCode{kStillActive};
    std::atomic<uint32_t> threadId{0};
    // Guards the fields below: the thread's own end and TerminateThread decide under it which of
    // the two comes first.
    std::mutex lifeMutex;
    pthread_t thread{};
    ThreadStack stack;      // from the platform's pool; empty for a stack of the C library's own
    bool joinable = false;  // started and neither joined nor detached
    bool finished = false;  // its function has returned
    bool abandoned = false;
    // The list of threads that ended while their handles were held (thread.cpp): the next one,
    // and the object's hold on itself while listed; under that list's lock while listed.
    ThreadObject* nextEnded = nullptr;
    std::shared_ptr<ThreadObject> listedSelf;
};

// Shares ownership of a new object without throwing: null (and the object deleted) when there
// is no memory for the shared count.
template <typename T>
std::shared_ptr<T> ShareNew(T* object) {
    if (object == nullptr)
        return nullptr;
    try {
        return std::shared_ptr<T>(object);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Joins the threads that have ended while their handles were still held, and gives their stacks
// back (thread.cpp; done by an ending thread once a few are listed; tests call it to see a stack
// come back); how many were not gone yet.
size_t JoinEndedThreads();
// An ending thread joins the ended ones once this many are listed.
inline constexpr uint32_t kEndedThreadsJoinedAt = 8;

// The process-wide handle table. RegisterObject gives 0 (kErrorNotEnoughMemory) when the table
// finds no room.
Handle RegisterObject(std::shared_ptr<WaitObject> object);
std::shared_ptr<WaitObject> LookupObject(Handle handle);

}  // namespace qvx
