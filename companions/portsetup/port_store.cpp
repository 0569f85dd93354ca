/*
 * Keeps ports, grouped by remote, and their numbered and named values in one SQLite file, through
 * a single connection shared by the whole process. Calls that read or write data take lock and
 * pass through Enter, which waits out another thread's transaction and opens or reopens the file;
 * then they run cached statements. Writes go through WriteTransaction, which becomes a savepoint
 * when the calling thread already has a transaction from BeginTransaction. Failure maps SQLite
 * codes to kPortSetup results and closes the connection on the serious ones, so code that carries
 * on after a failure must test db again. Helpers such as OpenAt, Prepared and FindPortId rely on
 * their caller holding lock.
 */
#include "port_store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/loader.h"
#include "quorvex/abi/portsetup.h"

namespace portsetup {

namespace {

constexpr const char* kDefaultStorePath = "/var/lib/quorvex/ports.db";
constexpr int kDefaultBusyTimeoutMs = 2000;
// Has to agree with the user_version that kSchema writes. Raising only this constant would make
// CreateSchema run kSchema on every open, and IF NOT EXISTS would leave existing tables as they
// are.
constexpr int kSchemaVersion = 1;

// Device names that the store hands out: the package's port driver names its ports this way, and
// the library takes exactly nine characters from a name that starts with KVRPRT.
constexpr char16_t kGeneratedPrefix[] = u"KVRPRT";
// Three digits at most, so that the six-character prefix and the number together give nine
// characters.
constexpr int kHighestGeneratedNumber = 999;

// The value column has no declared type, so SQLite keeps a number, text or blob exactly as it was
// bound; the kind column tells readers which one to expect. No delete cascades from ports to the
// value tables, which is why DeletePort clears them itself.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS ports("
    "  id INTEGER PRIMARY KEY,"
    "  remote TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  UNIQUE(remote, name));"
    "CREATE TABLE IF NOT EXISTS config_values("
    "  port_id INTEGER NOT NULL REFERENCES ports(id),"
    "  number INTEGER NOT NULL CHECK(number BETWEEN 0 AND 20),"
    "  kind TEXT NOT NULL CHECK(kind IN ('number', 'string', 'binary')),"
    "  value,"
    "  PRIMARY KEY(port_id, number));"
    "CREATE TABLE IF NOT EXISTS custom_values("
    "  port_id INTEGER NOT NULL REFERENCES ports(id),"
    "  name TEXT NOT NULL,"
    "  kind TEXT NOT NULL CHECK(kind IN ('number', 'string', 'binary')),"
    "  value,"
    "  PRIMARY KEY(port_id, name));"
    "PRAGMA user_version = 1;";

// Indexed by CPortStore::Statement.
const char* const kStatementText[] = {
    "SELECT name FROM ports WHERE remote = ?1 ORDER BY name",
    "SELECT name FROM ports WHERE remote = ?1 AND name GLOB 'KVRPRT[0-9][0-9][0-9]'",
    "INSERT INTO ports(remote, name) VALUES(?1, ?2)",
    "SELECT id FROM ports WHERE remote = ?1 AND name = ?2",
    "DELETE FROM config_values WHERE port_id = ?1",
    "DELETE FROM custom_values WHERE port_id = ?1",
    "DELETE FROM ports WHERE id = ?1",
    "SELECT v.kind, v.value FROM ports p LEFT JOIN config_values v ON v.port_id = p.id AND v.number = ?3"
    " WHERE p.remote = ?1 AND p.name = ?2",
    "INSERT INTO config_values(port_id, number, kind, value) VALUES(?1, ?2, ?3, ?4)"
    " ON CONFLICT(port_id, number) DO UPDATE SET kind = excluded.kind, value = excluded.value",
    "DELETE FROM config_values WHERE port_id = ?1 AND number = ?2",
    "SELECT name FROM custom_values WHERE port_id = ?1 ORDER BY name",
    "SELECT v.kind, v.value FROM ports p LEFT JOIN custom_values v ON v.port_id = p.id AND v.name = ?3"
    " WHERE p.remote = ?1 AND p.name = ?2",
    "INSERT INTO custom_values(port_id, name, kind, value) VALUES(?1, ?2, ?3, ?4)"
    " ON CONFLICT(port_id, name) DO UPDATE SET kind = excluded.kind, value = excluded.value",
    "DELETE FROM custom_values WHERE port_id = ?1 AND name = ?2",
};

// These words are stored in the kind columns and compared again by ReadValueRow, so they must stay
// equal to the ones in the CHECK constraints of kSchema. They are literals, which lets callers
// bind them with SQLITE_STATIC.
const char* KindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::number:
            return "number";
        case ValueKind::string:
            return "string";
        case ValueKind::binary:
            return "binary";
    }
    return "";
}

std::string StorePath() {
    return qvx::GetEnvironment("QUORVEX_PORT_STORE", kDefaultStorePath);
}

// Accepts 0 to 600000 milliseconds, and 0 means not waiting at all. Text with anything left over
// after the number falls back to the default: "250" gives 250, while "250ms" stops at the m and
// gives 2000. The upper limit also keeps the conversion to int lossless.
int BusyTimeoutMs() {
    std::string text = qvx::GetEnvironment("QUORVEX_PORT_STORE_BUSY_MS");
    if (text.empty())
        return kDefaultBusyTimeoutMs;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != 0 || value < 0 || value > 600000)
        return kDefaultBusyTimeoutMs;
    return int(value);
}

// The length goes to SQLite in bytes, not characters: a name of 9 UTF-16 units is bound as 18
// bytes. SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before the
// statement runs.
void BindText(sqlite3_stmt* statement, int index, const std::u16string& text) {
    sqlite3_bind_text16(statement, index, text.data(), int(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
}

void BindValue(sqlite3_stmt* statement, int index, const StoredValue& value) {
    switch (value.kind) {
        case ValueKind::number:
            sqlite3_bind_int64(statement, index, int64_t(value.number));
            break;
        case ValueKind::string:
            BindText(statement, index, value.text);
            break;
        case ValueKind::binary: {
            // A non-null pointer makes an empty block an empty BLOB rather than NULL.
            static const uint8_t kNothing = 0;
            const void* data = value.bytes.empty() ? &kNothing : value.bytes.data();
            sqlite3_bind_blob(statement, index, data, int(value.bytes.size()), SQLITE_TRANSIENT);
            break;
        }
    }
}

std::u16string ColumnText(sqlite3_stmt* statement, int column) {
    // The text has to be fetched before its size: fetching may convert the column to UTF-16, and
    // the byte count then describes that converted form. 18 bytes become 9 units. NULL and empty
    // text both come back as an empty string.
    auto text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
    int bytes = sqlite3_column_bytes16(statement, column);
    if (text == nullptr || bytes <= 0)
        return {};
    return std::u16string(text, size_t(bytes) / sizeof(char16_t));
}

// Returns a prepared statement to its unused state when the operation using it ends, so that no
// read transaction stays open between calls (it would pin an old snapshot and block checkpoints).
class StatementUse {
  public:
    StatementUse(sqlite3_stmt* const& slot) : slot(slot) {}
    ~StatementUse() {
        if (slot != nullptr) {  // null when a failure closed the connection meanwhile
            sqlite3_reset(slot);
            // A reset alone keeps the bound parameters, so they are cleared too; this also frees
            // the copies SQLite made of texts and blobs.
            sqlite3_clear_bindings(slot);
        }
    }

  private:
    // Refers to the entry in statements instead of copying the pointer. Failure can call Close
    // while this object is alive, and Close finalizes the statement and nulls the entry; a copied
    // pointer would then be reset after it was freed.
    sqlite3_stmt* const& slot;
};

}  // namespace

CPortStore& CPortStore::Instance() {
    static CPortStore store;
    return store;
}

CPortStore::CPortStore() {
    // A connection must not cross fork: the child would share its locks and its view of the WAL
    // index with the parent. The store is closed around fork; both sides open it again on use.
    pthread_atfork(&CPortStore::BeforeFork, &CPortStore::AfterForkInParent, &CPortStore::AfterForkInChild);
}

CPortStore::~CPortStore() {
    std::lock_guard<std::mutex> guard(lock);
    Close();
}

// Takes lock and keeps it across the fork, so no other thread is in the middle of a store call
// when the process is copied. Parent and child each release their own copy in their handler.
void CPortStore::BeforeFork() {
    CPortStore& store = Instance();
    store.lock.lock();
    // A transaction of another thread must survive a fork in this process; the child forgets
    // the connection instead of closing it.
    if (store.transactionDepth == 0)
        store.Close();
}

void CPortStore::AfterForkInParent() {
    Instance().lock.unlock();
}

void CPortStore::AfterForkInChild() {
    CPortStore& store = Instance();
    // Only a fork during an open transaction leaves db set here, because BeforeFork closes the
    // connection otherwise.
    if (store.db != nullptr) {
        // Closing would touch the parent's transaction through the shared file; the child only
        // drops its view of it.
        store.statements.fill(nullptr);
        store.db = nullptr;
        store.openedPath[0] = 0;
    }
    // The transaction belongs to the parent alone. With the depth at 0 the child's next call opens
    // its own connection, and an EndTransaction in the child for the parent's transaction gets
    // kPortSetupInvalidParameter.
    store.transactionDepth = 0;
    store.transactionBroken = false;
    store.rollbackWanted = false;
    store.lock.unlock();
}

// Runs on entry to a call when no transaction is open, and reads the path from the environment
// anew each time. A changed path, or a file that was deleted or replaced, therefore takes effect
// with the next call and never in the middle of a transaction.
uint32_t CPortStore::EnsureOpen() {
    std::string path = StorePath();
    if (db != nullptr && path == openedPath && StillTheOpenedFile())
        return kPortSetupOk;
    Close();
    return OpenAt(path);
}

// Compares device and inode because the path alone can't show that another file has taken its
// place. Without this check the connection would go on using the unlinked file while other
// processes use the new one.
bool CPortStore::StillTheOpenedFile() const {
    struct stat status;
    if (stat(openedPath, &status) != 0)
        return false;
    return status.st_dev == openedDevice && status.st_ino == openedInode;
}

// Leaves either a configured connection with the schema in place or db null. The path must fit
// openedPath together with its terminating zero, since EnsureOpen compares against that copy and a
// shortened one would never match.
uint32_t CPortStore::OpenAt(const std::string& path) {
    if (path.empty() || path.size() >= sizeof openedPath)
        return kPortSetupStoreUnavailable;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name such as "ports.db" has no parent folder, so there is nothing to create.
    // Folders that already exist are not an error.
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return kPortSetupStoreUnavailable;
    }
    // NOMUTEX turns off SQLite's own locking of the connection, so every use of db has to happen
    // under lock.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and that handle must be
        // closed as well.
        sqlite3_close_v2(db);
        db = nullptr;
        return rc == SQLITE_NOMEM ? kPortSetupBufferTooSmall : kPortSetupStoreUnavailable;
    }
    std::snprintf(openedPath, sizeof openedPath, "%s", path.c_str());
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return Failure(SQLITE_CANTOPEN);
    openedDevice = status.st_dev;
    openedInode = status.st_ino;
    sqlite3_busy_timeout(db, BusyTimeoutMs());
    // WAL: readers never wait for writers and a writer never waits for readers. FULL: a write
    // that returned 0 survives a power cut.
    uint32_t result = Execute("PRAGMA journal_mode = WAL");
    // Unlike the WAL mode, the synchronous setting isn't stored in the file, so each new
    // connection has to set it.
    if (result == kPortSetupOk)
        result = Execute("PRAGMA synchronous = FULL");
    if (result == kPortSetupOk)
        result = CreateSchema();
    if (result != kPortSetupOk)
        Close();
    return result;
}

// A new file reports user_version 0, which is below 1, so kSchema runs; later opens read 1 and
// write nothing. The version is set in the same transaction as the tables, so both appear or
// neither does. If two processes both read 0, the second waits for the write lock and then finds
// the tables through IF NOT EXISTS.
uint32_t CPortStore::CreateSchema() {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        return Failure(rc);
    rc = sqlite3_step(statement);
    int version = rc == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    // This statement isn't kept in statements, so Close wouldn't finalize it. It has to go before
    // Failure can close the connection.
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW)
        return Failure(rc);
    if (version >= kSchemaVersion)
        return kPortSetupOk;
    return WriteTransaction([&] { return Execute(kSchema); });
}

void CPortStore::Close() {
    // The connection's end rolls back an open transaction; its owner learns it at the end.
    if (transactionDepth > 0)
        transactionBroken = true;
    // The statements belong to the connection and are finalized first; otherwise sqlite3_close_v2
    // would keep the connection alive behind them. Nulling the entries makes Prepared compile them
    // again for the next connection and tells a live StatementUse to leave them alone.
    for (sqlite3_stmt*& statement : statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    if (db != nullptr)
        sqlite3_close_v2(db);
    db = nullptr;
    openedPath[0] = 0;
}

// Compiles a statement on first use and keeps it until Close. On failure the entry stays null, so
// the next call tries again, and callers read the reason from sqlite3_errcode before doing
// anything else with db.
sqlite3_stmt* CPortStore::Prepared(Statement which) {
    sqlite3_stmt*& statement = statements[which];
    if (statement == nullptr) {
        int rc =
            sqlite3_prepare_v3(db, kStatementText[which], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
    }
    return statement;
}

// The low byte is the primary code, so extended codes are treated like their family:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. Busy and out-of-memory results
// keep the connection. Any other code, a violated constraint included, closes it, and inside a
// caller's transaction that marks the transaction as broken.
uint32_t CPortStore::Failure(int sqliteResult) {
    switch (sqliteResult & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kPortSetupBusy;
        case SQLITE_NOMEM:
            return kPortSetupBufferTooSmall;
        default:
            Close();
            return kPortSetupStoreUnavailable;
    }
}

uint32_t CPortStore::Execute(const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? kPortSetupOk : Failure(rc);
}

template <typename Body>
uint32_t CPortStore::WriteTransaction(Body body) {
    // A caller's transaction already holds the write lock, and SQLite refuses a BEGIN inside
    // another one.
    if (transactionDepth > 0)
        return InsideTransaction(body);
    // IMMEDIATE takes the write lock up front, where the busy time-out applies; a transaction
    // that reads first and writes later could fail on a snapshot that another writer outdated.
    uint32_t result = Execute("BEGIN IMMEDIATE");
    if (result != kPortSetupOk)
        return result;
    result = body();
    if (db == nullptr)
        return result;  // a failure closed the connection, which rolled back
    if (result != kPortSetupOk) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return result;
    }
    int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return kPortSetupOk;
    // A COMMIT that fails, with SQLITE_BUSY for example, can leave the transaction open, while
    // other errors make SQLite roll back by itself. Autocommit is off only in the first case. Left
    // open, the transaction would make the next BEGIN fail.
    if (db != nullptr && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return Failure(rc);
}

template <typename Body>
uint32_t CPortStore::InsideTransaction(Body body) {
    // A savepoint per write: a write that fails (a missing value to delete, say) undoes only
    // itself and leaves the caller's transaction to its owner's decision.
    uint32_t result = Execute("SAVEPOINT single_write");
    if (result != kPortSetupOk)
        return result;
    result = body();
    if (db == nullptr)
        return result;
    if (result != kPortSetupOk)
        sqlite3_exec(db, "ROLLBACK TO single_write", nullptr, nullptr, nullptr);
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE is needed
    // after a failed body as well as after a successful one. The body's own error takes precedence
    // over one from RELEASE.
    int rc = sqlite3_exec(db, "RELEASE single_write", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && result == kPortSetupOk)
        return Failure(rc);
    return result;
}

// Entry check for calls made with lock held; on success db is open and no other thread has a
// transaction. It is needed because lock is released between the calls of a transaction, so
// holding lock doesn't prove that the connection is free.
uint32_t CPortStore::Enter(std::unique_lock<std::mutex>& guard) {
    if (transactionDepth > 0 && !pthread_equal(transactionOwner, pthread_self())) {
        // Another thread of this process holds a transaction: wait for its end as long as a
        // writer of another process would be waited for.
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // The wait needs an absolute time with tv_nsec below one second, so the current
        // nanoseconds are added before splitting. With a time-out of 1500 ms and tv_nsec at
        // 700000000 the sum is 2200000000: tv_sec grows by 2 and tv_nsec becomes 200000000.
        const int64_t waitNs = int64_t(BusyTimeoutMs()) * 1000000 + deadline.tv_nsec;
        deadline.tv_sec += time_t(waitNs / 1000000000);
        deadline.tv_nsec = long(waitNs % 1000000000);
        // Waking up doesn't mean the connection is free, since another waiter may have begun its
        // own transaction first. The deadline stays the same across such rounds, so the total wait
        // is bounded.
        while (transactionDepth > 0) {
            if (pthread_cond_timedwait(&transactionEnded, guard.mutex()->native_handle(), &deadline) ==
                ETIMEDOUT)
                return transactionDepth > 0 ? kPortSetupBusy : EnsureOpen();
        }
    }
    // Only the owning thread gets here with a transaction open. A broken one is refused until its
    // owner ends it; reopening now would let the remaining writes take effect without the earlier
    // ones that were rolled back.
    if (transactionDepth > 0)
        return transactionBroken ? kPortSetupStoreUnavailable : kPortSetupOk;
    return EnsureOpen();
}

// Nested calls by the same thread only count: two begins and two ends take the depth through 1, 2,
// 1, 0, and SQL runs at the first begin and the last end. The transaction outlives this call's
// hold on lock; transactionOwner and the depth keep other threads out meanwhile. Each successful
// call needs one EndTransaction from the same thread.
uint32_t CPortStore::BeginTransaction() {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    if (transactionDepth > 0) {
        ++transactionDepth;
        return kPortSetupOk;
    }
    result = Execute("BEGIN IMMEDIATE");
    if (result != kPortSetupOk)
        return result;
    transactionOwner = pthread_self();
    transactionDepth = 1;
    transactionBroken = false;
    rollbackWanted = false;
    return kPortSetupOk;
}

uint32_t CPortStore::EndTransaction(bool commit) {
    std::unique_lock<std::mutex> guard(lock);
    if (transactionDepth == 0 || !pthread_equal(transactionOwner, pthread_self()))
        return kPortSetupInvalidParameter;
    // One level asking for rollback decides for the whole nest, even if the outer levels ask to
    // commit.
    rollbackWanted = rollbackWanted || !commit;
    if (--transactionDepth > 0)
        return kPortSetupOk;
    uint32_t result = kPortSetupOk;
    // The changes are already gone with the closed connection, so there is nothing left to commit
    // or roll back, and the owner has to hear about it even if it wanted a rollback.
    if (transactionBroken || db == nullptr) {
        result = kPortSetupStoreUnavailable;
    } else if (rollbackWanted) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
        int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            if (db != nullptr && !sqlite3_get_autocommit(db))
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            result = Failure(rc);
        }
    }
    transactionBroken = false;
    rollbackWanted = false;
    // The depth is 0 by now, so all waiting threads are woken; each takes lock in turn and checks
    // the depth again in Enter.
    pthread_cond_broadcast(&transactionEnded);
    return result;
}

// The id is dependable only within the transaction that looked it up, as another process could
// delete the port afterwards. Callers that go on to use the id therefore run this inside the same
// transaction. On failure id is left unchanged.
uint32_t CPortStore::FindPortId(const PortAddress& port, int64_t& id) {
    sqlite3_stmt* statement = Prepared(kFindPort);
    if (statement == nullptr)
        return Failure(sqlite3_errcode(db));
    StatementUse use(statements[kFindPort]);
    BindText(statement, 1, port.remote);
    BindText(statement, 2, port.device);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE)
        return kPortSetupNoSuchPort;
    if (rc != SQLITE_ROW)
        return Failure(rc);
    id = sqlite3_column_int64(statement, 0);
    return kPortSetupOk;
}

// Both value queries start from ports and LEFT JOIN the value, so one step tells the cases apart:
// no row means no such port, and a row with a NULL kind means the port exists without that value.
// A value stored under another kind also counts as missing, and value is left untouched.
uint32_t CPortStore::ReadValueRow(sqlite3_stmt* statement, ValueKind kind, StoredValue& value) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE)
        return kPortSetupNoSuchPort;
    if (rc != SQLITE_ROW)
        return Failure(rc);
    auto storedKind = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (storedKind == nullptr || std::string(storedKind) != KindName(kind))
        return kPortSetupNoSuchValue;
    value.kind = kind;
    switch (kind) {
        case ValueKind::number:
            value.number = uint32_t(sqlite3_column_int64(statement, 1));
            break;
        case ValueKind::string:
            value.text = ColumnText(statement, 1);
            break;
        case ValueKind::binary: {
            auto data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 1));
            int size = sqlite3_column_bytes(statement, 1);
            // SQLite returns a null pointer for an empty blob, which then gives an empty vector
            // without any pointer arithmetic on null.
            value.bytes.assign(data, data == nullptr ? data : data + size);
            break;
        }
    }
    return kPortSetupOk;
}

// Replaces the contents of names. No rows is a success with an empty list, so ListPorts reports
// kPortSetupOk for a remote without ports. After a failure names may hold the rows read so far.
uint32_t CPortStore::ListNames(sqlite3_stmt* statement, std::vector<std::u16string>& names) {
    names.clear();
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            return kPortSetupOk;
        if (rc != SQLITE_ROW)
            return Failure(rc);
        names.push_back(ColumnText(statement, 0));
    }
}

uint32_t CPortStore::ListPorts(const std::u16string& remote, std::vector<std::u16string>& names) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    sqlite3_stmt* statement = Prepared(kListPorts);
    if (statement == nullptr)
        return Failure(sqlite3_errcode(db));
    StatementUse use(statements[kListPorts]);
    BindText(statement, 1, remote);
    return ListNames(statement, names);
}

// Picks the lowest free number for this remote: with KVRPRT001 and KVRPRT003 taken, the result is
// KVRPRT002. Without create the name is only a proposal, and another caller may take it before it
// is used.
uint32_t CPortStore::AddPort(const std::u16string& remote, bool create, std::u16string& name) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    auto pickFreeName = [&]() -> uint32_t {
        sqlite3_stmt* statement = Prepared(kListGeneratedNames);
        if (statement == nullptr)
            return Failure(sqlite3_errcode(db));
        std::vector<std::u16string> taken;
        {
            StatementUse use(statements[kListGeneratedNames]);
            BindText(statement, 1, remote);
            uint32_t listed = ListNames(statement, taken);
            if (listed != kPortSetupOk)
                return listed;
        }
        // One entry more than the highest number, because KVRPRT000 also matches the query's
        // pattern and needs index 0. The search starts at 1, so 000 isn't handed out.
        std::vector<bool> used(kHighestGeneratedNumber + 1, false);
        for (const std::u16string& each : taken) {
            size_t start = std::char_traits<char16_t>::length(kGeneratedPrefix);
            // The GLOB pattern guarantees exactly three digits after the prefix, which keeps these
            // indexes and the result within range: KVRPRT042 gives 0 * 100 + 4 * 10 + 2 = 42.
            int number =
                (each[start] - u'0') * 100 + (each[start + 1] - u'0') * 10 + (each[start + 2] - u'0');
            used[size_t(number)] = true;
        }
        for (int number = 1; number <= kHighestGeneratedNumber; ++number) {
            if (used[size_t(number)])
                continue;
            name = kGeneratedPrefix;
            // Pads to three digits: 42 gives 42 / 100 = 0, 42 / 10 % 10 = 4 and 42 % 10 = 2, so
            // the name ends in 042.
            name += char16_t(u'0' + number / 100);
            name += char16_t(u'0' + number / 10 % 10);
            name += char16_t(u'0' + number % 10);
            return kPortSetupOk;
        }
        return kPortSetupNoFreeName;
    };
    if (!create)
        return pickFreeName();
    // Listing and inserting share one write transaction, so no other process can take the picked
    // name in between.
    return WriteTransaction([&]() -> uint32_t {
        uint32_t picked = pickFreeName();
        if (picked != kPortSetupOk)
            return picked;
        sqlite3_stmt* statement = Prepared(kInsertPort);
        if (statement == nullptr)
            return Failure(sqlite3_errcode(db));
        StatementUse use(statements[kInsertPort]);
        BindText(statement, 1, remote);
        BindText(statement, 2, name);
        int rc = sqlite3_step(statement);
        return rc == SQLITE_DONE ? kPortSetupOk : Failure(rc);
    });
}

uint32_t CPortStore::DeletePort(const PortAddress& port) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    // All three deletes stand or fall together, so an error partway doesn't leave a port stripped
    // of its values.
    return WriteTransaction([&]() -> uint32_t {
        int64_t id = 0;
        uint32_t found = FindPortId(port, id);
        if (found != kPortSetupOk)
            return found;
        // Values first: a port created later under the same name must start empty.
        for (Statement which : {kDeletePortConfig, kDeletePortCustom, kDeletePort}) {
            sqlite3_stmt* statement = Prepared(which);
            if (statement == nullptr)
                return Failure(sqlite3_errcode(db));
            StatementUse use(statements[which]);
            sqlite3_bind_int64(statement, 1, id);
            int rc = sqlite3_step(statement);
            if (rc != SQLITE_DONE)
                return Failure(rc);
        }
        return kPortSetupOk;
    });
}

uint32_t CPortStore::CheckPortExists(const PortAddress& port) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    int64_t id = 0;
    return FindPortId(port, id);
}

uint32_t CPortStore::GetConfigValue(const PortAddress& port, uint32_t number, ValueKind kind,
                                    StoredValue& value) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    sqlite3_stmt* statement = Prepared(kGetConfig);
    if (statement == nullptr)
        return Failure(sqlite3_errcode(db));
    // A single SELECT reads port and value from one snapshot, so unlike the writes this needs no
    // explicit transaction.
    StatementUse use(statements[kGetConfig]);
    BindText(statement, 1, port.remote);
    BindText(statement, 2, port.device);
    sqlite3_bind_int64(statement, 3, number);
    return ReadValueRow(statement, kind, value);
}

uint32_t CPortStore::SetConfigValue(const PortAddress& port, uint32_t number, const StoredValue& value) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    return WriteTransaction([&]() -> uint32_t {
        int64_t id = 0;
        uint32_t found = FindPortId(port, id);
        if (found != kPortSetupOk)
            return found;
        // An existing value is overwritten together with its kind. After a string replaces a
        // number, reading it as a number yields kPortSetupNoSuchValue.
        sqlite3_stmt* statement = Prepared(kUpsertConfig);
        if (statement == nullptr)
            return Failure(sqlite3_errcode(db));
        StatementUse use(statements[kUpsertConfig]);
        sqlite3_bind_int64(statement, 1, id);
        sqlite3_bind_int64(statement, 2, number);
        sqlite3_bind_text(statement, 3, KindName(value.kind), -1, SQLITE_STATIC);
        BindValue(statement, 4, value);
        int rc = sqlite3_step(statement);
        return rc == SQLITE_DONE ? kPortSetupOk : Failure(rc);
    });
}

uint32_t CPortStore::DeleteConfigValue(const PortAddress& port, uint32_t number) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    return WriteTransaction([&]() -> uint32_t {
        int64_t id = 0;
        uint32_t found = FindPortId(port, id);
        if (found != kPortSetupOk)
            return found;
        sqlite3_stmt* statement = Prepared(kDeleteConfig);
        if (statement == nullptr)
            return Failure(sqlite3_errcode(db));
        StatementUse use(statements[kDeleteConfig]);
        sqlite3_bind_int64(statement, 1, id);
        sqlite3_bind_int64(statement, 2, number);
        int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE)
            return Failure(rc);
        // A DELETE that matches no row still ends with SQLITE_DONE, so the row count is what
        // reveals a missing value.
        return sqlite3_changes(db) > 0 ? kPortSetupOk : kPortSetupNoSuchValue;
    });
}

uint32_t CPortStore::ListCustomValues(const PortAddress& port, std::vector<std::u16string>& names) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    // One read transaction, so that the port found is the port listed (inside a caller's
    // transaction that one already holds).
    const bool ownRead = transactionDepth == 0;
    // A plain BEGIN takes no write lock, so listing doesn't hold up writers.
    result = ownRead ? Execute("BEGIN") : kPortSetupOk;
    if (result != kPortSetupOk)
        return result;
    auto listInsideTransaction = [&]() -> uint32_t {
        int64_t id = 0;
        uint32_t found = FindPortId(port, id);
        if (found != kPortSetupOk)
            return found;
        sqlite3_stmt* statement = Prepared(kListCustom);
        if (statement == nullptr)
            return Failure(sqlite3_errcode(db));
        StatementUse use(statements[kListCustom]);
        sqlite3_bind_int64(statement, 1, id);
        return ListNames(statement, names);
    };
    // The StatementUse objects inside the lambda have reset their statements by the time it
    // returns, so the COMMIT really ends the read. After a serious failure db is null and there is
    // nothing to end.
    result = listInsideTransaction();
    if (db != nullptr && ownRead)
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return result;
}

uint32_t CPortStore::GetCustomValue(const PortAddress& port, const std::u16string& name, ValueKind kind,
                                    StoredValue& value) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    sqlite3_stmt* statement = Prepared(kGetCustom);
    if (statement == nullptr)
        return Failure(sqlite3_errcode(db));
    StatementUse use(statements[kGetCustom]);
    BindText(statement, 1, port.remote);
    BindText(statement, 2, port.device);
    BindText(statement, 3, name);
    return ReadValueRow(statement, kind, value);
}

uint32_t CPortStore::SetCustomValue(const PortAddress& port, const std::u16string& name,
                                    const StoredValue& value) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    return WriteTransaction([&]() -> uint32_t {
        int64_t id = 0;
        uint32_t found = FindPortId(port, id);
        if (found != kPortSetupOk)
            return found;
        // Names are unique per port, so setting the same name again updates the row instead of
        // adding a second one.
        sqlite3_stmt* statement = Prepared(kUpsertCustom);
        if (statement == nullptr)
            return Failure(sqlite3_errcode(db));
        StatementUse use(statements[kUpsertCustom]);
        sqlite3_bind_int64(statement, 1, id);
        BindText(statement, 2, name);
        sqlite3_bind_text(statement, 3, KindName(value.kind), -1, SQLITE_STATIC);
        BindValue(statement, 4, value);
        int rc = sqlite3_step(statement);
        return rc == SQLITE_DONE ? kPortSetupOk : Failure(rc);
    });
}

uint32_t CPortStore::DeleteCustomValue(const PortAddress& port, const std::u16string& name) {
    std::unique_lock<std::mutex> guard(lock);
    uint32_t result = Enter(guard);
    if (result != kPortSetupOk)
        return result;
    return WriteTransaction([&]() -> uint32_t {
        int64_t id = 0;
        uint32_t found = FindPortId(port, id);
        if (found != kPortSetupOk)
            return found;
        sqlite3_stmt* statement = Prepared(kDeleteCustom);
        if (statement == nullptr)
            return Failure(sqlite3_errcode(db));
        StatementUse use(statements[kDeleteCustom]);
        sqlite3_bind_int64(statement, 1, id);
        BindText(statement, 2, name);
        int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE)
            return Failure(rc);
        return sqlite3_changes(db) > 0 ? kPortSetupOk : kPortSetupNoSuchValue;
    });
}

}  // namespace portsetup
