/*
 * Reads the system clocks as whole microseconds, dropping the nanosecond remainder (2 s and 1999
 * ns give 2000001), and sleeps in real time; a failed epoch read gives 0.
 */
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/clock_internal.h"

namespace qvx {

uint64_t RealMonotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000ull + uint64_t(ts.tv_nsec) / 1000;
}

uint64_t RealEpochMicros() {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    return uint64_t(ts.tv_sec) * 1000000ull + uint64_t(ts.tv_nsec) / 1000;
}

void RealSleepMicros(uint64_t micros) {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

}  // namespace qvx
