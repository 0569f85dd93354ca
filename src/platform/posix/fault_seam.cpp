#include "platform/fault_seam.h"

// Weak and of default visibility: resolved at load time to the hook of whatever module of the
// process defines it, and null when none does.
extern "C" __attribute__((weak, visibility("default"))) uint32_t QvxFaultHook(uint32_t point,
                                                                              const void* module);

namespace qvx {

bool InjectFault(FaultPoint point) {
    if (QvxFaultHook == nullptr)
        return false;
    // Any address of this copy of the platform layer names the module that holds it.
    return QvxFaultHook(static_cast<uint32_t>(point), reinterpret_cast<const void*>(&InjectFault)) != 0;
}

}  // namespace qvx
