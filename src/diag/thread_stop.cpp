/*
 * Ends a thread within a bounded time and traces threads that die by an exception. JoinOrAbandon
 * runs in the caller's thread, while TraceException is called through the hook that
 * TraceThreadExceptions installs.
 */
#include "diag/thread_stop.h"

#include "diag/trace.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace qvx {
namespace {

void TraceException(uint32_t exitCode) {
    WriteTrace(kTraceCategoryLibrary, u"--,,,ThreadEntry,Exception[%08x]", exitCode);
}

}  // namespace

ThreadEnd JoinOrAbandon(Handle* thread, Handle stopEvent, uint32_t waitMs, const QvxChar* forcedEndTrace,
                        uint32_t exitCode) {
    if (thread == nullptr || *thread == kNullHandle)
        return ThreadEnd::kNone;
    if (stopEvent != kNullHandle)
        SetEvent(stopEvent);
    ThreadEnd end = ThreadEnd::kJoined;
    // Anything but a signalled handle takes the forced path, so a wait that fails is treated like
    // one that runs out.
    if (WaitForSingleObject(*thread, waitMs) != kWaitObject0) {
        if (forcedEndTrace != nullptr)
            WriteTrace(kTraceCategoryLibrary, forcedEndTrace);
        // False only when the thread ended between the wait and here: then it was joined after all.
        if (TerminateThread(*thread, exitCode))
            end = ThreadEnd::kAbandoned;
    }
    CloseHandle(*thread);
    *thread = kNullHandle;
    return end;
}

void TraceThreadExceptions() {
    SetThreadExceptionHook(&TraceException);
}

}  // namespace qvx
