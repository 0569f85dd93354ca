#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wide.h"
#include "thread_module.h"

namespace qvx {
namespace {

// Polls (real time, bounded) until predicate holds.
template <typename Predicate>
bool Eventually(Predicate predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate())
            return true;
        usleep(5000);
    }
    return predicate();
}

bool TaskExists(uint32_t tid) {
    struct stat info;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// --- a thread that ended normally is joined ---

// Work a thread does after its function returned (the C library runs it on the way out).
pthread_key_t gSlowExitKey;
void SlowExit(void*) {
    usleep(300000);
}

uint32_t EndWithSlowExit(void*) {
    pthread_setspecific(gSlowExitKey, &gSlowExitKey);
    return 4;
}

TEST(Threads, ClosingTheHandleOfAnEndedThreadJoinsIt) {
    ASSERT_EQ(pthread_key_create(&gSlowExitKey, SlowExit), 0);
    uint32_t tid = 0;
    Handle thread = BeginThread(EndWithSlowExit, nullptr, &tid);
    ASSERT_NE(thread, kNullHandle);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
    uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 4u);
    CloseHandle(thread);
    // Joined: nothing of the thread is left, not even its way out.
    EXPECT_FALSE(TaskExists(tid));
}

// --- an exception ends the thread, not the process ---

uint32_t ThrowOutOfMemory(void*) {
    throw std::bad_alloc();
}
uint32_t ThrowSomethingElse(void*) {
    throw 42;
}

std::atomic<uint32_t> gHookCode{0};
void RecordHook(uint32_t code) {
    gHookCode.store(code);
}

TEST(Threads, AnExceptionBecomesTheExitCode) {
    SetThreadExceptionHook(&RecordHook);
    const struct {
        ThreadProc proc;
        uint32_t code;
    } cases[] = {{ThrowOutOfMemory, kExitCodeOutOfMemory}, {ThrowSomethingElse, kExitCodeException}};
    for (const auto& c : cases) {
        gHookCode.store(0);
        Handle thread = BeginThread(c.proc, nullptr);
        ASSERT_NE(thread, kNullHandle);
        ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
        uint32_t code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(gHookCode.load(), c.code);
        CloseHandle(thread);
    }
    SetThreadExceptionHook(nullptr);
}

// --- unloading a module under a thread that runs its code ---

std::string ModulePath() {
    return std::string(QVX_TEST_THREAD_MODULE);
}

bool ModuleLoaded() {
    void* again = dlopen(ModulePath().c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (again != nullptr)
        dlclose(again);
    return again != nullptr;
}

struct CallIntoModule {
    ModuleBlockingProcFn proc;
    ModuleGate* gate;
};

// A thread of this program that calls into the module (a service call that does not return).
uint32_t CallModule(void* argument) {
    auto* call = static_cast<CallIntoModule*>(argument);
    return call->proc(call->gate);
}

#if defined(__SANITIZE_ADDRESS__)
using LeakCheckPause = __lsan::ScopedDisabler;
#else
struct LeakCheckPause {};
#endif

enum class Runner {
    kThreadOfTheModule,        // started inside the module, by its own copy of the platform layer
    kAbandonedModuleFunction,  // started here with the module's function, then abandoned
    kAbandonedCallIntoModule,  // started here, calling into the module, then abandoned
};

class ModuleUnload : public ::testing::TestWithParam<Runner> {};

TEST_P(ModuleUnload, CodeStaysUntilTheThreadHasLeftIt) {
    ASSERT_FALSE(ModuleLoaded());
    Module module = LoadLibrary(Utf8ToWide(ModulePath()).c_str());
    ASSERT_NE(module, nullptr);
    auto proc = reinterpret_cast<ModuleBlockingProcFn>(GetProcAddress(module, "ModuleBlockingProc"));
    auto start = reinterpret_cast<ModuleStartThreadFn>(GetProcAddress(module, "ModuleStartThread"));
    ASSERT_NE(proc, nullptr);
    ASSERT_NE(start, nullptr);

    ModuleGate gate;
    CallIntoModule call{proc, &gate};
    Handle thread = kNullHandle;
    switch (GetParam()) {
        case Runner::kThreadOfTheModule: {
            // The module's copy of the platform layer makes its handle table on first use and never
            // frees it (threads may outlive static destructors); unloading the module leaves that
            // one table behind, which is what unloading such a module costs.
            [[maybe_unused]] LeakCheckPause pause;
            ASSERT_TRUE(start(&gate));
            break;
        }
        case Runner::kAbandonedModuleFunction:
            thread = BeginThread(proc, &gate);
            break;
        case Runner::kAbandonedCallIntoModule:
            thread = BeginThread(CallModule, &call);
            break;
    }
    ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));
    if (thread != kNullHandle) {
        ASSERT_TRUE(TerminateThread(thread, kForcedEndExitCode));
        CloseHandle(thread);
    }

    FreeLibrary(module);
    EXPECT_TRUE(ModuleLoaded()) << "unloaded under a running thread";
    gate.release.store(true);
    ASSERT_TRUE(Eventually([&] { return gate.done.load(); }));
    // Once the thread has left it, the module goes.
    EXPECT_TRUE(Eventually([] { return !ModuleLoaded(); }));
    EXPECT_EQ(AbandonedThreadCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, ModuleUnload,
                         ::testing::Values(Runner::kThreadOfTheModule, Runner::kAbandonedModuleFunction,
                                           Runner::kAbandonedCallIntoModule));

}  // namespace
}  // namespace qvx
