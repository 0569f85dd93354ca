// The device's condition as the printing tools read it: each fault by its bit, and which of them
// keep a reprinted job stopped.
#include "device_condition.h"

#include <gtest/gtest.h>

namespace {

using printjob::CDeviceCondition;

// Builds a CDeviceCondition from a power value, a flag telling whether the status is known, and
// four status bytes, then checks the answers it derives from them. The table sets one situation
// per row against each fault query and StopsJob. A second test checks that conditions compare by
// their readings.
TEST(DeviceCondition, FaultsByTheirBitsAndWhetherTheyStopAJob) {
    const struct {
        const char* name;
        // Values 2 and 3 count as power off and stop the job even with no fault bit set; 0 and 1
        // do not.
        uint32_t power;
        // When false, the status bytes are ignored: the 0xFF bytes have the fault bits set, yet no
        // cover, paper or cutter fault is expected.
        bool statusKnown;
        // In the first byte 0x38 is 0x10 + 0x20 + 0x08, cover and offline together, while 0x18 is
        // offline alone. In the second, 0x08 is the cutter, and 0x04 or 0x20 another error. In the
        // third, 0x03 means paper low and 0x0F means low and out.
        uint8_t status[4];
        // Paper low is the one fault here that does not stop a job by itself.
        bool powerOff, cover, offline, paperEnd, paperLow, cutter, other, stops;
    } cases[] = {
        {"online", 1, true, {0x10, 0, 0, 0}, false, false, false, false, false, false, false, false},
        {"cover open", 1, true, {0x38, 0, 0, 0}, false, true, true, false, false, false, false, true},
        {"offline", 1, true, {0x18, 0, 0, 0}, false, false, true, false, false, false, false, true},
        {"paper end", 1, true, {0x10, 0, 0x0F, 0}, false, false, false, true, true, false, false, true},
        {"paper near end",
         1,
         true,
         {0x10, 0, 0x03, 0},
         false,
         false,
         false,
         false,
         true,
         false,
         false,
         false},
        {"cutter error", 1, true, {0x10, 0x08, 0, 0}, false, false, false, false, false, true, false, true},
        {"mechanical error",
         1,
         true,
         {0x10, 0x04, 0, 0},
         false,
         false,
         false,
         false,
         false,
         false,
         true,
         true},
        {"unrecoverable error",
         1,
         true,
         {0x10, 0x20, 0, 0},
         false,
         false,
         false,
         false,
         false,
         false,
         true,
         true},
        {"power off", 2, true, {0x10, 0, 0, 0}, true, false, false, false, false, false, false, true},
        {"unavailable, no status",
         3,
         false,
         {0xFF, 0xFF, 0xFF, 0},
         true,
         false,
         false,
         false,
         false,
         false,
         false,
         true},
        {"no status yet",
         0,
         false,
         {0xFF, 0xFF, 0xFF, 0},
         false,
         false,
         false,
         false,
         false,
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        const CDeviceCondition d = CDeviceCondition::From(true, c.power, c.statusKnown, c.status);
        EXPECT_EQ(d.PowerOff(), c.powerOff) << c.name;
        EXPECT_EQ(d.CoverOpen(), c.cover) << c.name;
        EXPECT_EQ(d.Offline(), c.offline) << c.name;
        EXPECT_EQ(d.PaperEnd(), c.paperEnd) << c.name;
        EXPECT_EQ(d.PaperLow(), c.paperLow) << c.name;
        EXPECT_EQ(d.CutterError(), c.cutter) << c.name;
        EXPECT_EQ(d.OtherError(), c.other) << c.name;
        EXPECT_EQ(d.StopsJob(), c.stops) << c.name;
    }
}

TEST(DeviceCondition, EqualWhenEveryReadingIsEqual) {
    // The two differ in the third byte alone, where 3 is the paper low reading.
    const uint8_t a[4] = {0x10, 0, 0, 0}, b[4] = {0x10, 0, 3, 0};
    EXPECT_EQ(CDeviceCondition::From(true, 1, true, a), CDeviceCondition::From(true, 1, true, a));
    EXPECT_NE(CDeviceCondition::From(true, 1, true, a), CDeviceCondition::From(true, 1, true, b));
    EXPECT_NE(CDeviceCondition::From(true, 1, true, a), CDeviceCondition::From(true, 2, true, a));
    // The same bytes are unequal once one side's status is unknown.
    EXPECT_NE(CDeviceCondition::From(true, 1, true, a), CDeviceCondition::From(true, 1, false, a));
}

}  // namespace
