#include "interface/dispatcher_slot.h"

#include "interface/dispatcher_link.h"
#include "platform/sync.h"

namespace qvx {
namespace {

// The slot and its lock are never destroyed: threads of handles still open when the process exits
// may reach them after the static objects are gone.
CriticalSection& DispatcherLock() {
    static CriticalSection* lock = new CriticalSection;
    return *lock;
}

// Shared with the calls running in it, so that the Close that gives the last use back never
// destroys the dispatcher under a SendReceive or Ioctl of another thread.
std::shared_ptr<CInputOutputControl>& Dispatcher() {
    static auto* dispatcher = new std::shared_ptr<CInputOutputControl>;
    return *dispatcher;
}
uint32_t gUseCount = 0;

// Through the installed link, which makes it shared where its type is complete (a shared pointer
// made here, where it is opaque, would leave its weak_from_this empty).
std::shared_ptr<CInputOutputControl> CreateDispatcher() {
    const DispatcherLink& link = GetDispatcherLink();
    return link.create != nullptr ? link.create() : nullptr;
}

}  // namespace

std::shared_ptr<CInputOutputControl> AcquireDispatcherUse() {
    ScopedLock hold(DispatcherLock());
    if (gUseCount == 0)
        Dispatcher() = CreateDispatcher();
    if (!Dispatcher())
        return nullptr;
    ++gUseCount;
    return Dispatcher();
}

void ReleaseDispatcherUse() {
    std::shared_ptr<CInputOutputControl> last;  // destroyed outside the lock
    ScopedLock hold(DispatcherLock());
    if (gUseCount == 0)
        return;
    if (--gUseCount == 0)
        last = std::move(Dispatcher());
}

std::shared_ptr<CInputOutputControl> CurrentDispatcher() {
    ScopedLock hold(DispatcherLock());
    return gUseCount != 0 ? Dispatcher() : nullptr;
}

uint32_t DispatcherUseCount() {
    ScopedLock hold(DispatcherLock());
    return gUseCount;
}

}  // namespace qvx
