// The durable store behind the port setup entry points: one SQLite database (QUORVEX_PORT_STORE,
// default /var/lib/quorvex/ports.db) shared by every process of the machine.
//
// Thread safety: every operation takes the store's lock for its whole run, so one connection
// serves all threads of the process. Processes meet in the database itself: it runs in WAL mode
// (readers never wait for a writer), each write is one IMMEDIATE transaction, and a writer that
// finds the database locked waits up to the busy time-out before it reports kPortSetupBusy.
//
// The connection is opened on first use and opened again whenever the configured path changes,
// the file at the path is no longer the one opened (removed or replaced: writing on would go to
// a file nobody reads), the process has forked, or the store failed. Errors never delete or
// rewrite a file that cannot be read.
#pragma once

#include <limits.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace portsetup {

enum class ValueKind { number, string, binary };

struct StoredValue {
    ValueKind kind = ValueKind::number;
    uint32_t number = 0;
    std::u16string text;
    std::vector<uint8_t> bytes;
};

// A port's address: remote address (empty for local) and device name.
struct PortAddress {
    std::u16string remote;
    std::u16string device;
};

class CPortStore {
  public:
    // The one store of the process.
    static CPortStore& Instance();

    virtual ~CPortStore();
    CPortStore(const CPortStore&) = delete;
    CPortStore& operator=(const CPortStore&) = delete;

    uint32_t ListPorts(const std::u16string& remote, std::vector<std::u16string>& names);
    // With create false only tells the name that a creating call would pick now.
    uint32_t AddPort(const std::u16string& remote, bool create, std::u16string& name);
    uint32_t DeletePort(const PortAddress& port);
    uint32_t CheckPortExists(const PortAddress& port);

    // Configuration values by number; custom values by name. A read asks for one kind: a value of
    // another kind reads as missing (kPortSetupNoSuchValue).
    uint32_t GetConfigValue(const PortAddress& port, uint32_t number, ValueKind kind, StoredValue& value);
    uint32_t SetConfigValue(const PortAddress& port, uint32_t number, const StoredValue& value);
    uint32_t DeleteConfigValue(const PortAddress& port, uint32_t number);
    uint32_t ListCustomValues(const PortAddress& port, std::vector<std::u16string>& names);
    uint32_t GetCustomValue(const PortAddress& port, const std::u16string& name, ValueKind kind,
                            StoredValue& value);
    uint32_t SetCustomValue(const PortAddress& port, const std::u16string& name, const StoredValue& value);
    uint32_t DeleteCustomValue(const PortAddress& port, const std::u16string& name);

    // One transaction over several calls of the calling thread (an installer's registration):
    // BEGIN IMMEDIATE, so writers of other processes wait for its end and its reads see no
    // change of theirs. Other threads of this process wait for it as for a writer of another
    // process (the busy time-out, then kPortSetupBusy). Begin nests; the outermost End commits
    // when every End asked to. End answers kPortSetupStoreUnavailable when the connection was
    // lost in between (nothing was stored) and kPortSetupInvalidParameter on a thread without
    // a transaction.
    uint32_t BeginTransaction();
    uint32_t EndTransaction(bool commit);

  private:
    enum Statement {
        kListPorts,
        kListGeneratedNames,
        kInsertPort,
        kFindPort,
        kDeletePortConfig,
        kDeletePortCustom,
        kDeletePort,
        kGetConfig,
        kUpsertConfig,
        kDeleteConfig,
        kListCustom,
        kGetCustom,
        kUpsertCustom,
        kDeleteCustom,
        kStatementCount
    };

    CPortStore();
    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();

    uint32_t EnsureOpen();
    uint32_t OpenAt(const std::string& path);
    uint32_t CreateSchema();
    bool StillTheOpenedFile() const;
    void Close();
    sqlite3_stmt* Prepared(Statement which);
    // Turns an SQLite result into ours; failures of the store close the connection so that the
    // next call opens it again.
    uint32_t Failure(int sqliteResult);
    uint32_t Execute(const char* sql);
    // Runs body inside BEGIN IMMEDIATE ... COMMIT; a non-zero result of body rolls back.
    template <typename Body>
    uint32_t WriteTransaction(Body body);
    template <typename Body>
    uint32_t InsideTransaction(Body body);
    // Takes the store for one call: waits while another thread holds a transaction, then opens
    // the connection (kept as it is inside the caller's own transaction).
    uint32_t Enter(std::unique_lock<std::mutex>& guard);
    uint32_t FindPortId(const PortAddress& port, int64_t& id);
    uint32_t ReadValueRow(sqlite3_stmt* statement, ValueKind kind, StoredValue& value);
    uint32_t ListNames(sqlite3_stmt* statement, std::vector<std::u16string>& names);

    // Every field is trivially destructible: threads of the process may still call in while static
    // objects are destroyed at exit, and must then find a closed store, not freed memory.
    std::mutex lock;
    sqlite3* db = nullptr;
    char openedPath[PATH_MAX] = {};
    dev_t openedDevice = 0;
    ino_t openedInode = 0;
    std::array<sqlite3_stmt*, kStatementCount> statements{};
    // The transaction over several calls; guarded by lock. A condition that is never destroyed,
    // for the same reason as above.
    pthread_cond_t transactionEnded = PTHREAD_COND_INITIALIZER;
    pthread_t transactionOwner{};
    uint32_t transactionDepth = 0;
    bool transactionBroken = false;
    bool rollbackWanted = false;
};

}  // namespace portsetup
