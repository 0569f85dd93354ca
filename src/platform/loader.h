// Dynamic loading and the environment.
//
// Library paths are written the way the package names them ("%ProgramFiles%\TAVON\Sorvent\SVTIF.DLL"):
// environment variables in percent signs are expanded, backslashes become slashes, and a file
// named X.DLL (any case) is looked for as libX.so in the same folder. %ProgramFiles% comes from
// the environment variable ProgramFiles, /opt when it is unset.
#pragma once

#include <string>

#include "platform/types.h"

namespace qvx {

using Module = void*;

// Expands %NAME% references; an unknown name stays as written. Returns the number of characters
// needed including the zero (like the Win32 call); the result is cut to capacity.
uint32_t ExpandEnvironmentStrings(const QvxChar* source, QvxChar* destination, uint32_t capacity);
// The Program Files folder (ProgramFiles, default /opt), into a buffer of capacity characters.
bool GetProgramFilesFolder(QvxChar* destination, size_t capacity);
// The POSIX path that a package path names (expansion, slashes, X.DLL -> libX.so).
std::string NativeLibraryPath(const QvxChar* packagePath);

// Loads a shared library from a full package path. Null on failure (GetLastError tells why).
Module LoadLibrary(const QvxChar* packagePath);
void* GetProcAddress(Module module, const char* name);
// A loader reference to the module that holds address (code or data), so that it stays loaded
// until the reference is given back with FreeLibrary. Null for the main program and for
// addresses outside any module: those are never unloaded.
Module PinModuleOf(const void* address);
// Gives back a reference taken by LoadLibrary or PinModuleOf. While an abandoned thread of this module still
// runs (thread.h), the unload waits until the last of them has returned.
void FreeLibrary(Module module);

// Full path of the shared object that contains address (pass the address of any function of the
// module). Returns the length in characters, 0 on failure.
uint32_t GetModuleFileName(const void* addressInModule, QvxChar* destination, uint32_t capacity);

// UTF-8 value of an environment variable, or fallback when unset or empty.
std::string GetEnvironment(const char* name, const char* fallback = "");

}  // namespace qvx
