// Clock and sleep. Everything that waits or measures time in the library goes through here.
//
// Time scale: QUORVEX_TIME_SCALE (a number, default 1) in the environment, or SetTimeScale, makes
// the clock run that many times faster: Sleep(ms) and every timed wait of sync.h last ms/scale real
// milliseconds, and the readings of GetTickCount and GetSystemTimeMs advance scale times as fast.
// Tests use it to run the library's waits of seconds in a fraction of that.
#pragma once

#include "platform/types.h"

namespace qvx {

void Sleep(uint32_t ms);
// Milliseconds since start of the machine, 32 bits (wraps like the real one).
uint32_t GetTickCount();
// Milliseconds since 1 January 1601 (UTC); 0 when the system time cannot be read.
uint64_t GetSystemTimeMs1601();

double GetTimeScale();
// For tests; scale must be positive. Not meant to change while timed waits run.
void SetTimeScale(double scale);
// Real milliseconds that a wait of ms scaled milliseconds lasts (kInfinite stays kInfinite).
uint32_t ScaledToRealMs(uint32_t ms);

}  // namespace qvx
