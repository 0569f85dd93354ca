// The one way the library stops a thread of its own: stop event, bounded wait, forced end.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

enum class ThreadEnd {
    kNone,       // no thread was given
    kJoined,     // it ended by itself within the wait
    kAbandoned,  // it did not; it was ended forcibly (and runs on, detached, until it returns)
};

// Stops *thread and clears it:
// - sets stopEvent when one is given (kNullHandle: the thread's end was asked for already, or it
//   ends on its own);
// - waits up to waitMs (platform clock, so a test's time scale applies) for the thread to end;
// - when it has not, writes forcedEndTrace (a trace line of category 6 that ends in
//   ",TerminateThread", possibly followed by the thread's name) and ends it with exitCode through
//   TerminateThread: the thread is abandoned, keeps its module loaded and must keep alive what it
//   uses through its own references (thread.h);
// - closes the handle in every case and sets *thread to kNullHandle.
// Call it without holding a lock that the thread may take: it waits. A thread may not stop itself
// this way (the wait would always run out).
ThreadEnd JoinOrAbandon(Handle* thread, Handle stopEvent, uint32_t waitMs, const QvxChar* forcedEndTrace,
                        uint32_t exitCode = kForcedEndExitCode);

// Makes every library thread whose function ends by an exception write
// "--,,,ThreadEntry,Exception[%08x]" with its exit code before it ends. Called once at process
// attach.
void TraceThreadExceptions();

}  // namespace qvx
