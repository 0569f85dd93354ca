// Shared between the files of the platform layer only.
#pragma once

#include <cstdint>

namespace qvx {
// Real microseconds that a wait of ms scaled milliseconds lasts.
uint64_t ScaledToRealMicros(uint32_t ms);
}  // namespace qvx
