/*
 * Checks the lines that WriteVersionReport puts in the trace file, for probe modules with a good,
 * a missing and a damaged version. Each test builds a fake registry and ini file as plain folders
 * and files, which the environment variables set in SetUp point to. It then runs the report and
 * compares what Lines reads back. The trace file grows over the calls within one test, so later
 * counts include the earlier lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/log_library_wrapper.h"
#include "diag/version_report.h"

// The tests never call these; they pass the address of one to say which module's file the report
// is about.
extern "C" int VersionProbe_versioned();
extern "C" int VersionProbe_plain();
extern "C" int VersionProbe_damaged();

namespace qvx {
namespace {

namespace fs = std::filesystem;

// One trace line without its time, process and thread fields.
struct TraceLine {
    std::string tag;
    std::string text;
};

// A settings folder with uninstall entries and the package ini file, and a trace file, both of the
// test's own.
class VersionReport : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a bound trace sink every test would find an empty file and fail with no hint of
        // the cause.
        ASSERT_TRUE(CLogLibraryWrapper::Instance().IsOn()) << "trace sink not bound (ProgramFiles?)";
        // The process id keeps test processes that run at the same time apart; the removal clears
        // what an earlier process with the same id may have left.
        root = fs::temp_directory_path() / ("bindings-version-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "settings");
        setenv("QUORVEX_SETTINGS_DIR", (root / "settings").c_str(), 1);
        traceFile = root / "trace.log";
        setenv("QUORVEX_TRACE_FILE", traceFile.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORVEX_TRACE_FILE");
        unsetenv("QUORVEX_SETTINGS_DIR");
        fs::remove_all(root);
    }

    fs::path Uninstall() {
        return root / "settings/registry/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/Uninstall";
    }
    // A registry key is a folder and a value is a file in it. A null version creates the key
    // without DisplayVersion: a package that is listed but has no version.
    void AddPackage(const std::string& subkey, const char* version) {
        fs::create_directories(Uninstall() / subkey);
        if (version != nullptr)
            std::ofstream(Uninstall() / subkey / "DisplayVersion") << version << "\n";
    }
    void WriteIni(const std::string& text) {
        fs::path folder = root / "settings/system/spool/drivers/x64/3";
        fs::create_directories(folder);
        std::ofstream(folder / "QLM_Package.ini") << text;
    }
    void WriteSetting(const std::string& name, const std::string& value) {
        fs::path key = root / "settings/registry/SOFTWARE/TAVON/Quorvex";
        fs::create_directories(key);
        std::ofstream(key / name) << value;
    }
    // Reads the whole trace file anew on each call, from the first line on; a file that does not
    // exist gives an empty list.
    std::vector<TraceLine> Lines() {
        std::vector<TraceLine> lines;
        std::ifstream in(traceFile);
        std::string line;
        while (std::getline(in, line)) {
            // <time> <pid> <tid> <tag> <line>
            std::istringstream fields(line);
            std::string time, pid, tid, tag;
            fields >> time >> pid >> tid >> tag;
            std::string text;
            std::getline(fields, text);
            // The rest of the line still begins with the blank after the tag. Only that one is
            // dropped, so padding and trailing blanks stay for the comparison.
            lines.push_back({tag, text.empty() ? text : text.substr(1)});
        }
        return lines;
    }
    // Fills a name up to 22 characters: "XRN4VersionReg" has 14 and gets 8 blanks, while "TAVON
    // Quillon 6 for Receipt" has 27 and stays as it is. The size check keeps the unsigned
    // subtraction from wrapping.
    static std::string Pad(const std::string& name) {
        return name + std::string(name.size() < 22 ? 22 - name.size() : 0, ' ');
    }

    fs::path root, traceFile;
};

const void* Anchor(int (*function)()) {
    return reinterpret_cast<const void*>(function);
}

// The order matters as much as the texts: the library, the Quillon 6 packages, the Quillon 5 one,
// then the two XRN4 lines. "Other Software" and the lower-case entry leave no line. A package
// without a version gets a line without the "--,,," lead and does not stop the report. Of the ini
// file, only the name of its first section appears.
TEST_F(VersionReport, FirstOpenReportsLibraryPackagesOlderGenerationAndIni) {
    AddPackage("TAVON Quillon 5 For Receipt", "5.2.0.1");
    AddPackage("TAVON Quillon 6 for Receipt", "6.1.3.0");
    AddPackage("TAVON Quillon 6 for Display", nullptr);  // listed, but has no version
    AddPackage("Other Software", "1.0");
    AddPackage("tavon quillon 6 for lower case", "9.9");  // the prefix is case-sensitive
    AddPackage(std::string("{6D3A0F52-8E4B-4C71-9A2D-5B7E1C0F4A38}"), "4.0.7");
    WriteIni("; package\n[QLM_Package_4.20]\nkey=value\n[Second]\n");

    WriteVersionReport(Anchor(&VersionProbe_versioned), false);

    std::vector<TraceLine> lines = Lines();
    const std::string prefix = "Uninstall\\";
    std::vector<std::pair<std::string, std::string>> want = {
        {"HXQ", "--,,," + Pad("libversion_probe_versioned.so") + ": 2.7.1.30"},
        {"HXQ", Pad("TAVON Quillon 6 for Display") + ": no version info"},
        {"HXQ", "--,,," + Pad("TAVON Quillon 6 for Receipt") + ": 6.1.3.0"},
        {"HXQ", "--,,," + Pad("TAVON Quillon 5 For Receipt") + ": 5.2.0.1"},
        {"HXQ", "--,,," + Pad("XRN4VersionReg") + ": 4.0.7"},
        {"HXQ", "--,,," + Pad("XRN4VersionIni") + ": QLM_Package_4.20"},
    };
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(lines[i].tag, want[i].first) << i;
        EXPECT_EQ(lines[i].text, want[i].second) << i;
    }
}

// A package and an ini file are in place, so their absence from the trace comes from the second
// argument alone.
TEST_F(VersionReport, OpenWhileAHandleIsOpenReportsOnlyTheLibrary) {
    AddPackage("TAVON Quillon 6 for Receipt", "6.1.3.0");
    WriteIni("[QLM_Package_4.20]\n");
    WriteVersionReport(Anchor(&VersionProbe_versioned), true);
    std::vector<TraceLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "--,,," + Pad("libversion_probe_versioned.so") + ": 2.7.1.30");
}

// Two reports give two lines: unlike a package without a version, a library without one stops its
// report, and the line has the tag SPL instead of HXQ. The lead "--,,," is there for the damaged
// record but not for the missing one.
TEST_F(VersionReport, MissingOrDamagedVersionEndsTheReportWithOneSpoolerLine) {
    AddPackage("TAVON Quillon 6 for Receipt", "6.1.3.0");
    WriteVersionReport(Anchor(&VersionProbe_plain), false);
    WriteVersionReport(Anchor(&VersionProbe_damaged), false);
    std::vector<TraceLine> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "SPL");
    EXPECT_EQ(lines[0].text, Pad("libversion_probe_plain.so") + ": no version info");
    EXPECT_EQ(lines[1].tag, "SPL");
    EXPECT_EQ(lines[1].text, "--,,," + Pad("libversion_probe_damaged.so") + ": no version value");
}

TEST_F(VersionReport, NothingInstalledAndAConfiguredOlderGeneration) {
    WriteSetting("XRN4ProductCode", "{00000000-1111-2222-3333-444444444444}");
    AddPackage("{00000000-1111-2222-3333-444444444444}", "4.1");
    AddPackage("{6D3A0F52-8E4B-4C71-9A2D-5B7E1C0F4A38}", "4.0.7");  // the default is not used
    WriteVersionReport(Anchor(&VersionProbe_versioned), false);
    std::vector<TraceLine> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].text, "--,,," + Pad("XRN4VersionReg") + ": 4.1");
    EXPECT_EQ(lines[2].text, "--,,," + Pad("XRN4VersionIni") + ": ");  // no ini file

    fs::remove_all(root / "settings");
    WriteVersionReport(Anchor(&VersionProbe_versioned), false);
    lines = Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4].text, Pad("XRN4VersionReg") + ": no version info");

    WriteVersionReport(nullptr, false);  // no module: nothing at all
    EXPECT_EQ(Lines().size(), 6u);
}

}  // namespace
}  // namespace qvx
