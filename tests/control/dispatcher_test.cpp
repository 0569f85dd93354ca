// Result translation and control code routing of the dispatcher, for handles that are not open.
#include <gtest/gtest.h>

#include "control/input_output_control.h"
#include "control/specific_control_code.h"

using namespace qvx;

TEST(MapServiceResultTest, TranslatesEveryServiceResult) {
    // Pairs of service result and library code. Several results share one code, so the mapping
    // cannot be reversed. The last row is a value without a translation of its own: it gets
    // 0x80060004, as 0x80000007 and 0x20000004 do.
    const std::pair<uint32_t, uint32_t> table[] = {
        {0, 0},
        {0x20000003, 0x80010004},
        {0x20000008, 0x80000002},
        {0x20000009, 0x80000002},
        {0x2000000a, 0x80000002},
        {0x2000000b, 0x80000003},
        {0x40000001, 0x80060002},
        {0x40000002, 0x80060000},
        {0x40000008, 0x80060000},
        {0x40000003, 0x80060003},
        {0x40000004, 0x80060003},
        {0x40000007, 0x80000006},
        {0x80000001, 0x80000005},
        {0x80000003, 0x80000003},
        {0x80000005, 0x80010000},
        {0x80000006, 0x80010002},
        {0x80000008, 0x80000004},
        {0x80000009, 0x80000007},
        {0x8000000a, 0x80010001},
        {0x8000000b, 0x80010001},
        {0x8000000c, 0x80060001},
        {0x8000000d, 0x80060001},
        {0x8000000e, 0x80000001},
        {0x80000007, 0x80060004},
        {0x20000004, 0x80060004},
        {0x12345678, 0x80060004},
    };
    for (const auto& [service, library] : table)
        EXPECT_EQ(CSpecificControlCode::MapServiceResult(service), library) << std::hex << service;
}

// Handle 12345 is not open, so the error tells how far a code got: an invalid handle means that a
// route was found and had nothing for the handle, unsupported means that there was no route.
TEST(IoctlRoutingTest, UnknownHandleGetsTheAnswerOfItsRoute) {
    CInputOutputControl dispatcher;
    uint32_t value = 0;
    uint64_t returned = 0;
    const std::pair<uint32_t, uint32_t> table[] = {
        {0x40040002, QVX_E_INVALID_HANDLE},  // status manager route, no manager
        {0x40050001, QVX_E_INVALID_HANDLE},  // response manager by family bit
        {0x40030007, QVX_E_INVALID_HANDLE},  // family 3 goes to the response manager
        {0x40020007, QVX_E_UNSUPPORTED},     // family 2 is not routed anywhere
        {0x40000001, QVX_E_UNSUPPORTED},
        {0x6007000e, QVX_E_INVALID_HANDLE},     // port configuration: not open
        {0x60060005, QVX_E_INVALID_HANDLE},     // device code: not open
        {0x60050002, QVX_E_INVALID_PARAMETER},  // the switch checks its input first
    };
    for (const auto& [code, expected] : table) {
        EXPECT_EQ(dispatcher.Ioctl(12345, code, nullptr, 0, &value, sizeof(value), &returned), expected)
            << std::hex << code;
    }
}

// Acknowledgement is on for a handle that was not switched before. The switch works on handles
// that are not open, and turning it off for 3 leaves 4 alone.
TEST(IoctlRoutingTest, AcknowledgementSwitchIsPerHandle) {
    CInputOutputControl dispatcher;
    CSpecificControlCode& codes = dispatcher.GetSpecificCodes();
    EXPECT_EQ(codes.IsAckEnabled(3), 1u);
    uint32_t off = 0;
    EXPECT_EQ(dispatcher.Ioctl(3, 0x60050002, &off, 4, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(codes.IsAckEnabled(3), 0u);
    EXPECT_EQ(codes.IsAckEnabled(4), 1u);
    // The switch takes a 4-byte value, so 2 bytes are refused.
    EXPECT_EQ(dispatcher.Ioctl(3, 0x60050002, &off, 2, nullptr, 0, nullptr), QVX_E_INVALID_PARAMETER);
    uint32_t on = 1;
    EXPECT_EQ(dispatcher.Ioctl(3, 0x60050002, &on, 4, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(codes.IsAckEnabled(3), 1u);
}

TEST(DispatcherSendReceiveTest, HandleThatIsNotOpenIsInvalid) {
    CInputOutputControl dispatcher;
    uint8_t data[4] = {};
    uint64_t written = 99;
    EXPECT_EQ(dispatcher.SendReceive(777, data, 4, &written, 0, 100, nullptr, 0, nullptr),
              QVX_E_INVALID_HANDLE);
    // The count keeps the 99 set above: a call refused for its handle does not write to the
    // output, so a caller must look at the result before using it.
    EXPECT_EQ(written, 99u);
}
