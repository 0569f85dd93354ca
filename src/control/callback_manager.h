// The callback registry of one handle and the delivery of one event to it: every matching
// registration gets a thread of its own, and the delivering thread waits until all of them have
// returned (or the registry is stopped, after which a stuck callback is abandoned).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"
#include "quorvex/quorvex.h"

namespace qvx {

// Counts the delivery threads of one (function, context, kind) that are running. Shared with the
// threads, so that an abandoned delivery never counts into freed memory.
using InUseCounter = std::shared_ptr<std::atomic<uint32_t>>;

// What a registration's context points to, when the registrant wants it kept alive for as long as
// a delivery to it runs: UnRegisterCallback gives up waiting after 5000 ms, and a callback still
// running then must not find its context freed. Null for the clients' registrations, whose
// context is theirs.
using ContextOwner = std::shared_ptr<void>;

// One registered kind of a (function, context) and its in-use counter. The counter is made with
// the kind's first delivery: a kind that was never delivered has no thread to count, and a handle
// registers a dozen kinds of which few ever arrive.
struct RegisteredKind {
    uint32_t kind = 0;
    InUseCounter inUse;
};

struct Registration {
    // The registered kinds in ascending order, each once. One block for all of them: the library's
    // own components register many kinds under one (function, context) and keep them for as long
    // as the handle is open.
    std::vector<RegisteredKind>::iterator Find(uint32_t kind);
    bool Has(uint32_t kind) const;

    uint32_t deliveryClass = 0;
    std::vector<RegisteredKind> kinds;
    ContextOwner owner;
};

// Whether an event of kind reaches a registration of deliveryClass while the handle's delivery
// mask is mask.
bool PassesDeliveryMask(uint32_t mask, uint32_t kind, uint32_t deliveryClass);

class CCallbackManager {
  public:
    CCallbackManager();
    // Stops, waits at most 10000 ms for deliveries in progress, frees everything.
    virtual ~CCallbackManager();
    CCallbackManager(const CCallbackManager&) = delete;
    CCallbackManager& operator=(const CCallbackManager&) = delete;

    // False when the constructor could not make the manager's events; such a manager is not used.
    bool HasEvents() const { return idleEvent_ != kNullHandle && stopEvent_ != kNullHandle; }
    // owner, when given, replaces the one recorded for (function, context); see ContextOwner.
    void Register(uint32_t kind, QvxCallback function, uint64_t context, uint32_t deliveryClass,
                  ContextOwner owner = nullptr);
    // Returns whether any registration is left. Waits (at most 5000 ms, outside the lock) for the
    // deliveries of the removed kind that are still running.
    bool Unregister(uint32_t kind, QvxCallback function, uint64_t context);
    void Clear(CriticalSection* externalLock);
    // Announces a delivery (pendingCount up, idleEvent reset); OnEvent ends it.
    void BeginDelivery();
    void OnEvent(uint32_t kind, const void* data, uint32_t size, uint32_t mask, Handle* done);
    void Stop();
    // Waits for no delivery to be in progress; true when idle within timeoutMs.
    bool WaitIdle(uint32_t timeoutMs);

    bool HasRegistrations();
    // Whether any registration takes events of kind.
    bool HasRegistrationFor(uint32_t kind);
    // The class of (function, context), or -1 when it is not registered (for tests and diagnostics).
    int64_t DeliveryClassOf(QvxCallback function, uint64_t context);

  private:
    void FinishDelivery(Handle* done);

    std::map<uintptr_t, std::map<uint64_t, Registration>> registrations_;
    CriticalSection lock_;
    Handle idleEvent_;
    Handle stopEvent_;
    CriticalSection* externalLock_ = nullptr;
    uint32_t pendingCount_ = 0;
};

}  // namespace qvx
