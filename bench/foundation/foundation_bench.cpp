// Costs of the two things every component does all the time, each beside its baseline in the same
// run: one trace line (formatted only, written with tracing on, with the sink bound but no file,
// with tracing off) beside snprintf of the same line; one property read through CPortInfo and the
// port store beside a bare SQLite read of a comparable row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "diag/log_library_wrapper.h"
#include "diag/trace.h"
#include "diag/trace_format.h"
#include "platform/loader.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "service/port_setup_library.h"

namespace {

namespace fs = std::filesystem;
using namespace qvx;

// Set by main before a benchmark runs and deleted at its end. The trace files, the port store and
// the bare SQLite file lie under it, so Port() must not be called before main has filled it in.
fs::path gScratch;

const QvxChar kTraceSinkPath[] = u"%ProgramFiles%\\TAVON\\Sorvent\\TraceSinkLibrary.dll";

// The wrapper is one instance for the whole process, so the binding outlives the benchmark that
// made it; each benchmark that traces sets the state it needs first. Unloading comes first in both
// cases, so the state on entry does not matter.
void BindSink(bool on) {
    CLogLibraryWrapper::Instance().Unload();
    if (on)
        CLogLibraryWrapper::Instance().Load(kTraceSinkPath);
}

// The line of a typical exit trace: direction, handle, result, operation, details.
void BM_Snprintf(benchmark::State& state) {
    char line[2048];
    for (auto _ : state) {
        // The arguments are the same in the trace benchmarks, so the times compare. They give
        // "<-,2A,80010002,Qvx_Lock,42,5000", which makes n 31.
        int n = snprintf(line, sizeof line, "<-,%X,%08x,Qvx_Lock,%d,%d", 0x2Au, 0x80010002u, 42, 5000);
        benchmark::DoNotOptimize(n);
        // Only n is used afterwards; this makes the compiler treat the characters written to the
        // buffer as observed too.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Snprintf);

void BM_FormatTrace(benchmark::State& state) {
    QvxChar line[kTraceLineCapacity];
    for (auto _ : state) {
        size_t n =
            FormatTrace(line, kTraceLineCapacity, u"<-,%X,%08x,Qvx_Lock,%d,%d", 0x2Au, 0x80010002u, 42, 5000);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormatTrace);

void BM_WriteTrace_On(benchmark::State& state) {
    BindSink(true);
    fs::path file = gScratch / "trace.log";
    // The environment belongs to the whole process, so the variable is cleared again after the
    // loop; left set, it would carry over into the benchmarks that must run without a file.
    setenv("QUORVEX_TRACE_FILE", file.c_str(), 1);
    for (auto _ : state)
        WriteTrace(kTraceCategoryLibrary, u"<-,%X,%08x,Qvx_Lock,%d,%d", 0x2Au, 0x80010002u, 42, 5000);
    unsetenv("QUORVEX_TRACE_FILE");
    // The library may call this function several times with growing iteration counts; removing the
    // file lets each call start with a new one.
    fs::remove(file);
}
BENCHMARK(BM_WriteTrace_On);

void BM_WriteTrace_SinkWithoutFile(benchmark::State& state) {
    BindSink(true);
    // With a benchmark filter this may be the first one to run, so a value inherited from the
    // caller's environment has to go as well.
    unsetenv("QUORVEX_TRACE_FILE");
    for (auto _ : state)
        WriteTrace(kTraceCategoryLibrary, u"<-,%X,%08x,Qvx_Lock,%d,%d", 0x2Au, 0x80010002u, 42, 5000);
}
BENCHMARK(BM_WriteTrace_SinkWithoutFile);

void BM_WriteTrace_Off(benchmark::State& state) {
    BindSink(false);
    for (auto _ : state)
        WriteTrace(kTraceCategoryLibrary, u"<-,%X,%08x,Qvx_Lock,%d,%d", 0x2Au, 0x80010002u, 42, 5000);
    BindSink(true);
}
BENCHMARK(BM_WriteTrace_Off);

// A port in the real store with one custom number value.
struct StorePort {
    std::u16string name;
    bool ready = false;
};

// The port is made once, on the first call, and both property benchmarks share it. A failure is
// kept too: later calls get the same port with ready false and do not try again.
StorePort& Port() {
    static StorePort port = [] {
        StorePort p;
        // Set before the library is loaded and the port added, so that the port goes into the
        // scratch store.
        setenv("QUORVEX_PORT_STORE", (gScratch / "ports.db").c_str(), 1);
        if (!LoadPortSetupLibrary() || gPortSetupApi.SVT_AddPort == nullptr)
            return p;
        QvxChar device[kMaxPath] = {};
        // Capacity in characters, not bytes, matching the array's length.
        uint32_t count = kMaxPath;
        if (gPortSetupApi.SVT_AddPort(u"", &count, device) != 0)
            return p;
        p.name = u"pipe://QK/" + std::u16string(device);
        CPortInfo info(nullptr);
        // Writes the value that the benchmarks read back; ready becomes true only if this write
        // returns 0.
        p.ready = info.SetNumberProperty(p.name.c_str(), u"Port.RemainSize", 4096) == 0;
        return p;
    }();
    return port;
}

void BM_PortInfoNumberRead(benchmark::State& state) {
    StorePort& port = Port();
    if (!port.ready) {
        state.SkipWithError("port store not available");
        return;
    }
    BindSink(false);  // the read's own trace line is measured above
    CPortInfo info(nullptr);
    // The port is named once here, outside the timing; the loop passes null in the place where the
    // write above took the name.
    info.SetPortName(port.name.c_str());
    for (auto _ : state) {
        uint32_t value = 0;
        uint32_t result = info.GetNumberProperty(nullptr, u"Port.RemainSize", &value);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(value);
    }
    BindSink(true);
}
BENCHMARK(BM_PortInfoNumberRead);

void BM_PortInfoNumberRead_Traced(benchmark::State& state) {
    StorePort& port = Port();
    if (!port.ready) {
        state.SkipWithError("port store not available");
        return;
    }
    BindSink(true);
    fs::path file = gScratch / "trace-read.log";
    setenv("QUORVEX_TRACE_FILE", file.c_str(), 1);
    CPortInfo info(nullptr);
    info.SetPortName(port.name.c_str());
    for (auto _ : state) {
        uint32_t value = 0;
        benchmark::DoNotOptimize(info.GetNumberProperty(nullptr, u"Port.RemainSize", &value));
    }
    unsetenv("QUORVEX_TRACE_FILE");
    fs::remove(file);
}
BENCHMARK(BM_PortInfoNumberRead_Traced);

// The baseline: one keyed row of a table of the same shape, read with a prepared statement.
void BM_SqliteBareRead(benchmark::State& state) {
    sqlite3* db = nullptr;
    fs::path file = gScratch / "bare.db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("sqlite open failed");
        return;
    }
    // The file stays in the scratch directory between calls of this function, so the statements
    // must bear repeating: the table is created only if absent, and the primary key makes the
    // insert replace the same row.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL;"
                 "CREATE TABLE IF NOT EXISTS value(remote TEXT, device TEXT, name TEXT, number INTEGER,"
                 " PRIMARY KEY(remote, device, name));"
                 "INSERT OR REPLACE INTO value VALUES('', 'KVRPRT001', 'XRN.Port.RemainSize', 4096);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* select = nullptr;
    // Prepared once outside the loop, so parsing and planning the SQL are not in the measured
    // time.
    sqlite3_prepare_v2(db, "SELECT number FROM value WHERE remote=?1 AND device=?2 AND name=?3", -1, &select,
                       nullptr);
    for (auto _ : state) {
        // SQLITE_STATIC lets SQLite use the literals without copying them, which holds because
        // they outlive the statement.
        sqlite3_bind_text(select, 1, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(select, 2, "KVRPRT001", -1, SQLITE_STATIC);
        sqlite3_bind_text(select, 3, "XRN.Port.RemainSize", -1, SQLITE_STATIC);
        int64_t value = 0;
        if (sqlite3_step(select) == SQLITE_ROW)
            value = sqlite3_column_int64(select, 0);
        // Without the reset, the next round's binds would fail with SQLITE_MISUSE, as the
        // statement would still be in the middle of its run.
        sqlite3_reset(select);
        benchmark::DoNotOptimize(value);
    }
    // Finalized before the close, because sqlite3_close refuses with SQLITE_BUSY while a statement
    // is still open.
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteBareRead);

}  // namespace

int main(int argc, char** argv) {
    // Needed by the sink path, which starts with this variable; a value already in the environment
    // is kept.
    if (getenv("ProgramFiles") == nullptr)
        setenv("ProgramFiles", QVX_BENCH_PROGRAM_FILES, 1);
    // The process id keeps runs at the same time out of each other's files.
    gScratch = fs::temp_directory_path() / ("quorvex-bench-" + std::to_string(getpid()));
    fs::create_directories(gScratch);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Unloaded before the directory that holds its port store is deleted.
    UnloadPortSetupLibrary();
    fs::remove_all(gScratch);
    return 0;
}
