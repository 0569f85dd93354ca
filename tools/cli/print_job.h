// `quorvex print`: a print file as an asynchronous job, with its progress as the device confirms
// each page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "quorvex/quorvex.h"

enum class ProgressStyle { kBar, kLines, kJson };

enum class JobOutcome {
    kPrinted,  // the device confirmed the last page
    kFailed,   // not started, not sent, or not confirmed in time
    kStopped,  // stopped by a device error and not restarted (no wait asked for, or no recovery)
};

struct JobOptions {
    ProgressStyle style = ProgressStyle::kLines;
    uint32_t timeoutMs = 60000;
    // On a stop: wait for the device to recover and restart the job (it is printed again from
    // the page that was not confirmed), or give up at once.
    bool waitForRecovery = true;
    // Called once the cause of a stop has been reported, before the wait for recovery (the demo
    // clears the fault it caused there).
    std::function<void()> onStopped;
};

// Runs one job on an open, locked handle: starts it with reprint on, sends the data page by page
// (a page ends with ETB, 17h), ends it and waits until the device has confirmed the whole job.
// Progress goes to standard output in the given style, the cause of a stop in words to standard
// error.
JobOutcome PrintAsJob(QvxHandle handle, uint32_t jobId, const std::string& data, const JobOptions& options);
