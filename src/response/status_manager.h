// The status side of one port instance: turns the service's notifications (power, check due,
// notifications between the clients of a device, connection) and the readiness reports of the
// device check and the lock gate into status events, delivers them one at a time to the
// instance's callbacks, and keeps the latest of each kind for Ioctl and SendReceive reads. When
// the service announces that power is going away (state 3) a timer declares it off (state 2)
// after "/Control.TimeoutPowerOff" unless another power state comes first.
//
// Lifetime: the manager's threads share ownership of its state, so a thread abandoned by a forced
// end still finds what it touches alive until it returns.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"
#include "response/manager_host.h"

namespace qvx {

// Service notification codes (callback kinds 1 and 2) that the manager acts on.
constexpr uint32_t kNoticePower = 0x40000000;         // one value: the power state
constexpr uint32_t kNoticeStatusValue = 0x40000002;   // two values: 0x60003 gets the second
constexpr uint32_t kNoticeUnavailable = 0x40000004;   // readiness becomes 5
constexpr uint32_t kNoticeCheckDue = 0x40000005;      // the device check runs again
constexpr uint32_t kNoticeServiceState = 0x40000006;  // one value 0: 0x10001 = 3
constexpr uint32_t kNoticeConnection = 0x20000001;    // one value: 0x10003
constexpr uint32_t kNoticeNullSend = 0x20000002;      // the send engine's null send
constexpr uint32_t kNoticeRelay = 0x20000003;         // values of another client: 0x10002

// Status event codes.
constexpr uint32_t kStatusServiceNotice = 0x10001;
constexpr uint32_t kStatusRelay = 0x10002;
constexpr uint32_t kStatusConnection = 0x10003;
constexpr uint32_t kStatusReadiness = 0x40002;
constexpr uint32_t kStatusDeviceInfo = 0x40005;
constexpr uint32_t kStatusPower = 0x60001;
constexpr uint32_t kStatusValue = 0x60003;

class CStatusManager {
  public:
    CStatusManager();
    virtual ~CStatusManager();
    CStatusManager(const CStatusManager&) = delete;
    CStatusManager& operator=(const CStatusManager&) = delete;

    // False when the events that its threads wait on could not be made: the manager stays
    // stopped.
    bool Start(uint64_t handle, const ManagerHost& host);
    void Exit();

    // The service's callback for kinds 1 and 2; context is the value given at registration.
    static uint32_t OnServiceEvent(uint32_t eventCode, uint32_t valueCount, const uint32_t* values,
                                   uint32_t dataSize, const void* data, void* context);
    void AddStatusEvent(uint32_t code, const uint8_t* bytes, uint32_t length);
    // Queues the event for the callbacks without keeping it as the latest of its kind (news that
    // no Ioctl reads, such as the model name of a finished device check). Nothing when stopped.
    void DeliverStatusEvent(uint32_t code, const uint8_t* bytes, uint32_t length);
    // Ioctl / SendReceive read of the latest status stored under exactly code (kind | 0x40000000).
    uint32_t GetStatus(uint32_t code, void* buffer, uint64_t size, uint64_t* returned);
    void ClearStatusData();
    // Posts a 4-byte status event as the manager's own notification handling does.
    void PostStatusValue(uint32_t code, uint32_t value);

    bool IsStarted() const;
    void* ServiceContext() const;
    // Whether a power-off timer is recorded (for tests of its cancellation).
    bool HasPowerOffTimer() const;

    struct Core;

  private:
    std::shared_ptr<Core> core;
};

}  // namespace qvx
