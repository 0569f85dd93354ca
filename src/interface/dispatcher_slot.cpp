#include "interface/dispatcher_slot.h"

#include <new>

#include "control/input_output_control.h"
#include "platform/sync.h"

namespace qvx {
namespace {

CriticalSection& DispatcherLock() {
    static CriticalSection lock;
    return lock;
}

// Shared with the calls running in it, so that the Close that gives the last use back never
// destroys the dispatcher under a SendReceive or Ioctl of another thread.
std::shared_ptr<CInputOutputControl> gDispatcher;
uint32_t gUseCount = 0;

}  // namespace

std::shared_ptr<CInputOutputControl> AcquireDispatcherUse() {
    ScopedLock hold(DispatcherLock());
    if (gUseCount == 0)
        gDispatcher.reset(new (std::nothrow) CInputOutputControl);
    if (!gDispatcher)
        return nullptr;
    ++gUseCount;
    return gDispatcher;
}

void ReleaseDispatcherUse() {
    std::shared_ptr<CInputOutputControl> last;  // destroyed outside the lock
    ScopedLock hold(DispatcherLock());
    if (gUseCount == 0)
        return;
    if (--gUseCount == 0)
        last = std::move(gDispatcher);
}

std::shared_ptr<CInputOutputControl> CurrentDispatcher() {
    ScopedLock hold(DispatcherLock());
    return gUseCount != 0 ? gDispatcher : nullptr;
}

uint32_t DispatcherUseCount() {
    ScopedLock hold(DispatcherLock());
    return gUseCount;
}

}  // namespace qvx
