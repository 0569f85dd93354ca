/*
 * Reads the monotonic counter, the wall clock and the sleep of Windows for the platform layer,
 * taking and giving microseconds whatever unit the system call works in.
 */
#include "platform/clock_internal.h"
#include "platform/win/win32.h"

namespace qvx {

uint64_t RealMonotonicMicros() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return uint64_t(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t ticks = uint64_t(now.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return ticks / frequency * 1000000ull + ticks % frequency * 1000000ull / frequency;
}

uint64_t RealEpochMicros() {
    constexpr uint64_t kUnixEpochIn1601Micros = 11644473600000000ull;
    FILETIME time;
    GetSystemTimePreciseAsFileTime(&time);
    const uint64_t hundreds = (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // FILETIME counts 100 ns steps, so ten make a microsecond; a time before 1970 gives 0 instead
    // of wrapping.
    return hundreds / 10 > kUnixEpochIn1601Micros ? hundreds / 10 - kUnixEpochIn1601Micros : 0;
}

void RealSleepMicros(uint64_t micros) {
    // Rounds up: 1 microsecond sleeps 1 ms, 1001 sleep 2.
    const uint64_t ms = (micros + 999) / 1000;
    ::Sleep(ms >= kInfinite ? kInfinite - 1 : DWORD(ms));
}

}  // namespace qvx
