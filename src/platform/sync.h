// Waitable objects, waits and locks.
//
// Events are manual-reset: once set they stay set until reset, and release every waiter. A thread
// handle (thread.h) is waitable too and becomes signalled when the thread ends or is abandoned.
// All timed waits go through the clock's time scale (clock.h), so a test may run them faster.
//
// Thread safety: every function may be called from any thread at any time, including on handles
// that another thread is closing; a handle closed before or during the call makes it fail with
// kErrorInvalidHandle (GetLastError), never touch freed memory.
#pragma once

#include <mutex>

#include "platform/types.h"

namespace qvx {

// Creates a manual-reset event. Returns 0 when out of memory.
Handle CreateEvent(bool initiallySet = false);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);
// Releases the handle. Waits already running on it keep their own reference and end normally
// when signalled or timed out.
bool CloseHandle(Handle handle);

// kWaitObject0, kWaitTimeout or kWaitFailed (GetLastError tells why).
uint32_t WaitForSingleObject(Handle handle, uint32_t timeoutMs);
// waitAll false: kWaitObject0 + index of the first signalled handle. waitAll true: kWaitObject0
// once all are signalled at the same time. kWaitTimeout, or kWaitFailed when count is 0 or above
// 64 or a handle is invalid.
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll, uint32_t timeoutMs);

// Last error of the calling thread, set by the functions of the platform layer that fail.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// A recursive lock with try-enter, the library's "critical section". Not copyable. On Windows it
// is the system's CRITICAL_SECTION, kept in place here so that this header needs no system header.
class CriticalSection {
  public:
#if defined(_WIN32)
    CriticalSection();
    ~CriticalSection();
    void Enter();
    bool TryEnter();
    void Leave();
#else
    CriticalSection() = default;
    void Enter() {
        mutex_.lock();
    }
    bool TryEnter() {
        return mutex_.try_lock();
    }
    void Leave() {
        mutex_.unlock();
    }
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    // For std::lock_guard / std::unique_lock.
    void lock() {
        Enter();
    }
    bool try_lock() {
        return TryEnter();
    }
    void unlock() {
        Leave();
    }

  private:
#if defined(_WIN32)
    alignas(8) unsigned char section_[40];  // CRITICAL_SECTION of 64-bit Windows
#else
    std::recursive_mutex mutex_;
#endif
};

// Holds a CriticalSection for a scope.
class ScopedLock {
  public:
    explicit ScopedLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~ScopedLock() { cs_.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    CriticalSection& cs_;
};

}  // namespace qvx
