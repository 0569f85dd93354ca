// Process attach and detach of Quorvex.dll. Without the service or the port setup library the
// library refuses to load, as a Windows library can: process attach fails and LoadLibrary
// reports it to the application.
#include <windows.h>

#include "control/dispatcher_binding.h"
#include "interface/process_attach.h"

namespace {

// Any address inside this module names the module (its own path, its version).
void ModuleAnchor() {}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Threads of the process have no business in here.
            DisableThreadLibraryCalls(instance);
            // The exports reach the dispatcher, which is built on top of them, only through this link.
            qvx::InstallDispatcherLink(qvx::DispatcherBinding());
            return qvx::ProcessAttach(reinterpret_cast<const void*>(&ModuleAnchor)) ? TRUE : FALSE;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved non-null) the other threads are gone already and the
            // companions may have been detached before this library: nothing is unloaded then.
            if (reserved == nullptr)
                qvx::ProcessDetach(reinterpret_cast<const void*>(&ModuleAnchor));
            return TRUE;
        default:
            return TRUE;
    }
}
