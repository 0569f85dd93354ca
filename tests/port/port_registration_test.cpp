// Registration of ports from XML descriptions, the family lists and the removal of a family,
// against the real port setup library and a store of the test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/device_identify.h"
#include "model/model_test_support.h"
#include "model/xml_parser.h"
#include "platform/wide.h"
#include "port/port_description.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "port/port_registration.h"
#include "quorvex/quorvex.h"
#include "service/port_setup_library.h"

namespace qvx {
namespace {

// The value is inserted as it stands, without escaping, so that tests can pass entities such as
// "&quot;" to the reader. A raw quote in it would end the attribute early.
std::u16string Property(const char* id, const char* type, const std::string& value) {
    return Utf8ToWide(std::string("<property id=\"") + id + "\" type=\"" + type + "\" value=\"" + value +
                      "\"/>\n");
}

std::u16string List(const std::vector<std::u16string>& properties) {
    std::u16string text = u"<xmlroot>";
    for (const auto& property : properties)
        text += property;
    return text + u"</xmlroot>";
}

// The path carries the family and, if wanted, a device: "QK/" leaves the choice of port to the
// registration, "VJ/KVRPRT001" names one.
std::u16string NetDescription(const std::string& path, const std::string& address) {
    return List({Property("ConfigurationPath", "string", path), Property("PortType", "string", "NET"),
                 Property("PortName", "string", address), Property("ModelName", "string", "QK-T40II"),
                 Property("DeviceID", "number", "40")});
}

std::string Repeat(const std::string& text, int times) {
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

class Registration : public ::testing::Test {
  protected:
    // The store path and ProgramFiles are set before the library is loaded, and a library still
    // loaded is let go first, so the load runs under this test's settings.
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("registration-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        setenv("QUORVEX_PORT_STORE", (folder / "ports.db").string().c_str(), 1);
        UnloadPortSetupLibrary();
        setenv("ProgramFiles", QVX_TEST_PROGRAM_FILES, 1);
        ASSERT_TRUE(LoadPortSetupLibrary());
        // Names a family but no device. Lists asked for with family 0 and descriptions without a
        // path take their family from here.
        info.SetPortName(u"pipe://QK/");
        identify.SetDatabaseFolder(Utf8ToWide(QVX_TEST_LIB_DIR).c_str());
    }
    // The library is unloaded before the folder is removed because it may still hold the store
    // open. The busy time is cleared for all tests, though just one sets it.
    void TearDown() override {
        UnloadPortSetupLibrary();
        unsetenv("QUORVEX_PORT_STORE");
        unsetenv("QUORVEX_PORT_STORE_BUSY_MS");
        std::filesystem::remove_all(folder);
    }

    // Registers text; the name written, or the result as text when it is not 0.
    uint32_t Register(const std::u16string& text, std::u16string* name,
                      uint32_t capacity = kMaxRegisteredNameBytes) {
        CXMLParser parser;
        parser.Parse(text.data(), uint32_t(text.size()));
        // The capacity counts bytes and a QvxChar takes two, hence the half. The extra element
        // keeps the vector from being empty for very small capacities.
        std::vector<QvxChar> buffer(capacity / 2 + 1, u'#');
        uint32_t size = capacity;
        uint32_t result = RegisterPort(&info, parser.GetDocumentElement(), buffer.data(), &size, &identify);
        // Kept on failure too, since that is when the call reports the size it needs.
        lastSize = size;
        if (result == 0 && name != nullptr)
            *name = buffer.data();
        return result;
    }

    // Lists the ports straight from the store, whatever their family, so tests can tell a port
    // that was added from one that is merely listed.
    std::vector<std::u16string> StorePorts() {
        uint32_t count = 0;
        gPortSetupApi.SVT_EnumPortName(nullptr, &count, nullptr);
        // The first call only asked for the size. The extra zeroed element guarantees an end even
        // if the second call fills the whole count.
        std::vector<QvxChar> names(count + 1, 0);
        gPortSetupApi.SVT_EnumPortName(nullptr, &count, names.data());
        std::vector<std::u16string> list;
        // Names stand one after another, each with its zero, and an empty name ends the list. The
        // step is the length of the name just added plus that zero.
        for (size_t at = 0; at < names.size() && names[at] != 0; at += list.back().size() + 1)
            list.emplace_back(&names[at]);
        return list;
    }

    // Goes through the family filter, unlike StorePorts. The size query must report a too small
    // buffer even when no port matches, because the closing zero still needs room.
    std::vector<std::u16string> Listed(uint32_t family) {
        uint32_t size = 0;
        EXPECT_EQ(EnumeratePorts(&info, family, nullptr, &size), QVX_E_INSUFFICIENT_BUFFER);
        // Filled with a visible character, so the zeros that separate and end the names have to
        // come from the call.
        std::vector<QvxChar> names(size, u'#');
        EXPECT_EQ(EnumeratePorts(&info, family, names.data(), &size), 0u);
        std::vector<std::u16string> list;
        for (size_t at = 0; at < names.size() && names[at] != 0; at += list.back().size() + 1)
            list.emplace_back(&names[at]);
        return list;
    }

    uint32_t Number(const std::u16string& port, const QvxChar* key, uint32_t* value) {
        return info.GetNumberProperty(port.c_str(), key, value);
    }
    // The result is ignored, so a value that is missing and one that is empty both come back as an
    // empty text.
    std::u16string Text(const std::u16string& port, const QvxChar* key) {
        QvxChar value[kMaxPath] = {};
        uint32_t size = kMaxPath;
        info.GetStringProperty(port.c_str(), key, &size, value);
        return value;
    }

    std::filesystem::path folder;
    CPortInfo info{nullptr};
    CDeviceIdentify identify{nullptr};
    uint32_t lastSize = 0;
};

// Registers into an empty store and checks what was written: the description's values, the model
// name under "/Id.IsTavon" as well, the device type bit of the family and the registration mark.
TEST_F(Registration, ANewNetworkPortGetsItsIdentityAndTheFamilyBit) {
    std::u16string name;
    ASSERT_EQ(Register(NetDescription("QK/", "127.0.0.1:9100"), &name), 0u);
    EXPECT_EQ(name, u"QK/KVRPRT001");
    // Twelve characters in "QK/KVRPRT001" and the zero make 13, at two bytes each.
    EXPECT_EQ(lastSize, 26u);
    const std::u16string port = u"pipe://QK/KVRPRT001";
    uint32_t value = 0;
    EXPECT_EQ(Text(port, u"/PortType"), u"NET");
    EXPECT_EQ(Text(port, u"/PortName"), u"127.0.0.1:9100");
    EXPECT_EQ(Text(port, u"/ModelNameInter"), u"QK-T40II");
    EXPECT_EQ(Text(port, u"/Id.IsTavon"), u"QK-T40II");
    ASSERT_EQ(Number(port, u"/DeviceID", &value), 0u);
    EXPECT_EQ(value, 40u);
    ASSERT_EQ(Number(port, u"Port.DeviceType", &value), 0u);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(Number(port, u"Port.XRN5Registering", &value), 0u);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(Listed(kFamilyPrinter), std::vector<std::u16string>{u"KVRPRT001"});
    EXPECT_TRUE(Listed(kFamilyDisplay).empty());
}

// Without a buffer the answer is the fixed maximum; with one that is too small it is the exact
// size for the name the port would get. Both must leave the store empty, or each query would use
// up a port name.
TEST_F(Registration, SizeQueriesAddNothingAndTellTheSizeTheCallNeeds) {
    uint32_t size = 0;
    CXMLParser parser;
    const std::u16string text = NetDescription("QK/", "127.0.0.1:9100");
    parser.Parse(text.data(), uint32_t(text.size()));
    EXPECT_EQ(RegisterPort(&info, parser.GetDocumentElement(), nullptr, &size, &identify),
              QVX_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, kMaxRegisteredNameBytes);
    EXPECT_EQ(Register(text, nullptr, 10), QVX_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(lastSize, 26u);
    EXPECT_TRUE(StorePorts().empty());
    std::u16string name;
    // Exactly the reported 26 bytes must be enough. The name is still the first one, so the
    // queries reserved nothing.
    ASSERT_EQ(Register(text, &name, 26), 0u);
    EXPECT_EQ(name, u"QK/KVRPRT001");
    EXPECT_EQ(StorePorts(), std::vector<std::u16string>{u"KVRPRT001"});
}

// Physical names are compared as a whole: a second "COM1" finds the first port, while "COM10",
// which merely starts the same, gets one of its own.
TEST_F(Registration, TheSamePhysicalPortIsReusedAndOnlyTheSame) {
    std::u16string first, again, other;
    ASSERT_EQ(Register(NetDescription("QK/", "COM1"), &first), 0u);
    ASSERT_EQ(Register(NetDescription("QK/", "COM1"), &again), 0u);
    ASSERT_EQ(Register(NetDescription("QK/", "COM10"), &other), 0u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(StorePorts().size(), 2u);
}

TEST_F(Registration, ARegisteredPortNamedForAnotherFamilyKeepsItsFirstFamily) {
    std::u16string printer, display;
    ASSERT_EQ(Register(NetDescription("QK/", "127.0.0.1:9100"), &printer), 0u);
    // The path names the existing device under another family, so the display bit 2 is added to
    // the printer bit 1. The type becomes 3, and the store still holds one port.
    ASSERT_EQ(Register(NetDescription("VJ/KVRPRT001", "127.0.0.1:9100"), &display), 0u);
    EXPECT_EQ(display, u"VJ/KVRPRT001");
    uint32_t value = 0;
    ASSERT_EQ(Number(u"pipe://VJ/KVRPRT001", u"Port.DeviceType", &value), 0u);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(StorePorts().size(), 1u);
    EXPECT_EQ(Listed(kFamilyDisplay), std::vector<std::u16string>{u"KVRPRT001"});
}

// The part must match exactly and in upper case. "VJ/QKLOBBY" is a display although QK follows the
// slash, "XQK" does not count as QK, and "QK" needs no slash at all.
TEST_F(Registration, TheFamilyIsThePartBeforeTheFirstSlash) {
    const struct {
        const QvxChar* name;
        uint32_t family;
    } cases[] = {
        {u"QK/KVRPRT001", kFamilyPrinter},
        {u"VJ/QKLOBBY", kFamilyDisplay},
        {u"WY/QK", kFamilyThird},
        {u"QK", kFamilyPrinter},
        {u"XQK/KVRPRT001", kFamilyNone},
        {u"qk/KVRPRT001", kFamilyNone},
        {u"", kFamilyNone},
        {u"/QK", kFamilyNone},
    };
    for (const auto& each : cases)
        EXPECT_EQ(FamilyOfQualifiedName(each.name), each.family) << WideToUtf8(each.name);
}

TEST_F(Registration, BadDescriptionsAreRefusedWithNothingStored) {
    // Physical names may have 63 characters, so 64 is the first length that would be cut. The path
    // row reaches the same length with "QK/" and 61 more.
    const std::string longName(64, 'h');
    const std::u16string cases[] = {
        NetDescription("XX/", "127.0.0.1:9100"),                     // no family
        NetDescription("QK/", longName),                             // a physical port that would be cut
        NetDescription("QK/" + std::string(61, 'n'), "host"),        // a path that would be cut
        u"<xmlroot><property id=\"ConfigurationPath\" value=\"QK/",  // cut off inside a value
        List({Property("ConfigurationPath", "string", "QK/"),
              Property("PortName", "string", Repeat("&quot;", 50))}),  // cut by the reader
    };
    // Both checks matter: a refusal that came after a port was added would leave a half-described
    // port in the store.
    for (const auto& text : cases) {
        EXPECT_NE(Register(text, nullptr), 0u) << WideToUtf8(text);
        EXPECT_TRUE(StorePorts().empty()) << WideToUtf8(text);
    }
    EXPECT_EQ(Register(NetDescription("QK/", longName), nullptr), QVX_E_INVALID_PARAMETER);
    std::u16string name;
    // The longest name accepted, which shows that the refusal above is due to that one extra
    // character.
    EXPECT_EQ(Register(NetDescription("QK/", std::string(63, 'h')), &name), 0u);
}

TEST_F(Registration, AListWithoutAPathIsRegisteredForTheFamilyOfTheHandle) {
    const std::u16string exported =
        List({Property("PortType", "string", "NET"), Property("PortName", "string", "h:1")});
    std::u16string name;
    info.SetPortName(u"pipe://");
    EXPECT_EQ(Register(exported, &name), QVX_E_INVALID_PARAMETER);
    info.SetPortName(u"pipe://WY/");
    ASSERT_EQ(Register(exported, &name), 0u);
    EXPECT_EQ(name, u"WY/KVRPRT001");
}

// Covers both a fixed property and an extra one. An entity the decoder does not know stays in the
// text as written, ampersand and semicolon included.
TEST_F(Registration, EntitiesInValuesAreDecoded) {
    std::u16string name;
    ASSERT_EQ(Register(List({Property("ConfigurationPath", "string", "QK/"),
                             Property("PortName", "string", "a&quot;b&lt;c&gt;&amp;&apos;&unknown;"),
                             Property("spooler.portname", "string", "Q&amp;A")}),
                       &name),
              0u);
    EXPECT_EQ(Text(u"pipe://QK/KVRPRT001", u"/PortName"), u"a\"b<c>&'&unknown;");
    EXPECT_EQ(Text(u"pipe://QK/KVRPRT001", u"/spooler.portname"), u"Q&A");
}

// The type attribute decides how an extra property is written. Numbers may be negative and wrap to
// 32 bits, binary values are hexadecimal digits in either case, and a type such as "float" is
// passed over without failing the registration.
TEST_F(Registration, ExtraPropertiesAreWrittenByTheirType) {
    std::u16string name;
    ASSERT_EQ(
        Register(List({Property("ConfigurationPath", "string", "QK/"), Property("PortType", "string", "COM"),
                       Property("PortName", "string", "/dev/ttyS0"), Property("BaudRate", "number", "19200"),
                       Property("Control.TimeoutPrinting", "number", "-1"),
                       Property("Port.Resolution", "binary", "0aFf7"), Property("Skipped", "float", "1.5")}),
                 &name),
        0u);
    const std::u16string port = u"pipe://QK/KVRPRT001";
    uint32_t value = 0;
    ASSERT_EQ(Number(port, u"/BaudRate", &value), 0u);
    EXPECT_EQ(value, 19200u);
    ASSERT_EQ(Number(port, u"/FlowControl", &value), 0u);
    EXPECT_EQ(value, 2u);  // absent: none
    ASSERT_EQ(Number(port, u"/Control.TimeoutPrinting", &value), 0u);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    uint8_t bytes[8] = {};
    uint32_t size = sizeof bytes;
    ASSERT_EQ(info.GetBinaryProperty(port.c_str(), u"Port.Resolution", &size, bytes, nullptr), 0u);
    // Two digits make one byte, so "0aFf7" gives 0A and FF; the fifth digit has no partner and is
    // dropped.
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_NE(Number(port, u"Skipped", &value), 0u);
}

TEST_F(Registration, AUsbPortOfTheSameModelIsClaimed) {
    // A USB port that appeared without registration, as plug and play leaves it.
    uint32_t count = kMaxPath;
    QvxChar added[kMaxPath];
    // Adds a port directly in the store, so it has no family bit and no registration mark. The
    // three writes below supply what the search compares.
    ASSERT_EQ(gPortSetupApi.SVT_AddPort(nullptr, &count, added), 0u);
    const std::u16string port = u"pipe://QK/" + std::u16string(added);
    info.SetNumberProperty(port.c_str(), u"/PortType", kConnectionUsb);
    info.SetNumberProperty(port.c_str(), u"/DeviceID", 40);
    info.SetStringProperty(port.c_str(), u"/ModelNameInter", u"QK-T40II");
    // The description carries no PortName, so an existing port can be found just by its type,
    // identifier and model.
    const auto usb = [](const char* id, const char* model) {
        return List({Property("ConfigurationPath", "string", "QK/"), Property("PortType", "string", "USB"),
                     Property("ModelName", "string", model), Property("DeviceID", "number", id)});
    };
    std::u16string name;
    ASSERT_EQ(Register(usb("41", "QK-T40II"), &name), 0u);  // another identifier: a port of its own
    EXPECT_EQ(name, u"QK/KVRPRT002");
    // The stored model "QK-T40II" is the beginning of "QK-T40III" and the identifier 40 is the
    // same, so the first port is claimed and the store stays at two.
    ASSERT_EQ(Register(usb("40", "QK-T40III"), &name), 0u);  // a later generation of the model
    EXPECT_EQ(name, u"QK/KVRPRT001");
    EXPECT_EQ(StorePorts().size(), 2u);
}

TEST_F(Registration, AUsbPortOfALineModelIsClaimedByItsIdentifierAlone) {
    const std::filesystem::path database = folder / "database";
    std::filesystem::create_directories(database);
    // The stream is a temporary, closed at the end of the statement, so the database is complete
    // before it is read.
    std::ofstream(database / "Quorvex.dat", std::ios::binary)
        << test::Encode("<Models><Device ModelID=\"77\" ModelName=\"ZH/PF\" id=\"line\"/></Models>");
    // Replaces the folder from SetUp with one whose only model is a "line" entry with identifier
    // 77.
    identify.SetDatabaseFolder(Utf8ToWide(database.string()).c_str());
    uint32_t count = kMaxPath;
    QvxChar added[kMaxPath];
    ASSERT_EQ(gPortSetupApi.SVT_AddPort(nullptr, &count, added), 0u);
    const std::u16string port = u"pipe://VJ/" + std::u16string(added);
    info.SetNumberProperty(port.c_str(), u"/PortType", kConnectionUsb);
    info.SetNumberProperty(port.c_str(), u"/DeviceID", 77);
    // Stored model and described model ("other") differ on purpose. For this kind of entry the
    // identifier has to be enough.
    info.SetStringProperty(port.c_str(), u"/ModelNameInter", u"ZH-9");
    const std::u16string text =
        List({Property("ConfigurationPath", "string", "VJ/"), Property("PortType", "string", "USB"),
              Property("ModelName", "string", "other"), Property("DeviceID", "number", "77")});
    // A size query finds the port but marks nothing.
    EXPECT_EQ(Register(text, nullptr, 8), QVX_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(lastSize, 26u);
    EXPECT_EQ(Text(port, u"/ModelNameInter"), u"ZH-9");
    std::u16string name;
    // With enough room the port is claimed for good and its model name is replaced by "*", the
    // mark the size query above did not set.
    ASSERT_EQ(Register(text, &name), 0u);
    EXPECT_EQ(name, u"VJ/KVRPRT001");
    EXPECT_EQ(Text(port, u"/ModelNameInter"), u"*");
    EXPECT_EQ(StorePorts().size(), 1u);
}

TEST_F(Registration, AStoreHeldByAnotherWriterGivesBusyAndNoPort) {
    // Keeps the wait for the lock short, as the other connection holds it until the registration
    // has given up.
    setenv("QUORVEX_PORT_STORE_BUSY_MS", "30", 1);
    ASSERT_TRUE(StorePorts().empty());  // creates the store
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "ports.db").string().c_str(), &other), SQLITE_OK);
    // Takes SQLite's write lock at once without changing anything, so a second writer is turned
    // away.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Register(NetDescription("QK/", "127.0.0.1:9100"), nullptr), 0x20000004u);
    // The lock is released before the ports are listed, so the empty list reflects the store and
    // not the lock.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(StorePorts().empty());
}

// A file that is no database must produce an error and keep its bytes; replacing it with a new
// store would lose whatever it held.
TEST_F(Registration, ADamagedStoreIsReportedAndLeftAsItIs) {
    ASSERT_TRUE(StorePorts().empty());  // creates the store
    UnloadPortSetupLibrary();           // and lets go of it
    const std::filesystem::path store = folder / "damaged.db";
    const std::string garbage(4096, 'x');
    std::ofstream(store, std::ios::binary) << garbage;
    // The path is changed while the library is unloaded, so the load below starts with the damaged
    // file.
    setenv("QUORVEX_PORT_STORE", store.string().c_str(), 1);
    ASSERT_TRUE(LoadPortSetupLibrary());
    EXPECT_EQ(Register(NetDescription("QK/", "127.0.0.1:9100"), nullptr), 0x2000000au);
    // Read in binary mode, so the comparison is byte for byte without line end conversion.
    std::ifstream in(store, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), garbage);
}

TEST_F(Registration, UnregisteringRemovesOneFamilyAndItsValues) {
    std::u16string name;
    ASSERT_EQ(Register(NetDescription("QK/", "127.0.0.1:9100"), &name), 0u);
    // Gives the port a second family, so that what remains after the removals can be checked.
    ASSERT_EQ(Register(NetDescription("VJ/KVRPRT001", "127.0.0.1:9100"), &name), 0u);
    const std::u16string port = u"pipe://QK/KVRPRT001";
    info.SetStringProperty(port.c_str(), u"/spooler.portname", u"queue");
    // With 1 as the last argument the family bit goes but the identity and the family's own values
    // stay.
    EXPECT_EQ(UnregisterPort(&info, u"QK/KVRPRT001", 1), 0u);  // the newer driver's registration stays
    EXPECT_EQ(Text(port, u"/Id.IsTavon"), u"QK-T40II");
    EXPECT_EQ(Text(port, u"/spooler.portname"), u"queue");
    uint32_t value = 0;
    ASSERT_EQ(Number(port, u"Port.DeviceType", &value), 0u);
    // The type was 3 for both families; without the printer bit 1 it is 2.
    EXPECT_EQ(value, 2u);
    // With 0 the values are removed as well, even though the family bit is already gone. The
    // display registration on the same port must survive this.
    EXPECT_EQ(UnregisterPort(&info, u"QK/KVRPRT001", 0), 0u);
    EXPECT_EQ(Text(port, u"/Id.IsTavon"), u"");
    EXPECT_EQ(Text(port, u"/spooler.portname"), u"");
    EXPECT_NE(Number(port, u"Port.XRN5Registering", &value), 0u);
    EXPECT_TRUE(Listed(kFamilyPrinter).empty());
    EXPECT_EQ(Listed(kFamilyDisplay), std::vector<std::u16string>{u"KVRPRT001"});
    // An unknown family and a name without a device are both refused, since neither says what to
    // remove.
    EXPECT_EQ(UnregisterPort(&info, u"XX/KVRPRT001", 0), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(UnregisterPort(&info, u"QK", 0), QVX_E_INVALID_PARAMETER);
}

// With family 0 and a handle that names none, the call lists the family prefixes instead of ports.
// Sizes count characters here, not bytes as in RegisterPort.
TEST_F(Registration, ListingRules) {
    CPortInfo noFamily(nullptr);
    noFamily.SetPortName(u"pipe://");
    uint32_t size = 4;
    QvxChar prefixes[16];
    ASSERT_EQ(EnumeratePorts(&noFamily, 0, prefixes, &size), QVX_E_INSUFFICIENT_BUFFER);
    // Three prefixes of two letters, each with its zero, make 9, and the closing zero makes 10.
    // The size now holds that answer and is used for the next call.
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(EnumeratePorts(&noFamily, 0, prefixes, &size), 0u);
    // The lengths are explicit because the list contains zeros, at which a plain string
    // construction would stop.
    EXPECT_EQ(std::u16string(prefixes, 10), std::u16string(u"QK\0VJ\0WY\0\0", 10));
    EXPECT_EQ(EnumeratePorts(&info, 1, nullptr, nullptr), QVX_E_INVALID_PARAMETER);

    std::u16string name;
    ASSERT_EQ(Register(NetDescription("QK/", "a:1"), &name), 0u);
    ASSERT_EQ(Register(NetDescription("QK/", "b:1"), &name), 0u);
    // A port with this number set to 1 is left out of the list, although it is registered and
    // still in the store.
    info.SetNumberProperty(u"pipe://QK/KVRPRT002", u"/Id.DeviceType", 1);
    EXPECT_EQ(Listed(kFamilyPrinter), std::vector<std::u16string>{u"KVRPRT001"});
    EXPECT_EQ(Listed(0), std::vector<std::u16string>{u"KVRPRT001"});  // the own family
}

TEST(PortDescriptionText, EscapingAndDecodingRoundTrip) {
    // "&amp;" is plain text here and must come back as those five characters, which works only if
    // its ampersand is escaped too. "x&y;z" looks like an entity but is none.
    const QvxChar* texts[] = {u"", u"plain", u"a\"b", u"<>&'\"", u"&amp;", u"x&y;z"};
    for (const QvxChar* text : texts) {
        std::u16string escaped = EscapeXmlValue(text);
        EXPECT_EQ(escaped.find_first_of(u"<>\"'"), std::u16string::npos);
        QvxChar decoded[kMaxPath];
        ASSERT_TRUE(DecodeXmlEntities(escaped.c_str(), decoded, kMaxPath));
        EXPECT_EQ(std::u16string(decoded), text);
    }
    QvxChar small[4];
    // Four characters need a fifth place for the zero, so this fails. The next text is twelve
    // characters long but decodes to three, so the room needed is measured after decoding.
    EXPECT_FALSE(DecodeXmlEntities(u"abcd", small, 4));
    EXPECT_TRUE(DecodeXmlEntities(u"&lt;&lt;&lt;", small, 4));
    // A minus sign wraps to the unsigned value, reading stops at the first character that is no
    // digit, and a text without leading digits gives 0.
    EXPECT_EQ(ParseDescriptionNumber(u"-1"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseDescriptionNumber(u"19200baud"), 19200u);
    EXPECT_EQ(ParseDescriptionNumber(u"x1"), 0u);
}

}  // namespace
}  // namespace qvx
