#include "thread_module.h"

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// Code that is still the module's after the release: the thread must not return into unmapped
// pages.
__attribute__((noinline)) uint32_t Checksum(uint32_t rounds) {
    volatile uint32_t sum = 0;
    for (uint32_t i = 0; i < rounds; ++i)
        sum = sum * 31 + i;
    return sum;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ModuleBlockingProc(void* argument) {
    auto* gate = static_cast<ModuleGate*>(argument);
    gate->entered.store(true);
    while (!gate->release.load())
        qvx::Sleep(1);
    qvx::Sleep(50);  // the test unloads meanwhile; on an unloaded module this is where it crashes
    Checksum(100000);
    gate->done.store(true);
    return 3;
}

extern "C" __attribute__((visibility("default"))) bool ModuleStartThread(ModuleGate* gate) {
    qvx::Handle thread = qvx::BeginThread(&ModuleBlockingProc, gate);
    if (thread == qvx::kNullHandle)
        return false;
    qvx::CloseHandle(thread);
    return true;
}
