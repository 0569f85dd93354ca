// The thread slots of the customer display pass-through, inside the send engine: what a slot
// holds and what one run of its thread shares with the engine. Internal to the send engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "device/send_event.h"
#include "platform/sync.h"

namespace qvx {

// One run of a pass-through thread. Shared by the slot, the engine's list of runs and the thread,
// so that a run whose thread was given up on stays whole until that thread has returned.
struct CSendEvent::PassThroughRun {
    CSendEvent* engine = nullptr;
    uint32_t jobValue = 0;
    bool activeResponse = false;
    std::atomic<uint32_t> cancel{0};
    std::atomic<uint32_t> finished{0};
    // Set by the thread as its last step, after which it no longer touches the engine.
    Handle done = CreateEvent(false);

    PassThroughRun() = default;
    ~PassThroughRun() { CloseHandle(done); }
    PassThroughRun(const PassThroughRun&) = delete;
    PassThroughRun& operator=(const PassThroughRun&) = delete;
};

struct CSendEvent::PassThroughSlot {
    // Serialises a start and a stop of this slot that come at the same time from two clients.
    CriticalSection lock;
    Handle thread = kNullHandle;
    std::shared_ptr<PassThroughRun> run;
};

}  // namespace qvx
