#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/loader.h"
#include "platform/wide.h"

namespace qvx {
namespace {

TEST(Loader, PackagePathsBecomeSharedObjectPaths) {
    setenv("ProgramFiles", "/srv/pf", 1);
    EXPECT_EQ(NativeLibraryPath(u"%ProgramFiles%\\TAVON\\Sorvent\\SVTIF.DLL"),
              "/srv/pf/TAVON/Sorvent/libSVTIF.so");
    EXPECT_EQ(NativeLibraryPath(u"%ProgramFiles%\\TAVON\\Sorvent\\TraceSinkLibrary.dll"),
              "/srv/pf/TAVON/Sorvent/libTraceSinkLibrary.so");
    unsetenv("ProgramFiles");
    EXPECT_EQ(NativeLibraryPath(u"%ProgramFiles%\\X\\PortSetup.DLL"), "/opt/X/libPortSetup.so");
    EXPECT_EQ(NativeLibraryPath(u"%NoSuchVariableHere%\\a.so"), "%NoSuchVariableHere%/a.so");
}

TEST(Loader, ExpandReportsNeededSizeAndCuts) {
    setenv("QVX_T", "abcdef", 1);
    QvxChar buf[4];
    EXPECT_EQ(ExpandEnvironmentStrings(u"%QVX_T%", buf, 4), 7u);
    EXPECT_EQ(std::u16string(buf), u"abc");
}

TEST(Loader, MissingLibraryAndModulePath) {
    EXPECT_EQ(LoadLibrary(u"/nonexistent/Nothing.DLL"), nullptr);
    QvxChar path[kMaxPath];
    ASSERT_GT(GetModuleFileName(reinterpret_cast<const void*>(&setenv), path, kMaxPath), 0u);
    EXPECT_NE(WideFind(path, u"libc"), nullptr);
}

}  // namespace
}  // namespace qvx
