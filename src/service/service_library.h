// Binding of the port communication service library (SVTIF): where it is found, the table of its
// entry points (of the types of quorvex/abi/svtif.h) and the process-wide reference count of its
// initialization.
//
// The entry-point table is written only by LoadServiceLibrary and UnloadServiceLibrary (process
// attach and detach); everything else only reads it. Any pointer may be null when the service
// lacks that entry point: every caller tests the pointer it needs and does without the call
// (wrappers then answer QVX_E_NOT_AVAILABLE).
#pragma once

#include <cstdint>

#include "platform/loader.h"
#include "platform/types.h"
#include "quorvex/abi/svtif.h"

namespace qvx {

// Results of the service that the library acts on.
constexpr uint32_t kSvtBusy = svt::kResultBusy;
constexpr uint32_t kSvtBusyAlt = svt::kResultBusyAlt;
constexpr uint32_t kSvtNotLockedByClient = svt::kResultNotLocked;  // SVT_ResumeSending without the lock
constexpr uint32_t kSvtLockedByOther = svt::kResultLockedByOther;  // SVT_Lock: another client holds it
constexpr uint32_t kSvtUnlockPending = svt::kResultUnlockBusy;     // SVT_Unlock: port still busy, repeat
constexpr uint32_t kSvtHandleGone = svt::kResultInvalidHandle;     // SVT_Close: the handle is no longer valid

// Shared service properties (SVT_GetProperty / SVT_SetProperty ids).
constexpr uint32_t kSvtPropertyLockHeld = svt::kPropLockHeld;
constexpr uint32_t kSvtPropertyBypassReady = svt::kPropBypassReady;
constexpr uint32_t kSvtPropertyPower = svt::kPropPower;
constexpr uint32_t kSvtPropertyNullSendBytes = svt::kPropNullSendSize;
constexpr uint32_t kSvtPropertyCheckVerdict = svt::kPropCheckVerdict;
constexpr uint32_t kSvtPropertyLockConfirmed = svt::kPropLockConfirmed;

// Callback kinds of SVT_RegisterCallback.
constexpr uint32_t kSvtCallbackReceive = svt::kKindReceive;
constexpr uint32_t kSvtCallbackStatus = svt::kKindDevice;
constexpr uint32_t kSvtCallbackStatusData = svt::kKindClients;
constexpr uint32_t kSvtCallbackPortConfig = svt::kKindPortConfig;

// The constant scope/kind arguments the library passes.
constexpr uint32_t kSvtCancelSend = svt::kCancelSends;     // SVT_CancelOperation
constexpr uint32_t kSvtPropertyScope = svt::kScopeDevice;  // SVT_SetProperty

using ServiceCallback = SvtServiceCallback;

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
