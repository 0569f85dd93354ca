// The severity table of the send-time error check, case by case: each row at the bit that makes
// it and at the bits beside it that do not.
#include "device/send_error_severity.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qvx::ClassifySendTimeEvent;
using qvx::SendSeverity;

constexpr SendSeverity kNone = SendSeverity::kNone;
constexpr SendSeverity kWarning = SendSeverity::kWarning;
constexpr SendSeverity kError = SendSeverity::kError;

// One row: an event kind with its bytes, two settings that can change the verdict, and the
// verdict. Only some kinds react to the settings: paperEndFail raises paper end from warning to
// error, and writeJobRunning turns kind 0x50015 from error to none.
struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> data;
    bool paperEndFail;
    bool writeJobRunning;
    SendSeverity expected;
};

// Short data must give none even when the bytes present would count: {3} for kind 0x10001 starts
// like the four-byte notice that is an error, and {0x30, 0x20} for 0x50001 carries both a warning
// bit and an error bit.
TEST(SendErrorSeverity, EveryRowOfTheTable) {
    // Neighbouring rows pin the boundaries. A clear status is {0x10, 0, 0, 0}, so bit 0x10 alone
    // counts for nothing, while 0x30 adds bit 0x20 and gives a warning. In byte 2, 0x0C is paper
    // end, but 0x03 gives none even with paperEndFail set. Error codes 0x20 to 0x5F are warnings
    // and 0x60 to 0x77 are errors, with 0x1F and 0x78 just outside.
    const Case cases[] = {
        {"service notice 3", 0x10001, {3, 0, 0, 0}, false, false, kError},
        {"service notice 2", 0x10001, {2, 0, 0, 0}, false, false, kNone},
        {"service notice short", 0x10001, {3}, false, false, kNone},
        {"power off", 0x60001, {2, 0, 0, 0}, false, false, kError},
        {"power unavailable", 0x60001, {3, 0, 0, 0}, false, false, kNone},
        {"power on", 0x60001, {0, 0, 0, 0}, false, false, kNone},
        {"status: unrecoverable error", 0x50001, {0x10, 0x20, 0, 0}, false, false, kError},
        {"status: cutter error", 0x50001, {0x10, 0x08, 0, 0}, false, false, kError},
        {"status: mechanical error", 0x50001, {0x10, 0x04, 0, 0}, false, false, kError},
        {"status: cover open", 0x50001, {0x30, 0, 0, 0}, false, false, kWarning},
        {"status: offline", 0x50001, {0x18, 0, 0, 0}, false, false, kWarning},
        {"status: byte 0 bit 40", 0x50001, {0x50, 0, 0, 0}, false, false, kWarning},
        {"status: byte 1 bit 01", 0x50001, {0x10, 0x01, 0, 0}, false, false, kWarning},
        {"status: byte 1 bit 40", 0x50001, {0x10, 0x40, 0, 0}, false, false, kWarning},
        {"status: paper end", 0x50001, {0x10, 0, 0x0C, 0}, false, false, kWarning},
        {"status: paper end on a model that fails on it", 0x50001, {0x10, 0, 0x0C, 0}, true, false, kError},
        {"status: paper low", 0x50001, {0x10, 0, 0x03, 0}, true, false, kNone},
        {"status: all clear", 0x50001, {0x10, 0, 0, 0}, false, false, kNone},
        {"status: too short", 0x50001, {0x30, 0x20}, false, false, kNone},
        {"ink: bit 02", 0x50002, {0x42, 0x40}, false, false, kWarning},
        {"ink: byte 1 bit 20", 0x50002, {0x40, 0x60}, false, false, kWarning},
        {"ink: clear", 0x50002, {0x40, 0x40}, false, false, kNone},
        {"ink: short", 0x50002, {0x42}, false, false, kNone},
        {"battery low", 0x50006, {'1', '0'}, false, false, kWarning},
        {"battery fine", 0x50006, {'1', '3'}, false, false, kNone},
        {"presenter empty", 0x50008, {0x37, 0x00, 0x00}, false, false, kWarning},
        {"presenter holds paper", 0x50008, {0x37, 0x01, 0x00}, false, false, kNone},
        {"power-off report", 0x50014, {}, false, false, kError},
        {"back from power off, no write job", 0x50015, {}, false, false, kError},
        {"back from power off during a write job", 0x50015, {}, false, true, kNone},
        {"error code 1F", 0x50021, {0x1F}, false, false, kNone},
        {"error code 20", 0x50021, {0x20}, false, false, kWarning},
        {"error code 5F", 0x50021, {0x5F}, false, false, kWarning},
        {"error code 60", 0x50021, {0x60}, false, false, kError},
        {"error code 77", 0x50021, {0x77}, false, false, kError},
        {"error code 78", 0x50021, {0x78}, false, false, kNone},
        {"error code without data", 0x50021, {}, false, false, kNone},
        {"extended status cover", 0x50022, {0x44, 0x40}, false, false, kWarning},
        {"extended status paper low", 0x50022, {0x40, 0x41}, false, false, kWarning},
        {"extended status clear", 0x50022, {0x40, 0x40}, false, false, kNone},
        {"a kind not in the table", 0x50007, {0xFF}, false, false, kNone},
    };
    for (const Case& c : cases) {
        // An empty vector is passed as a null pointer with size 0, so kinds 0x50014 and 0x50015
        // must be judged without data, and 0x50021 must give none when it has no code byte.
        EXPECT_EQ(ClassifySendTimeEvent(c.kind, c.data.empty() ? nullptr : c.data.data(),
                                        uint32_t(c.data.size()), c.paperEndFail, c.writeJobRunning),
                  c.expected)
            << c.name;
    }
}

// The null pointer has to win over the size given with it: 4 bytes would be enough for a status
// and 100 more than enough for an extended status, whose table rows use 2.
TEST(SendErrorSeverity, ASizeWithoutDataReadsNothing) {
    EXPECT_EQ(ClassifySendTimeEvent(0x50001, nullptr, 4, false, false), kNone);
    EXPECT_EQ(ClassifySendTimeEvent(0x50022, nullptr, 100, false, false), kNone);
}

}  // namespace
