// Binding of the port communication service library (SVTIF): where it is found, its entry points
// and the process-wide reference count of its initialization.
//
// The entry-point table is written only by LoadServiceLibrary and UnloadServiceLibrary (process
// attach and detach); everything else only reads it. Any pointer may be null when the service
// lacks that entry point: every caller tests the pointer it needs and does without the call
// (wrappers then answer QVX_E_NOT_AVAILABLE).
#pragma once

#include <cstdint>

#include "platform/loader.h"
#include "platform/types.h"

namespace qvx {

// Results of the service that the library acts on.
constexpr uint32_t kSvtBusy = 0x20000004u;
constexpr uint32_t kSvtBusyAlt = 0x2000000bu;
constexpr uint32_t kSvtNotLockedByClient = 0x80000005u;  // SVT_ResumeSending without the lock
constexpr uint32_t kSvtLockedByOther = 0x8000000bu;      // SVT_Lock: another client holds it
constexpr uint32_t kSvtUnlockPending = 0x8000000cu;      // SVT_Unlock: port still busy, repeat
constexpr uint32_t kSvtHandleGone = 0x8000000eu;         // SVT_Close: the handle is no longer valid

// Shared service properties (SVT_GetProperty / SVT_SetProperty ids).
constexpr uint32_t kSvtPropertyLockHeld = 0;       // 1 = this client still holds the port
constexpr uint32_t kSvtPropertyBypassReady = 1;    // 1 = transfers bypass the readiness wait
constexpr uint32_t kSvtPropertyPower = 4;          // 0, 1 on; 2 off; 3 unavailable
constexpr uint32_t kSvtPropertyNullSendBytes = 5;  // zero bytes that a null send transmits
constexpr uint32_t kSvtPropertyCheckVerdict = 6;   // 0 a check completed, 2 a check is due
constexpr uint32_t kSvtPropertyLockConfirmed = 7;  // 1 = the lock asked for with SVT_Lock is held

// Callback kinds of SVT_RegisterCallback.
constexpr uint32_t kSvtCallbackReceive = 0;     // bytes received (data block)
constexpr uint32_t kSvtCallbackStatus = 1;      // status events (values or data)
constexpr uint32_t kSvtCallbackStatusData = 2;  // status events (values or data)
constexpr uint32_t kSvtCallbackPortConfig = 3;  // port configuration and power, handle 0

// The constant scope/kind arguments the library passes.
constexpr uint32_t kSvtCancelSend = 3;     // SVT_CancelOperation
constexpr uint32_t kSvtPropertyScope = 3;  // SVT_SetProperty

// Called by the service on its own threads: event code, count of 32-bit values and the values,
// size of a data block and the block, the context given at registration. A call carries either
// values or a data block; both are valid only during the call, so the callee copies what it needs.
using ServiceCallback = uint32_t (*)(uint32_t eventCode, uint32_t valueCount, const uint32_t* values,
                                     uint32_t dataSize, const void* data, void* context);

using SvtInitializeFn = uint32_t (*)();
using SvtTerminateFn = uint32_t (*)();
using SvtRegisterCallbackFn = uint32_t (*)(uint32_t kind, uint64_t handle, ServiceCallback callback,
                                           void* context);
using SvtUnRegisterCallbackFn = uint32_t (*)(uint32_t kind, uint64_t handle);
using SvtOpenFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                               const QvxChar* clientName, uint32_t openMode, uint64_t* handle);
using SvtCloseFn = uint32_t (*)(uint64_t handle);
using SvtLockFn = uint32_t (*)(uint64_t handle, uint32_t timeoutMs);
using SvtUnlockFn = uint32_t (*)(uint64_t handle);
using SvtSendFn = uint32_t (*)(uint64_t handle, uint32_t sendMode, uint32_t operationId, uint32_t timeoutMs,
                               uint32_t length, const void* data, uint32_t* sent);
using SvtExtendFunctionFn = uint32_t (*)(uint64_t handle, uint32_t function, uint32_t subFunction,
                                         uint32_t parameter, uint32_t inSize, const void* inData,
                                         uint32_t outSize, void* outData);
using SvtGetPropertyFn = uint32_t (*)(uint64_t handle, uint32_t propertyId, uint64_t* value);
using SvtSetPropertyFn = uint32_t (*)(uint64_t handle, uint32_t scope, uint32_t propertyId, uint64_t value);
// Looked up but never called by the library.
using SvtGetCapabilityFn = uint32_t (*)(uint64_t handle, uint32_t capabilityId, uint64_t* value);
using SvtCancelOperationFn = uint32_t (*)(uint64_t handle, uint32_t kind, uint32_t operationId);
using SvtResumeSendingFn = uint32_t (*)(uint64_t handle);
using SvtResetDeviceFn = uint32_t (*)(uint64_t handle, uint32_t mode);
using SvtNotifyFn = uint32_t (*)(uint64_t handle, uint32_t valueCount, const uint32_t* values);
// Looked up but never called by the library.
using SvtGetSVTVersionFn = uint32_t (*)(uint32_t* version);

// The eighteen entry points in lookup order, and the module they came from.
struct ServiceEntryPoints {
    SvtInitializeFn SVT_Initialize = nullptr;
    SvtTerminateFn SVT_Terminate = nullptr;
    SvtRegisterCallbackFn SVT_RegisterCallback = nullptr;
    SvtUnRegisterCallbackFn SVT_UnRegisterCallback = nullptr;
    SvtOpenFn SVT_Open = nullptr;
    SvtCloseFn SVT_Close = nullptr;
    SvtLockFn SVT_Lock = nullptr;
    SvtUnlockFn SVT_Unlock = nullptr;
    SvtSendFn SVT_Send = nullptr;
    SvtExtendFunctionFn SVT_ExtendFunction = nullptr;
    SvtGetPropertyFn SVT_GetProperty = nullptr;
    SvtSetPropertyFn SVT_SetProperty = nullptr;
    SvtGetCapabilityFn SVT_GetCapability = nullptr;
    SvtCancelOperationFn SVT_CancelOperation = nullptr;
    SvtResumeSendingFn SVT_ResumeSending = nullptr;
    SvtResetDeviceFn SVT_ResetDevice = nullptr;
    SvtNotifyFn SVT_Notify = nullptr;
    SvtGetSVTVersionFn SVT_GetSVTVersion = nullptr;
    Module module = nullptr;
};

// The process-wide table. Read it directly to call an entry point, after testing the pointer:
//   if (gServiceApi.SVT_ResumeSending != nullptr) result = gServiceApi.SVT_ResumeSending(handle);
extern ServiceEntryPoints gServiceApi;

// Loads the service and looks up its entry points. True when loaded (also when it already was),
// false when the file could not be loaded. Called once by process attach.
bool LoadServiceLibrary();
// Releases the service and clears the table; SVT_Terminate is not called. Process detach.
void UnloadServiceLibrary();

// The service reference count: the first user initializes the service (SVT_Initialize), the last
// one terminates it (SVT_Terminate). Users are the opened ports and the port configuration
// watcher. Both return a service result (QVX_E_NOT_AVAILABLE when the entry point is missing, or
// from TerminateService when there is no user).
uint32_t InitializeService();
uint32_t TerminateService();
// The current count, for diagnostics and tests.
uint32_t ServiceReferenceCount();

}  // namespace qvx
