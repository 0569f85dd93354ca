/*
 * Drives the port listing wrapper and the library loader against the in-memory fake. Tests script
 * the fake's answers or change its port list, call EnumPortNameWithRetry, then compare the result,
 * the count and the calls the fake recorded. The fake's mutex guards that shared state and must be
 * free during a call, because the fake takes it itself. The loader test switches between program
 * folders with and without the library.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quorvex/quorvex.h"
#include "service/fake_loading.h"
#include "service/port_setup_library.h"

namespace qvx {
namespace {

class PortListing : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = LoadFakePortSetup();
        ASSERT_NE(fake, nullptr) << "fake port setup not found below " << QVX_TEST_FAKE_ROOT;
    }
    // Ends the life of the control object too, so fake must not be used after this.
    void TearDown() override { UnloadPortSetupLibrary(); }
    FakePsControl* fake = nullptr;
};

// Each row gives the count passed in, the scripted answers, and the calls, result and count
// expected. A success counts as final only if its count equals the one passed in: 36 for 30 is
// tried again, 30 for 30 is not.
TEST_F(PortListing, RetriesOnlyWhatCallsForAnotherTry) {
    constexpr uint32_t kTooSmall = QVX_E_INSUFFICIENT_BUFFER;
    struct Case {
        const char* what;
        uint32_t countIn;
        std::vector<FakeEnumAnswer> script;
        size_t wantCalls;
        uint32_t wantResult;
        uint32_t wantCount;
    } cases[] = {
        {"size query through busy and countless answers",
         0,
         {{kSvtBusy, 0, false}, {kSvtBusyAlt, 0, false}, {kTooSmall, 0, false}, {kTooSmall, 30, false}},
         4,
         kTooSmall,
         30},
        {"fetch that finds the list changed is repeated", 30, {{0, 36, true}, {0, 30, true}}, 2, 0, 30},
        {"fetch that finds the list grown beyond the buffer returns the needed count",
         30,
         {{kTooSmall, 40, false}},
         1,
         kTooSmall,
         40},
        {"too small with the very count passed in is repeated",
         30,
         {{kTooSmall, 30, false}, {0, 30, true}},
         2,
         0,
         30},
        {"a list that keeps changing ends after ten calls", 30,
         std::vector<FakeEnumAnswer>(12, FakeEnumAnswer{0, 31, true}), 10, 0, 31},
        {"busy on every call ends after ten calls", 30,
         std::vector<FakeEnumAnswer>(12, FakeEnumAnswer{kSvtBusy, 30, false}), 10, kSvtBusy, 30},
        {"another failure is returned at once", 30, {{0x2000000au, 30, false}}, 1, 0x2000000au, 30},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            // Replaces what an earlier row left over; the rows with twelve answers use only ten.
            // The lock ends with this block, as holding it during the call would deadlock.
            fake->enumScript.assign(c.script.begin(), c.script.end());
            fake->enumCountsIn.clear();
        }
        // Larger than the 30 characters the rows offer.
        std::vector<QvxChar> buffer(64, u'?');
        uint32_t count = c.countIn;
        // A count of 0 stands for the size query, which passes no buffer.
        uint32_t result = EnumPortNameWithRetry(nullptr, &count, c.countIn == 0 ? nullptr : buffer.data());
        std::lock_guard<std::mutex> lock(fake->mutex);
        EXPECT_EQ(fake->enumCountsIn.size(), c.wantCalls) << c.what;
        EXPECT_EQ(result, c.wantResult) << c.what;
        EXPECT_EQ(count, c.wantCount) << c.what;
        // Every call is made with the caller's count: the buffer is never claimed larger than it is.
        for (uint32_t in : fake->enumCountsIn)
            EXPECT_EQ(in, c.countIn) << c.what;
    }
}

TEST_F(PortListing, AListThatGrowsBetweenSizeQueryAndFetchIsFetchedAgainWithTheNewSize) {
    uint32_t count = 0;
    ASSERT_EQ(EnumPortNameWithRetry(u"", &count, nullptr), QVX_E_INSUFFICIENT_BUFFER);
    ASSERT_EQ(count, 2 * 10u + 1);  // two names of nine characters, their zeros and the final zero
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        // Plays another program adding a port between the two calls.
        fake->ports.push_back(u"KVRPRT003");
    }
    // The extra eight characters act as a guard: 21 are offered, so index 21 must keep its
    // question mark.
    std::vector<QvxChar> buffer(count + 8, u'?');
    const uint32_t asked = count;
    EXPECT_EQ(EnumPortNameWithRetry(u"", &count, buffer.data()), QVX_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, 3 * 10u + 1);
    EXPECT_EQ(buffer[asked], u'?');  // nothing written past what the caller offered

    // The failed fetch has already put the new size, 31, into count, so no second size query is
    // needed.
    buffer.assign(count, u'?');
    EXPECT_EQ(EnumPortNameWithRetry(u"", &count, buffer.data()), 0u);
    EXPECT_EQ(std::u16string(buffer.data()), u"KVRPRT001");
    // Each name takes ten characters with its zero, so the third starts at 20 and the list's final
    // zero is at 30.
    EXPECT_EQ(std::u16string(buffer.data() + 20), u"KVRPRT003");
    EXPECT_EQ(buffer[30], 0);
}

TEST_F(PortListing, MissingEntryPointIsNotAvailable) {
    // Changes the shared table of entry points, as if the library lacked this one.
    gPortSetupApi.SVT_EnumPortName = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(EnumPortNameWithRetry(nullptr, &count, nullptr), QVX_E_NOT_AVAILABLE);
    // With both the entry point and the count missing, the parameter error comes first.
    EXPECT_EQ(EnumPortNameWithRetry(nullptr, nullptr, nullptr), QVX_E_INVALID_PARAMETER);
}

TEST(PortSetupLoading, LoadsOnceAndFailsWithoutTheLibrary) {
    // Starts from a known state, whatever ran before in this process.
    UnloadPortSetupLibrary();
    UseProgramFiles("none");
    EXPECT_FALSE(LoadPortSetupLibrary());
    UseProgramFiles("full");
    ASSERT_TRUE(LoadPortSetupLibrary());
    EXPECT_NE(gPortSetupApi.SVT_GetCustomValueBinary, nullptr);
    EXPECT_EQ(gPortSetupApi.SVT_DelPort, nullptr);  // the fake has none; it stays null
    // A fresh load would fail from this folder, so success proves that the loaded library was
    // kept.
    UseProgramFiles("none");
    EXPECT_TRUE(LoadPortSetupLibrary());  // already loaded
    UnloadPortSetupLibrary();
    EXPECT_EQ(gPortSetupApi.module, nullptr);
    EXPECT_EQ(gPortSetupApi.SVT_GetCustomValueBinary, nullptr);
}

}  // namespace
}  // namespace qvx
