// The registered service callbacks, one per (kind, handle). Calls are made without any lock of
// the service held, so a callback may call back into the service; once Remove returns, the
// removed function is not called again (Remove waits for calls that are running, except a call
// on the removing thread itself, which is the caller's own frame).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quorvex/abi/svtif.h"

namespace svt {

class CCallbackTable {
  public:
    CCallbackTable() = default;
    virtual ~CCallbackTable() = default;
    CCallbackTable(const CCallbackTable&) = delete;
    CCallbackTable& operator=(const CCallbackTable&) = delete;

    // Adds or replaces the registration of (kind, handle). False when out of memory.
    bool Add(uint32_t kind, uint64_t handle, SvtServiceCallback function, void* context);
    // False when there was no such registration.
    bool Remove(uint32_t kind, uint64_t handle);
    // Removes every registration of a handle; allocates nothing.
    void RemoveHandle(uint64_t handle);
    bool Has(uint32_t kind, uint64_t handle);

    // Calls the registration of (kind, handle), if any.
    void Call(uint32_t kind, uint64_t handle, uint32_t code, const std::vector<uint32_t>& values,
              const std::vector<uint8_t>& data);

  private:
    struct Registration {
        uint32_t kind;
        uint64_t handle;
        SvtServiceCallback function;
        void* context;
        bool removed = false;
        int running = 0;
    };
    using RegistrationPtr = std::shared_ptr<Registration>;

    void MarkRemovedAndWait(std::unique_lock<std::mutex>& guard, const RegistrationPtr& registration);

    std::mutex mutex_;
    std::condition_variable callEnded_;
    std::vector<RegistrationPtr> registrations_;
};

}  // namespace svt
