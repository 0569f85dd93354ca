// Without its companions the library stays loaded but does nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "interface/library_loader.h"

void ExpectInert();

// Once with neither companion, once with the port setup library alone.
TEST(InertLibraryTest, EveryExportAnswersNotAvailableWithoutACompanion) {
    const std::string root =
        std::filesystem::temp_directory_path().string() + "/qvx-inert-" + std::to_string(getpid());
    for (bool withPortSetup : {false, true}) {
        SCOPED_TRACE(withPortSetup ? "port setup only" : "no companion");
        const std::string folder = root + (withPortSetup ? "/b" : "/a");
        std::filesystem::create_directories(folder + "/TAVON/Sorvent");
        if (withPortSetup)
            std::filesystem::create_symlink(std::string(QVX_TEST_SERVICE_DIR) + "/libPortSetup.so",
                                            folder + "/TAVON/Sorvent/libPortSetup.so");
        setenv("ProgramFiles", folder.c_str(), 1);
        ExpectInert();
    }
    std::filesystem::remove_all(root);
}

void ExpectInert() {
    qvxtest::QuorvexLibrary library;
    ASSERT_TRUE(library.Load()) << dlerror();
    QvxHandle handle = 0x55;
    const auto callback = [](uint64_t, uint32_t, const void*, uint32_t) -> uint32_t { return 0; };
    uint32_t value = 0;
    EXPECT_EQ(library.Open(u"pipe://QK/KVRPRT001", &handle, 0), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(handle, 0x55u);
    EXPECT_EQ(library.Close(1), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(library.Lock(1, 0), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(library.Unlock(1), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(library.SendReceive(1, &value, 4, nullptr, 0, 0, nullptr, 0, nullptr), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(library.Ioctl(1, 0x40040002, nullptr, 0, &value, 4, nullptr), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(library.RegisterCallback(1, 0x50001, callback, 0), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(library.UnRegisterCallback(1, 0x50001, callback, 0), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(library.SelectFeature(u"pipe://QK/KVRPRT001", 1), QVX_E_NOT_AVAILABLE);
    dlclose(library.module);
}
