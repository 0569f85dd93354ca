// Several writers at once, a store held by another writer, and a store that goes away and comes
// back.
#include <sqlite3.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/wide.h"
#include "port_setup_test_support.h"
#include "support/self_process.h"

namespace portsetup::test {
namespace {

// The retry that the print library applies to every port setup call.
template <typename Call>
uint32_t WithBusyRetry(Call call) {
    uint32_t result = call();
    for (int calls = 1; calls < 10 && result == kPortSetupBusy; ++calls) {
        qvx::Sleep(1);
        result = call();
    }
    return result;
}

std::u16string ValueName(int writer, int index) {
    return qvx::Utf8ToWide("writer" + std::to_string(writer) + "." + std::to_string(index));
}

constexpr int kWriters = 6;
constexpr int kValuesPerWriter = 25;
constexpr int kPortsPerWriter = 3;

// One writer: its own custom values on the shared port, read back, and a few new ports.
// Returns the number of calls that failed.
int WriteAsWriter(const EntryPoints& api, int writer) {
    int failures = 0;
    for (int i = 0; i < kValuesPerWriter; ++i) {
        std::u16string name = ValueName(writer, i);
        uint32_t written = uint32_t(writer * 1000 + i);
        if (WithBusyRetry(
                [&] { return api.setCustomValueNumber(nullptr, u"KVRPRT001", name.c_str(), written); }))
            ++failures;
        uint32_t read = 0;
        if (WithBusyRetry(
                [&] { return api.getCustomValueNumber(nullptr, u"KVRPRT001", name.c_str(), &read); }) ||
            read != written)
            ++failures;
    }
    for (int i = 0; i < kPortsPerWriter; ++i) {
        char16_t name[16];
        uint32_t count = 16;
        if (WithBusyRetry([&] { return api.addPort(nullptr, &count, name); }))
            ++failures;
    }
    return failures;
}

void ExpectEverythingWritten(const EntryPoints& api, const std::vector<std::u16string>& ports) {
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int i = 0; i < kValuesPerWriter; ++i) {
            uint32_t value = 0;
            std::u16string name = ValueName(writer, i);
            ASSERT_EQ(api.getCustomValueNumber(nullptr, u"KVRPRT001", name.c_str(), &value), kPortSetupOk);
            EXPECT_EQ(value, uint32_t(writer * 1000 + i));
        }
    }
    std::set<std::u16string> distinct(ports.begin(), ports.end());
    EXPECT_EQ(ports.size(), size_t(1 + kWriters * kPortsPerWriter));
    EXPECT_EQ(distinct.size(), ports.size());
    EXPECT_EQ(*distinct.rbegin(), u"KVRPRT019");  // no number skipped
}

class ConcurrencyTest : public PortStoreTest {};

#if defined(_WIN32)
// The writers of ProcessesWritingAtOnceLoseNothing, where there is no fork: this program started
// again with kWriterVariable naming the writer (and the store of the parent's test in the
// environment it inherits) waits for the event kGoVariable names, writes and ends, before any
// test runs.
const char kWriterVariable[] = "QVX_PORTSETUP_WRITER";
const char kGoVariable[] = "QVX_PORTSETUP_GO";

const int gWriterProcess = [] {
    const char* writer = std::getenv(kWriterVariable);
    if (writer == nullptr)
        return 0;
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, std::getenv(kGoVariable));
    if (go == nullptr || WaitForSingleObject(go, 60000) != WAIT_OBJECT_0)
        std::_Exit(2);
    std::_Exit(WriteAsWriter(LoadEntryPoints(), std::atoi(writer)) == 0 ? 0 : 1);
}();

TEST_F(ConcurrencyTest, ProcessesWritingAtOnceLoseNothing) {
    // The parent has the store open while the writers run; each opens its own connection.
    ASSERT_EQ(AddPort(), u"KVRPRT001");
    const std::string goName = "Local\\qvx-portsetup-go-" + std::to_string(GetCurrentProcessId());
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, goName.c_str());
    ASSERT_NE(go, nullptr);
    setenv(kGoVariable, goName.c_str(), 1);
    std::vector<HANDLE> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        setenv(kWriterVariable, std::to_string(writer).c_str(), 1);
        HANDLE child = qvxtest::StartSelf();
        EXPECT_NE(child, nullptr);
        if (child != nullptr)
            children.push_back(child);
    }
    unsetenv(kWriterVariable);
    unsetenv(kGoVariable);
    SetEvent(go);  // all at once
    for (HANDLE child : children)
        EXPECT_EQ(qvxtest::WaitSelf(child, 120000), 0) << "a writer process had failing calls";
    CloseHandle(go);
    ASSERT_EQ(children.size(), size_t(kWriters));
    ExpectEverythingWritten(*api, ListPorts());
}
#else
TEST_F(ConcurrencyTest, ProcessesWritingAtOnceLoseNothing) {
    // The parent has the store open when it forks; each child must open its own connection.
    ASSERT_EQ(AddPort(), u"KVRPRT001");
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(start[1]);
            char go;
            (void)!read(start[0], &go, 1);  // returns at EOF, when the parent lets all go at once
            _exit(WriteAsWriter(*api, writer) == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process had failing calls";
    }
    ExpectEverythingWritten(*api, ListPorts());
}
#endif

TEST_F(ConcurrencyTest, ThreadsSharingTheStoreLoseNothing) {
    ASSERT_EQ(AddPort(), u"KVRPRT001");
    std::vector<int> failures(kWriters, 0);
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer)
        threads.emplace_back([&, writer] { failures[size_t(writer)] = WriteAsWriter(*api, writer); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    ExpectEverythingWritten(*api, ListPorts());
}

TEST_F(ConcurrencyTest, HeldWriteLockGivesBusyWhileReadsGoOn) {
    setenv("QUORVEX_PORT_STORE_BUSY_MS", "50", 1);
    std::u16string port = AddPort();
    ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 1), kPortSetupOk);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(storePath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 3), kPortSetupBusy);
    uint32_t count = 16;
    char16_t name[16];
    EXPECT_EQ(api->addPort(nullptr, &count, name), kPortSetupBusy);
    uint32_t value = 0;
    EXPECT_EQ(api->getCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", &value), kPortSetupOk);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    EXPECT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 3), kPortSetupOk);
    EXPECT_EQ(api->getCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", &value), kPortSetupOk);
    EXPECT_EQ(value, 3u);
}

// The calls that a store which cannot be reached must answer with an error, leaving outputs alone.
void ExpectUnavailable(const EntryPoints& api, const char16_t* port) {
    uint32_t value = 77, count = 64;
    char16_t buffer[64] = u"untouched";
    EXPECT_EQ(api.getPortConfigNumber(nullptr, port, 0, &value), kPortSetupStoreUnavailable);
    EXPECT_EQ(api.setCustomValueNumber(nullptr, port, u"XRN.Port.Preparing", 4), kPortSetupStoreUnavailable);
    EXPECT_EQ(api.addPort(nullptr, &count, buffer), kPortSetupStoreUnavailable);
    EXPECT_EQ(api.enumPortName(nullptr, &count, buffer), kPortSetupStoreUnavailable);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(std::u16string(buffer), u"untouched");
}

TEST_F(ConcurrencyTest, StoreThatGoesAwayFailsAndComesBackWithEverything) {
    std::u16string port = AddPort();
    ASSERT_EQ(api->setPortConfigNumber(nullptr, port.c_str(), 0, 4), kPortSetupOk);
    ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 1), kPortSetupOk);

    // The store's folder moves away and a plain file takes its name: nothing can be created there.
    std::filesystem::rename(folder + "/store", folder + "/away");
    std::ofstream(folder + "/store") << "in the way";
    ExpectUnavailable(*api, port.c_str());

    std::filesystem::remove(folder + "/store");
    std::filesystem::rename(folder + "/away", folder + "/store");
    uint32_t value = 0;
    EXPECT_EQ(api->getPortConfigNumber(nullptr, port.c_str(), 0, &value), kPortSetupOk);
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(api->getCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", &value), kPortSetupOk);
    EXPECT_EQ(value, 1u);  // the failed write of 4 did not land anywhere
    EXPECT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 5), kPortSetupOk);
}

TEST_F(ConcurrencyTest, StoreBehindAFileFailsUntilTheFolderCanBeMade) {
    std::ofstream(folder + "/blocked") << "not a folder";
    std::string path = folder + "/blocked/ports.db";
    setenv("QUORVEX_PORT_STORE", path.c_str(), 1);
    ExpectUnavailable(*api, u"KVRPRT001");
    std::filesystem::remove(folder + "/blocked");
    EXPECT_EQ(AddPort(), u"KVRPRT001");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ConcurrencyTest, DamagedStoreIsReportedAndLeftAsItIs) {
    std::filesystem::create_directories(folder + "/store");
    const std::string garbage(8192, 'Z');
    std::ofstream(storePath, std::ios::binary) << garbage;
    ExpectUnavailable(*api, u"KVRPRT001");
    std::ifstream in(storePath, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, garbage);
}

#if !defined(_WIN32)
// Windows refuses to remove a file that a process holds open, as the store's connection holds
// it: there the store cannot be taken away under a running process.
TEST_F(ConcurrencyTest, ReplacedStoreFileIsOpenedAgain) {
    std::u16string port = AddPort();
    ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.Preparing", 1), kPortSetupOk);
    // Someone removes the store: writing on into the unlinked file would lose every later write.
    std::filesystem::remove(storePath);
    std::filesystem::remove(storePath + "-wal");
    std::filesystem::remove(storePath + "-shm");
    EXPECT_TRUE(ListPorts().empty());
    EXPECT_EQ(AddPort(), u"KVRPRT001");
    EXPECT_TRUE(std::filesystem::exists(storePath));
}
#endif

}  // namespace
}  // namespace portsetup::test
