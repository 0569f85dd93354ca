// What an open handle costs the process at rest: resident memory, threads and file descriptors
// per handle with 1, 10, 50 and 200 handles open at once, each on a port of its own (a printer of
// its own, as far as the service can tell: up to eight ports share one emulator process, each
// with its own connection), and what is left of it once every handle is closed again. Everything
// goes through the C API of the loaded library, as an application's would.
//
// Of the resident memory, two parts are printed apart: the allocator's bytes in use and the
// resident pages of the threads' stacks (the anonymous mappings of the platform's 1 MiB stacks),
// which is where a thread's cost goes.
//
// "At rest" is when the process's thread count has not moved for a while after the last Open
// returned (the device checks have ended): the figure is what a handle keeps, not what its start
// costs on the way.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "port/port_info.h"
#include "quorvex/quorvex.h"
#include "service/port_setup_library.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPortsPerEmulator = 8;  // the emulator's number of host connections
// Each handle opens as the printer driver, the client that runs the device check: a status monitor
// alone on its port would first ask the other clients of the device for their result, round after
// round, before its Open returns.
constexpr uint32_t kClientDriver = 0;
// Rest: the thread count unchanged for this long, looked at every 20 ms, within the bound.
constexpr auto kSteadyFor = std::chrono::milliseconds(500);
constexpr auto kSteadyBound = std::chrono::seconds(30);

struct Usage {
    long residentKb = 0;
    long threads = 0;
    long descriptors = 0;
    long heapBytes = 0;
    long stackKb = 0;
};

long StatusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == name) {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

long Descriptors() {
    long count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
        --count;  // the one opendir holds
    }
    return count;
}

// Resident kB of the mappings that are a thread stack of the platform's size (its guard page is a
// mapping of its own).
long ThreadStacksKb() {
    constexpr long kStackKb = 1024;
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    long size = 0;
    long total = 0;
    while (std::getline(maps, line)) {
        if (line.rfind("Size:", 0) == 0)
            size = std::atol(line.c_str() + 5);
        else if (line.rfind("Rss:", 0) == 0 && size == kStackKb)
            total += std::atol(line.c_str() + 4);
    }
    return total;
}

Usage Now() {
    return {StatusField("VmRSS:"), StatusField("Threads:"), Descriptors(), long(mallinfo2().uordblks),
            ThreadStacksKb()};
}

// Waits until the thread count has stood still for kSteadyFor (or the bound passed).
Usage AtRest() {
    const Clock::time_point bound = Clock::now() + kSteadyBound;
    long threads = StatusField("Threads:");
    Clock::time_point since = Clock::now();
    while (Clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long now = StatusField("Threads:");
        if (now != threads) {
            threads = now;
            since = Clock::now();
        } else if (Clock::now() - since >= kSteadyFor) {
            break;
        }
    }
    return Now();
}

struct Library {
    void* module = nullptr;
    decltype(&Qvx_Open) open = nullptr;
    decltype(&Qvx_Close) close = nullptr;

    bool Load() {
        module = dlopen((std::string(QVX_BENCH_LIB_DIR) + "/libQuorvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return false;
        open = reinterpret_cast<decltype(open)>(dlsym(module, "Qvx_Open"));
        close = reinterpret_cast<decltype(close)>(dlsym(module, "Qvx_Close"));
        return open != nullptr && close != nullptr;
    }
};

// A new network port whose printer is at address; its port name, empty on failure.
std::u16string AddPort(const std::string& address) {
    uint32_t count = 0;
    qvx::gPortSetupApi.SVT_AddPort(nullptr, &count, nullptr);
    std::vector<char16_t> device(count + 1, 0);
    if (qvx::gPortSetupApi.SVT_AddPort(nullptr, &count, device.data()) != 0)
        return u"";
    const std::u16string name = u"pipe://QK/" + std::u16string(device.data());
    const std::u16string wide(address.begin(), address.end());
    qvx::CPortInfo info(nullptr);
    info.SetNumberProperty(name.c_str(), u"/PortType", 4);
    info.SetStringProperty(name.c_str(), u"/PortName", wide.c_str());
    info.SetNumberProperty(name.c_str(), u"Port.DeviceType", 1);
    return name;
}

std::string PrepareScratch() {
    const std::string dir =
        std::filesystem::temp_directory_path().string() + "/qvx-bench-handles-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/locks");
    setenv("QUORVEX_PORT_STORE", (dir + "/ports.db").c_str(), 1);
    setenv("QUORVEX_LOCK_DIR", (dir + "/locks").c_str(), 1);
    setenv("QUORVEX_SETTINGS_DIR", (dir + "/settings").c_str(), 1);
    unsetenv("QUORVEX_TRACE_FILE");
    if (getenv("ProgramFiles") == nullptr)
        setenv("ProgramFiles", QVX_BENCH_PROGRAM_FILES, 1);
    return dir;
}

double PerHandle(long at, long before, int handles) {
    return double(at - before) / double(handles);
}

}  // namespace

int main() {
    const std::string scratch = PrepareScratch();
    Library library;
    if (!library.Load() || !qvx::LoadPortSetupLibrary()) {
        std::fprintf(stderr, "cannot load the library or the port setup library: %s\n", dlerror());
        return 1;
    }
    // 200 twice: what the first round leaves that the second does not add to is a cache, not a leak.
    std::vector<int> rounds = {1, 10, 50, 200, 200};
    // QVX_BENCH_HANDLES_ROUNDS=1,10 (for a profiler's run) replaces the rounds.
    if (const char* list = std::getenv("QVX_BENCH_HANDLES_ROUNDS")) {
        rounds.clear();
        for (const char* at = list; *at != 0; ++at) {
            if (at == list || at[-1] == ',')
                rounds.push_back(std::max(1, std::atoi(at)));
        }
    }
    // QVX_BENCH_HANDLES_HOLD=1: the last round keeps its handles open and the process ends without
    // closing them, so what a heap profiler finds live at the end is what those handles keep (and
    // what the rounds before left behind). QVX_BENCH_HANDLES_PAUSE=1 waits for a signal first, for
    // a debugger.
    const bool hold = std::getenv("QVX_BENCH_HANDLES_HOLD") != nullptr;
    const int most = *std::max_element(rounds.begin(), rounds.end());
    std::vector<std::unique_ptr<EmulatorProcess>> emulators;
    std::vector<std::u16string> ports;
    for (int i = 0; i < most; ++i) {
        if (i % kPortsPerEmulator == 0) {
            emulators.push_back(std::make_unique<EmulatorProcess>());
            if (!emulators.back()->Start({})) {
                std::fprintf(stderr, "the emulator did not start\n");
                return 1;
            }
        }
        ports.push_back(AddPort(emulators.back()->DeviceAddress()));
        if (ports.back().empty()) {
            std::fprintf(stderr, "no port could be registered\n");
            return 1;
        }
    }

    std::printf("\n%-8s %14s %12s %12s %14s %14s   %s\n", "handles", "RSS kB/handle", "heap kB", "stacks kB",
                "threads/handle", "fds/handle",
                "after Close, against before Open: RSS kB (after malloc_trim), heap kB, threads, fds");
    for (size_t round = 0; round < rounds.size(); ++round) {
        const int count = rounds[round];
        const Usage before = AtRest();
        std::vector<QvxHandle> handles(size_t(count), 0);
        int opened = 0;
        for (int i = 0; i < count; ++i)
            opened += library.open(ports[size_t(i)].c_str(), &handles[size_t(i)], kClientDriver) == 0;
        const Usage rest = AtRest();
        if (hold && round + 1 == rounds.size()) {
            // For a heap profiler or a debugger: what is live now is what the handles keep.
            std::printf("holding %d handles at rest (pid %d): RSS %ld kB, heap %ld kB, %ld threads\n", count,
                        int(getpid()), rest.residentKb, rest.heapBytes / 1024, rest.threads);
            std::fflush(stdout);
            if (std::getenv("QVX_BENCH_HANDLES_PAUSE") != nullptr)
                pause();
            // No Close and no destructors: the emulators go, the handles stay as they are.
            for (const auto& emulator : emulators)
                kill(emulator->Pid(), SIGKILL);
            std::quick_exit(0);
        }
        for (QvxHandle handle : handles) {
            if (handle != 0)
                library.close(handle);
        }
        const Usage after = AtRest();
        // What the allocator keeps for reuse is not a handle's: given back, what stays is.
        malloc_trim(0);
        const Usage trimmed = Now();
        if (opened != count)
            std::printf("(only %d of %d handles opened)\n", opened, count);
        std::printf(
            "%-8d %14.1f %12.1f %12.1f %14.2f %14.2f   %+ld kB (%+ld kB), %+.1f kB, %+ld, %+ld\n", count,
            PerHandle(rest.residentKb, before.residentKb, count),
            PerHandle(rest.heapBytes, before.heapBytes, count) / 1024.0,
            PerHandle(rest.stackKb, before.stackKb, count), PerHandle(rest.threads, before.threads, count),
            PerHandle(rest.descriptors, before.descriptors, count), after.residentKb - before.residentKb,
            trimmed.residentKb - before.residentKb, double(after.heapBytes - before.heapBytes) / 1024.0,
            after.threads - before.threads, after.descriptors - before.descriptors);
        std::fflush(stdout);
    }
    emulators.clear();
    std::filesystem::remove_all(scratch);
    return 0;
}
