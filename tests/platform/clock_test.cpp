/*
 * Checks that sleeping, tick counts and system time all follow one adjustable time scale. The
 * scale is shared by the whole process, so tests that change it do so under a ScopedTimeScale,
 * which puts the old value back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "support/timing.h"

namespace qvx {
namespace {

TEST(Clock, TimeScaleSpeedsUpSleepsAndReadings) {
    qvxtest::ScopedTimeScale scale(50);
    uint32_t tick0 = GetTickCount();
    uint64_t sys0 = GetSystemTimeMs1601();
    qvxtest::RealStopwatch watch;
    Sleep(5000);  // 100 real ms
    EXPECT_GE(watch.ElapsedMs(), 100);
    EXPECT_LT(watch.ElapsedMs(), 100 + qvxtest::kLoadAllowanceRealMs);  // far from the 5000 unscaled
    // Unsigned subtraction stays right even if the 32-bit tick count wraps during the sleep.
    EXPECT_GE(GetTickCount() - tick0, 5000u);
    EXPECT_GE(GetSystemTimeMs1601() - sys0, 5000u);
    // 1000 scaled ms at scale 50 are 20 real ms. Infinite must pass through undivided, or an
    // endless wait would end.
    EXPECT_EQ(ScaledToRealMs(1000), 20u);
    EXPECT_EQ(ScaledToRealMs(kInfinite), kInfinite);
}

TEST(Clock, ScopedTimeScaleRestoresTheScaleItFound) {
    const double before = GetTimeScale();
    {
        qvxtest::ScopedTimeScale outer(7);
        {
            qvxtest::ScopedTimeScale inner(0.5);
            EXPECT_EQ(GetTimeScale(), 0.5);
        }
        EXPECT_EQ(GetTimeScale(), 7);
    }
    EXPECT_EQ(GetTimeScale(), before);
}

TEST(Clock, SystemTimeIsSince1601) {
    // 2020-01-01 in milliseconds since 1601.
    EXPECT_GT(GetSystemTimeMs1601(), 13222656000000ull);
}

TEST(Clock, RescalingNeverMovesReadingsBack) {
    // Sets the scale already in force, only to have it restored at the end.
    qvxtest::ScopedTimeScale restore(GetTimeScale());
    uint32_t a = GetTickCount();
    SetTimeScale(1000);
    uint32_t b = GetTickCount();
    SetTimeScale(1);
    uint32_t c = GetTickCount();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
}

}  // namespace
}  // namespace qvx
