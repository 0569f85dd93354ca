// Binding of the port setup library (PortSetup): where it is found and its entry points (of the
// types of quorvex/abi/portsetup.h). It keeps the settings of every port: numbered port
// configuration values and named custom values.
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
#include "quorvex/abi/portsetup.h"

namespace qvx {

// The nineteen entry points in lookup order, the optional transaction pair (registrations use it
// when it is there, so that a port is registered whole or not at all), and the module they came
// from.
struct PortSetupEntryPoints {
    portsetup::EnumPortCapabilityValueFn SVT_EnumPortCapabilityValue = nullptr;
    portsetup::GetPortCapabilityRangeFn SVT_GetPortCapabilityRange = nullptr;
    portsetup::GetPortCapabilityDefaultFn SVT_GetPortCapabilityDefault = nullptr;
    portsetup::EnumPortNameFn SVT_EnumPortName = nullptr;
    portsetup::AddPortFn SVT_AddPort = nullptr;
    portsetup::DelPortFn SVT_DelPort = nullptr;
    portsetup::GetPortConfigNumberFn SVT_GetPortConfigNumber = nullptr;
    portsetup::GetPortConfigStringFn SVT_GetPortConfigString = nullptr;
    portsetup::SetPortConfigNumberFn SVT_SetPortConfigNumber = nullptr;
    portsetup::SetPortConfigStringFn SVT_SetPortConfigString = nullptr;
    portsetup::DelPortConfigFn SVT_DelPortConfig = nullptr;
    portsetup::EnumCustomValueFn SVT_EnumCustomValue = nullptr;
    portsetup::GetCustomValueNumberFn SVT_GetCustomValueNumber = nullptr;
    portsetup::GetCustomValueStringFn SVT_GetCustomValueString = nullptr;
    portsetup::GetCustomValueBinaryFn SVT_GetCustomValueBinary = nullptr;
    portsetup::SetCustomValueNumberFn SVT_SetCustomValueNumber = nullptr;
    portsetup::SetCustomValueStringFn SVT_SetCustomValueString = nullptr;
    portsetup::SetCustomValueBinaryFn SVT_SetCustomValueBinary = nullptr;
    portsetup::DelCustomValueFn SVT_DelCustomValue = nullptr;
    portsetup::BeginPortTransactionFn SVT_BeginPortTransaction = nullptr;
    portsetup::EndPortTransactionFn SVT_EndPortTransaction = nullptr;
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
