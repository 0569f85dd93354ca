// Threads, started with one pointer argument, with an exit code and a bounded join.
//
// Lifetime: a thread is joinable. Its handle is signalled when its function returns; the thread
// itself is joined when the last reference to its handle goes (CloseHandle, or the end of a wait
// that still held it), so a thread that ended normally leaves nothing behind.
//
// Modules: from its start to its very last instruction a thread keeps loaded the module that
// holds its function and the module that started it (the platform layer is linked into the
// library and into each companion). So a companion can be unloaded while one of its threads, or
// a thread running one of its functions, is still on its way out: the code goes when the thread
// is gone, not before.
//
// Forced end: POSIX has no safe way to kill a thread. TerminateThread abandons it instead: the
// handle is signalled and reports the given exit code from then on, and the thread itself runs on,
// detached, until its function returns. While any abandoned thread of this module still runs,
// FreeLibrary keeps the library loaded and unloads it when the last of them returns, because such a
// thread may be inside any library that this module loaded (a service call that never returned).
// Whoever abandons a thread must make sure that it holds no library lock while it can block and
// that what it uses stays alive (shared ownership) until it returns.
//
// Exceptions: the library's own code does not throw, but the standard containers can (bad_alloc).
// An exception that leaves a thread's function ends that thread with an exit code instead of the
// process: kExitCodeOutOfMemory for std::bad_alloc, kExitCodeException for anything else. The hook
// set with SetThreadExceptionHook, when there is one, hears of it first.
#pragma once

#include "platform/types.h"

namespace qvx {

using ThreadProc = uint32_t (*)(void* argument);

constexpr uint32_t kExitCodeOutOfMemory = kErrorNotEnoughMemory;
// The code Windows reports for a C++ exception that nobody caught.
constexpr uint32_t kExitCodeException = 0xE06D7363u;

// Starts proc(argument) on a new thread. Returns the thread's handle (wait on it to join), or 0
// when the thread could not be started (GetLastError tells why). threadId may be null.
Handle BeginThread(ThreadProc proc, void* argument, uint32_t* threadId = nullptr);
// kStillActive (259) while the thread runs, then its exit code (or the code given to
// TerminateThread). False for an invalid handle.
bool GetExitCodeThread(Handle thread, uint32_t* exitCode);
// Abandons a running thread (see above). False when the handle is invalid or the thread already
// ended.
bool TerminateThread(Handle thread, uint32_t exitCode);
// The calling thread's id (the kernel's thread id).
uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();

// Called on the failing thread, with the exit code it will report, when an exception ends a
// thread's function. Must not throw. Null removes the hook.
using ThreadExceptionHook = void (*)(uint32_t exitCode);
void SetThreadExceptionHook(ThreadExceptionHook hook);

// Number of abandoned threads of this module whose function has not returned yet.
uint32_t AbandonedThreadCount();

}  // namespace qvx
