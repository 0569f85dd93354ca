#include "service/port_setup_library.h"

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/wide.h"
#include "quorvex/quorvex.h"
#include "service/busy_retry.h"
#include "service/service_folder.h"

namespace qvx {

PortSetupEntryPoints gPortSetupApi;

namespace {

const QvxChar kPortSetupFileName[] = u"PortSetup.DLL";
constexpr uint32_t kEnumCalls = 10;

// Whether a port listing answer calls for another try. A size answer without a usable count
// (none, or the very count that was too small) and a fetch whose count differs from the one
// asked with (the list changed since the size query) are repeated, like the busy answers.
bool ListingWantsRetry(uint32_t result, uint32_t countIn, uint32_t countOut) {
    if (IsServiceBusy(result))
        return true;
    if (result == QVX_E_INSUFFICIENT_BUFFER)
        return countOut == 0 || (countIn != 0 && countOut == countIn);
    if (result == 0)
        return countIn != 0 && countOut != countIn;
    return false;
}

}  // namespace

bool LoadPortSetupLibrary() {
    if (gPortSetupApi.module != nullptr)
        return true;
    QvxChar path[kMaxPath];
    Module module = ServiceLibraryPath(kPortSetupFileName, path) ? LoadLibrary(path) : nullptr;
    if (module == nullptr)
        return false;
    PortSetupEntryPoints& api = gPortSetupApi;
    LookUpEntryPoint(module, "SVT_EnumPortCapabilityValue", &api.SVT_EnumPortCapabilityValue);
    LookUpEntryPoint(module, "SVT_GetPortCapabilityRange", &api.SVT_GetPortCapabilityRange);
    LookUpEntryPoint(module, "SVT_GetPortCapabilityDefault", &api.SVT_GetPortCapabilityDefault);
    LookUpEntryPoint(module, "SVT_EnumPortName", &api.SVT_EnumPortName);
    LookUpEntryPoint(module, "SVT_AddPort", &api.SVT_AddPort);
    LookUpEntryPoint(module, "SVT_DelPort", &api.SVT_DelPort);
    LookUpEntryPoint(module, "SVT_GetPortConfigNumber", &api.SVT_GetPortConfigNumber);
    LookUpEntryPoint(module, "SVT_GetPortConfigString", &api.SVT_GetPortConfigString);
    LookUpEntryPoint(module, "SVT_SetPortConfigNumber", &api.SVT_SetPortConfigNumber);
    LookUpEntryPoint(module, "SVT_SetPortConfigString", &api.SVT_SetPortConfigString);
    LookUpEntryPoint(module, "SVT_DelPortConfig", &api.SVT_DelPortConfig);
    LookUpEntryPoint(module, "SVT_EnumCustomValue", &api.SVT_EnumCustomValue);
    LookUpEntryPoint(module, "SVT_GetCustomValueNumber", &api.SVT_GetCustomValueNumber);
    LookUpEntryPoint(module, "SVT_GetCustomValueString", &api.SVT_GetCustomValueString);
    LookUpEntryPoint(module, "SVT_GetCustomValueBinary", &api.SVT_GetCustomValueBinary);
    LookUpEntryPoint(module, "SVT_SetCustomValueNumber", &api.SVT_SetCustomValueNumber);
    LookUpEntryPoint(module, "SVT_SetCustomValueString", &api.SVT_SetCustomValueString);
    LookUpEntryPoint(module, "SVT_SetCustomValueBinary", &api.SVT_SetCustomValueBinary);
    LookUpEntryPoint(module, "SVT_DelCustomValue", &api.SVT_DelCustomValue);
    LookUpEntryPoint(module, "SVT_BeginPortTransaction", &api.SVT_BeginPortTransaction);
    LookUpEntryPoint(module, "SVT_EndPortTransaction", &api.SVT_EndPortTransaction);
    api.module = module;
    return true;
}

void UnloadPortSetupLibrary() {
    if (gPortSetupApi.module == nullptr)
        return;
    Module module = gPortSetupApi.module;
    gPortSetupApi = PortSetupEntryPoints();
    FreeLibrary(module);
}

uint32_t EnumPortNameWithRetry(const QvxChar* remoteAddress, uint32_t* count, QvxChar* buffer) {
    if (count == nullptr)
        return QVX_E_INVALID_PARAMETER;
    const uint32_t countIn = *count;
    uint32_t result = QVX_E_NOT_AVAILABLE;
    for (uint32_t call = 0; call < kEnumCalls; ++call) {
        if (call != 0)
            Sleep(kBusyRetryDelayMs);
        portsetup::EnumPortNameFn enumerate = gPortSetupApi.SVT_EnumPortName;
        if (enumerate == nullptr)
            return QVX_E_NOT_AVAILABLE;
        // Every call is asked with the caller's count: the library writes the current count back
        // and a changed list must not be read with a count that the buffer cannot hold.
        *count = countIn;
        result = enumerate(remoteAddress, count, buffer);
        if (!ListingWantsRetry(result, countIn, *count))
            break;
    }
    return result;
}

}  // namespace qvx
