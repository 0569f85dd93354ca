// The port lock gate: opens the service port with the client's name, starts the instance's managers
// and device check once it is open, and counts the instance's Locks. When the instance follows the
// port's monitoring setting and monitoring is off, the service port is given back while nobody
// holds a lock, so other software can use the device while the driver is idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "platform/types.h"

namespace qvx {

class CInstanceList;
class CDeviceCheck;

class CGate {
  public:
    static constexpr uint32_t kStateClosed = 0;
    static constexpr uint32_t kStateOpen = 1;
    static constexpr uint32_t kStateReleased = 2;
    static constexpr uint32_t kStateAwaitingConfiguration = 3;

    CGate();
    // Waits for a re-open's AfterOpen thread that still runs, then destroys the device check.
    virtual ~CGate();
    CGate(const CGate&) = delete;
    CGate& operator=(const CGate&) = delete;

    void Attach(CInstanceList* holder);
    uint32_t Open(const QvxChar* remoteAddress, const QvxChar* deviceName, uint32_t familyType,
                  uint32_t clientKind);
    uint32_t OpenServicePort();
    uint32_t AfterOpen();
    uint32_t ReleasePort();
    uint32_t Lock(uint32_t timeout);
    // The device check's own lock attempt: as Lock, but it does not wait for the gate lock (a
    // Lock of the application in progress counts as a failed attempt) and does not pause after
    // a failed attempt, since the check retries on its own schedule.
    uint32_t LockForCheck(uint32_t timeout);
    // Stops the device check (it exits and its thread is joined); Close does it again.
    void StopDeviceCheck();
    uint32_t Unlock();
    uint32_t Close();
    void RefreshConnection();
    bool IsMonitoringOff();
    void AnnounceReleased();
    int32_t RequestDeviceCheck(uint32_t flags, bool wait, bool force);

    uint32_t GetState() const { return state_; }
    void SetState(uint32_t state) { state_ = state; }
    uint32_t GetLockCount() const { return lockCount_; }
    uint32_t GetClientKind() const { return clientKind_; }
    uint32_t GetFollowMonitoring() const { return followMonitoring_; }
    void SetFollowMonitoring(uint32_t value) { followMonitoring_ = value; }
    void SetRemoteAddress(const QvxChar* remoteAddress);
    const QvxChar* GetRemoteAddress() const { return remoteAddress_; }
    const QvxChar* GetDeviceName() const { return deviceName_; }
    uint32_t GetReconnectDelay() const { return reconnectDelay_; }
    CDeviceCheck* GetDeviceCheck() const { return deviceCheck_; }
    // Waits until the AfterOpen of the last re-open has run (at most timeoutMs); true when done.
    bool WaitForReopen(uint32_t timeoutMs);

  private:
    uint32_t ReopenForLock(uint32_t timeout);
    // Lock's work under gateLock.
    uint32_t LockHeld(uint32_t timeout, bool pauseAfterFailure);
    uint32_t WaitForPowerOn(uint32_t timeout);
    uint32_t NetworkPowerWait();
    bool IsPortType(const QvxChar* text);
    void StartAfterOpenThread();
    void JoinAfterOpenThread();
    uint32_t GiveBackPort();
    void AnnounceIdlePort();
    static uint32_t AfterOpenThread(void* gate);

    CriticalSection gateLock_;
    CriticalSection openLock_;
    CriticalSection releaseLock_;
    CInstanceList* holder_ = nullptr;
    QvxChar remoteAddress_[kMaxPath] = {};
    QvxChar deviceName_[kMaxPath] = {};
    uint32_t openMode_ = 0;
    uint32_t clientKind_ = 0;
    std::atomic<uint32_t> lockCount_{0};
    std::atomic<uint32_t> state_{kStateClosed};
    uint32_t followMonitoring_ = 0;
    CDeviceCheck* deviceCheck_ = nullptr;
    uint32_t reconnectDelay_ = 3000;
    // The thread that runs AfterOpen after a re-open by Lock; joined before the gate closes or dies.
    CriticalSection afterOpenLock_;
    Handle afterOpenThread_ = kNullHandle;
};

}  // namespace qvx
