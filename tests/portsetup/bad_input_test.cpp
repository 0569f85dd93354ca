// Every entry point meets bad arguments with a result code and leaves its outputs alone.
#include <functional>

#include "port_setup_test_support.h"

namespace portsetup::test {
namespace {

// Feeds null, empty, overlong, unterminated and unknown arguments to the port setup API and
// compares each result code with the expected one. SetUp creates one real port with one stored
// number, so that a case fails for its one bad argument and not for lack of a port or value, and
// then prepares the oversized buffers. The test runs a table of calls that share the same output
// variables and checks after each call that these still hold their starting contents. Two reads at
// the end look for anything the rejected writes left in the store.
class BadInputTest : public PortStoreTest {
  protected:
    void SetUp() override {
        // The base fixture has to be ready before AddPort and api are used below.
        PortStoreTest::SetUp();
        port = AddPort();
        // The cases rely on this name being the one port in use: KVRPRT404 in the table stands for
        // a port that doesn't exist.
        ASSERT_EQ(port, u"KVRPRT001");
        // Gives the cases with a null output an existing value to ask for, so that they must be
        // refused for the pointer and can't end in a "no such value" result.
        ASSERT_EQ(api->setCustomValueNumber(nullptr, dev(), u"known", 1), kPortSetupOk);
        // Exactly sized heap blocks without a terminating zero: the sanitizer build catches any
        // read past their end.
        unterminated.assign(300, u'A');
        // One character over the limit, while longest sits exactly on it. Together they pin the
        // boundary: the first must be refused as invalid, the second must get as far as the
        // lookup.
        tooLong.assign(kMaxNameLength + 1, u'B');
        longest.assign(kMaxNameLength, u'C');
        // Both texts are one character over the limit, but longText ends in a zero and openText
        // does not. A length check may look at no more than kMaxTextLength + 1 characters, or it
        // runs off the end of openText.
        longText.assign(kMaxTextLength + 1, u'T');
        openText.assign(kMaxTextLength + 1, u'U');
    }
    // The pointer belongs to port and stays valid only as long as that string is neither changed
    // nor destroyed.
    const char16_t* dev() const { return port.c_str(); }

    std::u16string port, tooLong, longest, longText;
    // Vectors, because a u16string always keeps a terminating zero after its characters and would
    // hide a read that goes too far.
    std::vector<char16_t> unterminated, openText;
};

TEST_F(BadInputTest, AnsweredWithResultCodes) {
    const char16_t* none = nullptr;
    const char16_t* open = unterminated.data();
    const char16_t* big = tooLong.c_str();
    // value and text start with recognisable contents, and count with the true capacity of text,
    // so any write by a refused call shows up in the checks after it.
    uint32_t value = 0xABCD, count = 260, minimum = 0;
    char16_t text[260] = u"untouched";
    // Only the first byte is 9 and the rest are zero; the loop checks that first byte.
    uint8_t bytes[8] = {9};
    const uint32_t invalid = kPortSetupInvalidParameter;

    struct Case {
        const char* label;
        // The call is stored here and runs later in the loop. Its lambda captures the locals by
        // reference, so it works on the same variables that the loop inspects, and these must
        // outlive the table.
        std::function<uint32_t()> call;
        uint32_t expected;
    };
    // Order of checks matters in several cases. The oversized binary write passes an array of only
    // 8 bytes, so the size has to be refused before the data is read. A name of kMaxNameLength
    // characters ends in "no such port" or "no such value", one more character in "invalid
    // parameter". The local port asked for under a remote address isn't found, although its name
    // exists, because the address is part of the lookup.
    std::vector<Case> cases = {
        // Missing or empty device names, missing output pointers.
        {"config number, null device", [&] { return api->getPortConfigNumber(nullptr, none, 0, &value); },
         invalid},
        {"config number, empty device", [&] { return api->setPortConfigNumber(nullptr, u"", 0, 1); },
         invalid},
        {"config number, null out", [&] { return api->getPortConfigNumber(nullptr, dev(), 0, nullptr); },
         invalid},
        {"config string, null count",
         [&] { return api->getPortConfigString(nullptr, dev(), 1, nullptr, text); }, invalid},
        {"config string, null text", [&] { return api->setPortConfigString(nullptr, dev(), 1, nullptr); },
         invalid},
        {"custom number, null name", [&] { return api->getCustomValueNumber(nullptr, dev(), none, &value); },
         invalid},
        {"custom number, empty name", [&] { return api->setCustomValueNumber(nullptr, dev(), u"", 1); },
         invalid},
        {"custom number, null out",
         [&] { return api->getCustomValueNumber(nullptr, dev(), u"known", nullptr); }, invalid},
        {"custom string, null count",
         [&] { return api->getCustomValueString(nullptr, dev(), u"known", nullptr, text); }, invalid},
        {"custom string, null text", [&] { return api->setCustomValueString(nullptr, dev(), u"k", nullptr); },
         invalid},
        {"custom binary, null size",
         [&] { return api->getCustomValueBinary(nullptr, dev(), u"known", nullptr, bytes); }, invalid},
        {"custom binary, null data with a size",
         [&] { return api->setCustomValueBinary(nullptr, dev(), u"k", 5, nullptr); }, invalid},
        {"custom binary, too large",
         [&] { return api->setCustomValueBinary(nullptr, dev(), u"k", kMaxBinarySize + 1, bytes); }, invalid},
        {"delete custom, null name", [&] { return api->delCustomValue(nullptr, dev(), none); }, invalid},
        {"port list, null count", [&] { return api->enumPortName(nullptr, nullptr, text); }, invalid},
        {"add port, null count", [&] { return api->addPort(nullptr, nullptr, text); }, invalid},
        {"delete port, null device", [&] { return api->delPort(nullptr, none); }, invalid},
        {"custom list, null count", [&] { return api->enumCustomValue(nullptr, dev(), nullptr, text); },
         invalid},
        {"capability list, null count",
         [&] { return api->enumPortCapabilityValue(nullptr, dev(), 0, nullptr, nullptr); }, invalid},
        {"capability range, null max",
         [&] { return api->getPortCapabilityRange(nullptr, dev(), 5, &minimum, nullptr); }, invalid},
        {"capability default, null out",
         [&] { return api->getPortCapabilityDefault(nullptr, dev(), 5, nullptr); }, invalid},
        // Value numbers beyond 20.
        {"config number 21", [&] { return api->setPortConfigNumber(nullptr, dev(), 21, 1); }, invalid},
        {"config string 0xFFFFFFFF",
         [&] { return api->getPortConfigString(nullptr, dev(), 0xFFFFFFFFu, &count, text); }, invalid},
        {"delete config 21", [&] { return api->delPortConfig(nullptr, dev(), 21); }, invalid},
        {"capability of 21", [&] { return api->getPortCapabilityDefault(nullptr, dev(), 21, &value); },
         invalid},
        // Names of 259 characters and unterminated names, in every name position.
        {"long device", [&] { return api->getPortConfigNumber(nullptr, big, 0, &value); }, invalid},
        {"unterminated device", [&] { return api->setPortConfigNumber(nullptr, open, 0, 1); }, invalid},
        {"long remote", [&] { return api->enumPortName(big, &count, text); }, invalid},
        {"unterminated remote", [&] { return api->addPort(open, &count, text); }, invalid},
        {"unterminated remote of a value", [&] { return api->setCustomValueNumber(open, dev(), u"k", 1); },
         invalid},
        {"long custom name", [&] { return api->setCustomValueNumber(nullptr, dev(), big, 1); }, invalid},
        {"unterminated custom name",
         [&] { return api->getCustomValueString(nullptr, dev(), open, &count, text); }, invalid},
        {"unterminated custom name, delete", [&] { return api->delCustomValue(nullptr, dev(), open); },
         invalid},
        {"unterminated text",
         [&] { return api->setCustomValueString(nullptr, dev(), u"k", openText.data()); }, invalid},
        {"text too long", [&] { return api->setPortConfigString(nullptr, dev(), 1, longText.c_str()); },
         invalid},
        // The longest accepted name is looked up and simply not found.
        {"longest device", [&] { return api->getPortConfigNumber(nullptr, longest.c_str(), 0, &value); },
         kPortSetupNoSuchPort},
        {"longest custom name",
         [&] { return api->getCustomValueNumber(nullptr, dev(), longest.c_str(), &value); },
         kPortSetupNoSuchValue},
        // Ports and values that do not exist.
        {"missing port, config", [&] { return api->setPortConfigString(nullptr, u"KVRPRT404", 1, u"x"); },
         kPortSetupNoSuchPort},
        {"missing port, custom",
         [&] { return api->getCustomValueBinary(nullptr, u"KVRPRT404", u"k", &count, bytes); },
         kPortSetupNoSuchPort},
        {"local port asked on a remote address",
         [&] { return api->getCustomValueNumber(u"10.0.0.1:2291", dev(), u"known", &value); },
         kPortSetupNoSuchPort},
        {"missing value", [&] { return api->getCustomValueNumber(nullptr, dev(), u"unknown", &value); },
         kPortSetupNoSuchValue},
        {"missing value, delete", [&] { return api->delCustomValue(nullptr, dev(), u"unknown"); },
         kPortSetupNoSuchValue},
    };
    for (const Case& c : cases) {
        // All cases share these source lines, so the label is what tells them apart in a failure
        // message. EXPECT rather than ASSERT lets the rest of the table run after a mismatch.
        EXPECT_EQ(c.call(), c.expected) << c.label;
        // The variables are not reset between cases. If a call changes one, the later cases report
        // it too, and the first label printed is the one to look at.
        EXPECT_EQ(value, 0xABCDu) << c.label;
        EXPECT_EQ(count, 260u) << c.label;
        EXPECT_EQ(std::u16string(text), u"untouched") << c.label;
        EXPECT_EQ(bytes[0], 9) << c.label;
    }
    // None of the rejected writes stored anything.
    EXPECT_EQ(api->getCustomValueString(nullptr, dev(), u"k", &count, text), kPortSetupNoSuchValue);
    // The refused writes to number 0 named an empty or an unterminated device. This read would
    // notice if one of them had fallen through to the existing port.
    EXPECT_EQ(api->getPortConfigNumber(nullptr, dev(), 0, &value), kPortSetupNoSuchValue);
}

}  // namespace
}  // namespace portsetup::test
