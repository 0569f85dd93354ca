/*
 * Runs functions on detached pthreads and represents each by a ThreadObject in the handle table.
 * BeginThread registers the object and passes it in a StartRecord to ThreadTrampoline, which runs
 * the function, stores its exit code and signals the object. TerminateThread publishes a code and
 * signals in the thread's place, without stopping it.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>

#include "platform/fault_seam.h"
#include "platform/sync.h"
#include "platform/waitable.h"

namespace qvx {
namespace {

struct StartRecord {
    ThreadProc proc;
    void* argument;
    std::shared_ptr<ThreadObject> thread;
};

void* ThreadTrampoline(void* p) {
    StartRecord* record = static_cast<StartRecord*>(p);
    // The thread's own reference keeps the object alive until the trampoline ends, even if the
    // handle is closed first.
    std::shared_ptr<ThreadObject> thread = std::move(record->thread);
    ThreadProc proc = record->proc;
    void* argument = record->argument;
    delete record;
    thread->threadId.store(uint32_t(syscall(SYS_gettid)));
    uint32_t code = proc(argument);
    if (!thread->abandoned.load())
        thread->exitCode.store(code);
    // Comes after the exit code is stored, so whoever this releases can read the final code.
    thread->Signal();
    return nullptr;
}

std::shared_ptr<ThreadObject> LookupThread(Handle handle) {
    auto object = LookupObject(handle);
    if (!object || object->kind != WaitObject::Kind::kThread) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    // The kind check above is what makes this downcast valid.
    return std::static_pointer_cast<ThreadObject>(object);
}

}  // namespace

Handle BeginThread(ThreadProc proc, void* argument, uint32_t* threadId) {
    if (proc == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kNullHandle;
    }
    if (InjectFault(FaultPoint::kThreadStart)) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    std::shared_ptr<ThreadObject> thread = ShareNew(new (std::nothrow) ThreadObject);
    StartRecord* record = thread ? new (std::nothrow) StartRecord{proc, argument, thread} : nullptr;
    if (!thread || record == nullptr) {
        delete record;
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    // Registered before the thread starts, so running out of room here leaves no thread behind
    // without a handle. RegisterObject has already set the error.
    Handle handle = RegisterObject(thread);
    if (handle == kNullHandle) {
        delete record;
        return kNullHandle;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    // On success the new thread owns record and deletes it; on failure it is still ours.
    int rc = pthread_create(&id, &attr, ThreadTrampoline, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete record;
        CloseHandle(handle);
        // Set after CloseHandle, which could overwrite it. EAGAIN means that the system lacks the
        // resources for another thread.
        SetLastError(rc == EAGAIN ? kErrorNotEnoughMemory : kErrorInvalidParameter);
        return kNullHandle;
    }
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
    // A thread that has stored its exit code keeps it and is not abandoned.
    if (thread->exitCode.load() != kStillActive)
        return false;
    // Set first, so a function returning from now on does not replace the code given here.
    thread->abandoned.store(true);
    thread->exitCode.store(exitCode);
    thread->Signal();
    return true;
}

uint32_t GetCurrentThreadId() {
    return uint32_t(syscall(SYS_gettid));
}

uint32_t GetCurrentProcessId() {
    return uint32_t(getpid());
}

}  // namespace qvx
