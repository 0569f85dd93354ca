// Time in tests: a scoped time scale, the bounds of measured waits, and waits on observable
// states instead of sleeps.
//
// A measured wait is checked two ways. Its lower bound is exact in the library's own (scaled)
// milliseconds: every sleep and timed wait of the platform layer lasts at least its scaled time,
// and the clock's readings advance at the same scale. Its upper bound must leave room for a loaded
// machine (two cores, sanitizers, other builds beside the tests), which adds real time whatever the
// scale: kLoadAllowanceRealMs, seen in scaled milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace qvxtest {

// Runs the platform clock at `scale` for the life of the object and then restores the scale it
// found, also when a failed ASSERT leaves the test early.
class ScopedTimeScale {
  public:
    explicit ScopedTimeScale(double scale) : previous_(qvx::GetTimeScale()) { qvx::SetTimeScale(scale); }
    ~ScopedTimeScale() { qvx::SetTimeScale(previous_); }
    ScopedTimeScale(const ScopedTimeScale&) = delete;
    ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

  private:
    double previous_;
};

// Real time that a loaded machine may add to one measured wait.
constexpr uint32_t kLoadAllowanceRealMs = 1000;

// Upper bound, in scaled milliseconds, for a wait that lasts `expected` scaled milliseconds and at
// most `slack` more by design.
inline uint32_t UpperBoundMs(uint32_t expected, uint32_t slack = 0) {
    return expected + slack + uint32_t(kLoadAllowanceRealMs * qvx::GetTimeScale());
}

// Scaled milliseconds since construction, read from the library's clock.
class ScaledStopwatch {
  public:
    ScaledStopwatch() : start_(qvx::GetTickCount()) {}
    uint32_t ElapsedMs() const { return qvx::GetTickCount() - start_; }

  private:
    uint32_t start_;
};

// Real milliseconds since construction.
class RealStopwatch {
  public:
    RealStopwatch() : start_(std::chrono::steady_clock::now()) {}
    int64_t ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start_)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

// Polls `done` until it holds or timeoutMs real milliseconds passed; the result of the last look.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qvxtest
