#include "control/callback_manager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "diag/thread_stop.h"
#include "diag/trace.h"
#include "platform/clock.h"
#include "platform/loader.h"
#include "platform/thread.h"

namespace qvx {
namespace {

constexpr uint32_t kIdleWaitMs = 10000;
constexpr uint32_t kStoppedDeliveryGraceMs = 5000;
constexpr uint32_t kUnregisterWaitMs = 5000;
// A delivery gives its registration back as soon as its function returns, so the wait for it is
// short: a reply waiter that unregisters right after its reply arrived should not lose more.
constexpr uint32_t kUnregisterPollMs = 1;

constexpr uint32_t kKindReadiness = 0x40002;
constexpr uint32_t kKindDeviceSetupStatus = 0x40005;
constexpr uint32_t kKindReplyA = 0x50011;
constexpr uint32_t kKindReplyB = 0x50016;

// What one delivery thread needs. Shared between the thread and the delivering OnEvent, so that a
// thread abandoned after the stop, or still running when UnRegisterCallback gave up waiting for
// it, keeps everything its callback touches alive until the callback finally returns: its own copy
// of the data, its counter, the registrant's context and the module that holds the function.
struct DeliveryTask {
    ~DeliveryTask() { FreeLibrary(codePin); }
    uint32_t kind = 0;
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> data;  // the thread's private copy; null for size 0
    uint64_t context = 0;
    QvxCallback function = nullptr;
    InUseCounter counter;
    ContextOwner owner;
    Module codePin = nullptr;  // a loader reference to the function's module, or none
    // The counter is given back once: by the thread when its function returns, or by the
    // delivering OnEvent when the thread could not be waited for (abandoned after the stop).
    std::atomic<bool> givenBack{false};
};

// Null when there is no memory for it: the delivery then runs uncounted, and an Unregister of its
// kind does not wait for it.
InUseCounter NewCounter() {
    try {
        return std::make_shared<std::atomic<uint32_t>>(0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void GiveBack(const InUseCounter& counter) {
    if (counter)
        counter->fetch_sub(1);
}

void GiveBack(DeliveryTask& task) {
    if (!task.givenBack.exchange(true))
        GiveBack(task.counter);
}

struct StartedDelivery {
    Handle thread;
    std::shared_ptr<DeliveryTask> task;
};

uint32_t DeliveryThread(void* argument) {
    std::unique_ptr<std::shared_ptr<DeliveryTask>> holder(
        static_cast<std::shared_ptr<DeliveryTask>*>(argument));
    DeliveryTask& task = **holder;
    task.function(task.context, task.kind, task.size != 0 ? task.data.get() : nullptr, task.size);
    GiveBack(task);
    return 0;
}

std::shared_ptr<DeliveryTask> MakeTask(uint32_t kind, const void* data, uint32_t size, uint64_t context,
                                       QvxCallback function, const Registration& registration,
                                       const InUseCounter& counter) {
    std::shared_ptr<DeliveryTask> task(new (std::nothrow) DeliveryTask);
    if (!task)
        return nullptr;
    task->kind = kind;
    task->size = size;
    task->context = context;
    task->function = function;
    task->counter = counter;
    task->owner = registration.owner;
    // Taken while the registration still exists: once UnRegisterCallback has returned, the
    // registrant may unload the function's module, and a delivery that is still on its way must
    // find the code where it was.
    task->codePin = PinModuleOf(reinterpret_cast<const void*>(function));
    if (size != 0) {
        task->data.reset(new (std::nothrow) uint8_t[size]);
        if (!task->data)
            return nullptr;
        if (data != nullptr)
            std::memcpy(task->data.get(), data, size);
        else
            std::memset(task->data.get(), 0, size);
    }
    return task;
}

}  // namespace

bool PassesDeliveryMask(uint32_t mask, uint32_t kind, uint32_t deliveryClass) {
    if (mask == 0)
        return true;
    const uint32_t k = kind & ~0x100u;
    const uint32_t d = deliveryClass & 0xFFu;
    if ((mask & 0x1u) != 0)
        return k == kKindReadiness || k == kKindDeviceSetupStatus || (d & 0x1u) != 0;
    const uint32_t shared = mask & d;
    if (k == kKindReplyA)
        return (shared & (0x2u | 0x4u | 0x8u)) != 0;
    if (k == kKindReplyB)
        return (shared & (0x2u | 0x8u)) != 0;
    return true;
}

CCallbackManager::CCallbackManager() : idleEvent_(CreateEvent(true)), stopEvent_(CreateEvent(false)) {}

CCallbackManager::~CCallbackManager() {
    Stop();
    WaitIdle(kIdleWaitMs);
    {
        ScopedLock hold(lock_);
        registrations_.clear();
    }
    CloseHandle(idleEvent_);
    CloseHandle(stopEvent_);
}

namespace {
bool KindBefore(const RegisteredKind& entry, uint32_t kind) {
    return entry.kind < kind;
}
}  // namespace

std::vector<RegisteredKind>::iterator Registration::Find(uint32_t kind) {
    auto at = std::lower_bound(kinds.begin(), kinds.end(), kind, KindBefore);
    return at != kinds.end() && at->kind == kind ? at : kinds.end();
}

bool Registration::Has(uint32_t kind) const {
    auto at = std::lower_bound(kinds.begin(), kinds.end(), kind, KindBefore);
    return at != kinds.end() && at->kind == kind;
}

void CCallbackManager::Register(uint32_t kind, QvxCallback function, uint64_t context, uint32_t deliveryClass,
                                ContextOwner owner) {
    ScopedLock hold(lock_);
    Registration& registration = registrations_[reinterpret_cast<uintptr_t>(function)][context];
    registration.deliveryClass = deliveryClass;
    if (owner)
        registration.owner = std::move(owner);
    auto at = std::lower_bound(registration.kinds.begin(), registration.kinds.end(), kind, KindBefore);
    if (at != registration.kinds.end() && at->kind == kind)
        return;
    // Grown by one at a time: the kinds are registered once, when a component starts, and kept.
    const size_t index = size_t(at - registration.kinds.begin());
    registration.kinds.reserve(registration.kinds.size() + 1);
    registration.kinds.insert(registration.kinds.begin() + std::ptrdiff_t(index),
                              RegisteredKind{kind, nullptr});
}

bool CCallbackManager::Unregister(uint32_t kind, QvxCallback function, uint64_t context) {
    InUseCounter counter;
    bool anyLeft = false;
    {
        ScopedLock hold(lock_);
        auto byFunction = registrations_.find(reinterpret_cast<uintptr_t>(function));
        if (byFunction == registrations_.end())
            return !registrations_.empty();
        auto byContext = byFunction->second.find(context);
        if (byContext == byFunction->second.end())
            return !registrations_.empty();
        Registration& registration = byContext->second;
        auto registered = registration.Find(kind);
        if (registered == registration.kinds.end())
            return !registrations_.empty();
        counter = std::move(registered->inUse);
        registration.kinds.erase(registered);
        if (registration.kinds.empty())
            byFunction->second.erase(byContext);
        if (byFunction->second.empty())
            registrations_.erase(byFunction);
        anyLeft = !registrations_.empty();
    }
    // A delivery of this very registration may still be running; its function must be allowed to
    // finish before the caller assumes it will not be called any more.
    if (counter && counter->load() > 0) {
        const uint64_t start = GetCurrentTimeMs();
        while (counter->load() > 0 && GetCurrentTimeMs() - start <= kUnregisterWaitMs)
            Sleep(kUnregisterPollMs);
    }
    return anyLeft;
}

void CCallbackManager::Clear(CriticalSection* externalLock) {
    externalLock_ = externalLock;
    ScopedLock hold(lock_);
    registrations_.clear();
}

void CCallbackManager::BeginDelivery() {
    ScopedLock hold(lock_);
    ++pendingCount_;
    ResetEvent(idleEvent_);
}

void CCallbackManager::FinishDelivery(Handle* done) {
    {
        ScopedLock hold(lock_);
        if (pendingCount_ > 0 && --pendingCount_ == 0)
            SetEvent(idleEvent_);
    }
    if (done != nullptr && *done != kNullHandle)
        SetEvent(*done);
}

void CCallbackManager::OnEvent(uint32_t kind, const void* data, uint32_t size, uint32_t mask, Handle* done) {
    std::vector<StartedDelivery> started;
    {
        ScopedLock hold(lock_);
        if (WaitForSingleObject(stopEvent_, 0) == kWaitObject0) {
            if (pendingCount_ > 0 && --pendingCount_ == 0)
                SetEvent(idleEvent_);
            if (done != nullptr && *done != kNullHandle)
                SetEvent(*done);
            return;
        }
        for (auto& [functionKey, byContext] : registrations_) {
            for (auto& [context, registration] : byContext) {
                auto registered = registration.Find(kind);
                if (registered == registration.kinds.end() ||
                    !PassesDeliveryMask(mask, kind, registration.deliveryClass))
                    continue;
                if (!registered->inUse)
                    registered->inUse = NewCounter();
                InUseCounter counter = registered->inUse;
                auto function = reinterpret_cast<QvxCallback>(functionKey);
                std::shared_ptr<DeliveryTask> task =
                    MakeTask(kind, data, size, context, function, registration, counter);
                if (!task)
                    continue;
                // Room first: a thread once started must be joined, so no allocation may fail
                // between its start and its entry here.
                try {
                    started.reserve(started.size() + 1);
                } catch (const std::bad_alloc&) {
                    continue;
                }
                if (counter)
                    counter->fetch_add(1);
                auto* argument = new (std::nothrow) std::shared_ptr<DeliveryTask>(task);
                Handle thread = argument != nullptr ? BeginThread(DeliveryThread, argument) : kNullHandle;
                if (thread == kNullHandle) {
                    delete argument;
                    GiveBack(counter);
                    continue;
                }
                started.push_back({thread, task});
            }
        }
    }
    size_t next = 0;
    for (; next < started.size(); ++next) {
        Handle waits[2] = {started[next].thread, stopEvent_};
        if (WaitForMultipleObjects(2, waits, false, kInfinite) != kWaitObject0)
            break;
        GiveBack(*started[next].task);
        CloseHandle(started[next].thread);
    }
    if (next < started.size()) {
        // Stopped: every remaining callback gets the same grace period, then is abandoned. An
        // abandoned thread holds its own reference to its task, so nothing it uses goes away.
        const uint64_t deadline = GetCurrentTimeMs() + kStoppedDeliveryGraceMs;
        for (; next < started.size(); ++next) {
            const uint64_t now = GetCurrentTimeMs();
            const uint32_t left = now < deadline ? uint32_t(deadline - now) : 0;
            JoinOrAbandon(&started[next].thread, kNullHandle, left,
                          u"--,,,CCallbackManager::OnEvent,TerminateThread");
            GiveBack(*started[next].task);
        }
    }
    FinishDelivery(done);
}

void CCallbackManager::Stop() {
    SetEvent(stopEvent_);
}

bool CCallbackManager::WaitIdle(uint32_t timeoutMs) {
    return WaitForSingleObject(idleEvent_, timeoutMs) == kWaitObject0;
}

bool CCallbackManager::HasRegistrations() {
    ScopedLock hold(lock_);
    return !registrations_.empty();
}

bool CCallbackManager::HasRegistrationFor(uint32_t kind) {
    ScopedLock hold(lock_);
    for (const auto& byFunction : registrations_) {
        for (const auto& byContext : byFunction.second) {
            if (byContext.second.Has(kind))
                return true;
        }
    }
    return false;
}

int64_t CCallbackManager::DeliveryClassOf(QvxCallback function, uint64_t context) {
    ScopedLock hold(lock_);
    auto byFunction = registrations_.find(reinterpret_cast<uintptr_t>(function));
    if (byFunction == registrations_.end())
        return -1;
    auto byContext = byFunction->second.find(context);
    return byContext == byFunction->second.end() ? -1 : int64_t(byContext->second.deliveryClass);
}

}  // namespace qvx
