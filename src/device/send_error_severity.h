// How serious a device event is for the jobs being sent: the classification of the send-time error
// check. A pure function of the event and of the two things it depends on, so that the table can
// be tested case by case without a device.
#pragma once

#include <cstdint>

namespace qvx {

enum class SendSeverity : uint32_t {
    kNone = 0,
    kWarning = 1,  // stops an asynchronous job only when it is to be reprinted
    kError = 2,    // cancels a write job, stops an asynchronous job
};

// paperEndFail: the model's "PrintBehavior"/"PaperEndFail" is 1 (a paper end is an error).
// writeJobRunning: the engine is in state 1 (a write job runs).
SendSeverity ClassifySendTimeEvent(uint32_t kind, const void* data, uint32_t size, bool paperEndFail,
                                   bool writeJobRunning);

}  // namespace qvx
