// File version information. On Windows it is the module's version resource. On POSIX a module
// built with QVX_DEFINE_FILE_VERSION carries its version in an ELF section of its own
// (".qvx_version"), which these functions read from the file, without loading it.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

struct FileVersionRecord {
    char magic[8];      // "QVXVERS"
    uint16_t parts[4];  // major, minor, build, revision
};

// Size in bytes of the version information of the file, 0 when it has none.
uint32_t GetFileVersionInfoSize(const QvxChar* path);
// Reads the version information into buffer (size from GetFileVersionInfoSize).
bool GetFileVersionInfo(const QvxChar* path, uint32_t size, void* buffer);
// The four parts of the file version from the information read; false when it is not valid.
bool QueryFileVersion(const void* buffer, uint32_t size, uint16_t parts[4]);

}  // namespace qvx

#if defined(_WIN32)
// A Windows module carries its version in its version resource (.rc), which the functions above
// read; the macro only checks its arguments there.
#define QVX_DEFINE_FILE_VERSION(a, b, c, d) \
    static_assert((a) >= 0 && (b) >= 0 && (c) >= 0 && (d) >= 0, "file version parts")
#else
#define QVX_DEFINE_FILE_VERSION(a, b, c, d)                                                      \
    extern "C" __attribute__((used, section(".qvx_version"), visibility("hidden")))              \
    const qvx::FileVersionRecord qvxFileVersionRecord = {{'Q', 'V', 'X', 'V', 'E', 'R', 'S', 0}, \
                                                         {a, b, c, d}}
#endif
