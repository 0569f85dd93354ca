/*
 * Runs a print file as a job and reports its progress. PrintAsJob counts the pages in advance,
 * sets up a Progress and hands the data to CJobRunner with hooks that feed it. Progress keeps the
 * bytes sent and the pages confirmed, and writes them to standard output in the chosen style;
 * causes and failures go to standard error. The runner's result is then mapped to the outcome that
 * the command turns into its exit code.
 */
#include "print_job.h"

#include <cstdio>
#include <string>

#include "common/result_text.h"
#include "event_text.h"
#include "job_runner.h"
#include "unit_cutter.h"

namespace {

using printjob::JobEvent;

// These words are also the "event" field of the JSON output, so scripts may depend on them. A code
// without a word becomes "other", and the JSON line still carries its number.
const char* EventName(uint32_t code) {
    switch (code) {
        case QVX_JOB_EVENT_ACCEPTED:
            return "accepted";
        case QVX_JOB_EVENT_SENT:
            return "sent";
        case QVX_JOB_EVENT_PRINTED:
            return "printed";
        case QVX_JOB_EVENT_STOPPED:
            return "stopped";
        case QVX_JOB_EVENT_PAGE_PRINTED:
            return "page printed";
        default:
            return "other";
    }
}

class Progress {
  public:
    Progress(ProgressStyle style, uint32_t job, size_t pages, size_t bytes)
        : style_(style), job_(job), pages_(pages), bytes_(bytes) {}

    // Prints nothing in the JSON style, which has one object per job event only.
    void Sent(size_t bytes, double at) {
        sent_ = bytes;
        if (style_ == ProgressStyle::kBar)
            Bar();
        else if (style_ == ProgressStyle::kLines)
            std::printf("[%7.3f s] job %u: %zu of %zu bytes handed to the library\n", at, job_, sent_,
                        bytes_);
        std::fflush(stdout);
    }
    void Event(const JobEvent& e) {
        // The page number is taken from the event rather than counted up, so a page reported again
        // after a restart is not counted twice.
        if (e.code == QVX_JOB_EVENT_PAGE_PRINTED)
            confirmed_ = e.value3;
        if (e.code == QVX_JOB_EVENT_PRINTED)
            confirmed_ = pages_;
        switch (style_) {
            case ProgressStyle::kJson:
                std::printf("{\"job\":%u,\"event\":\"%s\",\"code\":%u,\"time\":%.3f", e.job,
                            EventName(e.code), e.code, e.at);
                if (e.code == QVX_JOB_EVENT_PAGE_PRINTED)
                    std::printf(",\"page\":%u", e.value3);
                std::printf(",\"pages\":%zu,\"bytes\":%zu}\n", pages_, bytes_);
                break;
            case ProgressStyle::kLines:
                if (e.code == QVX_JOB_EVENT_PAGE_PRINTED)
                    std::printf("[%7.3f s] job %u: page %u of %zu printed\n", e.at, e.job, e.value3, pages_);
                else
                    std::printf("[%7.3f s] job %u: %s\n", e.at, e.job, EventName(e.code));
                break;
            case ProgressStyle::kBar:
                Bar();
                // Bar leaves the cursor on its line. These two events end that line, so that what
                // is printed next starts on a new one.
                if (e.code == QVX_JOB_EVENT_PRINTED || e.code == QVX_JOB_EVENT_STOPPED)
                    std::printf("\n");
                break;
        }
        std::fflush(stdout);
    }

  private:
    void Bar() {
        const int width = 30;
        // Whole cells, rounded down: 1 of 3 pages fills 30 * 1 / 3 = 10 of 30. A job without pages
        // shows a full bar, which also avoids a division by zero. Both strings below must be at
        // least width characters long.
        const int filled = pages_ == 0 ? width : int(width * confirmed_ / pages_);
        std::printf("\r[%.*s%.*s] pages %zu/%zu confirmed, %zu/%zu bytes sent", filled,
                    "##############################", width - filled, "..............................",
                    confirmed_, pages_, sent_, bytes_);
    }
    ProgressStyle style_;
    uint32_t job_;
    size_t pages_, bytes_, sent_ = 0, confirmed_ = 0;
};

// What the device reported last, in words: why the job stopped.
std::string StopCause(const printjob::CDeviceCondition& condition) {
    // Power is looked at first; when the device is off, its last status block is not consulted.
    if (condition.PowerOff()) {
        const uint32_t power = condition.Power();
        return DescribeEvent(QVX_EVENT_POWER, &power, sizeof power);
    }
    if (condition.StatusKnown())
        return DescribeAutoStatus(condition.Status(), 4);
    return "no status from the device";
}

}  // namespace

JobOutcome PrintAsJob(QvxHandle handle, uint32_t jobId, const std::string& data, const JobOptions& options) {
    printjob::CJobRunner runner(handle, jobId);
    const printjob::JobSource source = printjob::CJobRunner::FromData(data);
    size_t pages = 0;
    {
        // The page count for the progress: the pieces that end with a page mark, and a last
        // piece without one.
        printjob::CUnitCutter cutter;
        cutter.Append(data.data(), data.size());
        std::string piece;
        bool pageEnd = false, lastEnded = true;
        // A page mark between "A" and "B" gives one piece that ends a page and one that does not,
        // so 1 + 1 = 2 pages. Data that end with a page mark add nothing after the loop, and empty
        // data count as 0 pages.
        while (cutter.TakePiece(&piece, true, &pageEnd)) {
            pages += pageEnd ? 1 : 0;
            lastEnded = pageEnd;
        }
        pages += lastEnded ? 0 : 1;
    }
    Progress progress(options.style, jobId, pages, data.size());
    printjob::JobOptions run;
    run.timeoutMs = options.timeoutMs;
    run.waitForRecovery = options.waitForRecovery;
    // The wait for recovery gets the same limit as the job itself.
    run.recoveryTimeoutMs = options.timeoutMs;
    printjob::JobHooks hooks;
    // The hooks hold references to progress and options, so both must live as long as the runner
    // may call them.
    hooks.sent = [&progress](uint64_t bytes, double at) { progress.Sent(size_t(bytes), at); };
    hooks.event = [&progress](const JobEvent& event) { progress.Event(event); };
    // The cause is printed before onStopped runs, since that callback may clear the very condition
    // being reported.
    hooks.stopped = [&options](const printjob::CDeviceCondition& condition) {
        std::fprintf(stderr, "quorvex: the printer stopped the job: %s\n", StopCause(condition).c_str());
        if (options.onStopped)
            options.onStopped();
    };
    hooks.recovered = [](const printjob::CDeviceCondition&) {
        std::fprintf(stderr, "quorvex: the printer is ready again: restarting the job\n");
    };
    const printjob::JobResult result = runner.Run(source, run, hooks);
    switch (result.outcome) {
        case printjob::JobOutcome::kPrinted:
            return JobOutcome::kPrinted;
        case printjob::JobOutcome::kStopped:
            if (options.waitForRecovery)
                std::fprintf(stderr, "quorvex: the printer did not recover in time\n");
            return JobOutcome::kStopped;
        default:
            // A bar may still be open on the terminal here, hence the line break in front of the
            // message. The library's text is added only when a library call gave an error.
            std::fprintf(
                stderr, "%squorvex: %s%s\n", options.style == ProgressStyle::kBar ? "\n" : "",
                result.problem.c_str(),
                result.result != QVX_OK ? (": " + qvxtool::LibraryResultText(result.result)).c_str() : "");
            return JobOutcome::kFailed;
    }
}
