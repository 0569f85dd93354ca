// CSVTIF: the binding of one port to the port communication service. One per port instance (held
// by its component holder); a few operations make short-lived ones of their own.
//
// Several threads of a port instance use one binding at once. Only the list of transfers in
// progress is guarded, so that CancelAllSends on one thread reaches a SendData that blocks on
// another. The port handle is written only by OpenPort and ClosePort, which the lock gate
// serializes; it is atomic so that readers on other threads see a whole value.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

namespace qvx {

class CSVTIF {
  public:
    CSVTIF();
    // Does not close the port: the owner closes it first.
    virtual ~CSVTIF();
    CSVTIF(const CSVTIF&) = delete;
    CSVTIF& operator=(const CSVTIF&) = delete;

    // Takes a service reference and opens the port (SVT_Open, busy retried) with the arguments
    // (remote address, device name, client name, mode). 0 with the port handle set; on failure
    // the reference is given back. Null device name: QVX_E_INVALID_PARAMETER, nothing taken.
    uint32_t OpenPort(const QvxChar* remoteAddress, const QvxChar* deviceName, uint32_t openMode,
                      const QvxChar* clientName);
    // 0 when closed or never opened. A failure of SVT_Close keeps the handle and the reference.
    uint32_t ClosePort();
    // Cancels every SendData now in progress (SVT_CancelOperation(handle, 3, id)), in the order
    // they started. Each SendData removes its own id when its call returns.
    void CancelAllSends();
    // SVT_Lock, then waits (10 ms steps) until service property 7 reads 1. When that does not
    // happen within timeoutMs, the lock is given back (UnlockWithRetry) and 0x80000006 returned.
    // A non-zero SVT_Lock result is returned unchanged.
    uint32_t LockAndWaitReady(uint32_t timeoutMs);
    // SVT_Unlock, repeated every 100 ms while it answers 0x8000000c (601 calls at most).
    uint32_t UnlockWithRetry();
    // SVT_Send with the id noted as in progress for its duration. sent may be null.
    uint32_t SendData(uint32_t sendMode, uint32_t operationId, uint32_t timeoutMs, uint32_t length,
                      const void* data, uint32_t* sent);
    // Re-opens the connection of the port: SVT_ExtendFunction(handle, 3, 4, 0, 0, null, 0, null).
    uint32_t ReopenPort();
    // Shared service properties, busy retried.
    uint32_t GetServiceProperty(uint32_t propertyId, uint64_t* value);
    uint32_t SetServiceProperty(uint32_t propertyId, uint64_t value);

    // The service's handle of the opened port, 0 while it is not open. Other components pass it
    // to the entry points they call directly (callbacks, cancel, resume, reset, notify).
    uint64_t GetPortHandle() const { return portHandle.load(std::memory_order_acquire); }

    // The ids of the transfers in progress, in order (a copy; for diagnostics and tests).
    std::vector<uint32_t> GetPendingSendIds();

  private:
    std::atomic<uint64_t> portHandle{0};
    CriticalSection lock;  // guards pendingSendIds
    std::vector<uint32_t> pendingSendIds;
};

}  // namespace qvx
