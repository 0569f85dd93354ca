// The version resource of a Windows module.
#include "platform/version.h"

#include "platform/win/win32.h"

namespace qvx {

// The size to allocate before calling GetFileVersionInfo; 0 when the path is null or the system
// finds no version information.
uint32_t GetFileVersionInfoSize(const QvxChar* path) {
    if (path == nullptr)
        return 0;
    DWORD ignored = 0;
    return GetFileVersionInfoSizeW(Win(path), &ignored);
}

bool GetFileVersionInfo(const QvxChar* path, uint32_t size, void* buffer) {
    if (path == nullptr || buffer == nullptr || size == 0)
        return false;
    return GetFileVersionInfoW(Win(path), 0, size, buffer) != FALSE;
}

bool QueryFileVersion(const void* buffer, uint32_t size, uint16_t parts[4]) {
    if (buffer == nullptr || parts == nullptr || size < sizeof(VS_FIXEDFILEINFO))
        return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root block is the fixed, language-independent part. fixed points into the caller's
    // buffer, so nothing is freed here.
    if (!VerQueryValueW(const_cast<void*>(buffer), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BDu)
        return false;
    // Each 32-bit half holds two parts, the higher one first: 0x000A0002 in the MS half gives 10
    // and 2.
    parts[0] = HIWORD(fixed->dwFileVersionMS);
    parts[1] = LOWORD(fixed->dwFileVersionMS);
    parts[2] = HIWORD(fixed->dwFileVersionLS);
    parts[3] = LOWORD(fixed->dwFileVersionLS);
    return true;
}

}  // namespace qvx
