// A module that tests load and unload while threads run its code, the way the library loads and
// unloads its companions.
#pragma once

#include <atomic>
#include <cstdint>

struct ModuleGate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
};

extern "C" {
// Blocks in the module's code until release, then runs more of it and returns 3.
using ModuleBlockingProcFn = uint32_t (*)(void* gate);
// Starts ModuleBlockingProc on a thread of the module's own (its copy of the platform layer)
// and forgets the handle. True when the thread started.
using ModuleStartThreadFn = bool (*)(ModuleGate* gate);
}
