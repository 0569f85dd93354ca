// The watcher of port configuration events for instances that wait for their port. So far it keeps
// which handles wait; the delivery of configuration events (the service's kind 3 callback, the
// queue thread and event 0x70001) comes with the watcher's own change.
#pragma once

#include <cstdint>
#include <set>

#include "platform/sync.h"

namespace qvx {

class CInputOutputControl;

class CPortConfigStatusManager {
  public:
    CPortConfigStatusManager() = default;
    virtual ~CPortConfigStatusManager() = default;
    CPortConfigStatusManager(const CPortConfigStatusManager&) = delete;
    CPortConfigStatusManager& operator=(const CPortConfigStatusManager&) = delete;

    void Start(uint64_t handle, CInputOutputControl* dispatcher);
    void Exit(uint64_t handle);
    bool IsWatching(uint64_t handle);

  private:
    CriticalSection lock_;
    std::set<uint64_t> handles_;
};

}  // namespace qvx
