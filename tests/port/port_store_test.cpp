// Every key the library uses, written and read back through CPortInfo against the real port setup
// library and its SQLite store, in a store file of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/wide.h"
#include "port/port_info.h"
#include "quorvex/quorvex.h"
#include "service/port_setup_library.h"

namespace qvx {
namespace {

// Takes values through CPortInfo into a loaded port setup library and back, and in the second test
// reads them straight from gPortSetupApi to see where they landed. SetUp points the environment at
// a fresh folder, reloads the library, adds one port and gives its pipe name to info, so the tests
// can pass nullptr as the port name and still reach that port. Every test therefore starts with a
// new store and an unconfigured port. TearDown unloads the library before it deletes the folder
// that holds the store.
class RealPortStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's store.
        // Ids get reused, so a folder left by an earlier run is removed before the new one is
        // created.
        folder = std::filesystem::temp_directory_path() / ("bindings-store-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        setenv("QUORVEX_PORT_STORE", (folder / "ports.db").string().c_str(), 1);
        // Drops a library loaded earlier in this process, so that the load below happens with the
        // new store path already in the environment.
        UnloadPortSetupLibrary();
        setenv("ProgramFiles", QVX_TEST_PROGRAM_FILES, 1);
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so the
        // cleanup must also work when no library was loaded.
        ASSERT_TRUE(LoadPortSetupLibrary()) << "libPortSetup.so not found in " << QVX_TEST_SERVICE_DIR;
        ASSERT_NE(gPortSetupApi.SVT_AddPort, nullptr);
        QvxChar name[kMaxPath] = {};
        // Goes in as the capacity of name, counted in characters rather than bytes.
        uint32_t count = kMaxPath;
        ASSERT_EQ(gPortSetupApi.SVT_AddPort(u"", &count, name), 0u);
        device = name;
        ASSERT_FALSE(device.empty());
        printerPort = u"pipe://QK/" + device;
        info.SetPortName(printerPort.c_str());
    }
    void TearDown() override {
        UnloadPortSetupLibrary();
        unsetenv("QUORVEX_PORT_STORE");
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::u16string device, printerPort;
    // Built before SetUp runs, when no port exists yet, so it starts without a name and receives
    // one at the end of SetUp.
    CPortInfo info{nullptr};
};

TEST_F(RealPortStore, EveryKeyOfTheKeyTableRoundTrips) {
    // Some keys appear both with and without the leading slash. Both spellings reach the same
    // value, so the later write replaces the earlier one; this does no harm because each key is
    // read back directly after its own write.
    const QvxChar* numberKeys[] = {
        u"/Id.DeviceType",
        u"/DeviceID",
        u"/BaudRate",
        u"/ByteSize",
        u"/Parity",
        u"/StopBits",
        u"/FlowControl",
        u"/FlowControl.VJ",
        u"/Interval",
        u"/TimeoutUDP",
        u"/CountWiredtOff",
        u"/CountWirelessOff",
        u"/CountWiredtOffline",
        u"/CountWirelessOffline",
        u"/TimeoutPing",
        u"/CountPing",
        u"/TCP_PING_INTERVAL",
        u"/Id.DeviceID",
        u"/Id.DeviceID36",
        u"/Id.CustomValue.Column.Mode",
        u"/Id.CustomValue.OfflineCommandExecute",
        u"/Id.TypeInformation.TakenSensor",
        u"/Port.Preparing",
        u"Port.Initialize",
        u"Control.MonitoringStatus",
        u"/Control.MonitoringStatus",
        u"/Control.TimeoutPrinting",
        u"/Control.TimeoutPowerOff",
        u"/Control.Parse.WaitInsertion",
        u"Port.BusyCondition",
        u"/Port.BusyCondition",
        u"Port.DeviceType",
        u"Port.XRN5Registering",
        u"Port.RemainSize",
        u"Port.ConnectionType.VJ",
        u"/InterruptPrinting",
        u"Port.VJRecoverSize",
        u"Port.SendNullToVJ",
    };
    // Counting up gives neighbouring keys different values, so a number left over from the
    // previous key can't pass for the current one.
    uint32_t next = 100;
    for (const QvxChar* key : numberKeys) {
        // The converted values read back as written only in their own range.
        uint32_t number = CPortInfo::GetPortConfigNumberForKey(key);
        // Only the chosen branch of the conditional runs, so next stays put for the converted
        // numbers 9, 10 and 11, which are written as 2.
        uint32_t value = number == 9 || number == 10 || number == 11 ? 2 : next++;
        if (WideCompare(key, u"Port.DeviceType") == 0)
            value = 1;
        ASSERT_EQ(info.SetNumberProperty(nullptr, key, value), 0u) << WideToUtf8(key);
        // A marker that none of the written values equals: a getter that reports success without
        // filling in the number fails the comparison.
        uint32_t read = 0xDEAD;
        EXPECT_EQ(info.GetNumberProperty(nullptr, key, &read), 0u) << WideToUtf8(key);
        EXPECT_EQ(read, value) << WideToUtf8(key);
    }

    const QvxChar* stringKeys[] = {
        u"/PortName",         u"/ModelNameInter",        u"/ModelName",          u"/Id.ModelName",
        u"/Id.IsTavon",       u"/Id.DeviceSpecific.112", u"/Id.FontInformation", u"/spooler.portname",
        u"NotifyUserOnError", u"DeleteJobOnError",       u"/RCTCMDParser",
    };
    for (const QvxChar* key : stringKeys) {
        std::u16string value = u"value of " + std::u16string(key);
        ASSERT_EQ(info.SetStringProperty(nullptr, key, value.c_str()), 0u) << WideToUtf8(key);
        uint32_t size = 0;
        // Without a buffer the call only reports the room needed, and that includes the
        // terminating zero. For /PortName the text "value of /PortName" has 18 characters, so size
        // becomes 19 and the buffer below is allocated with exactly that.
        EXPECT_EQ(info.GetStringProperty(nullptr, key, &size, nullptr), QVX_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(size, value.size() + 1) << WideToUtf8(key);
        std::vector<QvxChar> buffer(size);
        EXPECT_EQ(info.GetStringProperty(nullptr, key, &size, buffer.data()), 0u) << WideToUtf8(key);
        EXPECT_EQ(WideToUtf8(buffer.data()), WideToUtf8(value)) << WideToUtf8(key);
    }

    const QvxChar* binaryKeys[] = {u"/Id.TypeInformation", u"Port.Resolution", u"Port.DeflateSupport"};
    uint8_t seed = 1;
    for (const QvxChar* key : binaryKeys) {
        // The zero in second place would cut the data short if it were handled as text, and 0xFF
        // checks a byte with its top bit set. The first key gets 1, 0, 255, 3 and the second 2, 0,
        // 255, 6.
        std::vector<uint8_t> bytes = {seed, 0, 0xFF, uint8_t(seed * 3)};
        ++seed;
        ASSERT_EQ(info.SetBinaryProperty(nullptr, key, uint32_t(bytes.size()), bytes.data()), 0u);
        std::vector<uint8_t> got(32);
        // Carries the capacity of 32 in and the stored length out; got is then cut to that length,
        // so the vector comparison checks the length as well as the bytes.
        uint32_t size = uint32_t(got.size());
        EXPECT_EQ(info.GetBinaryProperty(nullptr, key, &size, got.data(), nullptr), 0u) << WideToUtf8(key);
        got.resize(size);
        EXPECT_EQ(got, bytes) << WideToUtf8(key);
    }

    // "/PortType" is written as a number and read as text.
    for (uint32_t type = 1; type <= 6; ++type) {
        ASSERT_EQ(info.SetNumberProperty(nullptr, u"/PortType", type), 0u);
        QvxChar text[kMaxPath];
        uint32_t size = kMaxPath;
        EXPECT_EQ(info.GetStringProperty(nullptr, u"/PortType", &size, text), 0u);
        // Types count from 1 and the array from 0, hence the index type - 1: type 1 must read as
        // COM and type 6 as DHCP.
        const QvxChar* want[] = {u"COM", u"LPT", u"USB", u"NET", u"BT", u"DHCP"};
        EXPECT_EQ(std::u16string(text), want[type - 1]);
    }
}

TEST_F(RealPortStore, ValuesLandWhereTheOtherComponentsOfThePackageLookForThem) {
    ASSERT_EQ(info.SetNumberProperty(nullptr, u"Port.DeviceType", 3), 0u);
    ASSERT_EQ(info.SetNumberProperty(nullptr, u"/FlowControl", 1), 0u);
    ASSERT_EQ(info.SetStringProperty(nullptr, u"/Id.IsTavon", u"TM-X"), 0u);
    ASSERT_EQ(info.SetStringProperty((u"pipe://VJ/" + device).c_str(), u"/spooler.portname", u"VJQ"), 0u);
    ASSERT_EQ(info.SetNumberProperty(nullptr, u"/Control.MonitoringStatus", 1), 0u);

    uint32_t number = 0;
    EXPECT_EQ(gPortSetupApi.SVT_GetCustomValueNumber(u"", device.c_str(), u"XRN.Port.DeviceType", &number),
              0u);
    EXPECT_EQ(number, 3u);
    // Value 10 holds /FlowControl in converted form: the 1 written above is stored as 2. A plain
    // round trip through CPortInfo would not reveal this.
    EXPECT_EQ(gPortSetupApi.SVT_GetPortConfigNumber(u"", device.c_str(), 10, &number), 0u);
    EXPECT_EQ(number, 2u);
    QvxChar text[kMaxPath];
    uint32_t count = kMaxPath;
    EXPECT_EQ(gPortSetupApi.SVT_GetCustomValueString(u"", device.c_str(), u"XRN.DeviceSupport", &count, text),
              0u);
    EXPECT_EQ(std::u16string(text), u"TM-X");
    // The count is both input and output, so the full capacity is set again before the next read.
    count = kMaxPath;
    EXPECT_EQ(
        gPortSetupApi.SVT_GetCustomValueString(u"", device.c_str(), u"XRN.spooler.portname.VJ", &count, text),
        0u);
    EXPECT_EQ(std::u16string(text), u"VJQ");
    // The key with and without its leading "/" is one value.
    EXPECT_EQ(info.GetNumberProperty(nullptr, u"Control.MonitoringStatus", &number), 0u);
    EXPECT_EQ(number, 1u);

    // A display port whose value 11 is 1 and whose device type is display-only gets 0.
    ASSERT_EQ(info.SetNumberProperty(nullptr, u"Port.DeviceType", 2), 0u);
    ASSERT_EQ(info.SetNumberProperty(nullptr, u"/FlowControl.VJ", 2), 0u);
    // number still holds 1 from the read before, so the expected 0 can only come from this call.
    EXPECT_EQ(gPortSetupApi.SVT_GetPortConfigNumber(u"", device.c_str(), 11, &number), 0u);
    EXPECT_EQ(number, 0u);

    // A value that was never written is an error, and the number read is still written.
    number = 55;
    EXPECT_NE(info.GetNumberProperty(nullptr, u"Port.SendNullToVJ", &number), 0u);
    EXPECT_EQ(number, 0u);
}

}  // namespace
}  // namespace qvx
