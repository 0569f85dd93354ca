// The objects behind handles (internal to the platform layer).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types.h"

namespace qvx {

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

// A waitable object: signalled or not, with the waiters to wake when it becomes signalled.
struct WaitObject {
    enum class Kind { kEvent, kThread };
    explicit WaitObject(Kind k) : kind(k) {}
    virtual ~WaitObject() = default;

    void Signal();
    void Reset();

    const Kind kind;
    std::mutex mutex;
    bool signalled = false;
    std::vector<Waiter*> waiters;
};

struct ThreadObject : WaitObject {
    ThreadObject() : WaitObject(Kind::kThread) {}
    std::atomic<uint32_t> exitCode{kStillActive};
    std::atomic<bool> abandoned{false};
    std::atomic<uint32_t> threadId{0};
};

// The process-wide handle table.
Handle RegisterObject(std::shared_ptr<WaitObject> object);
std::shared_ptr<WaitObject> LookupObject(Handle handle);

}  // namespace qvx
