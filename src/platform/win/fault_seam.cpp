#include "platform/fault_seam.h"

#include "platform/win/win32.h"

namespace qvx {
namespace {

using FaultHookFn = uint32_t (*)(uint32_t point, const void* module);

// A test executable exports QvxFaultHook by name; the libraries it loads find it there. Looked up
// once: the executable of a process does not change.
FaultHookFn Hook() {
    static const FaultHookFn hook = reinterpret_cast<FaultHookFn>(
        reinterpret_cast<void*>(::GetProcAddress(GetModuleHandleW(nullptr), "QvxFaultHook")));
    return hook;
}

}  // namespace

bool InjectFault(FaultPoint point) {
    FaultHookFn hook = Hook();
    if (hook == nullptr)
        return false;
    // Any address of this copy of the platform layer names the module that holds it.
    return hook(static_cast<uint32_t>(point), reinterpret_cast<const void*>(&InjectFault)) != 0;
}

}  // namespace qvx
