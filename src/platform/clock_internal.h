// Shared between the files of the platform layer only.
#pragma once

#include <cstdint>

namespace qvx {
// Real microseconds that a wait of ms scaled milliseconds lasts.
uint64_t ScaledToRealMicros(uint32_t ms);

// The operating system's clocks and sleep, unscaled (one file per system).
// Microseconds of a clock that never goes back, from an arbitrary origin.
uint64_t RealMonotonicMicros();
// Microseconds since 1 January 1970 (UTC); 0 when the system time cannot be read.
uint64_t RealEpochMicros();
void RealSleepMicros(uint64_t micros);
}  // namespace qvx
