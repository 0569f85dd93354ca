// The version report written into the trace log at every Open: the file version of this library
// and, while no handle is open in the process, the versions of the installed driver packages (the
// uninstall entries of the settings layer) and the first section of the driver package's ini file.
// It only writes trace lines; its failures are silent apart from those lines.
#pragma once

#include "platform/types.h"

namespace qvx {

// Uninstall key below which the driver packages are listed.
extern const QvxChar
    kUninstallKey[];  // u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
// The product identifier of the older driver generation's uninstall entry: the registry value
// "XRN4ProductCode" of the key "SOFTWARE\TAVON\Quorvex" in the settings layer, or this default.
extern const QvxChar kDefaultOlderGenerationProductCode[];  // u"{6D3A0F52-8E4B-4C71-9A2D-5B7E1C0F4A38}"

// moduleAnchor: any address inside the library (its own file and version are looked up from it).
// anyHandleOpen: a snapshot of "the dispatcher use count is not 0", taken by the caller.
void WriteVersionReport(const void* moduleAnchor, bool anyHandleOpen);

}  // namespace qvx
