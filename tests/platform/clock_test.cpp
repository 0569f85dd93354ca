#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

namespace qvx {
namespace {

TEST(Clock, TimeScaleSpeedsUpSleepsAndReadings) {
    double before = GetTimeScale();
    SetTimeScale(50);
    uint32_t tick0 = GetTickCount();
    uint64_t sys0 = GetSystemTimeMs1601();
    auto start = std::chrono::steady_clock::now();
    Sleep(1000);  // 20 real ms
    auto real =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LT(real, 500);
    EXPECT_GE(GetTickCount() - tick0, 1000u);
    EXPECT_GE(GetSystemTimeMs1601() - sys0, 1000u);
    EXPECT_EQ(ScaledToRealMs(1000), 20u);
    EXPECT_EQ(ScaledToRealMs(kInfinite), kInfinite);
    SetTimeScale(before);
}

TEST(Clock, SystemTimeIsSince1601) {
    // 2020-01-01 in milliseconds since 1601.
    EXPECT_GT(GetSystemTimeMs1601(), 13222656000000ull);
}

TEST(Clock, RescalingNeverMovesReadingsBack) {
    double before = GetTimeScale();
    uint32_t a = GetTickCount();
    SetTimeScale(1000);
    uint32_t b = GetTickCount();
    SetTimeScale(1);
    uint32_t c = GetTickCount();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    SetTimeScale(before);
}

}  // namespace
}  // namespace qvx
