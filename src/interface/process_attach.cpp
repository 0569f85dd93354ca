#include "interface/process_attach.h"

#include <atomic>

#include "diag/thread_stop.h"
#include "interface/library_state.h"
#include "service/port_setup_library.h"
#include "service/service_library.h"

namespace qvx {
namespace {

std::atomic<const void*> gModuleAnchor{nullptr};
std::atomic<bool> gUsable{false};

}  // namespace

bool ProcessAttach(const void* moduleAnchor) {
    gModuleAnchor.store(moduleAnchor);
    // An exception that ends one of the library's threads leaves a line in the trace.
    TraceThreadExceptions();
    bool loaded = false;
    if (LoadPortSetupLibrary()) {
        loaded = LoadServiceLibrary();
        if (!loaded)
            UnloadPortSetupLibrary();
    }
    // The registry and dispatcher locks are function-local statics, created on first use.
    gUsable.store(loaded);
    return loaded;
}

void ProcessDetach(const void* moduleAnchor) {
    gModuleAnchor.store(moduleAnchor);
    if (!gUsable.exchange(false))
        return;
    // Handles still open are not closed here. Their ports keep the service's threads running, and
    // unmapping the service's code under those threads would crash the exiting process; the
    // companions stay loaded then and go with the process.
    if (ServiceReferenceCount() != 0)
        return;
    UnloadServiceLibrary();
    UnloadPortSetupLibrary();
}

const void* ModuleAnchor() {
    return gModuleAnchor.load();
}

bool IsLibraryUsable() {
    return gUsable.load();
}

void SetLibraryUsableForTest(bool usable) {
    gUsable.store(usable);
}

}  // namespace qvx
