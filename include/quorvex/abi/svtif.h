// The entry points of the port communication service (libSVTIF.so, "SVTIF.DLL" in the package):
// the one statement of its interface, included by the service itself (so that a definition that
// differs from a prototype here does not compile) and by everything that loads it (which looks the
// functions up with the pointer types below). Also the callback type, the notification codes it
// sends and the result codes it answers with.
#pragma once

#include <cstdint>

extern "C" {

// Called back on the service's own threads. Either values (count and pointer non-zero) or a data
// block (size and pointer non-zero); both are valid only during the call, so the callee copies what
// it needs. The result is ignored.
typedef uint32_t (*SvtServiceCallback)(uint32_t code, uint32_t count, const uint32_t* values, uint32_t size,
                                       const void* data, void* context);

uint32_t SVT_Initialize();
uint32_t SVT_Terminate();
uint32_t SVT_RegisterCallback(uint32_t kind, uint64_t handle, SvtServiceCallback function, void* context);
uint32_t SVT_UnRegisterCallback(uint32_t kind, uint64_t handle);
uint32_t SVT_Open(const char16_t* remoteAddress, const char16_t* deviceName, const char16_t* clientName,
                  uint32_t openMode, uint64_t* handle);
uint32_t SVT_Close(uint64_t handle);
uint32_t SVT_Lock(uint64_t handle, uint32_t timeoutMs);
uint32_t SVT_Unlock(uint64_t handle);
uint32_t SVT_Send(uint64_t handle, uint32_t sendMode, uint32_t operationId, uint32_t timeoutMs,
                  uint32_t length, const void* data, uint32_t* sent);
uint32_t SVT_ExtendFunction(uint64_t handle, uint32_t category, uint32_t function, uint32_t parameter,
                            uint32_t inputSize, const void* input, uint32_t outputSize, void* output);
uint32_t SVT_GetProperty(uint64_t handle, uint32_t id, uint64_t* value);
uint32_t SVT_SetProperty(uint64_t handle, uint32_t scope, uint32_t id, uint64_t value);
uint32_t SVT_GetCapability(uint64_t handle, uint32_t id, uint64_t* value);
uint32_t SVT_CancelOperation(uint64_t handle, uint32_t operation, uint32_t operationId);
uint32_t SVT_ResumeSending(uint64_t handle);
uint32_t SVT_ResetDevice(uint64_t handle, uint32_t mode);
uint32_t SVT_Notify(uint64_t handle, uint32_t count, const uint32_t* values);
uint32_t SVT_GetSVTVersion(uint32_t* version);

}  // extern "C"

// The pointer types to look the entry points up with, made from the prototypes above.
using SvtInitializeFn = decltype(&SVT_Initialize);
using SvtTerminateFn = decltype(&SVT_Terminate);
using SvtRegisterCallbackFn = decltype(&SVT_RegisterCallback);
using SvtUnRegisterCallbackFn = decltype(&SVT_UnRegisterCallback);
using SvtOpenFn = decltype(&SVT_Open);
using SvtCloseFn = decltype(&SVT_Close);
using SvtLockFn = decltype(&SVT_Lock);
using SvtUnlockFn = decltype(&SVT_Unlock);
using SvtSendFn = decltype(&SVT_Send);
using SvtExtendFunctionFn = decltype(&SVT_ExtendFunction);
using SvtGetPropertyFn = decltype(&SVT_GetProperty);
using SvtSetPropertyFn = decltype(&SVT_SetProperty);
using SvtGetCapabilityFn = decltype(&SVT_GetCapability);
using SvtCancelOperationFn = decltype(&SVT_CancelOperation);
using SvtResumeSendingFn = decltype(&SVT_ResumeSending);
using SvtResetDeviceFn = decltype(&SVT_ResetDevice);
using SvtNotifyFn = decltype(&SVT_Notify);
using SvtGetSVTVersionFn = decltype(&SVT_GetSVTVersion);

namespace svt {

// Callback kinds.
constexpr uint32_t kKindReceive = 0;     // bytes from the device, to every handle of the device
constexpr uint32_t kKindDevice = 1;      // power and check notifications
constexpr uint32_t kKindClients = 2;     // connection state, lock changes, relayed notifications
constexpr uint32_t kKindPortConfig = 3;  // port configuration events, handle 0

// Notification codes (first callback argument).
constexpr uint32_t kEventReceiveData = 0x10000001;  // kind 0: data block = received bytes
constexpr uint32_t kEventPower = 0x40000000;  // kind 1: one value, power state (0 on, 2 off, 3 unavailable)
constexpr uint32_t kEventCheckDue = 0x40000005;    // kind 1: no values; another client marked a check due
constexpr uint32_t kEventConnection = 0x20000001;  // kind 2: one value, 1 connected, 0 disconnected
constexpr uint32_t kEventClientNotice =
    0x20000003;  // kind 2: values [0, lock change] or relayed SVT_Notify values
constexpr uint32_t kEventPortAdded = 0x80000000;    // kind 3: data = port name (UTF-16, zero-terminated)
constexpr uint32_t kEventPortArrived = 0x80000001;  // kind 3: data = port name; its device file appeared

// Second value of a lock change notice [0, v].
constexpr uint32_t kLockTakenByOther = 1;
constexpr uint32_t kLockReleasedByOther = 2;
constexpr uint32_t kLockDroppedByClose = 3;

// Power states (property 4, notification kEventPower).
constexpr uint32_t kPowerOn = 0;
constexpr uint32_t kPowerOff = 2;
constexpr uint32_t kPowerUnavailable = 3;

// SVT_CancelOperation: what to cancel.
constexpr uint32_t kCancelSends = 3;  // every send of this client that still waits or runs

// SVT_SetProperty: the scope of a shared property.
constexpr uint32_t kScopeDevice = 3;  // every client of the device sees the value

// Property ids.
constexpr uint32_t kPropLockHeld = 0;
constexpr uint32_t kPropBypassReady = 1;
constexpr uint32_t kPropPower = 4;
constexpr uint32_t kPropNullSendSize = 5;
constexpr uint32_t kPropCheckVerdict = 6;
constexpr uint32_t kPropLockConfirmed = 7;

// Capability ids of SVT_GetCapability.
constexpr uint32_t kCapConnectionType = 0;  // the port's connection type number (1 COM .. 6 DHCP)
constexpr uint32_t kCapMaxSend = 1;         // largest length one SVT_Send accepts
// Handle 0: 1 while the process holds a port configuration subscription (kind 3) or its watch
// thread still runs, else 0. Read only; lets a client check that it let go of the watch.
constexpr uint32_t kCapPortConfigWatch = 2;

// Result codes.
constexpr uint32_t kOk = 0;
constexpr uint32_t kResultBusy = 0x20000004;
constexpr uint32_t kResultBusyAlt = 0x2000000b;       // also busy: the caller repeats the call
constexpr uint32_t kResultNotAvailable = 0x20000008;  // not initialized, remote port, unsupported port type
constexpr uint32_t kResultNotConnected = 0x40000001;  // the device cannot be reached right now
constexpr uint32_t kResultNotLocked = 0x80000005;     // this client does not hold the port lock
constexpr uint32_t kResultInvalidParameter = 0x80000003;
constexpr uint32_t kResultTimeout = 0x80000006;  // the send did not finish in time
constexpr uint32_t kResultOutOfMemory = 0x80000007;
constexpr uint32_t kResultUnsupported = 0x80000008;
constexpr uint32_t kResultBufferTooSmall = 0x80000009;
constexpr uint32_t kResultLockedByOther = 0x8000000b;
constexpr uint32_t kResultUnlockBusy = 0x8000000c;  // a send of this client still runs
constexpr uint32_t kResultCancelled = 0x8000000d;
constexpr uint32_t kResultInvalidHandle = 0x8000000e;

// Timeouts of SVT_Send that mean "no limit".
constexpr uint32_t kSendNoLimit = 0xFFFFFFFF;
constexpr uint32_t kSendNoLimitAlt = 0xFFFFFFFE;

// Version of this service, SVT_GetSVTVersion: major << 16 | minor.
constexpr uint32_t kVersion = 0x00010000;

}  // namespace svt
