// Binding of the port setup library (PortSetup): where it is found and its entry points. It keeps
// the settings of every port: numbered port configuration values and named custom values.
//
// A port is addressed by a remote address (null or empty for a local port, "host:port" for a
// network port) and a device name (the port's name in the store, for example KVRPRT001). Counts
// of strings are in characters including the zero; binary sizes in bytes. 0x80000009 means the
// buffer was missing or too small, with the needed count written back.
//
// The table is written only by LoadPortSetupLibrary and UnloadPortSetupLibrary (process attach
// and detach). Callers test the pointer they need (QVX_E_NOT_AVAILABLE when null) and call with
// CallWithBusyRetry (service/busy_retry.h).
#pragma once

#include <cstdint>

#include "platform/loader.h"
#include "platform/types.h"

namespace qvx {

// Looked up but never called by the library.
using SvtEnumPortCapabilityValueFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                                  uint32_t valueNumber, uint32_t* count, uint32_t* values);
using SvtGetPortCapabilityRangeFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                                 uint32_t valueNumber, uint32_t* minimum, uint32_t* maximum);
using SvtGetPortCapabilityDefaultFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                                   uint32_t valueNumber, uint32_t* value);

using SvtEnumPortNameFn = uint32_t (*)(const QvxChar* remoteAddress, uint32_t* count, QvxChar* buffer);
using SvtAddPortFn = uint32_t (*)(const QvxChar* remoteAddress, uint32_t* count, QvxChar* buffer);
// Looked up but never called by the library.
using SvtDelPortFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName);

using SvtGetPortConfigNumberFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                              uint32_t valueNumber, uint32_t* value);
using SvtGetPortConfigStringFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                              uint32_t valueNumber, uint32_t* count, QvxChar* buffer);
using SvtSetPortConfigNumberFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                              uint32_t valueNumber, uint32_t value);
using SvtSetPortConfigStringFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                              uint32_t valueNumber, const QvxChar* text);
// Looked up but never called by the library.
using SvtDelPortConfigFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                        uint32_t valueNumber);
// Looked up but never called by the library.
using SvtEnumCustomValueFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                          uint32_t* count, QvxChar* buffer);

using SvtGetCustomValueNumberFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                               const QvxChar* valueName, uint32_t* value);
using SvtGetCustomValueStringFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                               const QvxChar* valueName, uint32_t* count, QvxChar* buffer);
using SvtGetCustomValueBinaryFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                               const QvxChar* valueName, uint32_t* size, void* buffer);
using SvtSetCustomValueNumberFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                               const QvxChar* valueName, uint32_t value);
using SvtSetCustomValueStringFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                               const QvxChar* valueName, const QvxChar* text);
using SvtSetCustomValueBinaryFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                               const QvxChar* valueName, uint32_t size, const void* data);
using SvtDelCustomValueFn = uint32_t (*)(const QvxChar* remoteAddress, const QvxChar* deviceName,
                                         const QvxChar* valueName);

// The nineteen entry points in lookup order, and the module they came from.
struct PortSetupEntryPoints {
    SvtEnumPortCapabilityValueFn SVT_EnumPortCapabilityValue = nullptr;
    SvtGetPortCapabilityRangeFn SVT_GetPortCapabilityRange = nullptr;
    SvtGetPortCapabilityDefaultFn SVT_GetPortCapabilityDefault = nullptr;
    SvtEnumPortNameFn SVT_EnumPortName = nullptr;
    SvtAddPortFn SVT_AddPort = nullptr;
    SvtDelPortFn SVT_DelPort = nullptr;
    SvtGetPortConfigNumberFn SVT_GetPortConfigNumber = nullptr;
    SvtGetPortConfigStringFn SVT_GetPortConfigString = nullptr;
    SvtSetPortConfigNumberFn SVT_SetPortConfigNumber = nullptr;
    SvtSetPortConfigStringFn SVT_SetPortConfigString = nullptr;
    SvtDelPortConfigFn SVT_DelPortConfig = nullptr;
    SvtEnumCustomValueFn SVT_EnumCustomValue = nullptr;
    SvtGetCustomValueNumberFn SVT_GetCustomValueNumber = nullptr;
    SvtGetCustomValueStringFn SVT_GetCustomValueString = nullptr;
    SvtGetCustomValueBinaryFn SVT_GetCustomValueBinary = nullptr;
    SvtSetCustomValueNumberFn SVT_SetCustomValueNumber = nullptr;
    SvtSetCustomValueStringFn SVT_SetCustomValueString = nullptr;
    SvtSetCustomValueBinaryFn SVT_SetCustomValueBinary = nullptr;
    SvtDelCustomValueFn SVT_DelCustomValue = nullptr;
    Module module = nullptr;
};

// The process-wide table, read directly by the callers (after testing the pointer).
extern PortSetupEntryPoints gPortSetupApi;

// Loads the library and looks up its entry points. True when loaded (also when it already was).
// Called by process attach before the service library.
bool LoadPortSetupLibrary();
// Releases it and clears the table. Process detach.
void UnloadPortSetupLibrary();

// Lists the ports on a remote address (null: local ports): SVT_EnumPortName, repeated (ten calls
// at most, 1 ms apart) while busy, while a size answer brings no usable count, and while a fetch
// reports a count other than the one passed in (the list changed since the size query). Returns
// the last result; QVX_E_NOT_AVAILABLE when the entry point is missing.
uint32_t EnumPortNameWithRetry(const QvxChar* remoteAddress, uint32_t* count, QvxChar* buffer);

}  // namespace qvx
