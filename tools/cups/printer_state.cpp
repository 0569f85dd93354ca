/*
 * Translates a device condition into two CUPS views: reason keywords for STATE: lines and state
 * bits for a side-channel answer. Reasons and SideChannelState keep nothing between calls, while
 * Update and Clear work against reported_, the set last turned into lines. The caller must
 * therefore pass on their lines in order, as the set moves on whether or not they were sent.
 */
#include "printer_state.h"

#include <cups/sidechannel.h>

namespace {

std::string Join(const std::set<std::string>& reasons) {
    std::string text;
    for (const std::string& reason : reasons)
        text += (text.empty() ? "" : ",") + reason;
    return text;
}

// The printer reports itself offline for an open cover, a paper end or an error too: only an
// offline with none of them is a condition of its own.
bool OfflineAlone(const printjob::CDeviceCondition& c) {
    // Low paper is not among the causes, so an offline printer with low paper gets both
    // media-low-report and offline-report.
    return c.Offline() && !c.CoverOpen() && !c.PaperEnd() && !c.CutterError() && !c.OtherError();
}

}  // namespace

std::set<std::string> CPrinterState::Reasons(const printjob::CDeviceCondition& condition) {
    std::set<std::string> reasons;
    if (condition.PowerOff())
        return {"offline-report"};
    if (condition.CoverOpen())
        reasons.insert("cover-open-report");
    if (condition.PaperEnd())
        reasons.insert("media-empty-error");
    else if (condition.PaperLow())
        reasons.insert("media-low-report");
    if (condition.CutterError() || condition.OtherError())
        reasons.insert("other-error");
    if (OfflineAlone(condition))
        reasons.insert("offline-report");
    return reasons;
}

int CPrinterState::SideChannelState(const printjob::CDeviceCondition& condition, bool busy) {
    // CUPS defines the offline state as 0, which cannot be combined with other bits, so busy and
    // the paper state are left out.
    if (condition.PowerOff() || OfflineAlone(condition))
        return CUPS_SC_STATE_OFFLINE;
    int state = CUPS_SC_STATE_ONLINE;
    if (busy)
        state |= CUPS_SC_STATE_BUSY;
    if (condition.PaperEnd())
        state |= CUPS_SC_STATE_MEDIA_EMPTY;
    else if (condition.PaperLow())
        state |= CUPS_SC_STATE_MEDIA_LOW;
    if (condition.CoverOpen() || condition.CutterError() || condition.OtherError())
        state |= CUPS_SC_STATE_ERROR;
    return state;
}

std::vector<std::string> CPrinterState::Update(const printjob::CDeviceCondition& condition) {
    const std::set<std::string> now = Reasons(condition);
    std::set<std::string> gone, added;
    for (const std::string& reason : reported_)
        if (now.count(reason) == 0)
            gone.insert(reason);
    for (const std::string& reason : now)
        if (reported_.count(reason) == 0)
            added.insert(reason);
    std::vector<std::string> lines;
    // Going from an open cover to a paper end gives "STATE: -cover-open-report", then "STATE:
    // +media-empty-error". The sign makes CUPS change just the named reasons and keep the others.
    if (!gone.empty())
        lines.push_back("STATE: -" + Join(gone));
    if (!added.empty())
        lines.push_back("STATE: +" + Join(added));
    reported_ = now;
    return lines;
}

std::vector<std::string> CPrinterState::Clear() {
    std::vector<std::string> lines;
    if (!reported_.empty())
        lines.push_back("STATE: -" + Join(reported_));
    // With the set empty, the next Update adds again whatever still holds.
    reported_.clear();
    return lines;
}
