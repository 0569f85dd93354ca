// Trace lines and the wait and clock helpers shared by the library's threads.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

constexpr uint32_t kTraceCategoryLibrary = 6;  // "HXQ": every line of this library
constexpr uint32_t kTraceCategorySpooler = 5;  // "SPL": the version report's missing-version lines
constexpr size_t kTraceLineCapacity = 2048;    // 2047 characters and the zero

// Formats one line (see trace_format.h for the dialect) on the caller's stack and hands it to the
// trace sink. Never allocates; a line longer than 2047 characters is cut and still written.
void WriteTrace(uint32_t category, const QvxChar* format, ...);

// Waits without time limit on events[0] (stop) and events[1] (work); returns the index of the one
// signalled, or the failing wait result after tracing it (see the source for the retry rule).
uint32_t WaitForEventPair(const QvxChar* name, uint32_t count, const Handle* events);

// Milliseconds since 1601 (UTC); falls back to the tick count. Only differences are meaningful.
uint64_t GetCurrentTimeMs();

}  // namespace qvx
