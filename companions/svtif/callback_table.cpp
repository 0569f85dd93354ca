/*
 * Keeps the registrations under one mutex and delivers events to them with that mutex released.
 * Call looks up its entry and raises the running count in one locked step, runs the function, then
 * lowers the count and wakes the waiters. Removal takes the entry out of the vector first, so no
 * later Call finds it, then waits for the calls still counted. A thread-local list tells a
 * removing thread how many of those are its own.
 */
#include "callback_table.h"

#include <algorithm>

namespace svt {

namespace {

// The registrations whose functions this thread is inside right now (nested when a callback
// causes another delivery on the same thread).
thread_local std::vector<const void*> tCallsOnThisThread;

int CallsOnThisThread(const void* registration) {
    return int(std::count(tCallsOnThisThread.begin(), tCallsOnThisThread.end(), registration));
}

}  // namespace

// When a registration is replaced, the new function enters the table only after the old one's
// calls on other threads have ended; events arriving during that wait do not reach it.
bool CCallbackTable::Add(uint32_t kind, uint64_t handle, SvtServiceCallback function, void* context) {
    std::unique_lock<std::mutex> guard(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if ((*it)->kind == kind && (*it)->handle == handle) {
            // This reference keeps the entry alive once the vector has dropped it.
            RegistrationPtr old = *it;
            registrations_.erase(it);
            MarkRemovedAndWait(guard, old);
            // The erase and the unlocked wait both leave the iterator unusable, so the loop must
            // end here.
            break;
        }
    }
    RegistrationPtr registration(new (std::nothrow) Registration{kind, handle, function, context});
    if (registration == nullptr)
        return false;
    registrations_.push_back(registration);
    return true;
}

bool CCallbackTable::Remove(uint32_t kind, uint64_t handle) {
    std::unique_lock<std::mutex> guard(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if ((*it)->kind == kind && (*it)->handle == handle) {
            RegistrationPtr old = *it;
            registrations_.erase(it);
            MarkRemovedAndWait(guard, old);
            return true;
        }
    }
    return false;
}

// One at a time, without a list of its own: Close and Terminate go on to stop the device after
// this, so nothing here may run out of memory. The wait lets go of the lock, so the search starts
// over after each.
void CCallbackTable::RemoveHandle(uint64_t handle) {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        auto found =
            std::find_if(registrations_.begin(), registrations_.end(),
                         [&](const RegistrationPtr& registration) { return registration->handle == handle; });
        if (found == registrations_.end())
            return;
        RegistrationPtr removed = *found;
        registrations_.erase(found);
        MarkRemovedAndWait(guard, removed);
    }
}

bool CCallbackTable::Has(uint32_t kind, uint64_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const RegistrationPtr& registration : registrations_) {
        if (registration->kind == kind && registration->handle == handle)
            return true;
    }
    return false;
}

void CCallbackTable::MarkRemovedAndWait(std::unique_lock<std::mutex>& guard,
                                        const RegistrationPtr& registration) {
    registration->removed = true;
    int own = CallsOnThisThread(registration.get());
    // Waiting for its own frames would block the thread forever. If a callback removes itself
    // while a second thread is also inside it, running is 2 and own is 1, so the wait ends when
    // the other call returns.
    callEnded_.wait(guard, [&] { return registration->running <= own; });
}

void CCallbackTable::Call(uint32_t kind, uint64_t handle, uint32_t code, const std::vector<uint32_t>& values,
                          const std::vector<uint8_t>& data) {
    RegistrationPtr registration;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const RegistrationPtr& candidate : registrations_) {
            if (candidate->kind == kind && candidate->handle == handle) {
                registration = candidate;
                break;
            }
        }
        if (registration == nullptr || registration->removed)
            return;
        // Counted before the lock is released, so a remover that erases the entry afterwards sees
        // this call and waits for it.
        ++registration->running;
    }
    tCallsOnThisThread.push_back(registration.get());
    registration->function(code, uint32_t(values.size()), values.empty() ? nullptr : values.data(),
                           uint32_t(data.size()), data.empty() ? nullptr : data.data(),
                           registration->context);
    tCallsOnThisThread.pop_back();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        --registration->running;
    }
    // Waiters for different registrations share this condition, so waking just one could pick the
    // wrong thread.
    callEnded_.notify_all();
}

}  // namespace svt
