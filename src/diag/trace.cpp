/*
 * Writes trace lines and offers a two-event wait and a millisecond clock. A trace line is
 * formatted into a stack buffer and handed to the sink binding, but only while a sink is bound.
 * The wait reports its own failures through the same trace path.
 */
#include "diag/trace.h"

#include <cstdarg>

#include "diag/log_library_wrapper.h"
#include "diag/trace_format.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace qvx {

void WriteTrace(uint32_t category, const QvxChar* format, ...) {
    // Without a sink the line would be formatted only to be thrown away, on paths as hot as one
    // line per received response.
    if (!CLogLibraryWrapper::Instance().IsOn())
        return;
    QvxChar line[kTraceLineCapacity];
    va_list args;
    va_start(args, format);
    FormatTraceV(line, kTraceLineCapacity, format, args);
    va_end(args);
    CLogLibraryWrapper::Instance().Emit(category, line);
}

uint32_t WaitForEventPair(const QvxChar* name, uint32_t /*count*/, const Handle* events) {
    constexpr int kMaxWaits = 10;
    uint32_t result = kWaitFailed;
    for (int attempt = 0; attempt < kMaxWaits; ++attempt) {
        // Always waits on two events, whatever count says. If both are signalled the lower index
        // is returned, so stop wins over work.
        result = WaitForMultipleObjects(2, events, false, kInfinite);
        if (result == kWaitObject0 || result == kWaitObject0 + 1)
            return result;
        if (result == kWaitAbandoned0 || result == kWaitAbandoned0 + 1) {
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,Wait[%08lx]", name, result);
            return result;
        }
        if (result == kWaitTimeout) {
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,Wait timeout", name);
            return result;
        }
        if (result == kWaitFailed) {
            // Read before the trace call, which could change the thread's last error.
            uint32_t error = GetLastError();
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,Wait[%08lx - %08lx]", name, result, error);
            // An invalid handle will not recover, so it ends the wait at once. Other failures are
            // tried up to 10 times with 100 ms between them, about 0.9 s of pauses in all.
            if (error == kErrorInvalidHandle)
                return result;
        } else {
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,Wait[%08lx]", name, result);
        }
        if (attempt + 1 < kMaxWaits)
            Sleep(100);
    }
    return result;
}

uint64_t GetCurrentTimeMs() {
    uint64_t ms = GetSystemTimeMs1601();
    return ms != 0 ? ms : uint64_t(GetTickCount());
}

}  // namespace qvx
