// Events, waits and critical sections of Windows. Handles are the system's own; the waits run
// their time-outs through the clock's time scale.
#include "platform/sync.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/fault_seam.h"
#include "platform/win/wait_hooks.h"
#include "platform/win/win32.h"

namespace qvx {
namespace {

thread_local uint32_t lastError = 0;

// The platform layer's own error codes are the system's; only the ones the callers test are named.
void TakeSystemError() {
    const DWORD code = ::GetLastError();
    SetLastError(code == ERROR_INVALID_HANDLE ? kErrorInvalidHandle : uint32_t(code));
}

}  // namespace

static_assert(sizeof(CRITICAL_SECTION) == 40, "CriticalSection keeps a CRITICAL_SECTION in place");

CriticalSection::CriticalSection() {
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_));
}
CriticalSection::~CriticalSection() {
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_));
}
void CriticalSection::Enter() {
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_));
}
bool CriticalSection::TryEnter() {
    return TryEnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_)) != FALSE;
}
void CriticalSection::Leave() {
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_));
}

uint32_t GetLastError() {
    return lastError;
}
void SetLastError(uint32_t code) {
    lastError = code;
}

Handle CreateEvent(bool initiallySet) {
    if (InjectFault(FaultPoint::kEventCreation)) {
        SetLastError(kErrorNotEnoughMemory);
        return kNullHandle;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr);
    if (event == nullptr) {
        TakeSystemError();
        return kNullHandle;
    }
    return FromWin(event);
}

bool SetEvent(Handle event) {
    if (event == kNullHandle || !::SetEvent(ToWin(event))) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    return true;
}

bool ResetEvent(Handle event) {
    if (event == kNullHandle || !::ResetEvent(ToWin(event))) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    return true;
}

bool CloseHandle(Handle handle) {
    ReleaseThreadHandle(handle);
    if (handle == kNullHandle || !::CloseHandle(ToWin(handle))) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    return true;
}

uint32_t WaitForSingleObject(Handle handle, uint32_t timeoutMs) {
    return WaitForMultipleObjects(1, &handle, false, timeoutMs);
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll, uint32_t timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    HANDLE objects[MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) {
        if (handles[i] == kNullHandle) {
            SetLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
        objects[i] = ToWin(handles[i]);
        // The system refuses the same object twice in one wait; Wine waits on it instead, and
        // the POSIX backend refuses it: refuse it here so every backend answers the same.
        if (std::find(objects, objects + i, objects[i]) != objects + i) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
    }
    const DWORD real = timeoutMs == kInfinite ? INFINITE : DWORD(ScaledToRealMs(timeoutMs));
    const DWORD result = ::WaitForMultipleObjects(DWORD(count), objects, waitAll ? TRUE : FALSE, real);
    if (result == WAIT_FAILED) {
        TakeSystemError();
        return kWaitFailed;
    }
    return uint32_t(result);
}

}  // namespace qvx
