// File version information: the equivalent of a Win32 version resource. A module built with
// QVX_DEFINE_FILE_VERSION carries its version in an ELF section of its own (".qvx_version"), which
// these functions read from the file, without loading it.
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

#define QVX_DEFINE_FILE_VERSION(a, b, c, d)                                                      \
    extern "C" __attribute__((used, section(".qvx_version"), visibility("hidden")))              \
    const qvx::FileVersionRecord qvxFileVersionRecord = {{'Q', 'V', 'X', 'V', 'E', 'R', 'S', 0}, \
                                                         {a, b, c, d}}
