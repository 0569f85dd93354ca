#include "platform/clock.h"

#include "platform/clock_internal.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qvx {
namespace {

constexpr uint64_t kUnixEpochIn1601Ms = 11644473600000ull;

// The scaled clock: readings advance `scale` times as fast as real time from the origin on. A new
// scale rebases the origin so that readings never jump. Readers take no lock (the parser reads the
// clock once per response): a sequence number, odd while SetTimeScale rewrites the origin, tells a
// reader to read again.
struct ScaledClock {
    std::mutex writeMutex;
    std::atomic<uint32_t> sequence{0};
    std::atomic<double> scale{1.0};
    std::atomic<uint64_t> realOrigin{0};       // real monotonic micros at the origin
    std::atomic<uint64_t> scaledMonotonic{0};  // scaled monotonic micros at the origin
    std::atomic<uint64_t> scaledEpoch{0};      // scaled epoch micros at the origin

    ScaledClock() {
        const char* env = std::getenv("QUORVEX_TIME_SCALE");
        if (env != nullptr) {
            double v = std::strtod(env, nullptr);
            if (v > 0 && std::isfinite(v))
                scale = v;
        }
        realOrigin = RealMonotonicMicros();
        scaledMonotonic = realOrigin.load();
        scaledEpoch = RealEpochMicros();
    }

    void Read(uint64_t* monotonic, uint64_t* epoch, double* currentScale = nullptr) {
        for (;;) {
            const uint32_t before = sequence.load();
            if (before & 1u)
                continue;  // a rebase is being written
            const double s = scale.load();
            const uint64_t origin = realOrigin.load();
            const uint64_t scaled = scaledMonotonic.load();
            const uint64_t scaledWall = scaledEpoch.load();
            const uint64_t now = RealMonotonicMicros();
            if (sequence.load() != before)
                continue;
            const uint64_t elapsed = now > origin ? uint64_t(double(now - origin) * s) : 0;
            if (monotonic)
                *monotonic = scaled + elapsed;
            if (epoch)
                *epoch = scaledWall == 0 ? 0 : scaledWall + elapsed;
            if (currentScale)
                *currentScale = s;
            return;
        }
    }
};

ScaledClock& Clock() {
    static ScaledClock clock;
    return clock;
}

}  // namespace

double GetTimeScale() {
    return Clock().scale.load();
}

void SetTimeScale(double scale) {
    if (!(scale > 0) || !std::isfinite(scale))
        return;
    ScaledClock& c = Clock();
    std::lock_guard<std::mutex> guard(c.writeMutex);
    uint64_t monotonic = 0, epoch = 0;
    c.Read(&monotonic, &epoch);
    c.sequence.fetch_add(1);
    c.realOrigin = RealMonotonicMicros();
    c.scaledMonotonic = monotonic;
    c.scaledEpoch = epoch;
    c.scale = scale;
    c.sequence.fetch_add(1);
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
    RealSleepMicros(ScaledToRealMicros(ms));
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
