/*
 * Queries a device's power state and four-byte status block and judges whether they would stop a
 * job. Read fetches both values and passes them to From, which builds the object from them. A
 * value that could not be obtained is kept as unknown and does not count as a fault.
 */
#include "device_condition.h"

#include <cstring>

#include "device/send_error_severity.h"

namespace printjob {
namespace {

bool Read4(QvxHandle handle, uint32_t code, uint8_t* bytes) {
    uint64_t returned = 0;
    // A reply shorter than four bytes counts as a failure, so a partly filled buffer is not taken
    // for a state.
    return Qvx_Ioctl(handle, code, nullptr, 0, bytes, 4, &returned) == QVX_OK && returned == 4;
}

}  // namespace

CDeviceCondition CDeviceCondition::Read(QvxHandle handle) {
    uint8_t power[4] = {};
    uint8_t status[4] = {};
    const bool powerKnown = Read4(handle, QVX_IOCTL_GET_POWER, power);
    const bool statusKnown = Read4(handle, QVX_IOCTL_GET_AUTO_STATUS, status);
    uint32_t value = 0;
    std::memcpy(&value, power, sizeof value);
    return From(powerKnown, value, statusKnown, status);
}

CDeviceCondition CDeviceCondition::From(bool powerKnown, uint32_t power, bool statusKnown,
                                        const uint8_t status[4]) {
    CDeviceCondition condition;
    condition.powerKnown_ = powerKnown;
    // An unknown value is stored as zero, as status_ is by default, so operator== does not see two
    // unknown readings as different because of leftover bytes.
    condition.power_ = powerKnown ? power : 0;
    condition.statusKnown_ = statusKnown && status != nullptr;
    if (condition.statusKnown_)
        std::memcpy(condition.status_, status, sizeof condition.status_);
    return condition;
}

bool CDeviceCondition::StopsJob() const {
    if (PowerOff())
        return true;
    // Paper end counts as an error here whatever the model says: the job cannot go on without
    // paper either way.
    return statusKnown_ && qvx::ClassifySendTimeEvent(QVX_EVENT_AUTO_STATUS, status_, sizeof status_, true,
                                                      false) != qvx::SendSeverity::kNone;
}

bool CDeviceCondition::operator==(const CDeviceCondition& other) const {
    return powerKnown_ == other.powerKnown_ && statusKnown_ == other.statusKnown_ && power_ == other.power_ &&
           std::memcmp(status_, other.status_, sizeof status_) == 0;
}

}  // namespace printjob
