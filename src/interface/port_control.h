// The port instance of one handle: it owns everything that serves the handle and brings it to life
// (Start, from Open) and ends it (Stop, from Close).
#pragma once

#include <atomic>
#include <cstdint>

#include "device/send_event.h"
#include "platform/types.h"

namespace qvx {

class CInstanceList;
class CGate;
class CResponseManager;
class CStatusManager;

class CPortControl {
  public:
    CPortControl();
    // Destroys the response manager, the status manager, the gate and the holder, then the send
    // engine.
    virtual ~CPortControl();
    CPortControl(const CPortControl&) = delete;
    CPortControl& operator=(const CPortControl&) = delete;

    uint32_t Start(const QvxChar* portName, uint32_t clientKind);
    uint32_t Stop();
    // Undoes a Start that threw part way, while the instance is still registered; the instance
    // may be destroyed after it.
    void UndoStart();

    CInstanceList* GetHolder() const { return holder_.load(); }
    void SetHolder(CInstanceList* holder) { holder_ = holder; }
    CGate* GetGate() const { return gate_.load(); }
    CSendEvent& GetSendEngine() { return sendEngine_; }
    CResponseManager* GetResponseManager() const { return responseManager_.load(); }
    CStatusManager* GetStatusManager() const { return statusManager_.load(); }
    const QvxChar* GetPortName() const { return portName_; }
    uint64_t GetHandle() const { return handle_; }
    void SetHandle(uint64_t handle) { handle_ = handle; }
    // The family type of the port name: 1, 2 or 4; 0 while the instance was never completely opened.
    uint32_t GetPortType() const { return familyType_; }
    uint32_t GetClientKind() const { return clientKind_; }
    uint32_t GetInitializePending() const { return initializePending_; }
    void SetInitializePending(uint32_t value) { initializePending_ = value; }

  private:
    void CloseServicePort();
    void ReleaseComponents();
    void DestroyRetired();

    std::atomic<CInstanceList*> holder_{nullptr};
    QvxChar portName_[kMaxPath] = {};
    std::atomic<CGate*> gate_{nullptr};
    CSendEvent sendEngine_;
    std::atomic<CResponseManager*> responseManager_{nullptr};
    std::atomic<CStatusManager*> statusManager_{nullptr};
    uint64_t handle_ = 0;
    uint32_t familyType_ = 0;
    uint32_t clientKind_ = 0;
    std::atomic<uint32_t> initializePending_{1};
    // Set by the first Stop. Two Closes of one handle may overlap; only the first stops the
    // instance, so its port is closed once and its dispatcher use given back once.
    std::atomic<bool> stopRequested_{false};
    // What Stop gave up. A thread that found this instance before the Close may still be using
    // them (it holds the instance), so they are destroyed with the instance, not by Stop.
    CResponseManager* retiredResponse_ = nullptr;
    CStatusManager* retiredStatus_ = nullptr;
    CGate* retiredGate_ = nullptr;
    CInstanceList* retiredHolder_ = nullptr;
};

}  // namespace qvx
