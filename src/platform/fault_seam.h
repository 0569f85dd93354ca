// Fault points: the platform operations that a test can make fail on purpose, to prove that every
// caller turns the failure into a result code.
//
// Which call fails is the test harness's choice, not this layer's: the library, each companion and
// a test executable each carry their own copy of the platform layer, with hidden symbols, so no
// counter kept in here could be set by a test for the library it loaded. Every copy asks instead
// the one process-wide hook, QvxFaultHook, when a module of the process defines it (a test
// executable does, and exports it to the libraries it loads). In a process without the hook,
// nothing here ever fails. Allocation faults come from the same harness, through its replacement
// of the global operator new, which the loaded libraries share in the same way.
#pragma once

#include <cstdint>

namespace qvx {

enum class FaultPoint : uint32_t {
    kEventCreation = 1,  // CreateEvent
    kThreadStart = 2,    // BeginThread
};

// True when this call at the point must fail, as the process's fault hook decides.
bool InjectFault(FaultPoint point);

}  // namespace qvx

// The hook. point is a FaultPoint; module is an address inside the module whose copy of the
// platform layer asks, so that a harness can fail the calls of one module only. Non-zero: fail.
extern "C" uint32_t QvxFaultHook(uint32_t point, const void* module);
