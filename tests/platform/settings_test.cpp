/*
 * Checks registry and INI reading against a folder tree that the fixture builds for each test and
 * removes afterwards. Keys are folders below registry, values are files in them, and the system
 * directory is the system folder. QUORVEX_SETTINGS_DIR leads the functions there, so it has to be
 * set before the first read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/settings.h"
#include "platform/wide.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folders.
        root_ = fs::temp_directory_path() / ("qvx-settings-" + std::to_string(getpid()));
        fs::create_directories(root_ / "registry/SOFTWARE/Vendor/Key/Sub B");
        fs::create_directories(root_ / "registry/SOFTWARE/Vendor/Key/Sub A");
        std::ofstream(root_ / "registry/SOFTWARE/Vendor/Key/Enable PnP Install") << "0x10\n";
        std::ofstream(root_ / "registry/SOFTWARE/Vendor/Key/DisplayVersion") << "6.1.0\n";
        std::ofstream(root_ / "registry/SOFTWARE/Vendor/Key/Bad") << "12x";
        fs::create_directories(root_ / "system/spool");
        std::ofstream(root_ / "system/spool/p.ini") << "; c\n[First]\na=1\n  [Second]\n";
        setenv("QUORVEX_SETTINGS_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORVEX_SETTINGS_DIR");
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(SettingsTest, ReadsValuesAndSubkeys) {
    uint32_t v = 0;
    EXPECT_TRUE(RegReadDword(u"SOFTWARE\\Vendor\\Key", u"Enable PnP Install", &v));
    EXPECT_EQ(v, 16u);
    // The file holds 12x: a number with anything behind it is refused as a whole, not read as 12.
    EXPECT_FALSE(RegReadDword(u"SOFTWARE\\Vendor\\Key", u"Bad", &v));
    EXPECT_FALSE(RegReadDword(u"SOFTWARE\\Vendor\\Key", u"Missing", &v));
    std::u16string s;
    EXPECT_TRUE(RegReadString(u"SOFTWARE\\Vendor\\Key", u"DisplayVersion", &s));
    EXPECT_EQ(s, u"6.1.0");
    std::vector<std::u16string> subkeys;
    ASSERT_TRUE(RegEnumSubkeys(u"SOFTWARE\\Vendor\\Key", &subkeys));
    EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Sub A", u"Sub B"}));
    EXPECT_FALSE(RegEnumSubkeys(u"SOFTWARE\\Nothing", &subkeys));
}

// Refused are a .. step in the key, a slash in the value name even though its target exists, and
// an empty step between two backslashes.
TEST_F(SettingsTest, NamesCannotLeaveTheSettingsFolder) {
    std::u16string s;
    EXPECT_FALSE(RegReadString(u"SOFTWARE\\..\\..\\etc", u"passwd", &s));
    EXPECT_FALSE(RegReadString(u"SOFTWARE\\Vendor\\Key", u"../Key/DisplayVersion", &s));
    EXPECT_FALSE(RegKeyExists(u"SOFTWARE\\\\Vendor"));
    EXPECT_TRUE(RegKeyExists(u"SOFTWARE\\Vendor"));
}

TEST_F(SettingsTest, IniSectionNamesAreZeroSeparated) {
    QvxChar dir[kMaxPath];
    ASSERT_TRUE(GetSystemDirectory(dir, kMaxPath));
    std::u16string path = std::u16string(dir) + u"\\spool\\p.ini";
    QvxChar buf[64];
    uint32_t n = GetPrivateProfileSectionNames(buf, 64, path.c_str());
    // First and its zero take 6 places, Second and its zero 7, together 13. The further zero at
    // index 13 ends the list and is not counted.
    EXPECT_EQ(n, 13u);
    EXPECT_EQ(std::u16string(buf), u"First");
    EXPECT_EQ(std::u16string(buf + 6), u"Second");
    EXPECT_EQ(buf[13], 0);
    QvxChar small[4];
    GetPrivateProfileSectionNames(small, 4, path.c_str());
    // A buffer too small for the names still ends in a zero.
    EXPECT_EQ(small[3], 0);
    EXPECT_EQ(GetPrivateProfileSectionNames(buf, 64, u"/no/such.ini"), 0u);
}

}  // namespace
}  // namespace qvx
