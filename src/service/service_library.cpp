/*
 * Fills the global entry-point table from the loaded module and counts the users that share one
 * service initialization. Loading has to come first, since InitializeService and TerminateService
 * take their function pointers from that table. Calls that find other users only move the count
 * and never reach the service. Loading, unloading and counting change their state under one lock.
 */
#include "service/service_library.h"

#include "platform/sync.h"
#include "platform/wide.h"
#include "quorvex/quorvex.h"
#include "service/service_folder.h"

namespace qvx {

ServiceEntryPoints gServiceApi;

namespace {

const QvxChar kServiceFileName[] = u"SVTIF.DLL";

// The service lock guards the reference count. It is never deleted, so that a TerminateService
// that races the detach finds a lock rather than freed memory.
CriticalSection& ServiceLock() {
    // A function-local static is constructed once even when two threads arrive together, so both
    // get the same lock.
    static CriticalSection* lock = new CriticalSection();
    return *lock;
}

uint32_t gServiceUsers = 0;

}  // namespace

bool LoadServiceLibrary() {
    if (gServiceApi.module != nullptr)
        return true;
    ScopedLock guard(ServiceLock());
    QvxChar path[kMaxPath];
    Module module = ServiceLibraryPath(kServiceFileName, path) ? LoadLibrary(path) : nullptr;
    if (module == nullptr)
        return false;
    ServiceEntryPoints& api = gServiceApi;
    LookUpEntryPoint(module, "SVT_Initialize", &api.SVT_Initialize);
    LookUpEntryPoint(module, "SVT_Terminate", &api.SVT_Terminate);
    LookUpEntryPoint(module, "SVT_RegisterCallback", &api.SVT_RegisterCallback);
    LookUpEntryPoint(module, "SVT_UnRegisterCallback", &api.SVT_UnRegisterCallback);
    LookUpEntryPoint(module, "SVT_Open", &api.SVT_Open);
    LookUpEntryPoint(module, "SVT_Close", &api.SVT_Close);
    LookUpEntryPoint(module, "SVT_Lock", &api.SVT_Lock);
    LookUpEntryPoint(module, "SVT_Unlock", &api.SVT_Unlock);
    LookUpEntryPoint(module, "SVT_Send", &api.SVT_Send);
    LookUpEntryPoint(module, "SVT_ExtendFunction", &api.SVT_ExtendFunction);
    LookUpEntryPoint(module, "SVT_GetProperty", &api.SVT_GetProperty);
    LookUpEntryPoint(module, "SVT_SetProperty", &api.SVT_SetProperty);
    LookUpEntryPoint(module, "SVT_GetCapability", &api.SVT_GetCapability);
    LookUpEntryPoint(module, "SVT_CancelOperation", &api.SVT_CancelOperation);
    LookUpEntryPoint(module, "SVT_ResumeSending", &api.SVT_ResumeSending);
    LookUpEntryPoint(module, "SVT_ResetDevice", &api.SVT_ResetDevice);
    LookUpEntryPoint(module, "SVT_Notify", &api.SVT_Notify);
    LookUpEntryPoint(module, "SVT_GetSVTVersion", &api.SVT_GetSVTVersion);
    // Stored after the lookups: a non-null module is what load and unload take as the mark of a
    // filled table.
    api.module = module;
    gServiceUsers = 0;
    return true;
}

void UnloadServiceLibrary() {
    if (gServiceApi.module == nullptr)
        return;
    ScopedLock guard(ServiceLock());
    Module module = gServiceApi.module;
    // The module is copied out first because this assignment clears it too. Clearing before
    // FreeLibrary leaves no table entry pointing into an unloaded module.
    gServiceApi = ServiceEntryPoints();
    FreeLibrary(module);
    gServiceUsers = 0;
}

uint32_t InitializeService() {
    ScopedLock guard(ServiceLock());
    if (gServiceUsers != 0) {
        ++gServiceUsers;
        return 0;
    }
    SvtInitializeFn initialize = gServiceApi.SVT_Initialize;
    if (initialize == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint32_t result = initialize();
    // A failed start leaves the count at 0, so the next caller tries SVT_Initialize again.
    if (result == 0)
        gServiceUsers = 1;
    return result;
}

uint32_t TerminateService() {
    ScopedLock guard(ServiceLock());
    // With three users, the first two calls lower the count from 3 to 1 and the third goes on to
    // SVT_Terminate.
    if (gServiceUsers > 1) {
        --gServiceUsers;
        return 0;
    }
    if (gServiceUsers == 0)
        return QVX_E_NOT_AVAILABLE;
    SvtTerminateFn terminate = gServiceApi.SVT_Terminate;
    if (terminate == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint32_t result = terminate();
    // The count drops to 0 whatever SVT_Terminate answered, so the next InitializeService starts
    // the service anew.
    gServiceUsers = 0;
    return result;
}

uint32_t ServiceReferenceCount() {
    ScopedLock guard(ServiceLock());
    return gServiceUsers;
}

}  // namespace qvx
