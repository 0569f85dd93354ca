#include "model/device_identify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "model/model_test_support.h"
#include "platform/wide.h"
#include "support/settings_writer.h"

namespace qvx {
namespace {

using test::Bytes;

const char kDatabase[] = R"(<Models>
  <Device ModelID="30" ModelName="QK-T30II" id="first30"/>
  <Device ModelID="30" id="plain30"/>
  <Device ModelID="32" ModelName="QK-T88IV" id="iv"/>
  <Device ModelID="32" ModelName="QK-T88V" id="v"/>
  <Device ModelID="300" ModelName="QK-W300" id="w300">
    <InitializeSupport RetryInitializeIfOnline="1"/>
  </Device>
  <Other ModelID="70" ModelName="NotADevice"/>
  <Device ModelID="71" ModelName="All" id="all">
    <OfflineCommand_DLEEOT n1="1" n3="0" n4="" n7a1="1"/>
    <OfflineCommand_DLEDC4 fn7m1="1"/>
    <SetMSW BusyCondition="1" StatusNotice="2"/>
    <GetInfo TakenSensor="1" CustomizeValue="0,11, 12" RealTimeInkStatus="1"/>
    <EnableASB BaseASB="1" OfflineResponse="1" PrintAndFeed="1" EndActionFeel="1" BatchASB="1"/>
    <BitCustomize Value="1:2,3:4"/>
    <ProcessID Type="0"/>
    <PrintBehavior PaperEndFail="1"/>
    <InterruptPrinting Value="1" ReleaseActive="1"/>
    <InitializeSupport RetryInitializeIfOnline="0"/>
  </Device>
  <Device ModelID="72" ModelName="None" id="none">
    <OfflineCommand_DLEEOT n1="0"/>
    <OfflineCommand_DLEDC4 fn7m1="0"/>
    <SetMSW BusyCondition="0" StatusNotice=""/>
    <GetInfo TakenSensor="0" CustomizeValue=""/>
    <EnableASB BaseASB="0" OfflineResponse="" PrintAndFeed="x" EndActionFeel="-0" BatchASB="0"/>
    <BitCustomize Value="0:5,7"/>
    <ProcessID Type="2"/>
    <PrintBehavior PaperEndFail="2"/>
    <InterruptPrinting Value="1" ReleaseActive="0"/>
  </Device>
  <Device ModelID="73" ModelName="DleEot">
    <OfflineCommand_DLEEOT n1="1"/>
    <OfflineCommand_DLEDC4 fn7m1="0"/>
    <ProcessID Type="1"/>
    <BitCustomize Value="0:5,3:1,4:0"/>
  </Device>
  <Device ModelID="74" ModelName="HalfOffline">
    <OfflineCommand_DLEEOT n1="1"/>
    <ProcessID Type=""/>
  </Device>
  <Device ModelID="10000" ModelName="Printer" id="generic"/>
</Models>
)";

class ModelDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        identify.SetDatabaseFolder(dir.WidePath().c_str());
        Use(kDatabase);
    }
    void Use(const std::string& xml) { test::WriteBytes(DatabaseFile(), test::Encode(xml)); }
    std::string DatabaseFile() const { return dir.File("Quorvex.dat"); }
    void SelectByName(const char16_t* name) {
        ASSERT_EQ(identify.SelectModelByName(nullptr, name), 1) << WideToUtf8(name);
    }
    // The id attribute of the selected Device, "(none)" without a selection.
    std::string SelectedId() {
        QvxChar value[kMaxPath];
        return identify.GetDeviceAttribute(u"id", value) == 1 ? WideToUtf8(value) : "(none)";
    }
    std::string Value(const char16_t* element, const char16_t* attribute) {
        QvxChar value[kMaxPath];
        return identify.GetModelValue(element, attribute, value) == 1 ? WideToUtf8(value) : "(missing)";
    }

    test::ScratchDir dir;
    CDeviceIdentify identify{nullptr};
};

TEST(DeviceIdentifyPath, DefaultsToTheFolderOfTheModuleThatHoldsIt) {
    CDeviceIdentify identify(nullptr);
    // Linked statically into this test, the module is the test executable.
    const std::string expected =
        (std::filesystem::canonical(std::filesystem::path(QVX_TEST_BIN_DIR)) / "Quorvex.dat").string();
    EXPECT_EQ(WideToUtf8(identify.GetDatabasePath()), expected);
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

TEST_F(ModelDatabaseTest, SelectionByIdentifier) {
    struct Case {
        uint8_t idByte;
        uint32_t extendedId;
        const char16_t* name;
        int result;
        const char* id;
        uint32_t nameNeeded;
    } cases[] = {
        {30, 0, u"QK-T30III", 1, "plain30", 0},  // a later nameless entry wins over a similar one
        {30, 0, u"", 1, "first30", 1},           // no name wanted: the first entry
        {32, 0, u"QK-T88VI", 1, "v", 1},         // the later similar entry
        {32, 0, u"QK-T88V", 1, "v", 1},          // exact
        {32, 0, u"QK-T88IV", 1, "iv", 1},        // exact, before the similar QK-T88V
        {32, 0, u"QK-T88III", 0, "(none)", 1},   // an older generation than both
        {1, 300, u"QK-W300", 1, "w300", 1},      // extended identifier
        {1, 10000, u"Printer", 1, "generic", 1},
        {44, 300, u"QK-W300", 0, "(none)", 1},  // the extended identifier only counts with idByte 1
        {70, 0, u"", 0, "(none)", 1},           // not a Device element
        {0, 0, u"", 0, "(none)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idByte) + "/" + std::to_string(c.extendedId) + " " +
                     WideToUtf8(c.name));
        EXPECT_EQ(identify.SelectModelByID(c.idByte, c.extendedId, c.name), c.result);
        EXPECT_EQ(SelectedId(), c.id);
        EXPECT_EQ(identify.GetNameNeeded(), c.nameNeeded);
        EXPECT_EQ(identify.GetIdByte(), c.idByte);
    }
}

TEST_F(ModelDatabaseTest, SelectionByName) {
    struct Case {
        const char16_t* name;
        int result;
        const char* id;
        uint32_t identifier;
        uint32_t idByte;
        uint32_t extendedId;
    } cases[] = {
        {u"QK-W300", 1, "w300", 300, 1, 300},  {u"QK-T88IV", 1, "iv", 32, 32, 0},
        {u"QK-T88VI", 1, "v", 32, 32, 0},      {u"Printer", 1, "generic", 10000, 1, 10000},
        {u"NotADevice", 0, "(none)", 0, 0, 0}, {u"", 0, "(none)", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.name));
        uint32_t identifier = 0;
        EXPECT_EQ(identify.SelectModelByName(&identifier, c.name), c.result);
        EXPECT_EQ(SelectedId(), c.id);
        if (c.result == 1) {
            EXPECT_EQ(identifier, c.identifier);
            EXPECT_EQ(identify.GetIdByte(), c.idByte);
            EXPECT_EQ(identify.GetExtendedId(), c.extendedId);
        }
    }
}

TEST_F(ModelDatabaseTest, EachSelectionRereadsTheFile) {
    SelectByName(u"All");
    Use("<M><Device ModelID=\"71\" ModelName=\"All\" id=\"changed\"/></M>");
    SelectByName(u"All");
    EXPECT_EQ(SelectedId(), "changed");
    std::filesystem::remove(DatabaseFile());
    EXPECT_EQ(identify.SelectModelByID(71, 0, u"All"), 0);
    EXPECT_FALSE(identify.IsModelSelected());
    EXPECT_EQ(Value(u"EnableASB", u"BaseASB"), "(missing)");
}

TEST(SimilarModelName, Rules) {
    struct Case {
        const char16_t* database;
        const char16_t* device;
        bool similar;
    } cases[] = {
        {u"QK-T88IV", u"QK-T88V", true},  // an earlier generation matches a later device
        {u"QK-T88V", u"QK-T88IV", false},
        {u"QK-T88IV", u"QK-T88VI", true},
        {u"QK-T88V", u"QK-T88VI", true},
        {u"QK-T88", u"QK-T88II", true},
        {u"QK-T88II", u"QK-T88", false},
        {u"QK-T88iv", u"QK-T88V", false},  // only capitals end the suffix, so "iv" is one
        {u"QK-J210", u"QK-J310", true},    // the J series spans 100
        {u"QK-J310", u"QK-J210", true},
        {u"QK-J210", u"QK-J410", false},
        {u"QK-T210", u"QK-T310", false},  // only the J series
        {u"QK-T88IV", u"QK-U88IV", false},
        {u"QK-T88", u"QK-T89", false},
        {u"QK-T88H", u"QK-T88IV", false},  // suffixes differ
        {u"QK-T88H", u"QK-T88h", false},   // suffixes are case-sensitive
        {u"QK-T88H II", u"QK-T88H III", true},
        {u"QK-T88IVXVVV", u"QK-T88", true},  // a generation below zero is earlier than none
        {u"QK-T88IV", u"T88V", false},
        {u"QK-", u"QK-", true},  // nothing after the prefix: no read beyond the name
        {u"LX-60 ZH/PF", u"LX-61 PF-2", true},
        {u"AB ZH-1", u"CD PF-9", true},
        {u"LX-60 ZH/PF", u"LX-61", false},
        {u"Printer", u"Printer", false},  // exact names are matched before this rule
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CDeviceIdentify::IsSimilarModelName(c.database, c.device), c.similar)
            << WideToUtf8(c.database) << " vs " << WideToUtf8(c.device);
    }
    EXPECT_FALSE(CDeviceIdentify::IsSimilarModelName(nullptr, u"QK-T88"));
}

TEST(RomanNumeral, Values) {
    struct Case {
        const char16_t* text;
        int32_t value;
    } cases[] = {{u"", 0},    {u"I", 1},   {u"II", 2},     {u"III", 3}, {u"IV", 4},
                 {u"V", 5},   {u"VI", 6},  {u"VIII", 8},   {u"IX", 9},  {u"XIV", 14},
                 {u"iv", 4},  {u"IIV", 2}, {u"XX", 20},    {u"IVx", 4}, {u"V-2", 5},
                 {u" IV", 0}, {u"ABC", 0}, {u"IVXVVV", -1}};  // a subtraction may take the total below zero
    for (const Case& c : cases) {
        EXPECT_EQ(CDeviceIdentify::RomanNumeralValue(c.text), c.value) << WideToUtf8(c.text);
    }
}

TEST_F(ModelDatabaseTest, ModelNameFromTheSelectionOrTheId) {
    ASSERT_EQ(identify.SelectModelByID(30, 0, u""), 1);
    QvxChar buffer[kMaxPath];
    QvxChar name[kMaxPath];
    uint32_t size = 3;
    EXPECT_EQ(identify.GetModelName(buffer, &size, name), 0);
    EXPECT_EQ(size, 8u);  // "first30" and the zero
    EXPECT_EQ(WideToUtf8(name), "first30");
    size = 8;
    EXPECT_EQ(identify.GetModelName(buffer, &size, nullptr), 1);
    EXPECT_EQ(WideToUtf8(buffer), "first30");

    ASSERT_EQ(identify.SelectModelByID(32, 0, u"QK-T88VI"), 1);
    size = kMaxPath;
    EXPECT_EQ(identify.GetModelName(buffer, &size, name), 1);
    EXPECT_EQ(WideToUtf8(buffer), "QK-T88VI");  // the name given, not the entry's

    Use("<M><Device ModelID=\"5\"/></M>");
    ASSERT_EQ(identify.SelectModelByID(5, 0, u""), 1);
    EXPECT_EQ(identify.GetModelName(buffer, &size, name), 0);
}

TEST_F(ModelDatabaseTest, ModelValues) {
    EXPECT_EQ(Value(u"EnableASB", u"BaseASB"), "(missing)");  // nothing selected
    SelectByName(u"All");
    EXPECT_EQ(Value(u"EnableASB", u"BaseASB"), "1");
    EXPECT_EQ(Value(u"GetInfo", u"CustomizeValue"), "0,11, 12");
    EXPECT_EQ(Value(u"GetInfo", u"Nothing"), "(missing)");
    EXPECT_EQ(Value(u"Nothing", u"BaseASB"), "(missing)");
    QvxChar value[kMaxPath];
    EXPECT_EQ(identify.GetModelValue(nullptr, u"BaseASB", value), 0);
    EXPECT_EQ(identify.GetModelValue(u"EnableASB", nullptr, value), 0);
    EXPECT_EQ(identify.GetModelValue(u"EnableASB", u"BaseASB", nullptr), 0);
}

TEST_F(ModelDatabaseTest, YesNoQueries) {
    EXPECT_FALSE(identify.HasTakenSensor());
    uint32_t flags = 0x1;
    EXPECT_EQ(identify.GetSetMSWFlags(&flags), 0);
    SelectByName(u"All");
    EXPECT_TRUE(identify.HasTakenSensor());
    EXPECT_TRUE(identify.IsPaperEndFail());
    EXPECT_TRUE(identify.IsReleaseActive());
    EXPECT_EQ(identify.GetSetMSWFlags(&flags), 1);
    EXPECT_EQ(flags, 0x7u);
    SelectByName(u"None");
    EXPECT_FALSE(identify.HasTakenSensor());
    EXPECT_FALSE(identify.IsPaperEndFail());  // 2 is not 1
    EXPECT_FALSE(identify.IsReleaseActive());
    flags = 0;
    EXPECT_EQ(identify.GetSetMSWFlags(&flags), 0);
    EXPECT_EQ(flags, 0u);
}

using Builder = int (CDeviceIdentify::*)(uint8_t*, uint32_t*);

TEST_F(ModelDatabaseTest, AsbCommandBuilders) {
    struct Case {
        const char* name;
        Builder build;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"BaseASB", &CDeviceIdentify::GetBaseASBCommand, Bytes({0x1D, 0x61, 0xFF})},
        {"OfflineResponse", &CDeviceIdentify::GetOfflineResponseCommand,
         Bytes({0x1D, 0x28, 0x48, 0x03, 0x00, 0x31, 0x30, 0x32})},
        {"PrintAndFeed", &CDeviceIdentify::GetPrintAndFeedCommand,
         Bytes({0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x02})},
        {"EndActionFeel", &CDeviceIdentify::GetEndActionFeelCommand,
         Bytes({0x1D, 0x28, 0x58, 0x03, 0x00, 0x70, 0x30, 0x30})},
        {"BatchASB", &CDeviceIdentify::GetBatchASBCommand, Bytes({0x10, 0x14, 0x14, 0x00, 0x00, 0x01, 0x08})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[16] = {};
        uint32_t size = sizeof buffer;
        EXPECT_EQ((identify.*c.build)(buffer, &size), 0);  // nothing selected
        SelectByName(u"All");
        EXPECT_EQ((identify.*c.build)(buffer, &size), 1);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.bytes);
        uint8_t small[16] = {};
        size = static_cast<uint32_t>(c.bytes.size() - 1);
        EXPECT_EQ((identify.*c.build)(small, &size), 0);
        EXPECT_EQ(small[0], 0);  // nothing written
        EXPECT_EQ(size, c.bytes.size() - 1);
        SelectByName(u"None");  // 0, empty, "x" and "-0" all mean no
        size = sizeof buffer;
        EXPECT_EQ((identify.*c.build)(buffer, &size), 0);
        ASSERT_EQ(identify.SelectModelByID(0, 0, u""), 0);
    }
}

TEST_F(ModelDatabaseTest, OfflineCommand) {
    const auto offline = [&](bool useDatabase) {
        uint8_t buffer[8] = {};
        uint32_t size = sizeof buffer;
        return identify.GetOfflineCommand(buffer, &size, useDatabase) == 1
                   ? std::vector<uint8_t>(buffer, buffer + size)
                   : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> both = Bytes({0x10, 0x04, 0x01, 0x10, 0x14, 0x07, 0x01});
    EXPECT_EQ(offline(true), both);  // nothing selected
    SelectByName(u"All");
    EXPECT_EQ(offline(true), Bytes({0x10, 0x14, 0x07, 0x01}));
    EXPECT_EQ(offline(false), both);
    SelectByName(u"DleEot");
    EXPECT_EQ(offline(true), Bytes({0x10, 0x04, 0x01}));
    SelectByName(u"None");
    EXPECT_EQ(offline(true), std::vector<uint8_t>());
    SelectByName(u"HalfOffline");  // fn7m1 missing
    EXPECT_EQ(offline(true), both);
    uint8_t buffer[8];
    uint32_t size = 6;
    EXPECT_EQ(identify.GetOfflineCommand(buffer, &size, false), 0);
}

TEST_F(ModelDatabaseTest, RealTimeStatusCommand) {
    struct Case {
        uint8_t n;
        uint8_t a;
        bool useDatabase;
        const char* attribute;
        std::vector<uint8_t> bytes;  // empty: result 0
    } cases[] = {
        {2, 0, true, "n2", Bytes({0x10, 0x04, 0x02})},  // missing attribute: the command anyway
        {7, 1, true, "n7a1", Bytes({0x10, 0x04, 0x07, 0x01})},
        {0, 2, true, "n0a2", Bytes({0x10, 0x04, 0x00, 0x02})},
        {8, 3, true, "n8a3", Bytes({0x10, 0x04, 0x08, 0x03})},
        {1, 9, true, "n1", Bytes({0x10, 0x04, 0x01})},
        {3, 0, true, "n3", {}},  // the model marks n3 with 0
        {4, 0, true, "n4", {}},  // and n4 empty
        {3, 0, false, "n3", Bytes({0x10, 0x04, 0x03})},
    };
    SelectByName(u"All");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        uint8_t buffer[8] = {};
        uint32_t size = sizeof buffer;
        QvxChar attribute[12] = {};
        const int result =
            identify.GetRealTimeStatusCommand(c.n, c.a, buffer, &size, c.useDatabase, attribute);
        EXPECT_EQ(WideToUtf8(attribute), c.attribute);
        EXPECT_EQ(result, c.bytes.empty() ? 0 : 1);
        if (result == 1) {
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.bytes);
        }
    }
}

TEST_F(ModelDatabaseTest, CustomizeCommand) {
    SelectByName(u"All");
    const auto customize = [&](uint8_t n) {
        uint8_t buffer[8] = {};
        uint32_t size = sizeof buffer;
        return identify.GetCustomizeCommand(n, buffer, &size) == 1
                   ? std::vector<uint8_t>(buffer, buffer + size)
                   : std::vector<uint8_t>();
    };
    EXPECT_EQ(customize(11), Bytes({0x1D, 0x28, 0x45, 0x02, 0x00, 0x06, 11}));
    EXPECT_EQ(customize(12), Bytes({0x1D, 0x28, 0x45, 0x02, 0x00, 0x06, 12}));
    EXPECT_EQ(customize(0), std::vector<uint8_t>());  // a 0 in the list matches nothing
    EXPECT_EQ(customize(13), std::vector<uint8_t>());
    SelectByName(u"None");
    EXPECT_EQ(customize(11), std::vector<uint8_t>());
}

TEST_F(ModelDatabaseTest, BitCustomizeCommand) {
    struct Case {
        const char16_t* model;
        std::vector<uint8_t> bytes;
        std::vector<std::pair<int, int>> pairs;
    } cases[] = {
        {u"All", Bytes({0x1D, 0x28, 0x42, 0x05, 0x00, 0x61, 1, 2, 3, 4}), {{1, 2}, {3, 4}}},
        {u"DleEot", Bytes({0x1D, 0x28, 0x42, 0x05, 0x00, 0x61, 3, 1, 4, 0}), {{3, 1}, {4, 0}}},
        {u"None", {}, {}},  // 0:5 has a = 0 and 7 has no colon
        {u"HalfOffline", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.model));
        SelectByName(c.model);
        uint8_t buffer[32] = {};
        uint32_t size = sizeof buffer;
        BitCustomizePairList pairs;
        const int result = identify.GetBitCustomizeCommand(buffer, &size, &pairs);
        ASSERT_EQ(result, c.bytes.empty() ? 0 : 1);
        if (result == 1) {
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.bytes);
            ASSERT_EQ(pairs.count, c.pairs.size());
            for (size_t i = 0; i < c.pairs.size(); ++i) {
                EXPECT_EQ(pairs.a[i], c.pairs[i].first);
                EXPECT_EQ(pairs.b[i], c.pairs[i].second);
            }
        }
    }
}

TEST_F(ModelDatabaseTest, BitCustomizeCommandLengthCountsEveryPair) {
    std::string list;
    for (int i = 1; i <= 50; ++i) {
        list += (i > 1 ? "," : "") + std::to_string(i) + ":" + std::to_string(i % 8);
    }
    ASSERT_LT(list.size(), 260u);
    Use("<M><Device ModelID=\"9\" ModelName=\"Many\"><BitCustomize Value=\"" + list + "\"/></Device></M>");
    SelectByName(u"Many");
    uint8_t buffer[6 + 2 * 50] = {};
    uint32_t size = sizeof buffer;
    ASSERT_EQ(identify.GetBitCustomizeCommand(buffer, &size, nullptr), 1);
    EXPECT_EQ(size, 106u);
    EXPECT_EQ(buffer[3], 101);  // 2k + 1
    EXPECT_EQ(buffer[4], 0);
    EXPECT_EQ(buffer[104], 50);
    EXPECT_EQ(buffer[105], 2);
    size = 105;
    EXPECT_EQ(identify.GetBitCustomizeCommand(buffer, &size, nullptr), 0);
}

TEST_F(ModelDatabaseTest, ProcessIDCommand) {
    const auto request = [&](uint32_t identifier, uint32_t* event) {
        uint8_t buffer[16] = {};
        uint32_t size = sizeof buffer;
        return identify.GetProcessIDCommand(identifier, buffer, &size, event) == 1
                   ? std::vector<uint8_t>(buffer, buffer + size)
                   : std::vector<uint8_t>();
    };
    uint32_t event = 0;
    SelectByName(u"All");
    EXPECT_EQ(request(93, &event), Bytes({0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30, 0x20, 0x20, 0x21, 0x21}));
    EXPECT_EQ(event, 0x50016u);
    SelectByName(u"DleEot");
    EXPECT_EQ(request(93, &event), Bytes({0x1D, 0x72, 0x01}));
    EXPECT_EQ(event, 0x50011u);
    event = 0;
    SelectByName(u"None");  // type 2
    EXPECT_EQ(request(93, &event), std::vector<uint8_t>());
    SelectByName(u"HalfOffline");  // empty type
    EXPECT_EQ(request(93, &event), std::vector<uint8_t>());
    SelectByName(u"Printer");  // no ProcessID element
    EXPECT_EQ(request(93, &event), std::vector<uint8_t>());
    EXPECT_EQ(event, 0u);
}

TEST(ProcessIDEncoding, FourBase92DigitsMostSignificantFirst) {
    struct Case {
        uint32_t identifier;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, Bytes({0x20, 0x20, 0x20, 0x20})},
        {93, Bytes({0x20, 0x20, 0x21, 0x21})},
        {91, Bytes({0x20, 0x20, 0x20, 0x7B})},
        {92 * 92 * 92, Bytes({0x21, 0x20, 0x20, 0x20})},
        {92u * 92 * 92 * 92 - 1, Bytes({0x7B, 0x7B, 0x7B, 0x7B})},
        {92u * 92 * 92 * 92, Bytes({0x20, 0x20, 0x20, 0x20})},  // the top digit wraps
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {};
        CDeviceIdentify::EncodeProcessID(out, c.identifier);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.bytes) << c.identifier;
    }
}

TEST_F(ModelDatabaseTest, ApplyReverseBits) {
    struct Case {
        const char* value;  // null: no Value attribute
        const char* type;   // null: no Type attribute
        uint32_t clientKind;
        uint32_t input;
        int result;
        uint32_t output;
    } cases[] = {
        {"10:27", "1", 0, 0x0001, 1, 0x8001},  // copy byte 1 bit 0 to byte 2 bit 7
        {"10:27", "1", 0, 0x8000, 1, 0x0000},
        {"10:27", "1", 1, 0x8000, 1, 0x0001},  // swap for the status interface client
        {"10:27", "1", 1, 0x8001, 1, 0x8001},
        {"10:27", "0", 1, 0x0001, 1, 0x8001},
        {"10:27", nullptr, 1, 0x0001, 1, 0x0001},  // no Type: unchanged for that client
        {"10:27", "", 1, 0x0001, 1, 0x0001},
        {"10,27", nullptr, 0, 0x0001, 1, 0x8001},
        {"10:11,11:12", "1", 0, 0x0001, 1, 0x0007},  // pairs apply in order
        {"10:11,11:12", "1", 1, 0x0001, 1, 0x0004},
        {"47:10", nullptr, 0, 0x80000000u, 1, 0x80000001u},
        {"00:50", nullptr, 0, 0x01000000u, 1, 0x01000001u},  // positions wrap modulo 32
        {"10:27:11", nullptr, 0, 0x0001, 1, 0x8001},         // an unpaired last position is ignored
        {"10", nullptr, 0, 0x0001, 1, 0x0001},
        {"", nullptr, 0, 0x0001, 1, 0x0001},
        {nullptr, "1", 0, 0x0001, 1, 0x0001},
        {"1x:27", nullptr, 0, 0x0001, 0, 0x0001},  // malformed: unchanged, result 0
        {"10:2", nullptr, 0, 0x0001, 0, 0x0001},
        {"10;27", nullptr, 0, 0x0001, 0, 0x0001},
    };
    uint32_t output = 0;
    EXPECT_EQ(identify.ApplyReverseBits(0x1234, &output), 1);  // nothing selected
    EXPECT_EQ(output, 0x1234u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(none)") + " type " + (c.type ? c.type : "(none)") +
                     " client " + std::to_string(c.clientKind));
        std::string element = "<BitCustomizeReverseBit";
        if (c.value != nullptr) {
            element += std::string(" Value=\"") + c.value + "\"";
        }
        if (c.type != nullptr) {
            element += std::string(" Type=\"") + c.type + "\"";
        }
        Use("<M><Device ModelID=\"9\" ModelName=\"Bits\">" + element + "/></Device></M>");
        SelectByName(u"Bits");
        identify.SetClientKind(c.clientKind);
        output = 0xDEAD;
        EXPECT_EQ(identify.ApplyReverseBits(c.input, &output), c.result);
        EXPECT_EQ(output, c.output);
    }
}

// A spooler of the test's own making.
struct FakeSpooler {
    static inline bool available = true;
    static inline int enumerations = 0;
    static inline std::vector<PrinterQueueInfo> queues;
    static inline std::map<std::u16string, std::u16string> modelNames;  // by queue name
    static inline std::function<void()> whileEnumerating;

    static bool Enumerate(std::vector<PrinterQueueInfo>* out) {
        ++enumerations;
        if (whileEnumerating) {
            whileEnumerating();
        }
        out->clear();
        if (!available) {
            return false;
        }
        *out = queues;
        return true;
    }
    static bool GetData(const QvxChar* queue, const QvxChar* value, std::u16string* out) {
        const auto found = modelNames.find(queue);
        if (std::u16string(value) != u"ModelName" || found == modelNames.end()) {
            return false;
        }
        *out = found->second;
        return true;
    }
    static inline const SpoolerFunctions functions = {Enumerate, GetData};
    static void Reset() {
        available = true;
        enumerations = 0;
        queues.clear();
        modelNames.clear();
        whileEnumerating = nullptr;
    }
};

class SpoolerModelNameTest : public ModelDatabaseTest {
  protected:
    void SetUp() override {
        ModelDatabaseTest::SetUp();
        FakeSpooler::Reset();
        identify.SetSpooler(&FakeSpooler::functions);
        identify.SetDeviceName(u"KVRPRT001");
        setenv("QUORVEX_SETTINGS_DIR", dir.File("settings").c_str(), 1);
    }
    void TearDown() override { unsetenv("QUORVEX_SETTINGS_DIR"); }
    std::string Lookup() {
        QvxChar name[kMaxPath];
        return identify.GetSpoolerModelName(name) == 1 ? WideToUtf8(name) : "(none)";
    }
};

TEST_F(SpoolerModelNameTest, LookupRules) {
    struct Case {
        const char* what;
        std::vector<PrinterQueueInfo> queues;
        std::map<std::u16string, std::u16string> data;
        const char* expected;
    } cases[] = {
        {"model name data",
         {{u"Q1", u"KVRPRT001", u"TAVON QK-R30 Receipt"}},
         {{u"Q1", u"QK-J210"}},
         "QK-J210"},
        {"short data: driver name",
         {{u"Q1", u"KVRPRT001", u"TAVON QK-R30 Receipt"}},
         {{u"Q1", u"ABC"}},
         "QK-R30"},
        {"driver name to the end", {{u"Q1", u"KVRPRT001", u"TAVON QK-W300"}}, {}, "QK-W300"},
        {"driver without space: next queue",
         {{u"Q1", u"KVRPRT001", u"Generic"}, {u"Q2", u"KVRPRT001", u"TAVON QK-T40II"}},
         {},
         "QK-T40II"},
        {"port must match exactly",
         {{u"Q1", u"KVRPRT0011", u"TAVON QK-R30"}, {u"Q2", u"kvrprt001", u"TAVON QK-R30"}},
         {{u"Q1", u"QK-J210"}},
         "(none)"},
        {"too long data: driver name",
         {{u"Q1", u"KVRPRT001", u"TAVON QK-R30"}},
         {{u"Q1", std::u16string(260, u'A')}},
         "QK-R30"},
        {"no queues", {}, {}, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDeviceIdentify fresh(nullptr);
        fresh.SetSpooler(&FakeSpooler::functions);
        fresh.SetDeviceName(u"KVRPRT001");
        FakeSpooler::queues = c.queues;
        FakeSpooler::modelNames = c.data;
        QvxChar name[kMaxPath];
        const int result = fresh.GetSpoolerModelName(name);
        EXPECT_EQ(result == 1 ? WideToUtf8(name) : "(none)", c.expected);
    }
}

TEST_F(SpoolerModelNameTest, FoundNameIsCached) {
    FakeSpooler::queues = {{u"Q1", u"KVRPRT001", u"TAVON QK-R30"}};
    EXPECT_EQ(Lookup(), "QK-R30");
    FakeSpooler::queues.clear();
    EXPECT_EQ(Lookup(), "QK-R30");
    EXPECT_EQ(FakeSpooler::enumerations, 1);
}

TEST_F(SpoolerModelNameTest, NoDeviceNameOrNoSpooler) {
    FakeSpooler::queues = {{u"Q1", u"", u"TAVON QK-R30"}};
    identify.SetDeviceName(u"");
    EXPECT_EQ(Lookup(), "(none)");
    EXPECT_EQ(FakeSpooler::enumerations, 0);
    identify.SetDeviceName(u"KVRPRT001");
    FakeSpooler::available = false;
    EXPECT_EQ(Lookup(), "(none)");
}

TEST_F(SpoolerModelNameTest, FamilySuffixesComeFromTheSettings) {
    FakeSpooler::queues = {{u"D", u"KVRPRT001V", u"TAVON QK-D2"},
                           {u"W", u"KVRPRT001W", u"TAVON QK-W4"},
                           {u"X", u"KVRPRT001X", u"TAVON QK-X2"}};
    struct Case {
        uint32_t family;
        const char* setting;  // null: not set
        const char* expected;
    } cases[] = {{2, nullptr, "QK-D2"}, {4, nullptr, "QK-W4"}, {2, "Xyz", "QK-X2"}, {1, nullptr, "(none)"}};
    const std::string key = "SOFTWARE\\TAVON\\Quorvex\\Spooler";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + (c.setting ? c.setting : ""));
        qvxtest::RemoveSettingValue(dir.File("settings"), key, "PortSuffix" + std::to_string(c.family));
        if (c.setting != nullptr)
            qvxtest::WriteSettingText(dir.File("settings"), key, "PortSuffix" + std::to_string(c.family),
                                      c.setting);
        CDeviceIdentify fresh(nullptr);
        fresh.SetSpooler(&FakeSpooler::functions);
        fresh.SetDeviceName(u"KVRPRT001");
        fresh.SetFamilyType(c.family);
        QvxChar name[kMaxPath];
        EXPECT_EQ(fresh.GetSpoolerModelName(name) == 1 ? WideToUtf8(name) : "(none)", c.expected);
        qvxtest::RemoveSettingValue(dir.File("settings"), key, "PortSuffix" + std::to_string(c.family));
    }
}

// A spooler can take long to answer (a scheduler that is down); the port's other queries, the
// status bits of every ASB among them, must not wait for it.
TEST_F(SpoolerModelNameTest, OtherQueriesDoNotWaitForTheSpooler) {
    SelectByName(u"All");
    FakeSpooler::queues = {{u"Q1", u"KVRPRT001", u"TAVON QK-W300"}};
    std::thread query;
    bool answeredMeanwhile = false;
    FakeSpooler::whileEnumerating = [&] {
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> done = answered->get_future();
        query = std::thread([this, answered] {
            uint32_t out = 0;
            identify.ApplyReverseBits(1, &out);
            answered->set_value();
        });
        answeredMeanwhile = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    EXPECT_TRUE(identify.IsRetryInitializeIfOnline());
    query.join();
    EXPECT_TRUE(answeredMeanwhile);
    EXPECT_EQ(Lookup(), "QK-W300");
    EXPECT_EQ(FakeSpooler::enumerations, 1);
}

TEST_F(SpoolerModelNameTest, QueriesWithTheirOwnReaderKeepTheSelection) {
    SelectByName(u"All");
    FakeSpooler::queues = {{u"Q1", u"KVRPRT001", u"TAVON QK-W300"}};
    EXPECT_TRUE(identify.IsRetryInitializeIfOnline());
    EXPECT_EQ(SelectedId(), "all");
    EXPECT_EQ(Value(u"InitializeSupport", u"RetryInitializeIfOnline"), "0");
    EXPECT_EQ(identify.GetIdByte(), 1u);  // updated from the spooler's model
    EXPECT_EQ(identify.GetExtendedId(), 300u);
    uint8_t buffer[8];
    uint32_t size = sizeof buffer;
    QvxChar name[kMaxPath];
    EXPECT_EQ(identify.GetRealTimeInkStatusCommand(buffer, &size, name), 0);  // QK-W300 has none
    EXPECT_EQ(WideToUtf8(name), "QK-W300");

    CDeviceIdentify other(nullptr);
    other.SetDatabaseFolder(dir.WidePath().c_str());
    other.SetSpooler(&FakeSpooler::functions);
    other.SetDeviceName(u"KVRPRT001");
    FakeSpooler::queues = {{u"Q1", u"KVRPRT001", u"TAVON All"}};
    EXPECT_FALSE(other.IsRetryInitializeIfOnline());
    size = sizeof buffer;
    ASSERT_EQ(other.GetRealTimeInkStatusCommand(buffer, &size, name), 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), Bytes({0x10, 0x14, 0x07, 0x03}));
    EXPECT_FALSE(other.IsModelSelected());
}

TEST_F(ModelDatabaseTest, BadDatabaseFiles) {
    const std::string good = test::Encode(kDatabase);
    const size_t middle = std::string(kDatabase).find("<Device ModelID=\"71\"");
    struct Case {
        const char* what;
        std::string bytes;
        bool generic;  // selecting (1, 10000, "Printer") works
        bool first;    // selecting (30, 0, "") works
    } cases[] = {
        {"empty", "", false, false},
        {"truncated", good.substr(0, middle), false, true},
        {"one byte", good.substr(0, 1), false, false},
        {"not encoded", kDatabase, false, false},
        {"zero byte in the middle", good.substr(0, middle) + std::string(1, '\0') + good.substr(middle),
         false, true},
        {"zero byte first", std::string(1, '\0') + good, false, false},
        {"all 0xFF", std::string(4096, '\xFF'), false, false},
        {"good", good, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteBytes(DatabaseFile(), c.bytes);
        EXPECT_EQ(identify.SelectModelByID(1, 10000, u"Printer"), c.generic ? 1 : 0);
        EXPECT_EQ(identify.SelectModelByID(30, 0, u""), c.first ? 1 : 0);
    }
    std::filesystem::remove(DatabaseFile());
    EXPECT_EQ(identify.SelectModelByID(1, 10000, u"Printer"), 0);
    std::filesystem::create_directory(DatabaseFile());  // a folder where the file should be
    EXPECT_EQ(identify.SelectModelByName(nullptr, u"Printer"), 0);
}

TEST_F(ModelDatabaseTest, RandomBytesNeverCrash) {
    uint32_t seed = 12345;
    for (int round = 0; round < 50; ++round) {
        std::string bytes(1 + round * 97, '\0');
        for (char& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            // Mostly the characters of the markup, encoded.
            static const char kAlphabet[] = "<>/=!\"? Device ModelID ModelName 1 30 QK-T88IV";
            b = static_cast<char>(256 -
                                  static_cast<uint8_t>(kAlphabet[(seed >> 16) % (sizeof kAlphabet - 1)]));
        }
        SCOPED_TRACE(round);
        test::WriteBytes(DatabaseFile(), bytes);
        const int byId = identify.SelectModelByID(30, 0, u"QK-T88V");
        EXPECT_TRUE(byId == 0 || byId == 1);
        const int byName = identify.SelectModelByName(nullptr, u"QK-T88V");
        EXPECT_TRUE(byName == 0 || byName == 1);
        EXPECT_EQ(identify.IsModelSelected(), byName == 1);
        uint32_t out = 0;
        const int reversed = identify.ApplyReverseBits(1, &out);
        EXPECT_TRUE(reversed == 0 || reversed == 1);
        // Nothing of the damaged file stays behind: the real database selects as before.
        Use(kDatabase);
        SelectByName(u"QK-T88V");
        EXPECT_EQ(SelectedId(), "v");
        ASSERT_EQ(identify.SelectModelByID(30, 0, u"QK-T30II"), 1);
        EXPECT_EQ(SelectedId(), "first30");
    }
}

TEST_F(ModelDatabaseTest, TruncatedInsideTheNameLeavesOnlyTheIdentifier) {
    const std::string text = "<M><Device ModelID=\"5\" ModelName=\"QK-T8";
    test::WriteBytes(DatabaseFile(), test::Encode(text));
    ASSERT_EQ(identify.SelectModelByID(5, 0, u"QK-T88V"), 1);
    EXPECT_EQ(identify.GetNameNeeded(), 0u);
}

TEST_F(ModelDatabaseTest, NamesLongerThan259CharactersAreCutOnBothSides) {
    const std::string longName(300, 'A');
    Use("<M><Device ModelID=\"9\" ModelName=\"" + longName + "\" id=\"long\"/></M>");
    const std::u16string wide(longName.begin(), longName.end());
    ASSERT_EQ(identify.SelectModelByID(9, 0, wide.c_str()), 1);
    EXPECT_EQ(SelectedId(), "long");
    QvxChar buffer[kMaxPath];
    uint32_t size = kMaxPath;
    ASSERT_EQ(identify.GetModelName(buffer, &size, nullptr), 1);
    EXPECT_EQ(size, 260u);
}

TEST_F(ModelDatabaseTest, LargeFilesUpToTheLimitAndRefusedBeyond) {
    // A long comment ahead of the models: 20 MB of text to read, decode and skip.
    const std::string padding = "<!-- " + std::string(20 * 1024 * 1024, 'x') + " -->";
    Use(padding + kDatabase);
    EXPECT_EQ(identify.SelectModelByID(1, 10000, u"Printer"), 1);

    test::WriteBytes(DatabaseFile(), test::Encode(kDatabase));
    std::filesystem::resize_file(DatabaseFile(), kMaxModelDatabaseBytes + 1);  // sparse
    EXPECT_EQ(identify.SelectModelByID(1, 10000, u"Printer"), 0);
    EXPECT_FALSE(identify.IsModelSelected());
}

// A port keeps the model it selected, not the database: a thousand other models around it cost
// nothing once the selection is made, and every query answers as from the small database.
TEST_F(ModelDatabaseTest, OnlyTheSelectedModelStaysInMemory) {
    std::string others;
    for (int i = 0; i < 1000; ++i) {
        others += "<Device ModelID=\"90\" ModelName=\"Other" + std::to_string(i) +
                  "\"><EnableASB BaseASB=\"1\" BatchASB=\"1\"/><GetInfo TakenSensor=\"1\"/></Device>";
    }
    const std::string small = kDatabase;
    const size_t models = small.find("<Models>") + 8;
    struct Selection {
        std::string id;
        std::vector<std::string> values;
        size_t kept;
    };
    auto select = [&](const std::string& database) {
        Use(database);
        SelectByName(u"All");
        Selection result{SelectedId(), {}, identify.KeptModelBytes()};
        for (const auto& [element, attribute] : std::vector<std::pair<const char16_t*, const char16_t*>>{
                 {u"EnableASB", u"BatchASB"},
                 {u"GetInfo", u"CustomizeValue"},
                 {u"BitCustomize", u"Value"},
                 {u"InitializeSupport", u"RetryInitializeIfOnline"},
                 {u"Missing", u"Value"}}) {
            result.values.push_back(Value(element, attribute));
        }
        return result;
    };
    const Selection alone = select(small);
    const Selection among = select(small.substr(0, models) + others + small.substr(models) + others);
    EXPECT_EQ(among.id, "all");
    EXPECT_EQ(among.values, alone.values);
    EXPECT_EQ(among.kept, alone.kept);
    EXPECT_GT(among.kept, 0u);
    EXPECT_LT(among.kept, 4096u);
    EXPECT_EQ(identify.SelectModelByID(71, 0, u"All"), 1);
    EXPECT_LT(identify.KeptModelBytes(), 4096u);
    EXPECT_EQ(identify.SelectModelByName(nullptr, u"NotThere"), 0);
    EXPECT_EQ(identify.KeptModelBytes(), 0u);
}

TEST(ShippedDatabase, SelectsEveryModel) {
    CDeviceIdentify identify(nullptr);
    identify.SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
    struct Case {
        uint8_t idByte;
        uint32_t extendedId;
        const char16_t* name;
        const char* id;
        uint32_t nameNeeded;
    } cases[] = {
        {1, 10000, u"Printer", "Printer", 1}, {33, 0, u"", "QK-R30", 0},
        {40, 0, u"QK-T40II", "T40II", 1},     {40, 0, u"QK-T40III", "T40III", 1},
        {40, 0, u"QK-T40IV", "T40III", 1},    {69, 0, u"QK-J310", "J210", 1},
        {1, 300, u"QK-W300", "W300", 1},      {72, 0, u"LX-61 PF-2", "LX60", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(identify.SelectModelByID(c.idByte, c.extendedId, c.name), 1);
        QvxChar id[kMaxPath];
        ASSERT_EQ(identify.GetDeviceAttribute(u"id", id), 1);
        EXPECT_EQ(WideToUtf8(id), c.id);
        EXPECT_EQ(identify.GetNameNeeded(), c.nameNeeded);
    }
}

TEST_F(ModelDatabaseTest, ConcurrentQueriesAndSelections) {
    Use("<M><Device ModelID=\"9\" ModelName=\"A\"><BitCustomizeReverseBit Value=\"10:27\"/></Device>"
        "<Device ModelID=\"9\" ModelName=\"B\"><BitCustomizeReverseBit Value=\"10:26\"/></Device></M>");
    SelectByName(u"A");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                uint32_t out = 0;
                if (identify.ApplyReverseBits(1, &out) != 1 || (out != 0x8001 && out != 0x4001 && out != 1)) {
                    ++wrong;
                }
                uint8_t buffer[8];
                uint32_t size = sizeof buffer;
                identify.GetOfflineCommand(buffer, &size, true);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        identify.SelectModelByName(nullptr, i % 2 == 0 ? u"B" : u"A");
    }
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qvx

// A one-byte identifier comes back alone; with bit 4 set it would read as a status byte.
TEST(ShippedDatabase, OneByteIdentifiersCannotBeTakenForStatusBytes) {
    std::ifstream in(QVX_TEST_SOURCE_DIR "/data/Quorvex.xml");
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex modelId("ModelID=\"([0-9]+)\"");
    int checked = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), modelId); it != std::sregex_iterator();
         ++it) {
        const unsigned long id = std::stoul((*it)[1].str());
        if (id < 128) {
            EXPECT_EQ(id & 0x10, 0u) << "ModelID " << id;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}
