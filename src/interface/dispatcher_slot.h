// The one dispatcher of the process and its use count: created by the first Open, destroyed by the
// Close that gives its last use back.
#pragma once

#include <cstdint>
#include <memory>

namespace qvx {

class CInputOutputControl;

// Creates the dispatcher when the count is 0, raises the count and returns it; null (count
// unchanged) when it could not be created.
std::shared_ptr<CInputOutputControl> AcquireDispatcherUse();
// Lowers the count; at 0 the slot lets go of the dispatcher, which is destroyed once no call that
// is still running in it holds it.
void ReleaseDispatcherUse();
// The dispatcher while the count is above 0, else null.
std::shared_ptr<CInputOutputControl> CurrentDispatcher();
uint32_t DispatcherUseCount();

}  // namespace qvx
