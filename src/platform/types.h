// Basic types and constants shared by the whole library and its companions. The library was
// designed around Win32 objects (handles, manual-reset events, critical sections, wait results);
// these names keep that vocabulary so that every layer above speaks it the same way on POSIX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvx {

using QvxChar = char16_t;

// An opaque reference to a waitable object (event or thread). 0 is never a valid handle. A
// handle stays valid until CloseHandle; a closed handle makes every call fail with
// kErrorInvalidHandle instead of touching freed memory.
using Handle = uint64_t;
constexpr Handle kNullHandle = 0;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A caller's 64-bit buffer size for a 32-bit capacity: a size beyond 32 bits is a buffer at least
// that large, never a small one (which is what cutting the high half would make of it).
constexpr uint32_t CapacityOf(uint64_t size) {
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
}

// Wait results.
constexpr uint32_t kWaitObject0 = 0x00000000u;
constexpr uint32_t kWaitAbandoned0 = 0x00000080u;
constexpr uint32_t kWaitTimeout = 0x00000102u;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Thread exit codes.
constexpr uint32_t kStillActive = 259;
constexpr uint32_t kForcedEndExitCode = 1067;

// Last-error codes (GetLastError).
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;

// Fixed buffer size of names, addresses and paths, in characters.
constexpr size_t kMaxPath = 260;

}  // namespace qvx
