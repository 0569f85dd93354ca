#include "platform/clock.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qvx {
namespace {

constexpr uint64_t kUnixEpochIn1601Ms = 11644473600000ull;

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

// The scaled clock: readings advance `scale` times as fast as real time from the origin on. A new
// scale rebases the origin so that readings never jump.
struct ScaledClock {
    std::mutex mutex;
    double scale = 1.0;
    uint64_t realOrigin = 0;       // real monotonic micros at the origin
    uint64_t scaledMonotonic = 0;  // scaled monotonic micros at the origin
    uint64_t scaledEpoch = 0;      // scaled epoch micros at the origin

    ScaledClock() {
        const char* env = std::getenv("QUORVEX_TIME_SCALE");
        if (env != nullptr) {
            double v = std::strtod(env, nullptr);
            if (v > 0 && std::isfinite(v))
                scale = v;
        }
        realOrigin = RealMonotonicMicros();
        scaledMonotonic = realOrigin;
        scaledEpoch = RealEpochMicros();
    }

    void Read(uint64_t* monotonic, uint64_t* epoch) {
        std::lock_guard<std::mutex> guard(mutex);
        uint64_t elapsed = uint64_t(double(RealMonotonicMicros() - realOrigin) * scale);
        if (monotonic)
            *monotonic = scaledMonotonic + elapsed;
        if (epoch)
            *epoch = scaledEpoch == 0 ? 0 : scaledEpoch + elapsed;
    }
};

ScaledClock& Clock() {
    static ScaledClock clock;
    return clock;
}

}  // namespace

double GetTimeScale() {
    ScaledClock& c = Clock();
    std::lock_guard<std::mutex> guard(c.mutex);
    return c.scale;
}

void SetTimeScale(double scale) {
    if (!(scale > 0) || !std::isfinite(scale))
        return;
    ScaledClock& c = Clock();
    uint64_t monotonic = 0, epoch = 0;
    c.Read(&monotonic, &epoch);
    std::lock_guard<std::mutex> guard(c.mutex);
    c.realOrigin = RealMonotonicMicros();
    c.scaledMonotonic = monotonic;
    c.scaledEpoch = epoch;
    c.scale = scale;
}

uint64_t ScaledToRealMicros(uint32_t ms) {
    double micros = double(ms) * 1000.0 / GetTimeScale();
    return uint64_t(std::ceil(micros));
}

uint32_t ScaledToRealMs(uint32_t ms) {
    if (ms == kInfinite)
        return kInfinite;
    uint64_t micros = ScaledToRealMicros(ms);
    uint64_t real = (micros + 999) / 1000;
    return real >= kInfinite ? kInfinite - 1 : uint32_t(real);
}

void Sleep(uint32_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(ScaledToRealMicros(ms)));
}

uint32_t GetTickCount() {
    uint64_t monotonic = 0;
    Clock().Read(&monotonic, nullptr);
    return uint32_t(monotonic / 1000);
}

uint64_t GetSystemTimeMs1601() {
    uint64_t epoch = 0;
    Clock().Read(nullptr, &epoch);
    return epoch == 0 ? 0 : epoch / 1000 + kUnixEpochIn1601Ms;
}

}  // namespace qvx
