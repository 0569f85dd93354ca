// What the trace sink asks of the operating system (one file per system).
#pragma once

#include <string>

namespace tracesink {

// The current time in UTC as 2024-01-31T12:34:56.789Z.
std::string Timestamp();
// Appends record to the file (created when missing) in one write, so that records of threads
// and processes that write at the same time never interleave. False when it was not written whole.
bool AppendRecord(const std::string& path, const std::string& record);

}  // namespace tracesink
