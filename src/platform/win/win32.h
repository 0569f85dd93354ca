// The Windows headers, as the files of this folder include them (internal to the platform layer).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

#include "platform/types.h"

// windows.h names its functions after the very operations of the platform layer (CreateEvent,
// LoadLibrary, ...); the files here call the system's W functions by their full names instead.
#undef CreateEvent
#undef LoadLibrary
#undef GetModuleFileName
#undef ExpandEnvironmentStrings
#undef GetSystemDirectory
#undef GetPrivateProfileSectionNames
#undef GetFileVersionInfo
#undef GetFileVersionInfoSize

namespace qvx {

// QvxChar and wchar_t are both UTF-16 code units on Windows.
inline const wchar_t* Win(const QvxChar* s) {
    return reinterpret_cast<const wchar_t*>(s);
}
inline wchar_t* Win(QvxChar* s) {
    return reinterpret_cast<wchar_t*>(s);
}
inline const QvxChar* Qvx(const wchar_t* s) {
    return reinterpret_cast<const QvxChar*>(s);
}

inline HANDLE ToWin(Handle handle) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}
inline Handle FromWin(HANDLE handle) {
    return static_cast<Handle>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace qvx
