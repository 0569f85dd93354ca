#include "control/port_config_status_manager.h"

namespace qvx {

void CPortConfigStatusManager::Start(uint64_t handle, CInputOutputControl* /*dispatcher*/) {
    ScopedLock hold(lock_);
    handles_.insert(handle);
}

void CPortConfigStatusManager::Exit(uint64_t handle) {
    ScopedLock hold(lock_);
    handles_.erase(handle);
}

bool CPortConfigStatusManager::IsWatching(uint64_t handle) {
    ScopedLock hold(lock_);
    return handles_.count(handle) != 0;
}

}  // namespace qvx
