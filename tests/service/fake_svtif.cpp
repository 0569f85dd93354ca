// A programmable stand-in for the port communication service. Built three times: complete,
// FAKE_SVT_PARTIAL (only initialize, terminate, open and close) and FAKE_SVT_EMPTY (no entry point).
#include <chrono>

#include "fake_control.h"
#include "quorvex/abi/svtif.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Counters and scripted answers are atomics used without the lock; the recorded texts, argument
// lists and send ids are guarded by its mutex.
FakeSvtControl* control = new FakeSvtControl();

// Freed when the test unloads the module, so that each load starts clean and nothing leaks.
__attribute__((destructor)) void FreeControl() {
    delete control;
    control = nullptr;
}

// Takes one scripted busy answer without the lock. A failed exchange reloads left, so the loop
// tests for zero again and the counter cannot wrap below it when several threads compete. The
// build without entry points has no caller, hence the attribute.
[[maybe_unused]] bool TakeBusy(std::atomic<uint32_t>& answers) {
    uint32_t left = answers.load();
    while (left > 0)
        if (answers.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

}  // namespace

FAKE_EXPORT FakeSvtControl* FakeSvt_Control() {
    return control;
}

// No call may be running, least of all a blocked send: it waits on the mutex and condition of the
// object freed here. Fetch the control pointer again afterwards.
FAKE_EXPORT void FakeSvt_Reset() {
    FakeSvtControl* old = control;
    control = new FakeSvtControl();
    delete old;
}

// Waits until count sends block at the same time; false after timeoutMs.
FAKE_EXPORT bool FakeSvt_WaitForRunningSends(uint32_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(control->mutex);
    // The wait gives up the mutex, so sends can enter and announce themselves. If enough are
    // already running it returns at once.
    return control->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return control->runningSends.size() >= count; });
}

#ifndef FAKE_SVT_EMPTY

FAKE_EXPORT uint32_t SVT_Initialize() {
    // Counted before the result is looked at, so failed initializations show up too.
    ++control->initializeCalls;
    return control->initializeResult;
}

FAKE_EXPORT uint32_t SVT_Terminate() {
    ++control->terminateCalls;
    return 0;
}

FAKE_EXPORT uint32_t SVT_Open(const char16_t* remote, const char16_t* device, const char16_t* client,
                              uint32_t mode, uint64_t* handle) {
    // The order matters to the tests: a busy call is counted but records no arguments, while a
    // call failing with openResult has recorded them and leaves the handle unwritten.
    ++control->openCalls;
    if (TakeBusy(control->openBusyAnswers))
        return control->busyCode;
    {
        std::lock_guard<std::mutex> lock(control->mutex);
        // Null is recorded as a visible text so that a test can tell it from an empty string.
        control->openRemote = remote ? remote : u"(null)";
        control->openDevice = device ? device : u"(null)";
        control->openClient = client ? client : u"(null)";
        control->openMode = mode;
    }
    if (control->openResult != 0)
        return control->openResult;
    *handle = control->openHandle;
    return 0;
}

FAKE_EXPORT uint32_t SVT_Close(uint64_t handle) {
    ++control->closeCalls;
    std::lock_guard<std::mutex> lock(control->mutex);
    // Noted even when closeResult makes the close fail.
    control->lastHandle = handle;
    return control->closeResult;
}

#ifndef FAKE_SVT_PARTIAL

// The callback is not kept, so it is never called.
FAKE_EXPORT uint32_t SVT_RegisterCallback(uint32_t, uint64_t, SvtServiceCallback, void*) {
    return 0;
}

FAKE_EXPORT uint32_t SVT_UnRegisterCallback(uint32_t, uint64_t) {
    return 0;
}

FAKE_EXPORT uint32_t SVT_Lock(uint64_t handle, uint32_t) {
    ++control->lockCalls;
    std::lock_guard<std::mutex> lock(control->mutex);
    control->lastHandle = handle;
    return control->lockResult;
}

FAKE_EXPORT uint32_t SVT_Unlock(uint64_t) {
    ++control->unlockCalls;
    // Pending answers have their own counter and code, independent of busyCode.
    return TakeBusy(control->unlockPendingAnswers) ? 0x8000000cu : 0u;
}

// Blocks until its id is cancelled.
FAKE_EXPORT uint32_t SVT_Send(uint64_t, uint32_t, uint32_t id, uint32_t, uint32_t, const void*,
                              uint32_t* sent) {
    std::unique_lock<std::mutex> lock(control->mutex);
    // Announced before blocking; the notification wakes FakeSvt_WaitForRunningSends, which shares
    // this condition with the blocked sends.
    control->runningSends.push_back(id);
    control->changed.notify_all();
    // Cancelled ids stay in the list, so a later send with the same id returns at once unless the
    // test clears cancelledIds first.
    control->changed.wait(lock, [&] {
        for (uint32_t cancelled : control->cancelledIds)
            if (cancelled == id)
                return true;
        return false;
    });
    // Only one entry is removed, since two running sends may carry the same id.
    for (auto it = control->runningSends.begin(); it != control->runningSends.end(); ++it) {
        if (*it == id) {
            control->runningSends.erase(it);
            break;
        }
    }
    *sent = control->sendSentCount;
    return 0x8000000du;
}

FAKE_EXPORT uint32_t SVT_ExtendFunction(uint64_t, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                        const void* e, uint32_t f, void* g) {
    ++control->extendCalls;
    std::lock_guard<std::mutex> lock(control->mutex);
    // Pointers are recorded as 0 for null and 1 otherwise, because addresses could not be compared
    // with fixed numbers.
    control->lastArguments = {a, b, c, d, e == nullptr ? 0u : 1u, f, g == nullptr ? 0u : 1u};
    return 0;
}

FAKE_EXPORT uint32_t SVT_GetProperty(uint64_t, uint32_t id, uint64_t* value) {
    ++control->getPropertyCalls;
    // Id 7 answers with the value the test sets for the lock confirmation; other ids read as 0x55.
    // A busy answer leaves the caller's value alone.
    if (TakeBusy(control->propertyBusyAnswers))
        return control->busyCode;
    *value = id == 7 ? control->lockConfirmedValue.load() : 0x55;
    return 0;
}

FAKE_EXPORT uint32_t SVT_SetProperty(uint64_t, uint32_t scope, uint32_t id, uint64_t value) {
    ++control->setPropertyCalls;
    if (TakeBusy(control->propertyBusyAnswers))
        return control->busyCode;
    std::lock_guard<std::mutex> lock(control->mutex);
    // Only the low 32 bits of the value are recorded.
    control->lastArguments = {scope, id, uint32_t(value)};
    return 0;
}

FAKE_EXPORT uint32_t SVT_GetCapability(uint64_t, uint32_t, uint64_t*) {
    return 0;
}

FAKE_EXPORT uint32_t SVT_CancelOperation(uint64_t, uint32_t kind, uint32_t id) {
    ++control->cancelCalls;
    std::lock_guard<std::mutex> lock(control->mutex);
    control->lastArguments = {kind, id};
    // The id is added under the lock before the notification, so each woken send sees it when it
    // checks again. All are woken because any of them may own the id.
    control->cancelledIds.push_back(id);
    control->changed.notify_all();
    return 0;
}

FAKE_EXPORT uint32_t SVT_ResumeSending(uint64_t) {
    return 0;
}

FAKE_EXPORT uint32_t SVT_ResetDevice(uint64_t, uint32_t) {
    return 0;
}

FAKE_EXPORT uint32_t SVT_Notify(uint64_t, uint32_t, const uint32_t*) {
    return 0;
}

FAKE_EXPORT uint32_t SVT_GetSVTVersion(uint32_t* version) {
    *version = 0x10000;
    return 0;
}

#endif  // FAKE_SVT_PARTIAL
#endif  // FAKE_SVT_EMPTY
