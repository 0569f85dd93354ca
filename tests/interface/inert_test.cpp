// Without its companions the library stays loaded but does nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "interface/library_loader.h"

namespace {

// In a child process of its own, so that each case loads the library afresh. Returns the number of
// exports that did not answer as an inert library must (or 100 when the library did not load).
int CountActiveExports() {
    qvxtest::QuorvexLibrary library;
    if (!library.Load())
        return 100;
    QvxHandle handle = 0x55;
    const auto callback = [](uint64_t, uint32_t, const void*, uint32_t) -> uint32_t { return 0; };
    uint32_t value = 0;
    int active = 0;
    active += library.Open(u"pipe://QK/KVRPRT001", &handle, 0) != QVX_E_NOT_AVAILABLE || handle != 0x55;
    active += library.Close(1) != QVX_E_NOT_AVAILABLE;
    active += library.Lock(1, 0) != QVX_E_NOT_AVAILABLE;
    active += library.Unlock(1) != QVX_E_NOT_AVAILABLE;
    active += library.SendReceive(1, &value, 4, nullptr, 0, 0, nullptr, 0, nullptr) != QVX_E_NOT_AVAILABLE;
    active += library.Ioctl(1, 0x40040002, nullptr, 0, &value, 4, nullptr) != QVX_E_NOT_AVAILABLE;
    active += library.RegisterCallback(1, 0x50001, callback, 0) != QVX_E_NOT_AVAILABLE;
    active += library.UnRegisterCallback(1, 0x50001, callback, 0) != QVX_E_NOT_AVAILABLE;
    active += library.SelectFeature(u"pipe://QK/KVRPRT001", 1) != QVX_E_NOT_AVAILABLE;
    return active;
}

}  // namespace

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
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("ProgramFiles", folder.c_str(), 1);
            _exit(CountActiveExports());
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The check itself: the same library with both companions is not inert.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(CountActiveExports());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_GT(WEXITSTATUS(status), 0);
    std::filesystem::remove_all(root);
}
