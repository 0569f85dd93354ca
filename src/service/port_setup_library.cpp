#include "service/port_setup_library.h"

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/wide.h"
#include "quorvex/quorvex.h"
#include "service/busy_retry.h"

namespace qvx {

PortSetupEntryPoints gPortSetupApi;

const QvxChar kPortSetupLibraryPath[] = u"%ProgramFiles%\\TAVON\\Sorvent\\PortSetup.DLL";

namespace {

const QvxChar kServiceFolder[] = u"%ProgramFiles%\\TAVON\\Sorvent\\";
const QvxChar kPortSetupFileName[] = u"PortSetup.DLL";
constexpr uint32_t kEnumCalls = 10;

template <typename Fn>
void LookUp(Module module, const char* name, Fn* slot) {
    *slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
}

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
    QvxChar path[kMaxPath] = {};
    ExpandEnvironmentStrings(kServiceFolder, path, kMaxPath);
    WideAppend(path, kMaxPath, kPortSetupFileName);
    Module module = LoadLibrary(path);
    if (module == nullptr)
        return false;
    PortSetupEntryPoints& api = gPortSetupApi;
    LookUp(module, "SVT_EnumPortCapabilityValue", &api.SVT_EnumPortCapabilityValue);
    LookUp(module, "SVT_GetPortCapabilityRange", &api.SVT_GetPortCapabilityRange);
    LookUp(module, "SVT_GetPortCapabilityDefault", &api.SVT_GetPortCapabilityDefault);
    LookUp(module, "SVT_EnumPortName", &api.SVT_EnumPortName);
    LookUp(module, "SVT_AddPort", &api.SVT_AddPort);
    LookUp(module, "SVT_DelPort", &api.SVT_DelPort);
    LookUp(module, "SVT_GetPortConfigNumber", &api.SVT_GetPortConfigNumber);
    LookUp(module, "SVT_GetPortConfigString", &api.SVT_GetPortConfigString);
    LookUp(module, "SVT_SetPortConfigNumber", &api.SVT_SetPortConfigNumber);
    LookUp(module, "SVT_SetPortConfigString", &api.SVT_SetPortConfigString);
    LookUp(module, "SVT_DelPortConfig", &api.SVT_DelPortConfig);
    LookUp(module, "SVT_EnumCustomValue", &api.SVT_EnumCustomValue);
    LookUp(module, "SVT_GetCustomValueNumber", &api.SVT_GetCustomValueNumber);
    LookUp(module, "SVT_GetCustomValueString", &api.SVT_GetCustomValueString);
    LookUp(module, "SVT_GetCustomValueBinary", &api.SVT_GetCustomValueBinary);
    LookUp(module, "SVT_SetCustomValueNumber", &api.SVT_SetCustomValueNumber);
    LookUp(module, "SVT_SetCustomValueString", &api.SVT_SetCustomValueString);
    LookUp(module, "SVT_SetCustomValueBinary", &api.SVT_SetCustomValueBinary);
    LookUp(module, "SVT_DelCustomValue", &api.SVT_DelCustomValue);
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
        SvtEnumPortNameFn enumerate = gPortSetupApi.SVT_EnumPortName;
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
