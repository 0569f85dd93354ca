// Process attach and detach of libQuorvex: what the loader's notifications do on Windows happens
// here in the shared object's constructor and destructor.
#include "control/dispatcher_binding.h"
#include "interface/process_attach.h"
#include "platform/version.h"

QVX_DEFINE_FILE_VERSION(QVX_VERSION_MAJOR, QVX_VERSION_MINOR, QVX_VERSION_PATCH, QVX_VERSION_TWEAK);

namespace {

// Any address inside this module names the module (its own path, its version).
void ModuleAnchor() {}

__attribute__((constructor)) void OnProcessAttach() {
    // The exports reach the dispatcher, which is built on top of them, only through this link.
    qvx::InstallDispatcherLink(qvx::DispatcherBinding());
    qvx::ProcessAttach(reinterpret_cast<const void*>(&ModuleAnchor));
}

__attribute__((destructor)) void OnProcessDetach() {
    qvx::ProcessDetach(reinterpret_cast<const void*>(&ModuleAnchor));
}

}  // namespace
