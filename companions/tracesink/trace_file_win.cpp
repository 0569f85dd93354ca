#include <windows.h>

#include <cstdio>
#include <mutex>

#include "platform/wide.h"
#include "trace_file.h"

namespace tracesink {

std::string Timestamp() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

namespace {

// The appends of this process's threads go out one at a time. Windows puts each write on a
// handle opened for appending only at the end of the file as it is then; Wine finds that end
// apart from the write, so two threads that appended at once could both write at the same
// offset, the later line covering the start of the earlier one.
std::mutex gAppendLock;

}  // namespace

bool AppendRecord(const std::string& path, const std::string& record) {
    std::u16string widePath = qvx::Utf8ToWide(path);
    std::lock_guard<std::mutex> oneAtATime(gAppendLock);
    // Opened for appending only: the system puts every write at the end of the file as it is
    // then, whoever else writes to it.
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(widePath.c_str()), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, record.data(), DWORD(record.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == record.size();
}

}  // namespace tracesink
