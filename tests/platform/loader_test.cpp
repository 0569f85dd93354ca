/*
 * Checks how library paths are translated, how environment variables are expanded, and how a pin
 * keeps a module loaded. The path, loading and pin tests use shared objects and are built only
 * where _WIN32 is not defined.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <string>

#include "platform/loader.h"
#include "platform/wide.h"

namespace qvx {
namespace {

#if !defined(_WIN32)
TEST(Loader, PackagePathsBecomeSharedObjectPaths) {
    setenv("ProgramFiles", "/srv/pf", 1);
    EXPECT_EQ(NativeLibraryPath(u"%ProgramFiles%\\TAVON\\Sorvent\\SVTIF.DLL"),
              "/srv/pf/TAVON/Sorvent/libSVTIF.so");
    EXPECT_EQ(NativeLibraryPath(u"%ProgramFiles%\\TAVON\\Sorvent\\TraceSinkLibrary.dll"),
              "/srv/pf/TAVON/Sorvent/libTraceSinkLibrary.so");
    unsetenv("ProgramFiles");
    // With ProgramFiles unset the folder falls back to /opt, while an unknown variable stays as
    // written. A name already ending in .so gets no lib prefix.
    EXPECT_EQ(NativeLibraryPath(u"%ProgramFiles%\\X\\PortSetup.DLL"), "/opt/X/libPortSetup.so");
    EXPECT_EQ(NativeLibraryPath(u"%NoSuchVariableHere%\\a.so"), "%NoSuchVariableHere%/a.so");
}

#endif

TEST(Loader, ExpandReportsNeededSizeAndCuts) {
    setenv("QVX_T", "abcdef", 1);
    QvxChar buf[4];
    // Six characters and the zero need 7 places. The buffer of 4 gets three characters and a zero,
    // and a result above its size tells the caller of the cut.
    EXPECT_EQ(ExpandEnvironmentStrings(u"%QVX_T%", buf, 4), 7u);
    EXPECT_EQ(std::u16string(buf), u"abc");
}

#if !defined(_WIN32)
TEST(Loader, MissingLibraryAndModulePath) {
    EXPECT_EQ(LoadLibrary(u"/nonexistent/Nothing.DLL"), nullptr);
    QvxChar path[kMaxPath];
    ASSERT_GT(GetModuleFileName(reinterpret_cast<const void*>(&setenv), path, kMaxPath), 0u);
    EXPECT_NE(WideFind(path, u"libc"), nullptr);
}
#endif

// The Windows build checks pins on a DLL in its backend test.
#if !defined(_WIN32)
bool TestModuleLoaded() {
    // RTLD_NOLOAD loads nothing but does add a reference when the module is present. It must be
    // closed again, or this check itself would keep the module loaded.
    void* again = dlopen(QVX_TEST_THREAD_MODULE, RTLD_LAZY | RTLD_NOLOAD);
    if (again != nullptr)
        dlclose(again);
    return again != nullptr;
}

int gInMainProgram = 0;

// A pin is a reference of its own: the module stays when its loader lets go, and goes with the
// pin. The main program and addresses in no module need none.
TEST(Loader, PinKeepsTheModuleOfAnAddressLoaded) {
    void* module = dlopen(QVX_TEST_THREAD_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    void* inModule = dlsym(module, "ModuleBlockingProc");
    ASSERT_NE(inModule, nullptr);
    Module pin = PinModuleOf(inModule);
    ASSERT_NE(pin, nullptr);
    // Drops the loader's reference, so from here only the pin holds the module.
    dlclose(module);
    EXPECT_TRUE(TestModuleLoaded());
    FreeLibrary(pin);
    EXPECT_FALSE(TestModuleLoaded());

    int onTheStack = 0;
    const struct {
        const char* what;
        const void* address;
    } unpinned[] = {{"null", nullptr}, {"main program", &gInMainProgram}, {"stack", &onTheStack}};
    for (const auto& each : unpinned)
        EXPECT_EQ(PinModuleOf(each.address), nullptr) << each.what;
    Module libc = PinModuleOf(reinterpret_cast<const void*>(&::free));
    EXPECT_NE(libc, nullptr);
    FreeLibrary(libc);
}
#endif

}  // namespace
}  // namespace qvx
