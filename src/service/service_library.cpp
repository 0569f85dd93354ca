#include "service/service_library.h"

#include "platform/sync.h"
#include "platform/wide.h"
#include "quorvex/quorvex.h"

namespace qvx {

ServiceEntryPoints gServiceApi;

const QvxChar kServiceLibraryPath[] = u"%ProgramFiles%\\TAVON\\Sorvent\\SVTIF.DLL";

namespace {

const QvxChar kServiceFolder[] = u"%ProgramFiles%\\TAVON\\Sorvent\\";
const QvxChar kServiceFileName[] = u"SVTIF.DLL";

// The service lock guards the reference count. It lives as long as the process so that a late
// TerminateService after detach finds a lock, not freed memory; "created at load" is the moment
// the count becomes meaningful.
CriticalSection& ServiceLock() {
    static CriticalSection* lock = new CriticalSection();
    return *lock;
}

uint32_t gServiceUsers = 0;

template <typename Fn>
void LookUp(Module module, const char* name, Fn* slot) {
    *slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

bool LoadServiceLibrary() {
    if (gServiceApi.module != nullptr)
        return true;
    ScopedLock guard(ServiceLock());
    QvxChar path[kMaxPath] = {};
    ExpandEnvironmentStrings(kServiceFolder, path, kMaxPath);
    WideAppend(path, kMaxPath, kServiceFileName);
    Module module = LoadLibrary(path);
    if (module == nullptr)
        return false;
    ServiceEntryPoints& api = gServiceApi;
    LookUp(module, "SVT_Initialize", &api.SVT_Initialize);
    LookUp(module, "SVT_Terminate", &api.SVT_Terminate);
    LookUp(module, "SVT_RegisterCallback", &api.SVT_RegisterCallback);
    LookUp(module, "SVT_UnRegisterCallback", &api.SVT_UnRegisterCallback);
    LookUp(module, "SVT_Open", &api.SVT_Open);
    LookUp(module, "SVT_Close", &api.SVT_Close);
    LookUp(module, "SVT_Lock", &api.SVT_Lock);
    LookUp(module, "SVT_Unlock", &api.SVT_Unlock);
    LookUp(module, "SVT_Send", &api.SVT_Send);
    LookUp(module, "SVT_ExtendFunction", &api.SVT_ExtendFunction);
    LookUp(module, "SVT_GetProperty", &api.SVT_GetProperty);
    LookUp(module, "SVT_SetProperty", &api.SVT_SetProperty);
    LookUp(module, "SVT_GetCapability", &api.SVT_GetCapability);
    LookUp(module, "SVT_CancelOperation", &api.SVT_CancelOperation);
    LookUp(module, "SVT_ResumeSending", &api.SVT_ResumeSending);
    LookUp(module, "SVT_ResetDevice", &api.SVT_ResetDevice);
    LookUp(module, "SVT_Notify", &api.SVT_Notify);
    LookUp(module, "SVT_GetSVTVersion", &api.SVT_GetSVTVersion);
    api.module = module;
    gServiceUsers = 0;
    return true;
}

void UnloadServiceLibrary() {
    if (gServiceApi.module == nullptr)
        return;
    ScopedLock guard(ServiceLock());
    Module module = gServiceApi.module;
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
    if (result == 0)
        gServiceUsers = 1;
    return result;
}

uint32_t TerminateService() {
    ScopedLock guard(ServiceLock());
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
    gServiceUsers = 0;
    return result;
}

uint32_t ServiceReferenceCount() {
    ScopedLock guard(ServiceLock());
    return gServiceUsers;
}

}  // namespace qvx
