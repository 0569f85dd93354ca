/*
 * Forwards the operations of one port to the service entry points in gServiceApi, passing the
 * service's handle for that port. OpenPort takes a service reference and publishes the handle, the
 * other calls read that handle, and ClosePort clears it and gives the reference back. Entry points
 * are copied to a local or tested for null before use, and a missing one generally yields
 * QVX_E_NOT_AVAILABLE. The list of running sends is the state shared between SendData and
 * CancelAllSends, under the lock.
 */
#include "service/svtif.h"

#include <algorithm>
#include <new>

#include "diag/trace.h"
#include "platform/clock.h"
#include "quorvex/quorvex.h"
#include "service/busy_retry.h"
#include "service/service_library.h"

namespace qvx {

namespace {

constexpr uint32_t kLockPollMs = 10;
constexpr uint32_t kUnlockRetryMs = 100;
constexpr int kUnlockRetries = 600;  // after the first call: about a minute in all
constexpr uint32_t kReopenFunction = 3;
constexpr uint32_t kReopenSubFunction = 4;

// SVT_Unlock, repeated while the service says the port is still busy.
uint32_t UnlockRepeatedly(uint64_t handle) {
    uint32_t result = gServiceApi.SVT_Unlock(handle);
    for (int retry = 0; retry < kUnlockRetries && result == kSvtUnlockPending; ++retry) {
        Sleep(kUnlockRetryMs);
        // Fetched afresh after each sleep, since the entry may have changed meanwhile; a null one
        // ends the retries.
        SvtUnlockFn unlock = gServiceApi.SVT_Unlock;
        if (unlock == nullptr)
            return QVX_E_NOT_AVAILABLE;
        result = unlock(handle);
    }
    return result;
}

}  // namespace

CSVTIF::CSVTIF() = default;

CSVTIF::~CSVTIF() = default;

uint32_t CSVTIF::OpenPort(const QvxChar* remoteAddress, const QvxChar* deviceName, uint32_t openMode,
                          const QvxChar* clientName) {
    // The device name is checked before a reference is taken, so a bad call leaves the count as
    // it was.
    if (deviceName == nullptr)
        return QVX_E_INVALID_PARAMETER;
    uint32_t result = InitializeService();
    if (result != 0)
        return result;
    uint64_t handle = 0;
    if (gServiceApi.SVT_Open == nullptr) {
        result = QVX_E_NOT_AVAILABLE;
    } else {
        result = CallWithBusyRetry([&] {
            SvtOpenFn open = gServiceApi.SVT_Open;
            return open != nullptr ? open(remoteAddress, deviceName, clientName, openMode, &handle)
                                   : QVX_E_NOT_AVAILABLE;
        });
    }
    // The handle is published only after success and after the list is emptied, so a reader that
    // sees the new handle finds no ids left from an earlier opening.
    if (result == 0) {
        {
            ScopedLock guard(lock);
            pendingSendIds.clear();
        }
        portHandle.store(handle, std::memory_order_release);
        return 0;
    }
    // Balances the InitializeService above on every failed open, whether the entry was missing or
    // SVT_Open refused.
    TerminateService();
    return result;
}

uint32_t CSVTIF::ClosePort() {
    uint64_t handle = GetPortHandle();
    if (handle == 0)
        return 0;
    SvtCloseFn close = gServiceApi.SVT_Close;
    if (close == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint32_t result = close(handle);
    if (result != 0)
        return result;
    // Cleared only once the service has closed the port, so after a failure ClosePort can be
    // called again with the same handle.
    portHandle.store(0, std::memory_order_release);
    TerminateService();
    return 0;
}

void CSVTIF::CancelAllSends() {
    // Held across the cancel calls: a SendData that is finishing waits to remove its id, so the
    // list cannot change under the loop.
    ScopedLock guard(lock);
    SvtCancelOperationFn cancel = gServiceApi.SVT_CancelOperation;
    if (cancel == nullptr)
        return;
    uint64_t handle = GetPortHandle();
    for (uint32_t id : pendingSendIds)
        cancel(handle, kSvtCancelSend, id);
}

uint32_t CSVTIF::LockAndWaitReady(uint32_t timeoutMs) {
    SvtLockFn lockPort = gServiceApi.SVT_Lock;
    if (lockPort == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint64_t handle = GetPortHandle();
    uint32_t result = lockPort(handle, timeoutMs);
    if (result != 0)
        return result;
    // Starts at 1, so a successful read that leaves the value unwritten counts as confirmed.
    uint64_t confirmed = 1;
    uint64_t start = GetCurrentTimeMs();
    while (true) {
        if (gServiceApi.SVT_GetProperty != nullptr) {
            if (GetServiceProperty(kSvtPropertyLockConfirmed, &confirmed) == 0 && confirmed == 1)
                return 0;
        }
        // Tested after the property read, so a timeout of 0 still gets one read. With 25 ms and
        // instant reads, the polls fall at about 0, 10, 20 and 30 ms, and the last one gives up.
        // The result of the unlock is dropped; the caller gets QVX_E_NO_RESOURCES either way.
        if (GetCurrentTimeMs() - start >= timeoutMs) {
            if (gServiceApi.SVT_Unlock != nullptr)
                UnlockRepeatedly(handle);
            return QVX_E_NO_RESOURCES;
        }
        Sleep(kLockPollMs);
    }
}

uint32_t CSVTIF::UnlockWithRetry() {
    if (gServiceApi.SVT_Unlock == nullptr)
        return QVX_E_NOT_AVAILABLE;
    return UnlockRepeatedly(GetPortHandle());
}

uint32_t CSVTIF::SendData(uint32_t sendMode, uint32_t operationId, uint32_t timeoutMs, uint32_t length,
                          const void* data, uint32_t* sent) {
    SvtSendFn send = gServiceApi.SVT_Send;
    if (send == nullptr)
        return QVX_E_NOT_AVAILABLE;
    {
        ScopedLock guard(lock);
        try {
            pendingSendIds.push_back(operationId);
        } catch (const std::bad_alloc&) {
            // Without its id noted the transfer could not be cancelled; do not start it.
            return QVX_E_INSUFFICIENT_BUFFER;
        }
    }
    uint32_t sentHere = 0;
    // Called without the lock; holding it here would keep CancelAllSends waiting until the
    // transfer had ended by itself.
    uint32_t result = send(GetPortHandle(), sendMode, operationId, timeoutMs, length, data, &sentHere);
    {
        ScopedLock guard(lock);
        // Removes one entry only, so if two sends share an id, the other's entry stays until it
        // returns too.
        auto it = std::find(pendingSendIds.begin(), pendingSendIds.end(), operationId);
        if (it != pendingSendIds.end())
            pendingSendIds.erase(it);
    }
    // Written whatever the result, so a failed send still reports the count the service gave, or 0
    // if it gave none.
    if (sent != nullptr)
        *sent = sentHere;
    return result;
}

uint32_t CSVTIF::ReopenPort() {
    SvtExtendFunctionFn extend = gServiceApi.SVT_ExtendFunction;
    if (extend == nullptr)
        return QVX_E_NOT_AVAILABLE;
    return extend(GetPortHandle(), kReopenFunction, kReopenSubFunction, 0, 0, nullptr, 0, nullptr);
}

uint32_t CSVTIF::GetServiceProperty(uint32_t propertyId, uint64_t* value) {
    // Read once, so all retries address the same port even if it is closed or reopened meanwhile.
    uint64_t handle = GetPortHandle();
    return CallWithBusyRetry([&] {
        SvtGetPropertyFn get = gServiceApi.SVT_GetProperty;
        return get != nullptr ? get(handle, propertyId, value) : QVX_E_NOT_AVAILABLE;
    });
}

uint32_t CSVTIF::SetServiceProperty(uint32_t propertyId, uint64_t value) {
    if (gServiceApi.SVT_SetProperty == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint64_t handle = GetPortHandle();
    return CallWithBusyRetry([&] {
        SvtSetPropertyFn set = gServiceApi.SVT_SetProperty;
        return set != nullptr ? set(handle, kSvtPropertyScope, propertyId, value) : QVX_E_NOT_AVAILABLE;
    });
}

std::vector<uint32_t> CSVTIF::GetPendingSendIds() {
    ScopedLock guard(lock);
    // The copy is made before the guard is released, so the caller can walk it without the lock.
    return pendingSendIds;
}

}  // namespace qvx
