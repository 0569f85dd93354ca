// CDeviceCondition: what a port's device reports last (its power state and its automatic status
// block), read through the library, with the faults named one by one. Both the command-line
// client and the CUPS backend judge a stopped job by it: is the fault still there, and which.
#pragma once

#include <cstdint>

#include "quorvex/quorvex.h"

namespace printjob {

class CDeviceCondition {
  public:
    CDeviceCondition() = default;
    virtual ~CDeviceCondition() = default;

    // The latest power state and automatic status of the handle's port.
    static CDeviceCondition Read(QvxHandle handle);
    // For tests and for callers that already hold the values.
    static CDeviceCondition From(bool powerKnown, uint32_t power, bool statusKnown, const uint8_t status[4]);

    bool PowerKnown() const { return powerKnown_; }
    bool StatusKnown() const { return statusKnown_; }
    uint32_t Power() const { return power_; }
    const uint8_t* Status() const { return status_; }

    // Power off, or the port unavailable (the service has no connection to the device).
    bool PowerOff() const { return powerKnown_ && power_ >= 2; }
    bool CoverOpen() const { return statusKnown_ && (status_[0] & 0x20) != 0; }
    bool Offline() const { return statusKnown_ && (status_[0] & 0x08) != 0; }
    bool PaperEnd() const { return statusKnown_ && (status_[2] & 0x0C) != 0; }
    bool PaperLow() const { return statusKnown_ && (status_[2] & 0x03) != 0; }
    bool CutterError() const { return statusKnown_ && (status_[1] & 0x08) != 0; }
    // A mechanical or an unrecoverable error.
    bool OtherError() const { return statusKnown_ && (status_[1] & 0x24) != 0; }
    // The device would stop a job that is printed with reprint, or keep it stopped: power off,
    // or a status that the library's send-time check takes for a warning or an error.
    bool StopsJob() const;

    bool operator==(const CDeviceCondition& other) const;
    bool operator!=(const CDeviceCondition& other) const { return !(*this == other); }

  private:
    bool powerKnown_ = false;
    bool statusKnown_ = false;
    uint32_t power_ = 0;
    uint8_t status_[4] = {};
};

}  // namespace printjob
