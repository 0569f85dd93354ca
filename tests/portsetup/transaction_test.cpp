// One store transaction over several calls: stored whole or not at all, and what other threads
// and processes see meanwhile.
#include <sqlite3.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

#include "port_setup_test_support.h"

namespace portsetup::test {
namespace {

// Checks that the calls between beginTransaction and endTransaction are stored together or dropped
// together, where ending with 1 asks for a commit and 0 for a rollback. The first tests stay on
// one thread and cover rollback, failing calls and nesting. The others bring in a rival while the
// transaction is open: a second thread on the library's shared connection, a separate SQLite
// connection to the same file, or a forked child. Tests that expect a busy answer first shorten
// the waiting time through the environment.
class TransactionTest : public PortStoreTest {};

TEST_F(TransactionTest, EndWithoutCommitLeavesNothingOfTheCallsBetween) {
    // Added before the transaction begins, so the rollback must leave this port alone.
    std::u16string kept = AddPort();
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    std::u16string added = AddPort();
    ASSERT_FALSE(added.empty());
    ASSERT_EQ(api->setCustomValueNumber(nullptr, kept.c_str(), u"XRN.Port.DeviceType", 2), kPortSetupOk);
    EXPECT_EQ(api->endTransaction(0), kPortSetupOk);

    EXPECT_EQ(ListPorts(), std::vector<std::u16string>{kept});
    uint32_t value = 0;
    // The answer is a missing value and not a missing port: only the number written inside was
    // undone.
    EXPECT_EQ(ReadCustomNumber(kept.c_str(), u"XRN.Port.DeviceType", value), kPortSetupNoSuchValue);
}

TEST_F(TransactionTest, AFailingCallInsideUndoesOnlyItselfAndTheRestCommits) {
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    std::u16string port = AddPort();
    ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.DeviceType", 1), kPortSetupOk);
    // Nothing to delete: the call fails, the transaction goes on.
    EXPECT_EQ(api->delCustomValue(nullptr, port.c_str(), u"XRN.DeviceSupport"), kPortSetupNoSuchValue);
    EXPECT_EQ(api->setCustomValueNumber(nullptr, u"KVRPRT999", u"XRN.Port.DeviceType", 1),
              kPortSetupNoSuchPort);
    // Both failures above were reported by their own calls, so the end still succeeds and keeps
    // the port and its number.
    EXPECT_EQ(api->endTransaction(1), kPortSetupOk);

    uint32_t value = 0;
    EXPECT_EQ(ReadCustomNumber(port.c_str(), u"XRN.Port.DeviceType", value), kPortSetupOk);
    EXPECT_EQ(value, 1u);
}

TEST_F(TransactionTest, NestedEndsCommitOnlyWhenEveryOneAsked) {
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    AddPort();
    // The inner 0 decides for the whole nest: the outer end asks for a commit and returns success,
    // yet the port is gone.
    EXPECT_EQ(api->endTransaction(0), kPortSetupOk);
    EXPECT_EQ(api->endTransaction(1), kPortSetupOk);
    EXPECT_TRUE(ListPorts().empty());
    // Two begins have had their two ends, so a third has nothing to close and is refused.
    EXPECT_EQ(api->endTransaction(1), kPortSetupInvalidParameter);
}

TEST_F(TransactionTest, AnotherThreadNeverSeesWhatARolledBackTransactionWrote) {
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    std::u16string port = AddPort();
    ASSERT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.DeviceType", 4), kPortSetupOk);
    std::atomic<bool> calling{false};
    uint32_t seen = 0, result = 0;
    std::thread reader([&] {
        calling = true;
        result = api->getCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.DeviceType", &seen);
    });
    // The flag shows that the thread runs, not that its call has begun. Either way the answer is
    // the same: a call made during the transaction waits, and a later one finds it rolled back.
    while (!calling)
        std::this_thread::yield();
    // The process shares one connection: a reader that did not wait would read the uncommitted
    // value through it.
    EXPECT_EQ(api->endTransaction(0), kPortSetupOk);
    // The join must come before result and seen are read, as they are plain variables that the
    // other thread writes.
    reader.join();
    // The port itself was added inside the transaction, so it is missing along with its value, and
    // seen keeps its 0 instead of 4.
    EXPECT_EQ(result, kPortSetupNoSuchPort);
    EXPECT_EQ(seen, 0u);
}

TEST_F(TransactionTest, AnotherThreadGetsBusyWhenTheTransactionOutlastsTheBusyTime) {
    setenv("QUORVEX_PORT_STORE_BUSY_MS", "30", 1);
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    uint32_t result = 0;
    std::thread writer([&] {
        uint32_t count = 16;
        char16_t name[16];
        result = api->addPort(nullptr, &count, name);
    });
    // Joins while the transaction is still open, so the writer can return only by running out of
    // its 30 ms.
    writer.join();
    EXPECT_EQ(result, kPortSetupBusy);
    EXPECT_EQ(api->endTransaction(1), kPortSetupOk);
    unsetenv("QUORVEX_PORT_STORE_BUSY_MS");
}

TEST_F(TransactionTest, AWriterOfAnotherProcessIsHeldOffUntilTheEnd) {
    setenv("QUORVEX_PORT_STORE_BUSY_MS", "30", 1);
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    std::u16string port = AddPort();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(storePath.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 30);
    // BEGIN IMMEDIATE asks for the write lock at once, so the clash shows here without any write.
    // The same statement succeeds after the commit, which proves the lock was released.
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    EXPECT_EQ(api->endTransaction(1), kPortSetupOk);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(ListPorts(), std::vector<std::u16string>{port});
    unsetenv("QUORVEX_PORT_STORE_BUSY_MS");
}

TEST_F(TransactionTest, BeginAnswersBusyWhileAnotherWriterHoldsTheStore) {
    setenv("QUORVEX_PORT_STORE_BUSY_MS", "30", 1);
    AddPort();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(storePath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(api->beginTransaction(), kPortSetupBusy);
    // A begin that failed opened nothing, so there is no transaction to end.
    EXPECT_EQ(api->endTransaction(1), kPortSetupInvalidParameter);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    unsetenv("QUORVEX_PORT_STORE_BUSY_MS");
}

#if !defined(_WIN32)
// A forked child starts with a copy of the parent's open connection, in its transaction; Windows
// makes no such copies (a second process opens its own, as the concurrency tests show).
TEST_F(TransactionTest, AForkedChildDoesNotDisturbTheParentsTransaction) {
    ASSERT_EQ(api->beginTransaction(), kPortSetupOk);
    std::u16string port = AddPort();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A read of the child's own opens its own connection.
        std::vector<std::u16string> names;
        uint32_t count = 0;
        api->enumPortName(nullptr, &count, nullptr);
        // Leaves without exit handlers or static destructors, so the child does not clean up its
        // copy of the parent's state or go on to run further tests.
        _exit(0);
    }
    int status = 0;
    // Waiting first puts the child's read and its exit before the parent's next write, which must
    // still join the open transaction.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(api->setCustomValueNumber(nullptr, port.c_str(), u"XRN.Port.DeviceType", 1), kPortSetupOk);
    EXPECT_EQ(api->endTransaction(1), kPortSetupOk);
    EXPECT_EQ(ListPorts(), std::vector<std::u16string>{port});
}
#endif

}  // namespace
}  // namespace portsetup::test
