// The one request dispatcher of the process: SendReceive, Ioctl routing, the callback registries
// of all handles and a few services that need the whole process view.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "control/port_config_status_manager.h"
#include "control/specific_control_code.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "quorvex/quorvex.h"

namespace qvx {

class CCallbackManager;
class CSVTIF;
class CDeviceIdentify;

// Lent by a SendReceive to its reply callbacks (the context of both). Owned jointly by the call and
// by every delivery to those callbacks, because UnRegisterCallback may give up waiting for a
// delivery that is still on its way; once the call has taken the reply (Take), late deliveries
// find it closed and write nothing, so the caller's buffer is never written after the call gave
// it back.
struct ReplyContext {
    CriticalSection lock;
    bool open = true;
    Handle copiedEvent = kNullHandle;  // set by the copy; none when a completion kind ends the wait
    Handle signalEvent = kNullHandle;  // set by the completion kind
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t received = 0;
    // Closes the context and returns the bytes received.
    uint32_t Take();
};

// Copy the reply into the context's buffer / signal the completion; context is a ReplyContext*.
uint32_t CopyReplyCallback(uint64_t context, uint32_t kind, const void* data, uint32_t size);
uint32_t SignalReplyCallback(uint64_t context, uint32_t kind, const void* data, uint32_t size);

// Shared (the dispatcher slot holds it through a shared pointer): the managers' threads keep a
// reference of their own, so a thread abandoned at Close never calls into a dispatcher that the
// last Close destroyed.
class CInputOutputControl : public std::enable_shared_from_this<CInputOutputControl> {
  public:
    CInputOutputControl();
    virtual ~CInputOutputControl();
    CInputOutputControl(const CInputOutputControl&) = delete;
    CInputOutputControl& operator=(const CInputOutputControl&) = delete;

    uint32_t SendReceive(uint64_t handle, const void* sendBuffer, uint64_t sendLength, uint64_t* written,
                         uint32_t eventKind, uint32_t timeout, void* receiveBuffer, uint64_t receiveSize,
                         uint64_t* received);
    // Stage 2 of SendReceive; deliveryClass 0 from SendReceive, 1 from SendAckByte's fallback
    // (also used by the library's own components for internal transfers).
    uint32_t SendAndWait(uint64_t handle, const void* sendBuffer, uint64_t sendLength, uint64_t* written,
                         uint32_t eventKind, uint32_t timeout, void* receiveBuffer, uint64_t receiveSize,
                         uint64_t* received, uint32_t deliveryClass);
    uint32_t Ioctl(uint64_t handle, uint32_t code, const void* input, uint64_t inputSize, void* output,
                   uint64_t outputSize, uint64_t* returned);

    uint32_t RegisterCallback(uint64_t handle, uint32_t kind, QvxCallback function, uint64_t context);
    // owner, when given, keeps what context points to alive while a delivery to the registration
    // runs (see ContextOwner); the library's own reply waits pass it.
    uint32_t RegisterCallbackEx(uint64_t handle, uint32_t kind, QvxCallback function, uint64_t context,
                                uint32_t deliveryClass, std::shared_ptr<void> owner = nullptr);
    uint32_t UnRegisterCallback(uint64_t handle, uint32_t kind, QvxCallback function, uint64_t context);
    void RemoveAllCallbacks(uint64_t handle);
    void SetDeliveryMask(uint64_t handle, uint32_t value);
    uint32_t GetDeliveryMask(uint64_t handle);
    // Hands one event to the handle's callbacks and returns when all have returned. done, when
    // given and pointing to an event, is signalled when the delivery is over.
    void DispatchEvent(uint32_t kind, const void* data, uint32_t size, uint64_t handle, Handle* done);
    bool HasCallbackManager(uint64_t handle);
    // Whether a callback of the handle takes events of kind.
    bool HasCallbackFor(uint64_t handle, uint32_t kind);

    void SendAckByte(uint64_t handle, uint8_t byte);
    void TriggerDeviceCheck(uint64_t handle);
    // Created on first use; null when the handle is not open or has no component holder.
    CSVTIF* GetServiceBinding(uint64_t handle);
    CDeviceIdentify* GetDeviceIdentify(uint64_t handle);

    CSpecificControlCode& GetSpecificCodes() { return specificCodes_; }
    CPortConfigStatusManager& GetStatusWatcher() { return statusWatcher_; }

  private:
    std::shared_ptr<CCallbackManager> FindManager(uint64_t handle);
    uint32_t WaitUntilReady(uint64_t handle, uint32_t timeout);
    uint32_t WaitForSendReadiness(uint64_t handle, uint32_t portType, uint32_t timeout);
    uint32_t QueryReadiness(uint64_t handle, uint32_t* value);
    uint32_t ReadPrintTimeout(uint64_t handle, uint32_t* value);

    CSpecificControlCode specificCodes_;
    CPortConfigStatusManager statusWatcher_;
    std::map<uint64_t, std::shared_ptr<CCallbackManager>> callbackManagers_;
    std::map<uint64_t, uint32_t> deliveryMasks_;
    CriticalSection managerLock_;
    CriticalSection maskLock_;
};

}  // namespace qvx
