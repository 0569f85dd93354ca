#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <unordered_map>

#include "platform/clock_internal.h"
#include "platform/fault_seam.h"
#include "platform/posix/waitable.h"

namespace qvx {
namespace {

thread_local uint32_t lastError = 0;

// The handle table is split by handle value into shards with a lock each: every event set,
// reset and wait of every thread of the process looks its handles up here, and one lock for all of
// them made the threads of unrelated ports queue behind each other. Handles are numbered in turn,
// so consecutive ones land in different shards.
constexpr size_t kTableShards = 64;

struct TableShard {
    std::mutex mutex;
    std::unordered_map<Handle, std::shared_ptr<WaitObject>> objects;
};

struct HandleTable {
    TableShard shards[kTableShards];
    std::atomic<Handle> next{1};
    TableShard& ShardOf(Handle handle) { return shards[handle % kTableShards]; }
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive statics
    return *table;
}

constexpr uint32_t kMostWaitObjects = 64;

// Locks the objects in address order, so that two waits over the same objects cannot deadlock.
// Allocates nothing: a wait never fails, or throws, for want of memory. kRoom is the most objects
// it can hold (see WaitForMultipleObjects).
template <uint32_t kRoom>
class MultiLock {
  public:
    MultiLock(WaitObject* const* objects, uint32_t count) : count_(count) {
        std::copy(objects, objects + count, objects_);
        std::sort(objects_, objects_ + count_);
        for (uint32_t i = 0; i < count_; ++i)
            objects_[i]->mutex.lock();
    }
    ~MultiLock() {
        for (uint32_t i = count_; i-- > 0;)
            objects_[i]->mutex.unlock();
    }
    MultiLock(const MultiLock&) = delete;
    MultiLock& operator=(const MultiLock&) = delete;

  private:
    WaitObject* objects_[kRoom];
    uint32_t count_;
};

// Whether the wait is satisfied now, with its result; under the objects' locks.
bool Satisfied(WaitObject* const* objects, uint32_t count, bool waitAll, uint32_t* result) {
    if (waitAll) {
        if (!std::all_of(objects, objects + count, [](const WaitObject* o) { return o->signalled; }))
            return false;
        *result = kWaitObject0;
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (objects[i]->signalled) {
            *result = kWaitObject0 + i;
            return true;
        }
    }
    return false;
}

}  // namespace

void WaitObject::AddWaiter(WaiterLink* link) {
    link->previous = nullptr;
    link->next = waiters;
    if (waiters != nullptr)
        waiters->previous = link;
    waiters = link;
}

void WaitObject::RemoveWaiter(WaiterLink* link) {
    if (link->previous != nullptr)
        link->previous->next = link->next;
    else
        waiters = link->next;
    if (link->next != nullptr)
        link->next->previous = link->previous;
    link->previous = link->next = nullptr;
}

void WaitObject::Signal() {
    std::lock_guard<std::mutex> guard(mutex);
    // Already set: every registered waiter was woken then, and a new one finds it set when it
    // looks, so there is nobody to wake.
    if (signalled)
        return;
    signalled = true;
    for (WaiterLink* link = waiters; link != nullptr; link = link->next) {
        {
            std::lock_guard<std::mutex> wg(link->waiter->mutex);
            link->waiter->woken = true;
        }
        // Notified after the waiter's lock is given back, so that the woken thread does not run
        // straight into that lock and sleep once more. The waiter stays alive meanwhile: it
        // leaves this object's list only under this object's lock, which is held here.
        link->waiter->cv.notify_one();
    }
}

void WaitObject::Reset() {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = false;
}

Handle RegisterObject(std::shared_ptr<WaitObject> object) {
    HandleTable& t = Table();
    // A number taken and then not used (no room in its shard) is simply never handed out.
    const Handle h = t.next.fetch_add(1);
    TableShard& shard = t.ShardOf(h);
    std::lock_guard<std::mutex> guard(shard.mutex);
    try {
        shard.objects.emplace(h, std::move(object));
        return h;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
}

std::shared_ptr<WaitObject> LookupObject(Handle handle) {
    TableShard& shard = Table().ShardOf(handle);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto it = shard.objects.find(handle);
    return it == shard.objects.end() ? nullptr : it->second;
}

uint32_t GetLastError() {
    return lastError;
}
void SetLastError(uint32_t code) {
    lastError = code;
}

Handle CreateEvent(bool initiallySet) {
    if (InjectFault(FaultPoint::kEventCreation)) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    std::shared_ptr<WaitObject> event = ShareNew(new (std::nothrow) WaitObject(WaitObject::Kind::kEvent));
    if (!event) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    event->signalled = initiallySet;
    return RegisterObject(std::move(event));  // 0 with the error set when the table finds no room
}

static std::shared_ptr<WaitObject> LookupEvent(Handle handle) {
    auto object = LookupObject(handle);
    if (!object || object->kind != WaitObject::Kind::kEvent) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return object;
}

bool SetEvent(Handle event) {
    auto object = LookupEvent(event);
    if (!object)
        return false;
    object->Signal();
    return true;
}

bool ResetEvent(Handle event) {
    auto object = LookupEvent(event);
    if (!object)
        return false;
    object->Reset();
    return true;
}

bool CloseHandle(Handle handle) {
    std::shared_ptr<WaitObject> released;  // destroyed outside the table lock
    {
        TableShard& shard = Table().ShardOf(handle);
        std::lock_guard<std::mutex> guard(shard.mutex);
        auto it = shard.objects.find(handle);
        if (it == shard.objects.end()) {
            SetLastError(kErrorInvalidHandle);
            return false;
        }
        released = std::move(it->second);
        shard.objects.erase(it);
    }
    if (released)
        released->HandleClosed();
    return true;
}

uint32_t WaitForSingleObject(Handle handle, uint32_t timeoutMs) {
    return WaitForMultipleObjects(1, &handle, false, timeoutMs);
}

namespace {

// The wait itself, with room for kRoom objects in its frame. The frame of a thread that waits is
// part of what the thread keeps for as long as it waits: almost every wait is on one to four
// objects, and room for the most a wait may name (64 of each of the arrays below, about 4 kB) in
// every waiting frame made each idle thread keep pages of stack that nothing uses. Each size is a
// function of its own, so that a small wait's frame holds none of the larger arrays.
template <uint32_t kRoom>
__attribute__((noinline)) uint32_t WaitWithRoom(uint32_t count, const Handle* handles, bool waitAll,
                                                uint32_t timeoutMs) {
    std::shared_ptr<WaitObject> objects[kRoom];
    WaitObject* raw[kRoom] = {};
    for (uint32_t i = 0; i < count; ++i) {
        auto object = LookupObject(handles[i]);
        if (!object) {
            SetLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
        if (std::find(raw, raw + i, object.get()) != raw + i) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        raw[i] = object.get();
        objects[i] = std::move(object);
    }

    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == kInfinite;
    const Clock::time_point deadline =
        infinite ? Clock::time_point::max()
                 : Clock::now() + std::chrono::microseconds(ScaledToRealMicros(timeoutMs));

    Waiter waiter;
    WaiterLink links[kRoom];
    uint32_t result = kWaitTimeout;
    {
        // The look and the registration share one hold of the objects' locks: a signal comes
        // either before (and the look sees it) or after (and wakes the registered waiter). A wait
        // that is satisfied at once, or a poll, registers nothing at all.
        MultiLock<kRoom> all(raw, count);
        if (Satisfied(raw, count, waitAll, &result))
            return result;
        // A poll, or a deadline already passed, must not sleep: a timed wait on the condition
        // variable that expires at once still costs a trip through the kernel's timer, tens of
        // microseconds on every "is it set?" look.
        if (!infinite && (timeoutMs == 0 || Clock::now() >= deadline))
            return kWaitTimeout;
        for (uint32_t i = 0; i < count; ++i) {
            links[i].waiter = &waiter;
            raw[i]->AddWaiter(&links[i]);
        }
    }
    for (;;) {
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> wl(waiter.mutex);
            if (infinite)
                waiter.cv.wait(wl, [&] { return waiter.woken; });
            else
                timedOut = !waiter.cv.wait_until(wl, deadline, [&] { return waiter.woken; });
            waiter.woken = false;
        }
        // Woken, or out of time: one more look decides (a signal that came with the deadline
        // still counts), and the waiter leaves the objects under the same hold.
        MultiLock<kRoom> all(raw, count);
        const bool satisfied = Satisfied(raw, count, waitAll, &result);
        if (satisfied || timedOut) {
            if (!satisfied)
                result = kWaitTimeout;
            for (uint32_t i = 0; i < count; ++i)
                raw[i]->RemoveWaiter(&links[i]);
            break;
        }
    }
    return result;
}

}  // namespace

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll, uint32_t timeoutMs) {
    if (count == 0 || count > kMostWaitObjects || handles == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    if (count <= 2)
        return WaitWithRoom<2>(count, handles, waitAll, timeoutMs);
    if (count <= 8)
        return WaitWithRoom<8>(count, handles, waitAll, timeoutMs);
    return WaitWithRoom<kMostWaitObjects>(count, handles, waitAll, timeoutMs);
}

}  // namespace qvx
