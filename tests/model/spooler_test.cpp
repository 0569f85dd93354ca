#include "platform/spooler.h"
#include "support/settings_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "model/model_test_support.h"
#include "platform/wide.h"

namespace qvx {
namespace {

TEST(SpoolerPortName, FromDeviceUri) {
    test::ScratchDir settings;  // no suffix settings: the family suffixes are the defaults
    setenv("QUORVEX_SETTINGS_DIR", settings.Path().c_str(), 1);
    struct Case {
        const char* uri;
        const char* port;
    } cases[] = {
        {"quorvex://KVRPRT001", "KVRPRT001"},
        {"quorvex:/KVRPRT001", "KVRPRT001"},
        {"quorvex:KVRPRT001", "KVRPRT001"},
        {"quorvex://KVRPRT001?waitprinter=no", "KVRPRT001"},
        {"quorvex://KVR%50RT001#x", "KVRPRT001"},
        {"quorvex://KVR%5", "KVR%5"},  // an incomplete escape stays as written
        // The backend's form, with the family part of the library port: the spooler port name of
        // that port (with the family's suffix).
        {"quorvex://QK/KVRPRT001", "KVRPRT001"},
        {"quorvex://VJ/KVRPRT002", "KVRPRT002V"},
        {"quorvex://WY/KVRPRT003?x=1", "KVRPRT003W"},
        {"quorvex://QK/KVR%50RT001", "KVRPRT001"},
        {"quorvex://XX/KVRPRT001", "XX/KVRPRT001"},        // no family: taken as it stands
        {"ipp://host/QK/KVRPRT001", "host/QK/KVRPRT001"},  // other schemes unchanged
        {"socket://192.168.0.10:9100", "192.168.0.10:9100"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WideToUtf8(PortNameFromDeviceUri(c.uri)), c.port) << c.uri;
    }
    unsetenv("QUORVEX_SETTINGS_DIR");
}

TEST(SpoolerPortName, FamilySuffixSettings) {
    test::ScratchDir dir;
    setenv("QUORVEX_SETTINGS_DIR", dir.Path().c_str(), 1);
    EXPECT_EQ(WideToUtf8(GetSpoolerPortSuffix(1)), "");
    EXPECT_EQ(WideToUtf8(GetSpoolerPortSuffix(2)), "V");
    EXPECT_EQ(WideToUtf8(GetSpoolerPortSuffix(4)), "W");
    const std::string key = "SOFTWARE\\TAVON\\Quorvex\\Spooler";
    qvxtest::WriteSettingText(dir.Path(), key, "PortSuffix2", "Dv");
    qvxtest::WriteSettingText(dir.Path(), key, "PortSuffix4", "");
    EXPECT_EQ(WideToUtf8(GetSpoolerPortSuffix(2)), "D");
    EXPECT_EQ(WideToUtf8(GetSpoolerPortSuffix(4)), "");  // set empty: no suffix
    qvxtest::RemoveSettingValue(dir.Path(), key, "PortSuffix2");
    qvxtest::RemoveSettingValue(dir.Path(), key, "PortSuffix4");
    unsetenv("QUORVEX_SETTINGS_DIR");
}

}  // namespace
}  // namespace qvx
