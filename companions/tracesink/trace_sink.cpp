// The trace sink of the package: appends every line, whole, to the file named by
// QUORVEX_TRACE_FILE, prefixed with the time, the process id, the thread id and the tag. Without
// the variable the lines are discarded. Many threads and processes may log at once: each line
// goes out in one write on a file opened for appending (trace_file.h), so lines never interleave.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/loader.h"
#include "platform/thread.h"
#include "platform/wide.h"
#include "quorvex/abi/tracesink.h"
#include "trace_file.h"

#if defined(_WIN32)
#define TSLOG_EXPORT extern "C"
#else
#define TSLOG_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// A line that was not written (out of memory, or the file refused it).
constexpr int32_t kNotWritten = 1;

// Nothing thrown leaves an entry point: the callers are C, and a sink must never take down the
// process it traces. The sink's own code throws nothing, so whatever arrives here is out of memory
// (the record's strings), and the line is then not written.
template <typename Body>
int32_t Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return kNotWritten;
    }
}

// Control characters would break the one-line-per-record promise of the file.
std::string Sanitised(const char16_t* text) {
    std::string utf8 = qvx::WideToUtf8(text);
    for (char& c : utf8) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return utf8;
}

}  // namespace

TSLOG_EXPORT int32_t TSLog_Initialize() {
    return 0;
}

TSLOG_EXPORT int32_t TSLog_Terminate() {
    return 0;
}

TSLOG_EXPORT int32_t TSLog_Log(const char16_t* tag, const char16_t* line) {
    return Guarded([&] {
        std::string file = qvx::GetEnvironment("QUORVEX_TRACE_FILE");
        if (file.empty() || line == nullptr)
            return 0;
        std::string record = tracesink::Timestamp() + " " + std::to_string(qvx::GetCurrentProcessId()) + " " +
                             std::to_string(qvx::GetCurrentThreadId()) + " " + Sanitised(tag ? tag : u"") +
                             " " + Sanitised(line) + "\n";
        return tracesink::AppendRecord(file, record) ? 0 : kNotWritten;
    });
}

// Binary records are not written by the library; the entry point exists for the other components
// of the package that share the sink.
TSLOG_EXPORT int32_t TSLog_LogData(const char16_t* tag, const void* data, uint32_t size) {
    return Guarded([&] {
        if (data == nullptr)
            return 0;
        std::u16string hex;
        static const char16_t kDigits[] = u"0123456789ABCDEF";
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (uint32_t i = 0; i < size && i < 1024; ++i) {
            hex.push_back(kDigits[bytes[i] >> 4]);
            hex.push_back(kDigits[bytes[i] & 15]);
        }
        return TSLog_Log(tag, hex.c_str());
    });
}
