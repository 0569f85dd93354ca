// The test side of the fault seam: makes the Nth allocation, event creation or thread start fail.
//
// Linking this into a test executable replaces the global operator new and delete of the whole
// process (the libraries it loads use them too) and defines the platform layer's QvxFaultHook,
// exported so that every loaded copy of the platform layer asks it. Counting is limited to calls
// from the code of one module (the library under test) and, unless asked otherwise, to the thread
// that armed the seam: the calls of that thread follow its own path through the library, so the
// Nth call is the same point from one run to the next. A fault fires once; the calls after it
// succeed again.
//
// Allocations made for the module by code outside it (members of the standard library that it
// exports ready-made) are not counted: the caller of operator new is then the standard library.
//
// With QVX_FAULT_BACKTRACE set in the environment, each
// fault that fires prints the stack of the failing call to standard error.
#pragma once

#include <cstdint>

namespace qvxtest {

enum class Fault {
    kAllocation,         // every operator new
    kNothrowAllocation,  // new (std::nothrow) only: the allocations whose failure is a null pointer
    kEventCreation,
    kThreadStart,
};

class FaultSeam {
  public:
    // Only calls from code of the module that holds address count; false when no loaded module
    // holds it.
    static bool LimitToModuleOf(const void* address);
    // The nth counted call from now on (1 = the next) fails; counted on the calling thread only,
    // or on every thread.
    static void Arm(Fault fault, uint64_t nth, bool everyThread = false);
    static void Disarm();
    // Calls counted since Arm, and whether the armed one failed.
    static uint64_t Counted();
    static bool Fired();
};

}  // namespace qvxtest
