/*
 * Checks how CPortInfo turns property keys into accesses to the port setup store: a key leads to a
 * configuration number or to a custom value name, and some numbers are converted on the way in and
 * out. The first three tests call the mapping functions alone. The others use a fixture that loads
 * a fake port setup library, gives one CPortInfo a port name and compares the property calls with
 * what gPortSetupApi holds for the same device. Two derived fixtures add a trace file and a
 * settings folder; they run the base set-up first and the base tear-down last. The fake's counters
 * and values are shared, so tests take its mutex before touching them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "diag/log_library_wrapper.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "quorvex/quorvex.h"
#include "service/fake_loading.h"
#include "support/settings_writer.h"

namespace qvx {
namespace {

// The two directions are not exact inverses, which is why each has its own table. For number 10
// the stored values 0 and 1 both read as 2, while writing 2 stores 0; for number 11 the same
// written 2 stores 1.
TEST(PortConfigConversions, ReadAndWriteTables) {
    struct Case {
        uint32_t number, stored, read;
    } reads[] = {
        {10, 0, 2}, {10, 1, 2}, {10, 2, 1}, {10, 3, 3}, {11, 0, 2}, {11, 1, 2}, {11, 2, 1}, {11, 7, 7},
        {9, 1, 0},  {9, 3, 0},  {9, 0, 0},  {9, 2, 2},  {5, 0, 0},  {5, 1, 1},  {8, 3, 3},  {0, 2, 2},
    };
    for (const Case& c : reads)
        EXPECT_EQ(ConvertPortConfigForRead(c.number, c.stored), c.read) << c.number << " " << c.stored;
    // Written values without a rule pass through unchanged, such as 3 for number 10 or 5 for
    // number 11. For number 9 both 0 and 1 are stored as 1, which the read table turns into 0.
    struct WriteCase {
        uint32_t number, value, stored;
    } writes[] = {
        {10, 2, 0}, {10, 1, 2}, {10, 0, 0}, {10, 3, 3}, {11, 2, 1}, {11, 1, 2}, {11, 0, 0},
        {11, 5, 5}, {9, 0, 1},  {9, 1, 1},  {9, 2, 2},  {5, 0, 0},  {7, 2, 2},
    };
    for (const WriteCase& c : writes)
        EXPECT_EQ(ConvertPortConfigForWrite(c.number, c.value), c.stored) << c.number << " " << c.value;
}

// A key must match as a whole and in its exact case, with at most one leading slash.
// "/FlowControl" gives 10 although it is also the start of "/FlowControl.VJ", which gives 11, and
// "/FlowControl.VJX" gives no number. A null key counts as number 0, but an empty one matches
// nothing.
TEST(PropertyKeys, PortConfigNumbers) {
    struct Case {
        const QvxChar* key;
        uint32_t number;
    } cases[] = {
        {u"/PortType", 0},
        {u"/PortName", 1},
        {u"/Id.DeviceType", 2},
        {u"/DeviceID", 3},
        {u"/ModelNameInter", 4},
        {u"/BaudRate", 5},
        {u"/ByteSize", 7},
        {u"/Parity", 8},
        {u"/StopBits", 9},
        {u"/FlowControl", 10},
        {u"/FlowControl.VJ", 11},
        {u"/Interval", 12},
        {u"/TimeoutUDP", 13},
        {u"/CountWiredtOff", 14},
        {u"/CountWiredtOffline", 15},
        {u"/CountWirelessOff", 16},
        {u"/CountWirelessOffline", 17},
        {u"/TimeoutPing", 18},
        {u"/CountPing", 19},
        {u"/TCP_PING_INTERVAL", 20},
        {u"FlowControl.VJ", 11},
        {u"PortType", 0},
        {nullptr, 0},
        {u"/porttype", kNotPortConfigValue},
        {u"/FlowControl.VJX", kNotPortConfigValue},
        {u"/Port.DeviceType", kNotPortConfigValue},
        {u"//PortType", kNotPortConfigValue},
        {u"", kNotPortConfigValue},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CPortInfo::GetPortConfigNumberForKey(c.key), c.number) << WideToUtf8(c.key);
}

// Most names are the key without its slash behind "XRN.". In these rows spooler.portname and
// Control.Parse.WaitInsertion also take ".VJ" for family 2 and ".WY" for family 4, so that
// families sharing a port keep separate values; Port.DeviceType and Port.Preparing stay plain even
// for family 2. "RCTCMDParser" gets no prefix, and "/Id.IsTavon" has a stored name unlike its key.
TEST(PropertyKeys, CustomValueNames) {
    struct Case {
        const QvxChar* key;
        uint32_t family;
        const QvxChar* name;
    } cases[] = {
        {u"Port.Initialize", 1, u"XRN.Port.Initialize"},
        {u"/Port.Initialize", 1, u"XRN.Port.Initialize"},
        {u"/spooler.portname", 2, u"XRN.spooler.portname.VJ"},
        {u"spooler.portname", 4, u"XRN.spooler.portname.WY"},
        {u"/spooler.portname", 1, u"XRN.spooler.portname"},
        {u"/spooler.portname", 0, u"XRN.spooler.portname"},
        {u"/Control.Parse.WaitInsertion", 2, u"XRN.Control.Parse.WaitInsertion.VJ"},
        {u"/Control.Parse.WaitInsertion", 4, u"XRN.Control.Parse.WaitInsertion.WY"},
        {u"/Id.IsTavon", 2, u"XRN.DeviceSupport"},
        {u"/RCTCMDParser", 1, u"RCTCMDParser"},
        {u"RCTCMDParser", 2, u"RCTCMDParser"},
        {u"Port.DeviceType", 2, u"XRN.Port.DeviceType"},
        {u"NotifyUserOnError", 1, u"XRN.NotifyUserOnError"},
        {u"/Control.MonitoringStatus", 1, u"XRN.Control.MonitoringStatus"},
        {u"/Port.Preparing", 2, u"XRN.Port.Preparing"},
    };
    for (const Case& c : cases) {
        QvxChar name[kMaxPath] = {};
        // The size goes in by pointer and may be changed by the call, so each row starts again
        // with the full capacity.
        uint32_t size = kMaxPath;
        ASSERT_TRUE(CPortInfo::GetCustomValueName(c.key, name, &size, c.family)) << WideToUtf8(c.key);
        EXPECT_EQ(WideToUtf8(name), WideToUtf8(c.name)) << WideToUtf8(c.key) << " " << c.family;
    }
    // Size rules: no buffer asks for the size; a buffer must be larger than the name.
    uint32_t size = 0;
    EXPECT_TRUE(CPortInfo::GetCustomValueName(u"Port.Initialize", nullptr, &size, 1));
    EXPECT_EQ(size, 20u);  // "XRN.Port.Initialize" and its zero
    QvxChar small[20];
    // Nineteen characters hold the text but not its zero, so the call is refused; twenty is the
    // smallest size accepted.
    size = 19;
    EXPECT_FALSE(CPortInfo::GetCustomValueName(u"Port.Initialize", small, &size, 1));
    size = 20;
    EXPECT_TRUE(CPortInfo::GetCustomValueName(u"Port.Initialize", small, &size, 1));
    EXPECT_EQ(std::u16string(small), u"XRN.Port.Initialize");
    // A missing key and a missing size pointer are both answered with false, even when a buffer is
    // given.
    EXPECT_FALSE(CPortInfo::GetCustomValueName(nullptr, small, &size, 1));
    EXPECT_FALSE(CPortInfo::GetCustomValueName(u"Port.Initialize", small, nullptr, 1));
}

// Property access against the programmable port setup stand-in, whose stored values the tests read
// and write directly.
class PortInfoOnFake : public ::testing::Test {
  protected:
    // When the assertion here fails, gtest skips the test body but still runs TearDown, so the
    // bodies can use fake without checking it.
    void SetUp() override {
        fake = LoadFakePortSetup();
        ASSERT_NE(fake, nullptr) << "fake port setup not found below " << QVX_TEST_FAKE_ROOT;
        // Property calls that pass nullptr as the port fall back to this name. Its device part is
        // also the default device of the helpers below, so both sides look at the same stored
        // values.
        info.SetPortName(u"pipe://QK/KVRPRT001");
    }
    void TearDown() override { UnloadPortSetupLibrary(); }

    // Reads the raw number past CPortInfo, so no conversion hides what was really stored. The
    // start value differs from the numbers the tests expect, so a call that writes nothing shows
    // up. EXPECT is used because gtest's ASSERT macros need a function returning void.
    uint32_t Stored(uint32_t number, const QvxChar* device = u"KVRPRT001") {
        uint32_t value = 0xDEAD;
        EXPECT_EQ(gPortSetupApi.SVT_GetPortConfigNumber(u"", device, number, &value), 0u);
        return value;
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    void Store(uint32_t number, uint32_t value, const QvxChar* device = u"KVRPRT001") {
        ASSERT_EQ(gPortSetupApi.SVT_SetPortConfigNumber(u"", device, number, value), 0u);
    }
    // Takes the full stored name, "XRN." included, because the mapping from keys is bypassed here.
    void StoreCustom(const QvxChar* name, uint32_t value, const QvxChar* device = u"KVRPRT001") {
        ASSERT_EQ(gPortSetupApi.SVT_SetCustomValueNumber(u"", device, name, value), 0u);
    }
    // Gives the name the fake recorded last, which shows how a key was mapped even if the access
    // itself found no value. An empty list is checked first because back() on it is undefined.
    std::u16string LastName() {
        std::lock_guard<std::mutex> lock(fake->mutex);
        return fake->accessedNames.empty() ? u"" : fake->accessedNames.back();
    }

    FakePsControl* fake = nullptr;
    CPortInfo info{nullptr};
};

// Follows single values through both conversions: a stored 0 for flow control reads as 2, a
// written 1 is stored as 2, and the key without its slash reaches the same number and reads 1
// again.
TEST_F(PortInfoOnFake, ConvertedValuesOnTheWayInAndOut) {
    uint32_t value = 0;
    Store(10, 0);
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"/FlowControl", &value), 0u);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(info.SetNumberProperty(nullptr, u"/FlowControl", 1), 0u);
    EXPECT_EQ(Stored(10), 2u);
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"FlowControl", &value), 0u);
    EXPECT_EQ(value, 1u);

    Store(9, 3);
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"/StopBits", &value), 0u);
    EXPECT_EQ(value, 0u);
    // Reading gave 0 for the stored 3, and writing that 0 back stores 1. A read followed by a
    // write of the same value can therefore change what the store holds.
    EXPECT_EQ(info.SetNumberProperty(nullptr, u"/StopBits", 0), 0u);
    EXPECT_EQ(Stored(9), 1u);

    // No key reads the connection type number.
    Store(0, 4);
    EXPECT_EQ(info.GetNumberProperty(nullptr, nullptr, &value), 0u);
    EXPECT_EQ(value, 4u);
}

// A write of number 11 is followed by a step that fits the stored value to the device type, whose
// bit 1 stands for a printer and bit 2 for a display. In the second row the written 2 is first
// converted to 1 and then, for a display alone, set to 0.
TEST_F(PortInfoOnFake, DisplayFlowControlFollowsTheDeviceType) {
    struct Case {
        uint32_t deviceType;  // "Port.DeviceType"; 0 = not stored
        uint32_t written;     // through "/FlowControl.VJ"
        uint32_t wantStored;  // value 11 afterwards
    } cases[] = {
        {3, 2, 1},  // printer and display: stays 1
        {2, 2, 0},  // display alone: 0
        {3, 1, 2},  // a stored 2 is not touched
        {1, 2, 1},  // no display bit: nothing synchronized
        {0, 0, 0},  // device type unreadable: nothing synchronized
    };
    for (const Case& c : cases) {
        {
            // Without this the values of earlier rows would remain. The last row in particular
            // needs a store in which no device type can be read.
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->values.clear();
        }
        if (c.deviceType != 0)
            StoreCustom(u"XRN.Port.DeviceType", c.deviceType);
        EXPECT_EQ(info.SetNumberProperty(nullptr, u"/FlowControl.VJ", c.written), 0u);
        EXPECT_EQ(Stored(11), c.wantStored) << c.deviceType << " " << c.written;
    }
    // Called directly, with a port name of its own.
    Store(11, 0, u"KVRPRT002");
    // The device comes from the argument and not from the name set in info, which still points to
    // KVRPRT001. With both bits set the stored 0 becomes 1; the next call, with the display bit
    // alone, turns it back to 0.
    info.SyncDisplayFlowControl(u"VJ/KVRPRT002", 3);
    EXPECT_EQ(Stored(11, u"KVRPRT002"), 1u);
    info.SyncDisplayFlowControl(u"VJ/KVRPRT002", 2);
    EXPECT_EQ(Stored(11, u"KVRPRT002"), 0u);
    info.SyncDisplayFlowControl(u"LPT1:", 2);  // unparsable: nothing happens
}

// The family that picks the suffix comes from the port name in use: the explicit VJ port here, and
// otherwise the QK name set by the fixture.
TEST_F(PortInfoOnFake, CustomValueNamesFollowTheFamilyOfThePort) {
    uint32_t size = kMaxPath;
    QvxChar text[kMaxPath];
    // The result is not checked because no such value was stored; the test looks at the name that
    // was asked for.
    info.GetStringProperty(u"pipe://VJ/KVRPRT001", u"/spooler.portname", &size, text);
    EXPECT_EQ(LastName(), u"XRN.spooler.portname.VJ");
    uint32_t value = 0;
    EXPECT_EQ(info.SetNumberProperty(nullptr, u"Port.Initialize", 1), 0u);
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"/Port.Initialize", &value), 0u);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(LastName(), u"XRN.Port.Initialize");
    EXPECT_EQ(info.SetStringProperty(nullptr, u"/Id.IsTavon", u"TM-X"), 0u);
    EXPECT_EQ(LastName(), u"XRN.DeviceSupport");
}

// The connection type is stored as a number and handed out as text. Half of the given size counts
// as room, zero included: "USB" needs 4 characters and so a size of 8, while 6 leaves room for 3
// and fails. Stored types 0 and 9 have no text and give an invalid handle. A call without a buffer
// sets the size to 6; the other rows leave it as given.
TEST_F(PortInfoOnFake, PortTypeAsText) {
    struct Case {
        uint32_t stored;
        uint32_t size;
        bool withBuffer;
        uint32_t wantResult;
        uint32_t wantSize;
        std::u16string wantText;
    } cases[] = {
        {3, 6, true, QVX_E_INSUFFICIENT_BUFFER, 6, u""},
        {3, 260, false, QVX_E_INSUFFICIENT_BUFFER, 6, u""},
        {3, 260, true, 0, 260, u"USB"},
        {6, 260, true, 0, 260, u"DHCP"},
        {3, 8, true, 0, 8, u"USB"},
        // Only half the size is used for the text: "DHCP" needs ten.
        {6, 8, true, QVX_E_INSUFFICIENT_BUFFER, 8, u""},
        {6, 10, true, 0, 10, u"DHCP"},
        {0, 260, true, QVX_E_INVALID_HANDLE, 260, u""},
        {9, 260, true, QVX_E_INVALID_HANDLE, 260, u""},
    };
    for (const Case& c : cases) {
        Store(0, c.stored);
        // One element more than the largest size in the table, so that buffer[c.size] below exists
        // even for 260.
        QvxChar buffer[kMaxPath + 1];
        std::fill(buffer, buffer + kMaxPath + 1, u'?');
        uint32_t size = c.size;
        uint32_t result =
            info.GetStringProperty(nullptr, u"/PortType", &size, c.withBuffer ? buffer : nullptr);
        EXPECT_EQ(result, c.wantResult) << c.stored << " " << c.size;
        EXPECT_EQ(size, c.wantSize) << c.stored << " " << c.size;
        // Without a buffer the array still holds nothing but question marks and has no terminating
        // zero, so reading it as a string would run past its end. With a buffer, failed calls must
        // leave an empty string.
        if (c.withBuffer) {
            EXPECT_EQ(WideToUtf8(buffer), WideToUtf8(c.wantText)) << c.stored << " " << c.size;
            EXPECT_EQ(buffer[c.size], u'?');  // nothing written past the size given
        }
    }
    // Without a size nothing is read or written, the buffer included.
    QvxChar untouched[8];
    std::fill(untouched, untouched + 8, u'?');
    EXPECT_EQ(info.GetStringProperty(nullptr, u"/PortType", nullptr, untouched), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(info.GetStringProperty(nullptr, u"/PortType", nullptr, nullptr), QVX_E_INVALID_PARAMETER);
    // The length is given explicitly because the untouched array contains no zero to stop at.
    EXPECT_EQ(std::u16string(untouched, 8), std::u16string(8, u'?'));
    // A port that cannot be resolved leaves the caller's size and buffer as they were.
    uint32_t size = 8;
    // Here the size pointer is valid, so it is the port name that makes the call fail, before
    // anything is written.
    EXPECT_EQ(info.GetStringProperty(u"LPT1:", u"/PortType", &size, untouched), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(untouched, 8), std::u16string(8, u'?'));
}

// Text sizes count characters with the zero: "TM-T88" has six, so the query answers 7, and that
// answer is passed on unchanged to the call that fetches the text.
TEST_F(PortInfoOnFake, StringsAndBytesRoundTripWithSizeQueries) {
    ASSERT_EQ(info.SetStringProperty(nullptr, u"/ModelNameInter", u"TM-T88"), 0u);
    uint32_t size = 0;
    EXPECT_EQ(info.GetStringProperty(nullptr, u"/ModelNameInter", &size, nullptr), QVX_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 7u);
    QvxChar text[7];
    EXPECT_EQ(info.GetStringProperty(nullptr, u"/ModelNameInter", &size, text), 0u);
    EXPECT_EQ(std::u16string(text), u"TM-T88");

    ASSERT_EQ(info.SetStringProperty(nullptr, u"NotifyUserOnError", u"1"), 0u);
    // The 7 from the calls above would be large enough for this value, so it is reset for a plain
    // query.
    size = 0;
    EXPECT_EQ(info.GetStringProperty(nullptr, u"NotifyUserOnError", &size, nullptr),
              QVX_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 2u);

    // The value begins with a zero byte, so it survives only if its length is kept beside it and
    // it is not handled as text.
    const uint8_t bytes[] = {0, 1, 0xFE, 0x7F};
    ASSERT_EQ(info.SetBinaryProperty(nullptr, u"/Id.TypeInformation", sizeof bytes, bytes), 0u);
    uint8_t got[16] = {};
    // Goes in as the capacity of 16 and comes back as the 4 bytes stored.
    uint32_t gotSize = sizeof got;
    // Receives the custom value name the key was mapped to.
    QvxChar name[kMaxPath];
    EXPECT_EQ(info.GetBinaryProperty(nullptr, u"/Id.TypeInformation", &gotSize, got, name), 0u);
    EXPECT_EQ(gotSize, sizeof bytes);
    EXPECT_EQ(std::memcmp(got, bytes, sizeof bytes), 0);
    EXPECT_EQ(std::u16string(name), u"XRN.Id.TypeInformation");
    EXPECT_EQ(info.SetBinaryProperty(nullptr, u"Port.Resolution", 4, nullptr), QVX_E_INVALID_PARAMETER);
}

// Covers the ways an access fails before or in the store. A port that cannot be resolved leaves
// the output alone, as the 77 shows, while a read that reached the store writes 0 when the value
// is missing.
TEST_F(PortInfoOnFake, BadPortsAndMissingValues) {
    CPortInfo unnamed(nullptr);
    uint32_t value = 77;
    EXPECT_EQ(unnamed.GetNumberProperty(nullptr, u"/BaudRate", &value), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(info.GetNumberProperty(u"LPT1:", u"/BaudRate", &value), QVX_E_INVALID_PARAMETER);
    // An empty port name does not fall back to the instance's own port as nullptr does; it is
    // parsed and refused.
    EXPECT_EQ(info.SetNumberProperty(u"", u"/BaudRate", 1), QVX_E_INVALID_PARAMETER);
    // A failed read still writes the value it got: 0.
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"Port.DeviceType", &value), 0x20000009u);
    EXPECT_EQ(value, 0u);
    value = 77;
    // A key whose custom name does not fit 260 characters maps to nothing.
    std::u16string longKey(300, u'k');
    // The 300 characters need the "XRN." prefix and a zero as well, 305 in all, so no name can be
    // formed for reading or for writing.
    EXPECT_EQ(info.GetNumberProperty(nullptr, longKey.c_str(), &value), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(info.SetStringProperty(nullptr, longKey.c_str(), u"x"), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(info.SetStringProperty(nullptr, u"/PortName", nullptr), QVX_E_INVALID_PARAMETER);
}

// A call answered with a busy code is repeated until it succeeds or ten calls have been made, and
// then the busy code itself is returned.
TEST_F(PortInfoOnFake, BusyStoreIsRetriedTenCallsAtMost) {
    uint32_t value = 0;
    StoreCustom(u"XRN.Port.RemainSize", 12);
    {
        // Set after the value has been stored, so that the set-up call is neither answered busy
        // nor counted.
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->busyAnswers = 4;
        fake->calls = 0;
    }
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"Port.RemainSize", &value), 0u);
    EXPECT_EQ(value, 12u);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        // Four busy answers and the one that succeeded.
        EXPECT_EQ(fake->calls, 5u);
        // Repeats the check with the other busy code and with a supply of busy answers that
        // outlasts the limit of ten.
        fake->busyCode = kSvtBusyAlt;
        fake->busyAnswers = 1000;
        fake->calls = 0;
    }
    EXPECT_EQ(info.SetNumberProperty(nullptr, u"/BaudRate", 9600), kSvtBusyAlt);
    std::lock_guard<std::mutex> lock(fake->mutex);
    EXPECT_EQ(fake->calls, 10u);
}

// Clears one table entry each for a custom number read, a configuration string read and a custom
// binary write. The property calls must notice the null pointer and report it instead of calling
// through it.
TEST_F(PortInfoOnFake, MissingEntryPointsAreNotAvailable) {
    uint32_t value = 0;
    uint32_t size = kMaxPath;
    QvxChar text[kMaxPath];
    gPortSetupApi.SVT_GetCustomValueNumber = nullptr;
    gPortSetupApi.SVT_GetPortConfigString = nullptr;
    gPortSetupApi.SVT_SetCustomValueBinary = nullptr;
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"Port.DeviceType", &value), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(info.GetStringProperty(nullptr, u"/PortName", &size, text), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(info.SetBinaryProperty(nullptr, u"Port.Resolution", 1, "x"), QVX_E_NOT_AVAILABLE);
}

// The "--" lines of property access, read back from the trace sink (CTest's ProgramFiles holds it).
class PortInfoTraceLines : public PortInfoOnFake {
  protected:
    void SetUp() override {
        PortInfoOnFake::SetUp();
        // With the sink off no file would appear, and each comparison would fail on an empty list
        // without saying why.
        ASSERT_TRUE(CLogLibraryWrapper::Instance().IsOn()) << "trace sink not bound (ProgramFiles?)";
        // The process id keeps test processes that run at the same time from sharing a file. A
        // leftover with the same name is removed next, as its lines would count as new.
        traceFile = std::filesystem::temp_directory_path() / ("bindings-trace-" + std::to_string(getpid()));
        std::filesystem::remove(traceFile);
        setenv("QUORVEX_TRACE_FILE", traceFile.string().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORVEX_TRACE_FILE");
        std::filesystem::remove(traceFile);
        PortInfoOnFake::TearDown();
    }
    // The lines written since the last call, without their "<time> <pid> <tid> <tag> " head.
    std::vector<std::string> TakeLines() {
        std::vector<std::string> lines;
        {
            // Closed before the remove: Windows removes no file that is open.
            std::ifstream in(traceFile);
            std::string line;
            while (std::getline(in, line)) {
                size_t at = 0;
                // After four rounds at stands on the space before the message. The check for npos
                // is needed because npos + 1 wraps to 0 and would start the search again at the
                // front; a line with fewer fields is returned whole.
                for (int field = 0; field < 4 && at != std::string::npos; ++field)
                    at = line.find(' ', at + 1);
                lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
            }
        }
        // Removing the file keeps these lines out of the next result. If nothing was traced there
        // is no file: the stream then yields no lines and remove reports false without throwing.
        std::filesystem::remove(traceFile);
        return lines;
    }
    std::filesystem::path traceFile;
};

// A line holds the result in hexadecimal, the method, the number or name, and the value. Reads
// show the converted value (stored 0 gives 2) and writes the one sent to the store (0 for
// "/StopBits" gives 1). The cases share one store and run in order, so the write of 7 must come
// after the read that expects 12.
TEST_F(PortInfoTraceLines, EachAccessWritesItsLine) {
    Store(10, 0);
    Store(0, 3);
    StoreCustom(u"XRN.Port.RemainSize", 12);
    ASSERT_EQ(gPortSetupApi.SVT_SetPortConfigString(u"", u"KVRPRT001", 4, u"TM-T88"), 0u);
    ASSERT_EQ(gPortSetupApi.SVT_SetCustomValueString(u"", u"KVRPRT001", u"XRN.NotifyUserOnError", u"1"), 0u);
    uint32_t value = 0;
    QvxChar text[kMaxPath];
    // The closures share these variables by reference and the calls may change the size, so each
    // string case sets it again before its access.
    uint32_t size = 0;
    struct Case {
        const char* what;
        std::function<void()> access;
        std::vector<std::string> lines;
    } cases[] = {
        {"converted read",
         [&] { info.GetNumberProperty(nullptr, u"/FlowControl", &value); },
         {"--,,00000000,GetNumberProperty,10,2"}},
        {"read without out value",
         [&] { info.GetNumberProperty(nullptr, u"/FlowControl", nullptr); },
         {"--,,00000000,GetNumberProperty,10,0"}},
        {"custom read",
         [&] { info.GetNumberProperty(nullptr, u"Port.RemainSize", &value); },
         {"--,,00000000,GetNumberProperty,XRN.Port.RemainSize,12"}},
        {"missing custom read",
         [&] { info.GetNumberProperty(nullptr, u"Port.SendNullToVJ", &value); },
         {"--,,20000009,GetNumberProperty,XRN.Port.SendNullToVJ,0"}},
        {"converted write",
         [&] { info.SetNumberProperty(nullptr, u"/StopBits", 0); },
         {"--,,00000000,SetNumberProperty,9,1"}},
        {"custom write",
         [&] { info.SetNumberProperty(nullptr, u"Port.RemainSize", 7); },
         {"--,,00000000,SetNumberProperty,XRN.Port.RemainSize,7"}},
        {"connection type",
         [&] {
             size = kMaxPath;
             info.GetStringProperty(nullptr, u"/PortType", &size, text);
         },
         {"--,,00000000,GetStringProperty,/PortType,USB"}},
        {"connection type, buffer too small",
         [&] {
             // Half of 6 is 3 characters, too few for "USB" and its zero, so the line carries the
             // error and an empty text.
             size = 6;
             info.GetStringProperty(nullptr, u"/PortType", &size, text);
         },
         {"--,,80000009,GetStringProperty,/PortType,"}},
        {"connection type, size query",
         [&] {
             // Asking for the size without a buffer writes no line for the connection type, hence
             // the empty list.
             size = kMaxPath;
             info.GetStringProperty(nullptr, u"/PortType", &size, nullptr);
         },
         {}},
        {"numbered string",
         [&] {
             size = kMaxPath;
             info.GetStringProperty(nullptr, u"/ModelNameInter", &size, text);
         },
         {"--,,00000000,GetStringProperty,/ModelNameInter,TM-T88"}},
        {"custom string",
         [&] {
             size = kMaxPath;
             info.GetStringProperty(nullptr, u"NotifyUserOnError", &size, text);
         },
         {"--,,00000000,GetStringProperty,XRN.NotifyUserOnError,1, 00000000"}},
    };
    // Drops whatever was traced while the values above were stored, so the first case sees just
    // its own line.
    TakeLines();
    for (const Case& c : cases) {
        c.access();
        EXPECT_EQ(TakeLines(), c.lines) << c.what;
    }
}

// Adds a settings folder for this process, so that the identifier under test comes from the test
// and not from settings already present.
class UsbDevice : public PortInfoOnFake {
  protected:
    void SetUp() override {
        PortInfoOnFake::SetUp();
        settings = std::filesystem::temp_directory_path() / ("bindings-settings-" + std::to_string(getpid()));
        std::filesystem::remove_all(settings);
        setenv("QUORVEX_SETTINGS_DIR", settings.string().c_str(), 1);
        // Starts each test without a stored identifier, so the built-in one applies until the test
        // writes its own.
        qvxtest::RemoveSettingValue(settings.string(), "SOFTWARE\\TAVON\\Quorvex", "UsbDeviceIdentifier");
    }
    void TearDown() override {
        // Done while the variable still points to the test's folder; the folder is deleted
        // afterwards.
        qvxtest::RemoveSettingValue(settings.string(), "SOFTWARE\\TAVON\\Quorvex", "UsbDeviceIdentifier");
        unsetenv("QUORVEX_SETTINGS_DIR");
        std::filesystem::remove_all(settings);
        PortInfoOnFake::TearDown();
    }
    // Writes number 0, the connection type, and string 1, the physical name, directly to the
    // store.
    void SetPort(uint32_t type, const QvxChar* physicalName) {
        Store(0, type);
        ASSERT_EQ(gPortSetupApi.SVT_SetPortConfigString(u"", u"KVRPRT001", 1, physicalName), 0u);
    }
    uint32_t Calls() {
        std::lock_guard<std::mutex> lock(fake->mutex);
        return fake->calls;
    }
    std::filesystem::path settings;
};

// The identifier is searched for inside the physical name without regard to case, so
// "usb#vid_0000&pid_7e01#5&1a2b" matches despite the text around it. One different digit, 7E02, is
// enough to fail.
TEST_F(UsbDevice, MatchesTheConfiguredIdentifierOnUsbPortsOnly) {
    SetPort(3, u"usb#vid_0000&pid_7e01#5&1a2b");
    EXPECT_TRUE(IsConfiguredUsbDevice(&info));
    SetPort(3, u"USB#VID_0000&PID_7E02#5&1a2b");
    EXPECT_FALSE(IsConfiguredUsbDevice(&info));

    // The name would match, but type 4 is not USB. The call count shows that the type is checked
    // first and the name is then not read.
    SetPort(4, u"USB#VID_0000&PID_7E01");
    uint32_t before = Calls();
    EXPECT_FALSE(IsConfiguredUsbDevice(&info));
    EXPECT_EQ(Calls(), before + 1);  // only "/PortType" was read

    // The identifier is a setting.
    qvxtest::WriteSettingText(settings.string(), "SOFTWARE\\TAVON\\Quorvex", "UsbDeviceIdentifier",
                              "vid_1209&pid_0001");
    // The identifier was written in lower case and the port name is in upper case, so this covers
    // both the replaced setting and the comparison without case.
    SetPort(3, u"USB#VID_1209&PID_0001#1");
    EXPECT_TRUE(IsConfiguredUsbDevice(&info));
    EXPECT_FALSE(IsConfiguredUsbDevice(nullptr));
}

}  // namespace
}  // namespace qvx
