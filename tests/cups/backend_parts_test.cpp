// The backend's pure parts: the device URI it takes apart and the printer-state reasons it
// reports for each condition of the device.
#include <cups/sidechannel.h>
#include <gtest/gtest.h>

#include "device_uri.h"
#include "printer_state.h"

namespace {

using printjob::CDeviceCondition;

// A good row's port must equal PortName(), while a bad row's must occur in the problem. A URI
// without a family falls back to QK, the query and fragment are dropped, and escapes are decoded:
// %50 is P, so KVR%50RT001 gives KVRPRT001.
TEST(BackendDeviceUri, TakesTheFamilyAndThePortApart) {
    const struct {
        const char* uri;
        bool ok;
        const char* port;  // the library's port name, or a part of the problem
    } cases[] = {
        {"quorvex://QK/KVRPRT001", true, "pipe://QK/KVRPRT001"},
        {"quorvex://VJ/KVRPRT002", true, "pipe://VJ/KVRPRT002"},
        {"quorvex://KVRPRT001", true, "pipe://QK/KVRPRT001"},
        {"quorvex:/QK/KVRPRT001", true, "pipe://QK/KVRPRT001"},
        {"quorvex://QK/KVRPRT001?waitprinter=no#x", true, "pipe://QK/KVRPRT001"},
        {"quorvex://QK/KVR%50RT001", true, "pipe://QK/KVRPRT001"},
        {"quorvex://XX/KVRPRT001", false, "the families are QK, VJ and WY"},
        {"quorvex://QK/", false, "names no port"},
        {"quorvex://", false, "names no port"},
        {"quorvex://QK/A/B", false, "names no port"},
        {"quorvex://QK/KVR%20PRT", false, "names no port"},
        {"socket://127.0.0.1:9100", false, "is not a quorvex:// device URI"},
        {"", false, "is not a quorvex:// device URI"},
    };
    for (const auto& c : cases) {
        DeviceUri uri;
        std::string problem;
        // Ends the test on a mismatch, because the branch below relies on c.ok to choose between
        // uri and problem.
        ASSERT_EQ(ParseDeviceUri(c.uri, &uri, &problem), c.ok) << c.uri << ": " << problem;
        if (c.ok) {
            EXPECT_EQ(uri.PortName(), c.port) << c.uri;
            // The URI rebuilt from the parts must parse again, whichever spelling came in.
            EXPECT_EQ(ParseDeviceUri(uri.Uri(), &uri, &problem), true)
                << "the URI it gives back: " << uri.Uri();
        } else {
            EXPECT_NE(problem.find(c.port), std::string::npos) << c.uri << ": " << problem;
        }
    }
}

// Gives a condition that has a status; the row for a missing one calls From directly with false
// and a null pointer.
CDeviceCondition Condition(uint32_t power, uint8_t b0, uint8_t b1, uint8_t b2) {
    const uint8_t status[4] = {b0, b1, b2, 0};
    return CDeviceCondition::From(true, power, true, status);
}

// The rows also settle which condition wins when bits overlap. A first byte of 0x18 alone means
// offline, but with 0x0F in the third byte it means paper end and stays online. 0x0F contains the
// 0x03 of paper low, yet media-low is not expected beside media-empty. With power 2 the cover and
// paper bits of the old status count for nothing.
TEST(BackendPrinterState, ReasonsAndSideChannelStateOfEachCondition) {
    const struct {
        const char* name;
        CDeviceCondition condition;
        std::set<std::string> reasons;
        int state;  // side-channel state while idle
    } cases[] = {
        {"online", Condition(1, 0x10, 0, 0), {}, CUPS_SC_STATE_ONLINE},
        {"cover open",
         Condition(1, 0x38, 0, 0),
         {"cover-open-report"},
         CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_ERROR},
        {"paper end",
         Condition(1, 0x18, 0, 0x0F),
         {"media-empty-error"},
         CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_MEDIA_EMPTY},
        {"paper near end",
         Condition(1, 0x10, 0, 0x03),
         {"media-low-report"},
         CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_MEDIA_LOW},
        {"offline alone", Condition(1, 0x18, 0, 0), {"offline-report"}, CUPS_SC_STATE_OFFLINE},
        {"cutter error",
         Condition(1, 0x18, 0x08, 0),
         {"other-error"},
         CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_ERROR},
        {"unrecoverable error",
         Condition(1, 0x10, 0x20, 0),
         {"other-error"},
         CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_ERROR},
        {"cover open and paper low",
         Condition(1, 0x38, 0, 0x03),
         {"cover-open-report", "media-low-report"},
         CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_ERROR | CUPS_SC_STATE_MEDIA_LOW},
        {"power off, old status", Condition(2, 0x38, 0, 0x0C), {"offline-report"}, CUPS_SC_STATE_OFFLINE},
        {"no status yet", CDeviceCondition::From(true, 1, false, nullptr), {}, CUPS_SC_STATE_ONLINE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPrinterState::Reasons(c.condition), c.reasons) << c.name;
        EXPECT_EQ(CPrinterState::SideChannelState(c.condition, false), c.state) << c.name;
    }
    // Busy is added to the online bit and does not replace it.
    EXPECT_EQ(CPrinterState::SideChannelState(Condition(1, 0x10, 0, 0), true),
              CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_BUSY);
}

// The calls share one state object and each expectation depends on the calls before it, so their
// order matters.
TEST(BackendPrinterState, LinesAddAndTakeBackOnlyWhatChanged) {
    CPrinterState state;
    using Lines = std::vector<std::string>;
    EXPECT_EQ(state.Update(Condition(1, 0x10, 0, 0)), Lines{});
    EXPECT_EQ(state.Update(Condition(1, 0x38, 0, 0x03)),
              (Lines{"STATE: +cover-open-report,media-low-report"}));
    EXPECT_EQ(state.Update(Condition(1, 0x38, 0, 0x03)), Lines{}) << "nothing changed";
    // The cover bit 0x20 is gone and the paper has run out, so both old reasons are taken back in
    // one line, which comes before the line adding the new one.
    EXPECT_EQ(state.Update(Condition(1, 0x18, 0, 0x0C)),
              (Lines{"STATE: -cover-open-report,media-low-report", "STATE: +media-empty-error"}));
    EXPECT_EQ(state.Clear(), Lines{"STATE: -media-empty-error"});
    // The first Clear left no reasons standing, so a second has nothing to take back.
    EXPECT_EQ(state.Clear(), Lines{});
}

}  // namespace
