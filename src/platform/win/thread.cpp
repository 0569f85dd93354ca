// Threads of Windows, started through the C runtime.
//
// The handle of a thread is an event of its own, not the system's thread handle: it is signalled
// when the thread returns or is ended by force, and an abandoned thread must look ended at once
// although its system thread runs on. The record behind it keeps the system handle and the exit
// code.
//
// Forced end: as on POSIX, TerminateThread abandons the thread: its handle is signalled and
// reports the given exit code from then on, and the thread runs on until its function returns.
// The system's TerminateThread is not used: the library counts on a forced-ended thread coming
// back (it gives back its shared references and its modules, and may still finish its work, as a
// print job's thread does), and a thread ended anywhere else than in a wait may hold a lock of the
// runtime (the heap's) for the rest of the process.
//
// Each thread holds a reference to the module of its function and to the module of this copy of
// the platform layer (the one that started it) while it runs, and gives them back on its way out,
// the last with FreeLibraryAndExitThread, so unloading either never pulls code from under a
// running or abandoned thread. While an abandoned thread of this module still runs, FreeLibrary
// puts the unload off until the last of them has returned (it may be inside any library this
// module loaded).
//
// Exceptions: one that leaves a thread's function ends the thread with kExitCodeOutOfMemory
// (std::bad_alloc) or kExitCodeException, after the hook of SetThreadExceptionHook heard of it.
#include "platform/thread.h"

#include <process.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/abandoned_threads.h"
#include "platform/fault_seam.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/win/wait_hooks.h"
#include "platform/win/win32.h"

namespace qvx {
namespace {

struct ThreadRecord {
    ThreadProc proc = nullptr;
    void* argument = nullptr;
    HMODULE module = nullptr;   // the module of proc, held while the thread runs
    HMODULE starter = nullptr;  // the module of this copy of the platform layer, held likewise
    HANDLE system = nullptr;    // the system's thread handle
    HANDLE done = nullptr;      // the handle given out: signalled when the thread has ended
    std::atomic<uint32_t> exitCode{kStillActive};
};

std::atomic<ThreadExceptionHook> gExceptionHook{nullptr};

uint32_t RunGuarded(ThreadProc proc, void* argument) {
    uint32_t code = 0;
    try {
        return proc(argument);
    } catch (const std::bad_alloc&) {
        code = kExitCodeOutOfMemory;
    } catch (...) {
        code = kExitCodeException;
    }
    if (ThreadExceptionHook hook = gExceptionHook.load()) {
        try {
            hook(code);
        } catch (...) {
        }
    }
    return code;
}

struct ThreadTable {
    std::mutex mutex;
    std::unordered_map<Handle, std::shared_ptr<ThreadRecord>> threads;
};

ThreadTable& Table() {
    // Never destroyed (threads may outlive statics), and made in static storage: the first
    // CloseHandle of a process may come here before any thread starts, and must not fail for
    // want of memory (an empty table allocates nothing).
    alignas(ThreadTable) static unsigned char storage[sizeof(ThreadTable)];
    static ThreadTable* table = new (storage) ThreadTable;
    return *table;
}

std::shared_ptr<ThreadRecord> Lookup(Handle handle) {
    ThreadTable& t = Table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.threads.find(handle);
    if (it == t.threads.end()) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return it->second;
}

unsigned __stdcall Trampoline(void* p) {
    // The start reference: the record lives as long as its thread does.
    std::shared_ptr<ThreadRecord> record(std::move(*static_cast<std::shared_ptr<ThreadRecord>*>(p)));
    delete static_cast<std::shared_ptr<ThreadRecord>*>(p);
    const uint32_t code = RunGuarded(record->proc, record->argument);
    uint32_t running = kStillActive;
    if (record->exitCode.compare_exchange_strong(running, code))
        ::SetEvent(record->done);
    else
        AbandonedThreadReturned();  // abandoned: its handle told the forced code long ago
    HMODULE module = record->module;
    HMODULE starter = record->starter;
    record.reset();
    if (module != nullptr)
        ::FreeLibrary(module);
    // The code running here may be the starter's own: the system gives the module back only
    // once this thread has left it.
    if (starter != nullptr)
        FreeLibraryAndExitThread(starter, code);
    return code;
}

HMODULE HoldModuleOf(const void* address) {
    return static_cast<HMODULE>(PinModuleOf(address));
}

}  // namespace

// Called by CloseHandle for every handle: a thread's handle takes its record with it.
void ReleaseThreadHandle(Handle handle) {
    std::shared_ptr<ThreadRecord> record;
    {
        ThreadTable& t = Table();
        std::lock_guard<std::mutex> guard(t.mutex);
        auto it = t.threads.find(handle);
        if (it == t.threads.end())
            return;
        record = std::move(it->second);
        t.threads.erase(it);
    }
    ::CloseHandle(record->system);
    record->system = nullptr;
}

Handle BeginThread(ThreadProc proc, void* argument, uint32_t* threadId) {
    if (proc == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kNullHandle;
    }
    if (InjectFault(FaultPoint::kThreadStart)) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    std::shared_ptr<ThreadRecord> record;
    try {
        record = std::make_shared<ThreadRecord>();
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    auto* start = new (std::nothrow) std::shared_ptr<ThreadRecord>(record);
    record->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (start == nullptr || record->done == nullptr) {
        delete start;
        if (record->done != nullptr)
            ::CloseHandle(record->done);
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    const Handle handle = FromWin(record->done);
    try {
        ThreadTable& t = Table();
        std::lock_guard<std::mutex> guard(t.mutex);
        t.threads.emplace(handle, record);
    } catch (const std::bad_alloc&) {
        delete start;
        ::CloseHandle(record->done);
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    record->proc = proc;
    record->argument = argument;
    record->module = HoldModuleOf(reinterpret_cast<const void*>(proc));
    record->starter = HoldModuleOf(reinterpret_cast<const void*>(&Trampoline));
    unsigned id = 0;
    // Started suspended, so that the record is complete before the thread reads it.
    uintptr_t system = _beginthreadex(nullptr, 0, Trampoline, start, CREATE_SUSPENDED, &id);
    if (system == 0) {
        delete start;
        for (HMODULE held : {record->module, record->starter}) {
            if (held != nullptr)
                ::FreeLibrary(held);
        }
        ::CloseHandle(record->done);
        {
            ThreadTable& t = Table();
            std::lock_guard<std::mutex> guard(t.mutex);
            t.threads.erase(handle);
        }
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    record->system = reinterpret_cast<HANDLE>(system);
    ResumeThread(record->system);
    if (threadId != nullptr)
        *threadId = id;
    return handle;
}

bool GetExitCodeThread(Handle handle, uint32_t* exitCode) {
    auto record = Lookup(handle);
    if (!record || exitCode == nullptr)
        return false;
    *exitCode = record->exitCode.load();
    return true;
}

bool TerminateThread(Handle handle, uint32_t exitCode) {
    auto record = Lookup(handle);
    if (!record)
        return false;
    if (record->exitCode.load() != kStillActive)
        return false;
    // Counted before the exit code changes hands: a thread that then finds its code taken knows
    // that it was abandoned, and is counted.
    CountAbandonedThread();
    uint32_t running = kStillActive;
    if (!record->exitCode.compare_exchange_strong(running, exitCode)) {
        UncountAbandonedThread();
        return false;  // it ended on its own meanwhile
    }
    ::SetEvent(record->done);
    return true;
}

uint32_t GetCurrentThreadId() {
    return uint32_t(::GetCurrentThreadId());
}

uint32_t GetCurrentProcessId() {
    return uint32_t(::GetCurrentProcessId());
}

void SetThreadExceptionHook(ThreadExceptionHook hook) {
    gExceptionHook.store(hook);
}

}  // namespace qvx
