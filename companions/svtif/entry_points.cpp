// The eighteen entry points of the port communication service.
#include "port_service.h"
#include "quorvex/abi/svtif.h"

#if defined(_WIN32)
#define SVT_EXPORT extern "C"
#else
#define SVT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using svt::CPortService;

namespace {

// Nothing thrown leaves an entry point: the callers are C. The service's own code throws nothing,
// so whatever arrives here is out of memory (a container or string of the standard library), and
// the entry answers as for any other lack of memory. Below, what must not be cut short does not
// throw: a send gives the lock between processes back, Close and Terminate stop the devices, and
// a change of the lock or the verdict is answered as made (its notices are lost instead).
template <typename Body>
uint32_t Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return svt::kResultOutOfMemory;
    }
}

}  // namespace

SVT_EXPORT uint32_t SVT_Initialize() {
    return Guarded([&] { return CPortService::Instance().Initialize(); });
}

SVT_EXPORT uint32_t SVT_Terminate() {
    return Guarded([&] { return CPortService::Instance().Terminate(); });
}

SVT_EXPORT uint32_t SVT_RegisterCallback(uint32_t kind, uint64_t handle, SvtServiceCallback function,
                                         void* context) {
    return Guarded(
        [&] { return CPortService::Instance().RegisterCallback(kind, handle, function, context); });
}

SVT_EXPORT uint32_t SVT_UnRegisterCallback(uint32_t kind, uint64_t handle) {
    return Guarded([&] { return CPortService::Instance().UnRegisterCallback(kind, handle); });
}

SVT_EXPORT uint32_t SVT_Open(const char16_t* remoteAddress, const char16_t* deviceName,
                             const char16_t* clientName, uint32_t openMode, uint64_t* handle) {
    return Guarded([&] {
        return CPortService::Instance().Open(remoteAddress, deviceName, clientName, openMode, handle);
    });
}

SVT_EXPORT uint32_t SVT_Close(uint64_t handle) {
    return Guarded([&] { return CPortService::Instance().Close(handle); });
}

SVT_EXPORT uint32_t SVT_Lock(uint64_t handle, uint32_t timeoutMs) {
    // The lock is taken or refused at once; the time-out is the caller's wait for property 7,
    // which is already 1 when this returns 0.
    (void)timeoutMs;
    return Guarded([&] { return CPortService::Instance().Lock(handle); });
}

SVT_EXPORT uint32_t SVT_Unlock(uint64_t handle) {
    return Guarded([&] { return CPortService::Instance().Unlock(handle); });
}

SVT_EXPORT uint32_t SVT_Send(uint64_t handle, uint32_t sendMode, uint32_t operationId, uint32_t timeoutMs,
                             uint32_t length, const void* data, uint32_t* sent) {
    // Every send mode writes the bytes as given; the modes differ only in why the library sends.
    (void)sendMode;
    return Guarded(
        [&] { return CPortService::Instance().Send(handle, operationId, timeoutMs, length, data, sent); });
}

SVT_EXPORT uint32_t SVT_ExtendFunction(uint64_t handle, uint32_t category, uint32_t function,
                                       uint32_t parameter, uint32_t inputSize, const void* input,
                                       uint32_t outputSize, void* output) {
    (void)parameter;
    (void)inputSize;
    (void)input;
    (void)outputSize;
    (void)output;
    return Guarded([&] { return CPortService::Instance().ExtendFunction(handle, category, function); });
}

SVT_EXPORT uint32_t SVT_GetProperty(uint64_t handle, uint32_t id, uint64_t* value) {
    return Guarded([&] { return CPortService::Instance().GetProperty(handle, id, value); });
}

SVT_EXPORT uint32_t SVT_SetProperty(uint64_t handle, uint32_t scope, uint32_t id, uint64_t value) {
    return Guarded([&] { return CPortService::Instance().SetProperty(handle, scope, id, value); });
}

SVT_EXPORT uint32_t SVT_GetCapability(uint64_t handle, uint32_t id, uint64_t* value) {
    return Guarded([&] { return CPortService::Instance().GetCapability(handle, id, value); });
}

SVT_EXPORT uint32_t SVT_CancelOperation(uint64_t handle, uint32_t operation, uint32_t operationId) {
    return Guarded([&] { return CPortService::Instance().CancelOperation(handle, operation, operationId); });
}

SVT_EXPORT uint32_t SVT_ResumeSending(uint64_t handle) {
    return Guarded([&] { return CPortService::Instance().ResumeSending(handle); });
}

SVT_EXPORT uint32_t SVT_ResetDevice(uint64_t handle, uint32_t mode) {
    return Guarded([&] { return CPortService::Instance().ResetDevice(handle, mode); });
}

SVT_EXPORT uint32_t SVT_Notify(uint64_t handle, uint32_t count, const uint32_t* values) {
    return Guarded([&] { return CPortService::Instance().Notify(handle, count, values); });
}

SVT_EXPORT uint32_t SVT_GetSVTVersion(uint32_t* version) {
    if (version == nullptr)
        return svt::kResultInvalidParameter;
    *version = svt::kVersion;
    return svt::kOk;
}
