/*
 * Turns handles into reference-counted objects and lets threads sleep until one or all of them are
 * signalled. A wait looks its objects up, links a Waiter of its own into each object's list, then
 * alternates between testing the flags and sleeping until the condition holds or the deadline
 * passes, and unlinks itself. Signal sets the flag and wakes the linked waiters. Object mutexes
 * come first, in address order, then a waiter's mutex; the table lock is released before either is
 * taken.
 */
#include "platform/sync.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <unordered_map>

#include "platform/clock_internal.h"
#include "platform/fault_seam.h"
#include "platform/waitable.h"

namespace qvx {
namespace {

// One value per thread. The functions here write it when they fail and leave it alone on success,
// so it means something only right after a failure.
thread_local uint32_t lastError = 0;

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<Handle, std::shared_ptr<WaitObject>> objects;
    // Starts at 1 because 0 is the null handle, and only counts up, so a closed handle's number is
    // not given to a new object.
    Handle next = 1;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive statics
    return *table;
}

constexpr uint32_t kMostWaitObjects = 64;

// Locks the objects in address order, so that two waits over the same objects cannot deadlock.
// Allocates nothing: a wait never fails, or throws, for want of memory.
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
    WaitObject* objects_[kMostWaitObjects];
    uint32_t count_;
};

}  // namespace

// The caller holds this object's mutex. The link belongs to the waiting thread and goes in at the
// head, so nothing is allocated.
void WaitObject::AddWaiter(WaiterLink* link) {
    link->previous = nullptr;
    link->next = waiters;
    if (waiters != nullptr)
        waiters->previous = link;
    waiters = link;
}

// Needs this object's mutex too. A link without a predecessor is the head, so the list then starts
// at its successor.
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
    signalled = true;
    // The object's mutex is held for the whole walk, so no waiter can unlink itself and leave its
    // stack frame while its link is being read.
    for (WaiterLink* link = waiters; link != nullptr; link = link->next) {
        std::lock_guard<std::mutex> wg(link->waiter->mutex);
        // Set under the waiter's mutex, so the wake cannot fall between the waiter's test of woken
        // and its sleep.
        link->waiter->woken = true;
        link->waiter->cv.notify_one();
    }
}

void WaitObject::Reset() {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = false;
}

Handle RegisterObject(std::shared_ptr<WaitObject> object) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.mutex);
    try {
        Handle h = t.next;
        t.objects.emplace(h, std::move(object));
        // Advanced only after the insertion succeeded, so a failed one uses up no handle number.
        ++t.next;
        return h;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
}

std::shared_ptr<WaitObject> LookupObject(Handle handle) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.objects.find(handle);
    return it == t.objects.end() ? nullptr : it->second;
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
    // Needs no lock: without a handle, no other thread can reach the object yet.
    event->signalled = initiallySet;
    return RegisterObject(std::move(event));  // 0 with the error set when the table finds no room
}

// Refuses thread handles as well as unknown ones, so SetEvent cannot make a running thread look
// ended.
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
        HandleTable& t = Table();
        std::lock_guard<std::mutex> guard(t.mutex);
        auto it = t.objects.find(handle);
        if (it == t.objects.end()) {
            SetLastError(kErrorInvalidHandle);
            return false;
        }
        released = std::move(it->second);
        t.objects.erase(it);
    }
    return true;
}

// With one handle and waitAll false the index is 0, so success is exactly kWaitObject0.
uint32_t WaitForSingleObject(Handle handle, uint32_t timeoutMs) {
    return WaitForMultipleObjects(1, &handle, false, timeoutMs);
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll, uint32_t timeoutMs) {
    if (count == 0 || count > 64 || handles == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    // These references keep the objects alive to the end of the wait, even if another thread
    // closes the handles meanwhile.
    std::shared_ptr<WaitObject> objects[kMostWaitObjects];
    WaitObject* raw[kMostWaitObjects] = {};
    for (uint32_t i = 0; i < count; ++i) {
        auto object = LookupObject(handles[i]);
        if (!object) {
            SetLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
        // The same object twice is refused: MultiLock would lock its mutex a second time on this
        // thread.
        if (std::find(raw, raw + i, object.get()) != raw + i) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        raw[i] = object.get();
        objects[i] = std::move(object);
    }

    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == kInfinite;
    // Computed once, so wake-ups that do not satisfy the wait cannot lengthen it.
    const Clock::time_point deadline =
        infinite ? Clock::time_point::max()
                 : Clock::now() + std::chrono::microseconds(ScaledToRealMicros(timeoutMs));

    Waiter waiter;
    WaiterLink links[kMostWaitObjects];
    {
        MultiLock all(raw, count);
        // Linked before the first look at the flags, so a Signal from here on reaches this waiter.
        for (uint32_t i = 0; i < count; ++i) {
            links[i].waiter = &waiter;
            raw[i]->AddWaiter(&links[i]);
        }
    }
    uint32_t result = kWaitTimeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> wg(waiter.mutex);
            // Must come before the flags are tested. A Signal arriving after the test then leaves
            // woken true and the sleep below ends at once; clearing it after the test would lose
            // that wake.
            waiter.woken = false;
        }
        bool satisfied = false;
        {
            MultiLock all(raw, count);
            if (waitAll) {
                // All the objects are locked during the test, so the flags are seen set at one
                // moment, not one after another.
                satisfied = std::all_of(objects, objects + count, [](auto& o) { return o->signalled; });
                if (satisfied)
                    result = kWaitObject0;
            } else {
                // The lowest index wins: with handles 1 and 3 set, the result is kWaitObject0 + 1.
                // The flags are not cleared.
                for (uint32_t i = 0; i < count; ++i) {
                    if (objects[i]->signalled) {
                        satisfied = true;
                        result = kWaitObject0 + i;
                        break;
                    }
                }
            }
        }
        if (satisfied)
            break;
        // A poll, or a deadline already passed, must not sleep: a timed wait on the condition
        // variable that expires at once still costs a trip through the kernel's timer, tens of
        // microseconds on every "is it set?" look.
        if (!infinite && (timeoutMs == 0 || Clock::now() >= deadline)) {
            result = kWaitTimeout;
            break;
        }
        // The object locks are released by now; holding them while asleep would keep Signal out.
        std::unique_lock<std::mutex> wl(waiter.mutex);
        if (infinite) {
            // The predicate filters spurious wakes. A real one only leads back to the test above,
            // since with waitAll other objects may still be unset.
            waiter.cv.wait(wl, [&] { return waiter.woken; });
        } else if (!waiter.cv.wait_until(wl, deadline, [&] { return waiter.woken; })) {
            result = kWaitTimeout;
            break;
        }
    }
    {
        // The links and the waiter live on this stack, so every exit from the loop must pass here.
        // Taking the locks also waits out a Signal still walking the lists.
        MultiLock all(raw, count);
        for (uint32_t i = 0; i < count; ++i)
            raw[i]->RemoveWaiter(&links[i]);
    }
    return result;
}

}  // namespace qvx
