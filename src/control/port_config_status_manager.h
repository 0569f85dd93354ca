// The watcher of port configuration events for the instances that wait for their port (opened on
// a family without a device, "pipe://QK/"). While at least one such instance is open it holds
// one subscription of the process to the service's port configuration events (callback kind 3),
// queues them, and on its own thread marks each reported port as one of the receipt printer
// family ("Port.DeviceType" bit 0 at "QK/<port>") and tells every waiting instance with event
// 0x70001 (data "QK/<port>" with its zero).
//
// Two settings values gate the handling ("Enable PnP Install" and "Enable PnP Install 5" of the
// print monitor's key): when the key exists and neither value is 1, events are dropped unwritten
// and undelivered.
//
// Threads: Start and Exit come from Open and Close on applications' threads, the service calls
// OnPortConfigEvent on its own, the queue thread delivers. The clients list and the queue are
// guarded by one lock that is never held while delivering or waiting; Start and Exit are
// serialized by a second one, never held while the queue thread is waited for. What the queue
// thread uses is shared with it (the watcher's state, its events and, while it delivers, the
// dispatcher), so a thread abandoned at the last Exit finds it alive until it returns.
#pragma once

#include <cstdint>
#include <memory>

namespace qvx {

class CInputOutputControl;

// The service event codes the watcher acts on.
constexpr uint32_t kPortEventAdded = 0x80000000;    // a port was added to the port store
constexpr uint32_t kPortEventArrived = 0x80000001;  // a configured port's device appeared
constexpr uint32_t kPortConfiguredEvent = 0x70001;

extern const char16_t kPrintMonitorKey[];  // the settings key of the two gate values

class CPortConfigStatusManager {
  public:
    CPortConfigStatusManager();
    virtual ~CPortConfigStatusManager();
    CPortConfigStatusManager(const CPortConfigStatusManager&) = delete;
    CPortConfigStatusManager& operator=(const CPortConfigStatusManager&) = delete;

    // An instance of handle starts waiting; events go through dispatcher (not owned; it owns the
    // watcher). The first start subscribes and starts the queue thread.
    void Start(uint64_t handle, CInputOutputControl* dispatcher);
    // The instance stops waiting (handle 0: only the count). The last exit unsubscribes, stops
    // the queue thread (JoinOrAbandon: 5000 ms, then a forced end) and drops what is queued.
    void Exit(uint64_t handle);
    bool IsWatching(uint64_t handle);
    // True while the service subscription is held.
    bool IsSubscribed();
    // How many queued events the queue thread has taken care of, delivered or dropped (for
    // diagnostics: a caller can wait for an event to be done with).
    uint64_t GetHandledCount();

    // The service's callback (kind 3); context is the watcher's shared state. Only copies and
    // queues.
    static uint32_t OnPortConfigEvent(uint32_t code, uint32_t count, const uint32_t* values, uint32_t size,
                                      const void* data, void* context);

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace qvx
