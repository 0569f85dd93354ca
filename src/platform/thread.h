// Threads, started with one pointer argument, with an exit code and a bounded join.
//
// Forced end: POSIX has no safe way to kill a thread. TerminateThread abandons it instead: the
// handle is signalled and reports the given exit code from then on, and the thread itself runs on,
// detached, until its function returns. Whoever abandons a thread must make sure that it holds no
// library lock while it can block and that what it uses stays alive (shared ownership) until it
// returns.
#pragma once

#include "platform/types.h"

namespace qvx {

using ThreadProc = uint32_t (*)(void* argument);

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

}  // namespace qvx
