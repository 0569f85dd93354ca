// Loading into and unloading from a process.
#pragma once

namespace qvx {

// Stores the module, loads the port setup library and then the port communication service, and
// creates the registry and dispatcher locks. A POSIX library cannot refuse to load: when either
// companion is missing the library stays loaded but inert (every export returns 0x80000002 and
// writes no handle). Returns whether the library is usable.
bool ProcessAttach(const void* moduleAnchor);
void ProcessDetach(const void* moduleAnchor);

// The address that names this library's module (for its own path and version).
const void* ModuleAnchor();

}  // namespace qvx
