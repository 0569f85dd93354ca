// CJobRunner: one asynchronous job through the library, from start to the device's confirmation
// of its last page, on an open and locked handle. The job is started with reprint on and its data
// is handed over piece by piece as its source yields it (a page ends with ETB, 17h). When the
// device stops the job (cover open, paper end, power off, ...) the runner reports the cause,
// waits until the device has recovered and restarts the job, which prints again from the page
// that was not confirmed; a cancel request cancels the job in the library. Progress and the
// device's condition go to hooks: the runner writes nothing itself.
//
// Thread safety: one Run at a time per runner; the hooks are called on the thread of Run. The
// cancel flag may be set from any thread or a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "device_condition.h"
#include "quorvex/quorvex.h"

namespace printjob {

// A job event of the library (QVX_EVENT_JOB), with the time it came since the run began.
struct JobEvent {
    uint32_t code = 0, job = 0, value3 = 0, value4 = 0;
    double at = 0;
};

enum class SourceResult {
    kPiece,    // piece holds the next bytes of the job, whole commands
    kWaiting,  // nothing arrived within the wait: ask again
    kEnd,      // the job's data are complete
    kFailed,   // the data cannot be read; the source's words are in piece
};
// Yields the job's data; waits at most waitMs for more.
using JobSource = std::function<SourceResult(std::string* piece, uint32_t waitMs)>;

enum class JobOutcome {
    kPrinted,    // the device confirmed the last page
    kFailed,     // not started, not sent, data unreadable, or not confirmed in time
    kStopped,    // stopped by the device and not restarted (no wait asked for, or no recovery in time)
    kCancelled,  // the cancel flag was set; the job was cancelled in the library
};

struct JobOptions {
    // How long the device may take to confirm the job after its end without news (a page
    // confirmed or data handed over gives it the time again); the time a stopped job waits, and
    // the time the device reports a condition that stops jobs, does not count. The times are
    // milliseconds of the library's clock (its time scale, QUORVEX_TIME_SCALE, applies).
    uint32_t timeoutMs = 60000;
    // On a stop: wait for the device to recover and restart the job, or give up at once.
    bool waitForRecovery = true;
    // How long a stopped job waits for the device to recover; 0 waits until cancelled.
    uint32_t recoveryTimeoutMs = 60000;
    // Set (from any thread, or a signal handler) to cancel the job.
    const std::atomic<bool>* cancel = nullptr;
    // How often the device's condition is looked at while the job runs.
    uint32_t pollMs = 200;
    // Jobs beyond this size are not taken: the library counts a job's bytes in 32 bits.
    uint64_t maxBytes = uint64_t(1) << 30;
};

struct JobHooks {
    std::function<void(uint64_t bytesHanded, double at)> sent;
    std::function<void(const JobEvent&)> event;
    // The device stopped the job; the condition names the cause. Called before the wait.
    std::function<void(const CDeviceCondition&)> stopped;
    // The device recovered; the job is restarted right after.
    std::function<void(const CDeviceCondition&)> recovered;
    // The device's condition changed while the job ran (also the first reading).
    std::function<void(const CDeviceCondition&)> condition;
};

struct JobResult {
    JobOutcome outcome = JobOutcome::kFailed;
    uint32_t result = QVX_OK;  // the library's result where a call failed, else QVX_OK
    std::string problem;       // what went wrong, in words, without the result (empty when printed)
    uint64_t bytes = 0;        // bytes handed to the library
    uint32_t pagesConfirmed = 0;
    bool started = false;  // the library took the job (some of it may be on paper)
};

class CJobRunner {
  public:
    CJobRunner(QvxHandle handle, uint32_t jobId);
    virtual ~CJobRunner();
    CJobRunner(const CJobRunner&) = delete;
    CJobRunner& operator=(const CJobRunner&) = delete;

    JobResult Run(const JobSource& source, const JobOptions& options, const JobHooks& hooks);

    // A source over data that are all in memory, cut into pieces as the library cuts them.
    static JobSource FromData(const std::string& data);

  private:
    static uint32_t OnJobEvent(uint64_t context, uint32_t kind, const void* data, uint32_t size);
    uint32_t Control(uint32_t operation);
    double Seconds() const;
    bool Cancelled(const JobOptions& options) const;
    // Waits up to ms for a job event; true with one taken.
    bool NextEvent(uint32_t ms, JobEvent* event);
    void WatchCondition(const JobHooks& hooks);
    // A stop: report it, wait for recovery, restart. False when the job is not going on.
    bool HandleStop(const JobOptions& options, const JobHooks& hooks, JobResult* result);
    // One job event; false when the job is over (result says how).
    bool HandleEvent(const JobEvent& event, const JobOptions& options, const JobHooks& hooks,
                     JobResult* result);

    QvxHandle handle_;
    uint32_t jobId_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<JobEvent> pending_;
    std::chrono::steady_clock::time_point start_;
    CDeviceCondition lastCondition_;
    bool conditionSeen_ = false;
};

}  // namespace printjob
