// Values, port names and listings through the shared object, on a fresh store per test.
#include <sqlite3.h>

#include <stdio.h>

#include <functional>
#include <set>
#include <sstream>

#include "port_setup_test_support.h"

namespace portsetup::test {
namespace {

using ::testing::ElementsAre;

#if !defined(_WIN32)
// Callers look the entry points up by name; anything else visible would be a name clash waiting
// in every process that loads the library. (PortSetup.DLL's export table is checked by the
// Windows build's exports_PortSetup.)
TEST(PortSetupLibrary, ExportsExactlyTheNineteenEntryPointsAndTheTransactionPair) {
    // The -D and --defined-only options limit the listing to dynamic symbols the library itself
    // defines, leaving out those it imports.
    FILE* pipe = popen("nm -D --defined-only " QVX_TEST_SERVICE_DIR "/libPortSetup.so", "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        listing.append(chunk, n);
    // A non-zero status means nm failed, for example because the library was not found; this tells
    // that apart from a wrong set of exports.
    ASSERT_EQ(pclose(pipe), 0);
    std::set<std::string> exported;
    std::istringstream lines(listing);
    std::string address, type, name;
    // Each line for a defined symbol has three fields, so reading three words at a time keeps in
    // step with the lines.
    while (lines >> address >> type >> name)
        exported.insert(name);
    // Comparing whole sets fails on an extra name as well as on a missing one.
    EXPECT_EQ(exported, (std::set<std::string>{"SVT_EnumPortCapabilityValue",
                                               "SVT_GetPortCapabilityRange",
                                               "SVT_GetPortCapabilityDefault",
                                               "SVT_EnumPortName",
                                               "SVT_AddPort",
                                               "SVT_DelPort",
                                               "SVT_GetPortConfigNumber",
                                               "SVT_GetPortConfigString",
                                               "SVT_SetPortConfigNumber",
                                               "SVT_SetPortConfigString",
                                               "SVT_DelPortConfig",
                                               "SVT_EnumCustomValue",
                                               "SVT_GetCustomValueNumber",
                                               "SVT_GetCustomValueString",
                                               "SVT_GetCustomValueBinary",
                                               "SVT_SetCustomValueNumber",
                                               "SVT_SetCustomValueString",
                                               "SVT_SetCustomValueBinary",
                                               "SVT_DelCustomValue",
                                               "SVT_BeginPortTransaction",
                                               "SVT_EndPortTransaction"}));
}
#endif

// Covers characters that take two, three and four bytes in UTF-8, the last also a surrogate pair
// in UTF-16, and both kinds of quotes that SQL gives a meaning.
const char16_t kMixedText[] = u"Port \u00fc\u20ac \U0001D11E 'quoted' \"x\"";

// Even numbers hold numeric values and odd ones text, so each kind can also be read through the
// wrong getter. All are written before the first is read, which would show one value overwriting
// another.
TEST_F(PortStoreTest, ConfigValuesKeepTheirNumberAndType) {
    std::u16string port = AddPort();
    std::u16string other = AddPort();
    ASSERT_EQ(port, u"KVRPRT001");
    for (uint32_t n = 0; n <= 20; ++n) {
        std::u16string text = u"text-" + std::u16string(kMixedText) + char16_t(u'A' + n);
        // The numbers run from 0xFFFF0000 up to 20000 above it for n = 20, beyond the signed
        // 32-bit range but without wrapping. Text is written with an empty remote and read with a
        // null one, so both must mean the same local port.
        uint32_t result = n % 2 == 0
                              ? api->setPortConfigNumber(nullptr, port.c_str(), n, n * 1000 + 0xFFFF0000u)
                              : api->setPortConfigString(u"", port.c_str(), n, text.c_str());
        ASSERT_EQ(result, kPortSetupOk) << n;
    }
    for (uint32_t n = 0; n <= 20; ++n) {
        SCOPED_TRACE(n);
        // 7 equals none of the stored numbers, so it shows whether a failed read touched the
        // output.
        uint32_t value = 7;
        char16_t buffer[260] = {};
        uint32_t count = 260;
        uint32_t asNumber = api->getPortConfigNumber(nullptr, port.c_str(), n, &value);
        uint32_t asString = api->getPortConfigString(nullptr, port.c_str(), n, &count, buffer);
        if (n % 2 == 0) {
            EXPECT_EQ(asNumber, kPortSetupOk);
            EXPECT_EQ(value, n * 1000 + 0xFFFF0000u);
            EXPECT_EQ(asString, kPortSetupNoSuchValue);  // a number is not read as text
        } else {
            EXPECT_EQ(asNumber, kPortSetupNoSuchValue);
            EXPECT_EQ(value, 7u);  // outputs stay as they were on failure
            EXPECT_EQ(asString, kPortSetupOk);
            std::u16string text = u"text-" + std::u16string(kMixedText) + char16_t(u'A' + n);
            EXPECT_EQ(std::u16string(buffer), text);
            // The count returned includes the closing zero.
            EXPECT_EQ(count, text.size() + 1);
        }
        // The other port has none of these values.
        EXPECT_EQ(api->getPortConfigNumber(nullptr, other.c_str(), n, &value), kPortSetupNoSuchValue);
    }
    // Writing a value of another type replaces the old one.
    ASSERT_EQ(api->setPortConfigString(nullptr, port.c_str(), 0, u"NET"), kPortSetupOk);
    uint32_t value = 0;
    // The number must be gone, not merely hidden behind the text that now has the same index.
    EXPECT_EQ(api->getPortConfigNumber(nullptr, port.c_str(), 0, &value), kPortSetupNoSuchValue);
    ASSERT_EQ(api->delPortConfig(nullptr, port.c_str(), 0), kPortSetupOk);
    uint32_t count = 10;
    char16_t buffer[10];
    EXPECT_EQ(api->getPortConfigString(nullptr, port.c_str(), 0, &count, buffer), kPortSetupNoSuchValue);
    // Deleting twice is reported as an error, so a caller can tell whether there was anything to
    // delete.
    EXPECT_EQ(api->delPortConfig(nullptr, port.c_str(), 0), kPortSetupNoSuchValue);
}

TEST_F(PortStoreTest, CustomValuesRoundTripAllTypes) {
    std::u16string port = AddPort();
    // If this name were pasted into SQL text, its quote would end the literal and the rest would
    // run as a second statement. Reading 42 back under it and listing the port afterwards show
    // that it was handled as data.
    const char16_t* injected = u"x'); DELETE FROM ports; --";
    // A text of exactly kMaxTextLength characters must still be accepted; the closing zero comes
    // on top, hence the extra element in the read buffer below.
    std::u16string longText(kMaxTextLength, u'L');
    std::vector<uint8_t> block = {0x00, 0xFF, 0x00, 0x1B, 0x40, 0x00};
    // Stepping by 7 modulo 256 goes through all byte values before repeating, so the block
    // contains zeros early on and a reader that stopped at a zero would return too little.
    std::vector<uint8_t> large(300000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = uint8_t(i * 7);

    struct NumberCase {
        const char16_t* name;
        uint32_t value;
    };
    // The first element names its type because the list's element type is deduced from it; the
    // bare braces after it convert to that type. Zero must count as a stored value, and 0xFFFFFFFF
    // must come back without a sign.
    for (NumberCase c :
         {NumberCase{u"XRN.Port.DeviceType", 3}, {u"zero", 0}, {u"max", 0xFFFFFFFFu}, {injected, 42}})
        ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), c.name, c.value), kPortSetupOk);
    struct TextCase {
        const char16_t* name;
        std::u16string text;
    };
    std::vector<TextCase> texts = {{u"XRN.Id.ModelName", kMixedText}, {u"empty", u""}, {u"long", longText}};
    for (const TextCase& c : texts)
        ASSERT_EQ(api->setCustomValueString(nullptr, port.c_str(), c.name, c.text.c_str()), kPortSetupOk);
    ASSERT_EQ(
        api->setCustomValueBinary(nullptr, port.c_str(), u"block", uint32_t(block.size()), block.data()),
        kPortSetupOk);
    ASSERT_EQ(
        api->setCustomValueBinary(nullptr, port.c_str(), u"large", uint32_t(large.size()), large.data()),
        kPortSetupOk);
    // A null pointer is allowed when the size is zero, and the value still exists afterwards, as
    // the read of it below shows.
    ASSERT_EQ(api->setCustomValueBinary(nullptr, port.c_str(), u"nothing", 0, nullptr), kPortSetupOk);

    for (NumberCase c :
         {NumberCase{u"XRN.Port.DeviceType", 3}, {u"zero", 0}, {u"max", 0xFFFFFFFFu}, {injected, 42}}) {
        // None of the cases stores 1, so an output left unwritten cannot pass for a correct
        // answer.
        uint32_t value = 1;
        EXPECT_EQ(ReadCustomNumber(port.c_str(), c.name, value), kPortSetupOk);
        EXPECT_EQ(value, c.value);
    }
    for (const TextCase& c : texts) {
        // With '#' everywhere, a closing zero that was not written would show up as extra
        // characters in the comparison.
        std::u16string buffer(kMaxTextLength + 1, u'#');
        uint32_t count = uint32_t(buffer.size());
        EXPECT_EQ(api->getCustomValueString(nullptr, port.c_str(), c.name, &count, buffer.data()),
                  kPortSetupOk);
        EXPECT_EQ(count, c.text.size() + 1);
        EXPECT_EQ(std::u16string(buffer.c_str()), c.text);
    }
    // The ten spare bytes check that size comes back as the stored length of 300000 and not as the
    // room offered.
    std::vector<uint8_t> read(large.size() + 10);
    uint32_t size = uint32_t(read.size());
    EXPECT_EQ(api->getCustomValueBinary(nullptr, port.c_str(), u"large", &size, read.data()), kPortSetupOk);
    read.resize(size);
    EXPECT_EQ(read, large);
    // An empty block needs no room, so a null buffer with size 0 succeeds here. A string read with
    // a null buffer is a size query instead, as its closing zero always needs a place.
    size = 0;
    EXPECT_EQ(api->getCustomValueBinary(nullptr, port.c_str(), u"nothing", &size, nullptr), kPortSetupOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ListPorts(), std::vector<std::u16string>{port});  // the injected name stayed a name

    // Overwrite, change of type, deletion.
    ASSERT_EQ(api->setCustomValueString(nullptr, port.c_str(), u"zero", u"now text"), kPortSetupOk);
    uint32_t value = 5;
    // The number written earlier under this name is replaced by text, so the numeric read finds
    // nothing.
    EXPECT_EQ(ReadCustomNumber(port.c_str(), u"zero", value), kPortSetupNoSuchValue);
    EXPECT_EQ(api->delCustomValue(nullptr, port.c_str(), u"block"), kPortSetupOk);
    size = 100;
    EXPECT_EQ(api->getCustomValueBinary(nullptr, port.c_str(), u"block", &size, read.data()),
              kPortSetupNoSuchValue);
    EXPECT_EQ(api->delCustomValue(nullptr, port.c_str(), u"block"), kPortSetupNoSuchValue);
}

// The two string readers share the size-query rules.
TEST_F(PortStoreTest, StringReadsAnswerSizeQueries) {
    std::u16string port = AddPort();
    ASSERT_EQ(api->setPortConfigString(nullptr, port.c_str(), 1, u"127.0.0.1:9100"), kPortSetupOk);
    ASSERT_EQ(api->setCustomValueString(nullptr, port.c_str(), u"XRN.spooler.portname", u"127.0.0.1:9100"),
              kPortSetupOk);
    // The text has 14 characters, and the closing zero makes 15.
    const uint32_t needed = 15;
    // The wrappers hide that one value is found by index and the other by name, so the same checks
    // run on both.
    std::vector<std::pair<const char*, std::function<uint32_t(uint32_t*, char16_t*)>>> readers = {
        {"config",
         [&](uint32_t* n, char16_t* b) { return api->getPortConfigString(nullptr, port.c_str(), 1, n, b); }},
        {"custom",
         [&](uint32_t* n, char16_t* b) {
             return api->getCustomValueString(nullptr, port.c_str(), u"XRN.spooler.portname", n, b);
         }},
    };
    for (auto& [label, read] : readers) {
        SCOPED_TRACE(label);
        // The count is large enough on purpose: the null buffer alone must make this a size query.
        uint32_t count = 260;
        EXPECT_EQ(read(&count, nullptr), kPortSetupBufferTooSmall);
        EXPECT_EQ(count, needed);
        char16_t buffer[260];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // 14 would hold the characters but not the closing zero, so it has to be refused.
        count = needed - 1;
        EXPECT_EQ(read(&count, buffer), kPortSetupBufferTooSmall);
        EXPECT_EQ(count, needed);
        EXPECT_EQ(buffer[0], u'#');  // nothing written into a short buffer
        // The exact size is the smallest that succeeds; with the roomier 260 below, count must
        // still drop to 15.
        count = needed;
        EXPECT_EQ(read(&count, buffer), kPortSetupOk);
        EXPECT_EQ(std::u16string(buffer), u"127.0.0.1:9100");
        count = 260;
        EXPECT_EQ(read(&count, buffer), kPortSetupOk);
        EXPECT_EQ(count, needed);
    }
}

TEST_F(PortStoreTest, BinaryReadsAnswerSizeQueries) {
    std::u16string port = AddPort();
    // The zero in the middle shows that the length decides where the data ends.
    const uint8_t bytes[] = {1, 2, 0, 4, 5};
    ASSERT_EQ(api->setCustomValueBinary(nullptr, port.c_str(), u"XRN.Port.Resolution", 5, bytes),
              kPortSetupOk);
    // The buffer starts as zeros and the stored data with 1, so a zero in the first place after
    // the short read proves that nothing was copied.
    uint8_t buffer[16] = {};
    uint32_t size = 16;
    EXPECT_EQ(api->getCustomValueBinary(nullptr, port.c_str(), u"XRN.Port.Resolution", &size, nullptr),
              kPortSetupBufferTooSmall);
    EXPECT_EQ(size, 5u);
    // One byte less than the five needed. Unlike text, a block has no closing zero to count.
    size = 4;
    EXPECT_EQ(api->getCustomValueBinary(nullptr, port.c_str(), u"XRN.Port.Resolution", &size, buffer),
              kPortSetupBufferTooSmall);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(buffer[0], 0);
    size = 16;
    EXPECT_EQ(api->getCustomValueBinary(nullptr, port.c_str(), u"XRN.Port.Resolution", &size, buffer),
              kPortSetupOk);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), std::vector<uint8_t>(bytes, bytes + 5));
}

TEST_F(PortStoreTest, AddPortTakesTheFirstFreeNameAndSizeQueriesCreateNothing) {
    uint32_t count = 0;
    EXPECT_EQ(api->addPort(nullptr, &count, nullptr), kPortSetupBufferTooSmall);
    // Nine characters of the name and the closing zero.
    EXPECT_EQ(count, 10u);
    char16_t buffer[16];
    count = 9;
    EXPECT_EQ(api->addPort(nullptr, &count, buffer), kPortSetupBufferTooSmall);
    EXPECT_EQ(count, 10u);
    // Neither the null buffer nor the short one may leave a port behind; otherwise a caller that
    // asks for the size first would use up two names.
    EXPECT_TRUE(ListPorts().empty());

    EXPECT_EQ(AddPort(), u"KVRPRT001");
    // An empty remote continues the numbering of the null one.
    EXPECT_EQ(AddPort(u""), u"KVRPRT002");
    EXPECT_EQ(AddPort(), u"KVRPRT003");
    // Removing a port from the middle leaves a gap. The next call must fill it with 002, and the
    // one after that goes on at 004 because 003 is still taken.
    ASSERT_EQ(api->delPort(nullptr, u"KVRPRT002"), kPortSetupOk);
    EXPECT_EQ(AddPort(), u"KVRPRT002");
    EXPECT_EQ(AddPort(), u"KVRPRT004");
    // Ports of a remote address are numbered on their own.
    EXPECT_EQ(AddPort(u"10.0.0.5:2291"), u"KVRPRT001");
    EXPECT_THAT(ListPorts(u"10.0.0.5:2291"), ElementsAre(u"KVRPRT001"));
    EXPECT_THAT(ListPorts(), ElementsAre(u"KVRPRT001", u"KVRPRT002", u"KVRPRT003", u"KVRPRT004"));
}

// Fills the table directly through SQLite, as adding close to a thousand ports one by one through
// the library would be slow.
TEST_F(PortStoreTest, AddPortFailsWhenAllNamesAreTaken) {
    ASSERT_EQ(AddPort(), u"KVRPRT001");  // creates the schema
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath.c_str(), &db), SQLITE_OK);
    // The recursion yields 2 to 999, so together with the port added above the numbers 001 to 999
    // are taken. The two further names do not fit the numbered pattern, and the search for a free
    // number has to cope with them.
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN;"
                           "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 999)"
                           " INSERT INTO ports(remote, name) SELECT '', printf('KVRPRT%03d', i) FROM n;"
                           "INSERT INTO ports(remote, name) VALUES('', 'KVRPRTABC'), ('', 'PRINTER');"
                           "COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the library is called again, so that this connection cannot hold a lock on the
    // store.
    sqlite3_close(db);
    uint32_t count = 0;
    char16_t buffer[16];
    // The size query fails as well, so a caller learns of the full range before it provides a
    // buffer.
    EXPECT_EQ(api->addPort(nullptr, &count, nullptr), kPortSetupNoFreeName);
    count = 16;
    EXPECT_EQ(api->addPort(nullptr, &count, buffer), kPortSetupNoFreeName);
    ASSERT_EQ(api->delPort(nullptr, u"KVRPRT500"), kPortSetupOk);
    EXPECT_EQ(AddPort(), u"KVRPRT500");
    // 999 numbered ports and the two other names; number 500 was removed and then added again.
    EXPECT_EQ(ListPorts().size(), 1001u);
}

TEST_F(PortStoreTest, DeletedPortTakesItsValuesAlong) {
    std::u16string port = AddPort();
    ASSERT_EQ(api->setPortConfigNumber(nullptr, port.c_str(), 0, 4), kPortSetupOk);
    ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 1), kPortSetupOk);
    ASSERT_EQ(api->delPort(nullptr, port.c_str()), kPortSetupOk);
    uint32_t value = 0;
    // While the port is gone the answer is that there is no such port. Once the name is back, the
    // same read says there is no such value, which tells the two states apart.
    EXPECT_EQ(api->getPortConfigNumber(nullptr, port.c_str(), 0, &value), kPortSetupNoSuchPort);
    // Writing a value must not bring the port back.
    EXPECT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 1),
              kPortSetupNoSuchPort);
    EXPECT_EQ(api->delPort(nullptr, port.c_str()), kPortSetupNoSuchPort);
    // The name comes back, the values do not.
    ASSERT_EQ(AddPort(), port);
    EXPECT_EQ(api->getPortConfigNumber(nullptr, port.c_str(), 0, &value), kPortSetupNoSuchValue);
    EXPECT_EQ(ReadCustomNumber(port.c_str(), u"XRN.Port.Preparing", value), kPortSetupNoSuchValue);
}

TEST_F(PortStoreTest, PortListAnswersSizeQueries) {
    uint32_t count = 0;
    char16_t buffer[64];
    EXPECT_EQ(api->enumPortName(nullptr, &count, nullptr), kPortSetupBufferTooSmall);
    EXPECT_EQ(count, 1u);  // the final zero alone
    buffer[0] = u'#';
    // The count of 1 from the query is passed on unchanged, and it is just enough for an empty
    // list.
    EXPECT_EQ(api->enumPortName(nullptr, &count, buffer), kPortSetupOk);
    EXPECT_EQ(buffer[0], 0);

    for (int i = 0; i < 3; ++i)
        AddPort();
    count = 0;
    EXPECT_EQ(api->enumPortName(nullptr, &count, nullptr), kPortSetupBufferTooSmall);
    // Three names of 9 characters with a zero each make 30, and the final zero makes 31.
    EXPECT_EQ(count, 31u);
    // 30 would hold all the names but not the final zero.
    count = 30;
    EXPECT_EQ(api->enumPortName(nullptr, &count, buffer), kPortSetupBufferTooSmall);
    EXPECT_EQ(count, 31u);
    // The refused call has set count to 31, so it can be repeated at once with that size.
    EXPECT_EQ(api->enumPortName(nullptr, &count, buffer), kPortSetupOk);
    // The length is given because a string built from the literal alone would end at its first
    // zero.
    EXPECT_EQ(std::u16string(buffer, 31), std::u16string(u"KVRPRT001\0KVRPRT002\0KVRPRT003\0\0", 31));
    count = 64;
    EXPECT_EQ(api->enumPortName(nullptr, &count, buffer), kPortSetupOk);
    EXPECT_EQ(count, 31u);  // the count used, so a caller sees that the list changed
    count = 64;
    // A remote without ports gives an empty list rather than an error.
    EXPECT_EQ(api->enumPortName(u"elsewhere:2291", &count, buffer), kPortSetupOk);
    EXPECT_EQ(count, 1u);
}

TEST_F(PortStoreTest, CustomValueListNamesEveryValue) {
    std::u16string port = AddPort();
    uint32_t count = 0;
    EXPECT_EQ(api->enumCustomValue(nullptr, port.c_str(), &count, nullptr), kPortSetupBufferTooSmall);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.DeviceType", 1), kPortSetupOk);
    ASSERT_EQ(api->setCustomValueString(nullptr, port.c_str(), u"RCTCMDParser", u"on"), kPortSetupOk);
    ASSERT_EQ(api->setCustomValueBinary(nullptr, port.c_str(), u"XRN.Id.TypeInformation", 1, "x"),
              kPortSetupOk);
    // Count still holds 1 from the first query. The names need 13, 23 and 20 characters with their
    // zeros, so with the final zero it becomes 57.
    EXPECT_EQ(api->enumCustomValue(nullptr, port.c_str(), &count, nullptr), kPortSetupBufferTooSmall);
    std::u16string list(count, u'#');
    ASSERT_EQ(api->enumCustomValue(nullptr, port.c_str(), &count, list.data()), kPortSetupOk);
    // The names come back in sorted order and not in the order of writing, in which
    // XRN.Port.DeviceType was first. Values of all three types are listed together.
    EXPECT_THAT(SplitNameList(list.data(), count),
                ElementsAre(u"RCTCMDParser", u"XRN.Id.TypeInformation", u"XRN.Port.DeviceType"));
    // A port that does not exist is an error here, whereas a port without values gave a count of 1
    // above.
    EXPECT_EQ(api->enumCustomValue(nullptr, u"KVRPRT404", &count, list.data()), kPortSetupNoSuchPort);
}

// No value is stored on the port in this test, so the ranges and defaults have to be available
// without one.
TEST_F(PortStoreTest, CapabilitiesDescribeTheNumberedValues) {
    std::u16string port = AddPort();
    uint32_t count = 0;
    EXPECT_EQ(api->enumPortCapabilityValue(nullptr, port.c_str(), 0, &count, nullptr),
              kPortSetupBufferTooSmall);
    EXPECT_EQ(count, 6u);
    uint32_t values[8] = {};
    // Two more places than needed are offered; count must come back as 6, since the comparison
    // takes just that many values from the array.
    count = 8;
    ASSERT_EQ(api->enumPortCapabilityValue(nullptr, port.c_str(), 0, &count, values), kPortSetupOk);
    EXPECT_EQ(std::vector<uint32_t>(values, values + count), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    uint32_t minimum = 0, maximum = 0, value = 0;
    EXPECT_EQ(api->getPortCapabilityRange(nullptr, port.c_str(), 7, &minimum, &maximum), kPortSetupOk);
    EXPECT_EQ(minimum, 7u);
    EXPECT_EQ(maximum, 8u);
    EXPECT_EQ(api->getPortCapabilityDefault(nullptr, port.c_str(), 5, &value), kPortSetupOk);
    EXPECT_EQ(value, 9600u);
    // Text values have no numeric capability; a missing port has none at all.
    EXPECT_EQ(api->getPortCapabilityRange(nullptr, port.c_str(), 1, &minimum, &maximum),
              kPortSetupNoSuchValue);
    // The same request succeeded above for the existing port, so only the port name can cause this
    // error.
    EXPECT_EQ(api->getPortCapabilityDefault(nullptr, u"KVRPRT404", 5, &value), kPortSetupNoSuchPort);
}

}  // namespace
}  // namespace portsetup::test
