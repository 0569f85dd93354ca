// Internal to the platform layer of Windows: what the handle code asks of the thread code.
#pragma once

#include <cstdint>

namespace qvx {

// A thread's handle is an event with a record beside it; CloseHandle gives the record up through
// this (nothing happens for any other handle).
void ReleaseThreadHandle(uint64_t handle);

}  // namespace qvx
