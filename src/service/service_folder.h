// What the two service library bindings share: the service's folder and the entry-point lookup.
#pragma once

#include "platform/loader.h"
#include "platform/types.h"

namespace qvx {

// "%ProgramFiles%\TAVON\Sorvent\" expanded into path (kMaxPath characters), then fileName appended
// (bounded). False when the result was cut.
bool ServiceLibraryPath(const QvxChar* fileName, QvxChar* path);

// Stores the entry point of that name, or null when the module lacks it.
template <typename Fn>
void LookUpEntryPoint(Module module, const char* name, Fn* slot) {
    *slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace qvx
