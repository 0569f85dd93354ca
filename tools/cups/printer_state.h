// CPrinterState: the device's condition as the printer-state-reasons a CUPS backend reports with
// STATE: lines, and as the state bits of the side channel. Pure: conditions in, lines out.
//
//   cover-open-report    the cover is open
//   media-empty-error    the paper has run out
//   media-low-report     the paper is near its end
//   offline-report       the printer is switched off, unreachable, or offline for no other cause
//   other-error          a cutter error (also a mechanical or an unrecoverable one)
#pragma once

#include <set>
#include <string>
#include <vector>

#include "device_condition.h"

class CPrinterState {
  public:
    CPrinterState() = default;
    virtual ~CPrinterState() = default;

    static std::set<std::string> Reasons(const printjob::CDeviceCondition& condition);
    // CUPS_SC_STATE_* bits for CUPS_SC_CMD_GET_STATE.
    static int SideChannelState(const printjob::CDeviceCondition& condition, bool busy);

    // The STATE: lines that take the reported reasons from what was reported last to those of
    // condition (none when nothing changed).
    std::vector<std::string> Update(const printjob::CDeviceCondition& condition);
    // The line that takes back every reason reported (none when there is none).
    std::vector<std::string> Clear();
    const std::set<std::string>& Reported() const { return reported_; }

  private:
    std::set<std::string> reported_;
};
