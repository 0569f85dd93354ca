#include "platform/thread.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "platform/abandoned_threads.h"
#include "platform/fault_seam.h"
#include "platform/loader.h"
#include "platform/posix/thread_stack_pool.h"
#include "platform/posix/waitable.h"
#include "platform/sync.h"

namespace qvx {
namespace {

// A join that takes longer than this (in real time) means the ending thread waits for something
// the joining thread holds (the loader's lock, while a module's destructors run); it is detached
// instead, which is what a thread that is already past its function can safely be.
constexpr long kJoinBoundSeconds = 2;

std::atomic<ThreadExceptionHook> gExceptionHook{nullptr};

// Modules are pinned with a loader reference of their own that the ending thread gives back as
// its very last act: the thread-specific value's destructor is dlclose itself, called by the C
// library after the thread's function and this layer's code have been left for good. Two keys,
// one for the module of the thread's function and one for the module that started it.
pthread_key_t gPinKeys[2];
bool gPinKeysMade = false;
pthread_once_t gPinKeysOnce = PTHREAD_ONCE_INIT;

void MakePinKeys() {
    // dlclose(void*) returns int; the destructor's result is ignored, so calling it through this
    // type is what the C library's own atexit-style tables do.
    auto unpin = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&dlclose));
    gPinKeysMade =
        pthread_key_create(&gPinKeys[0], unpin) == 0 && pthread_key_create(&gPinKeys[1], unpin) == 0;
}

// Threads whose function has returned, not yet joined. Whoever held such a thread's handle
// (a port keeps the last delivery thread until the next one, its check thread until it closes)
// would join it only when done with the handle, and until then its stack stays mapped with the
// pages it used: several per open port at rest. So ending threads join the threads that ended
// before them and give their stacks back; at most a few wait, process-wide, not a few per port.
// The list runs through the objects themselves (each keeps itself while listed), so an ending
// thread needs no memory to be listed, and the list's head is a constant that neither a module's
// unload nor the process's end destroys.
//
// Pushed and taken whole without a lock: the threads of one status end within microseconds of
// each other, and a lock they queue for would cost each of them a sleep and a wake.
std::atomic<ThreadObject*> gEndedFirst{nullptr};
// How many are listed (joined at their handle's close or not). An ending thread joins the list
// only once it holds a few: almost every thread is waited for and its handle closed at once, and
// that close waits for the thread's way out, so a way out that also joined the others every time
// would lengthen every such wait (on the way of each status to the application).
std::atomic<uint32_t> gEndedListed{0};

// Lists a chain of objects linked by nextEnded, each holding itself in listedSelf.
void ListEnded(ThreadObject* chain) {
    if (chain == nullptr)
        return;
    ThreadObject* last = chain;
    uint32_t count = 1;
    for (; last->nextEnded != nullptr; last = last->nextEnded)
        ++count;
    gEndedListed.fetch_add(count, std::memory_order_relaxed);
    ThreadObject* first = gEndedFirst.load(std::memory_order_relaxed);
    do {
        last->nextEnded = first;
    } while (!gEndedFirst.compare_exchange_weak(first, chain, std::memory_order_release,
                                                std::memory_order_relaxed));
}

void ListEnded(std::shared_ptr<ThreadObject> thread) {
    ThreadObject* object = thread.get();
    object->nextEnded = nullptr;
    object->listedSelf = std::move(thread);
    ListEnded(object);
}

// True when the thread is done with: joined now (its stack back in the pool), or joined,
// detached or let go before. False while it is still on its way out.
bool JoinIfGone(ThreadObject& thread) {
    ThreadStack stack;
    {
        // Held by whoever joins it at its handle's close (waiting for its exit): an ending thread
        // does not wait for that, the next look finds it joined.
        std::unique_lock<std::mutex> guard(thread.lifeMutex, std::try_to_lock);
        if (!guard.owns_lock())
            return false;
        if (!thread.joinable)
            return true;
        if (pthread_equal(pthread_self(), thread.thread) || pthread_tryjoin_np(thread.thread, nullptr) != 0)
            return false;
        thread.joinable = false;
        stack = thread.stack;
        thread.stack = ThreadStack();
    }
    if (stack.mapping != nullptr)
        CThreadStackPool::Instance().Give(stack);
    return true;
}

struct StartRecord {
    ThreadProc proc;
    void* argument;
    std::shared_ptr<ThreadObject> thread;
    void* pins[2];
};

uint32_t RunGuarded(ThreadProc proc, void* argument) {
    uint32_t code = 0;
    try {
        return proc(argument);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being torn down by the C library must go on being torn down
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

void* ThreadTrampoline(void* p) {
    StartRecord* record = static_cast<StartRecord*>(p);
    std::shared_ptr<ThreadObject> thread = std::move(record->thread);
    ThreadProc proc = record->proc;
    void* argument = record->argument;
    for (int i = 0; i < 2; ++i) {
        if (record->pins[i] != nullptr)
            pthread_setspecific(gPinKeys[i], record->pins[i]);
    }
    delete record;
    thread->threadId.store(uint32_t(syscall(SYS_gettid)));
    uint32_t code = RunGuarded(proc, argument);
    bool wasAbandoned = false;
    {
        std::lock_guard<std::mutex> guard(thread->lifeMutex);
        thread->finished = true;
        wasAbandoned = thread->abandoned;
        if (!wasAbandoned)
            thread->exitCode.store(code);
    }
    if (wasAbandoned)
        AbandonedThreadReturned();
    else
        thread->Signal();
    if (gEndedListed.load(std::memory_order_relaxed) >= kEndedThreadsJoinedAt)
        JoinEndedThreads();
    if (!wasAbandoned) {
        ListEnded(std::move(thread));  // joined by the next thread to end, or at its handle's close
    }
    return nullptr;
}

// Every thread runs on a stack of 1 MiB from the platform's own pool (thread_stack_pool.h), the
// size a thread of the library's original platform gets by default, instead of the C library's
// 8 MiB, and used again for thread after thread without the C library's stack cache and its
// trimming at every thread's end.
//
// Sanitizer builds keep the C library's fresh stacks of its own size: their instrumented frames
// are several times larger; the sanitizers keep records of their own of each thread's stack
// (AddressSanitizer's poisoned frames, ThreadSanitizer's shadow of the memory) that a stack used
// again without their knowledge would make wrong; and LeakSanitizer's tracer of this toolchain
// misreads the thread control blocks of stacks used again and crashes at exit.

// Creates the thread on a stack of the pool (*stack receives it; empty for a stack of the C
// library's own); the error of pthread_create.
int CreateThread(pthread_t* id, void* record, ThreadStack* stack) {
    *stack = ThreadStack();
    if (!kThreadStacksPooled)
        return pthread_create(id, nullptr, ThreadTrampoline, record);
    CThreadStackPool& pool = CThreadStackPool::Instance();
    if (!pool.Take(stack))
        return EAGAIN;
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        rc = pthread_attr_setstack(&attributes, stack->Bottom(), stack->StackBytes());
        if (rc == 0)
            rc = pthread_create(id, &attributes, ThreadTrampoline, record);
        pthread_attr_destroy(&attributes);
    }
    if (rc != 0) {
        pool.Give(*stack);
        *stack = ThreadStack();
    }
    return rc;
}

// The thread will not be joined here: it may still run, so its stack is not used again until a
// later join of it succeeds (a stack of the C library's own is the C library's to free: the
// thread is detached).
void LetGo(pthread_t thread, const ThreadStack& stack) {
    if (stack.mapping == nullptr)
        pthread_detach(thread);
    else
        CThreadStackPool::Instance().Retire(thread, stack);
}

std::shared_ptr<ThreadObject> LookupThread(Handle handle) {
    auto object = LookupObject(handle);
    if (!object || object->kind != WaitObject::Kind::kThread) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return std::static_pointer_cast<ThreadObject>(object);
}

void Unpin(void* const pins[2]) {
    for (int i = 0; i < 2; ++i) {
        if (pins[i] != nullptr)
            dlclose(pins[i]);
    }
}

}  // namespace

namespace {

// At a module's unload, a thread that is still on its way out is the one whose last act unloads
// the module: nobody will join it now, so it is detached (its stack, if the pool's, stays mapped).
void LetGoAtUnload(ThreadObject& thread) {
    std::lock_guard<std::mutex> guard(thread.lifeMutex);
    if (!thread.joinable)
        return;
    thread.joinable = false;
    pthread_detach(thread.thread);
}

size_t JoinEnded(bool atUnload) {
    ThreadObject* list = gEndedFirst.load(std::memory_order_relaxed) != nullptr
                             ? gEndedFirst.exchange(nullptr, std::memory_order_acquire)
                             : nullptr;
    if (list == nullptr)
        return 0;
    ThreadObject* still = nullptr;  // on their way out: listed again
    size_t left = 0;
    uint32_t taken = 0;
    while (list != nullptr) {
        ThreadObject* const next = list->nextEnded;
        if (JoinIfGone(*list) || atUnload) {
            if (atUnload)
                LetGoAtUnload(*list);
            // The last reference when the handle went: the object goes, with nothing left to join.
            std::shared_ptr<ThreadObject> done = std::move(list->listedSelf);
        } else {
            list->nextEnded = still;
            still = list;
            ++left;
        }
        list = next;
        ++taken;
    }
    gEndedListed.fetch_sub(taken, std::memory_order_relaxed);
    ListEnded(still);  // counted again
    return left;
}

}  // namespace

size_t JoinEndedThreads() {
    return JoinEnded(false);
}

namespace {

// A module that is unloaded joins its ended threads (each kept the module loaded to its very end,
// so all of them have gone but the one whose last act is the unload) and gives the free stacks of
// its pool back; those of threads that may still run stay mapped. At the process's end, the same.
struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
        JoinEnded(true);
        CThreadStackPool::ReleaseIfMade();
    }
} gReleaseAtUnload;

}  // namespace

namespace {

// Under the thread's lifeMutex, for a thread that is joinable and not the caller: joins it
// within the bound (its stack back to the pool) or lets it go.
void JoinWithinBound(ThreadObject& thread) {
    thread.joinable = false;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kJoinBoundSeconds;
    if (pthread_timedjoin_np(thread.thread, nullptr, &deadline) != 0)
        LetGo(thread.thread, thread.stack);
    else if (thread.stack.mapping != nullptr)
        CThreadStackPool::Instance().Give(thread.stack);
    thread.stack = ThreadStack();
}

}  // namespace

ThreadObject::~ThreadObject() {
    std::lock_guard<std::mutex> guard(lifeMutex);
    if (!joinable)
        return;
    if (pthread_equal(pthread_self(), thread) || !finished) {
        joinable = false;
        LetGo(thread, stack);
        return;
    }
    JoinWithinBound(*this);
}

void ThreadObject::HandleClosed() {
    std::lock_guard<std::mutex> guard(lifeMutex);
    if (joinable && finished && !pthread_equal(pthread_self(), thread))
        JoinWithinBound(*this);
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
    pthread_once(&gPinKeysOnce, MakePinKeys);
    std::shared_ptr<ThreadObject> thread = ShareNew(new (std::nothrow) ThreadObject);
    StartRecord* record =
        thread ? new (std::nothrow) StartRecord{proc, argument, thread, {nullptr, nullptr}} : nullptr;
    if (!thread || record == nullptr) {
        delete record;
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    if (gPinKeysMade) {
        record->pins[0] = PinModuleOf(reinterpret_cast<const void*>(proc));
        record->pins[1] = PinModuleOf(reinterpret_cast<const void*>(&ThreadTrampoline));
    }
    Handle handle = RegisterObject(thread);
    if (handle == kNullHandle) {
        Unpin(record->pins);
        delete record;
        return kNullHandle;
    }
    pthread_t id;
    std::unique_lock<std::mutex> life(thread->lifeMutex);
    ThreadStack stack;
    int rc = CreateThread(&id, record, &stack);
    if (rc != 0) {
        life.unlock();
        Unpin(record->pins);
        delete record;
        CloseHandle(handle);
        SetLastError(rc == EAGAIN ? kErrorNotEnoughMemory : kErrorInvalidParameter);
        return kNullHandle;
    }
    thread->thread = id;
    thread->stack = stack;
    thread->joinable = true;
    life.unlock();
    if (threadId != nullptr) {
        // The kernel id is only known inside the new thread; it publishes it first thing.
        while (thread->threadId.load() == 0)
            sched_yield();
        *threadId = thread->threadId.load();
    }
    return handle;
}

bool GetExitCodeThread(Handle handle, uint32_t* exitCode) {
    auto thread = LookupThread(handle);
    if (!thread || exitCode == nullptr)
        return false;
    *exitCode = thread->exitCode.load();
    return true;
}

bool TerminateThread(Handle handle, uint32_t exitCode) {
    auto thread = LookupThread(handle);
    if (!thread)
        return false;
    {
        std::lock_guard<std::mutex> guard(thread->lifeMutex);
        if (thread->finished || thread->abandoned || thread->exitCode.load() != kStillActive)
            return false;
        thread->abandoned = true;
        thread->exitCode.store(exitCode);
        if (thread->joinable) {
            LetGo(thread->thread, thread->stack);
            thread->joinable = false;
        }
        CountAbandonedThread();
    }
    thread->Signal();
    return true;
}

uint32_t GetCurrentThreadId() {
    return uint32_t(syscall(SYS_gettid));
}

uint32_t GetCurrentProcessId() {
    return uint32_t(getpid());
}

void SetThreadExceptionHook(ThreadExceptionHook hook) {
    gExceptionHook.store(hook);
}

}  // namespace qvx
