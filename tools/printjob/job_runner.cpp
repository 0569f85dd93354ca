/*
 * Carries one print job from start to confirmation: Run starts it, sends the pieces a JobSource
 * delivers, ends it and waits for the device to report it printed. Job events reach OnJobEvent,
 * which only queues them under mutex_; Run takes them out with NextEvent and acts on them in
 * HandleEvent, so the hooks are called from Run's own thread. Beside the events, WatchCondition
 * polls the device state, which HandleStop uses to wait for recovery. A started job that does not
 * end as printed is cancelled.
 */
#include "job_runner.h"

#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "unit_cutter.h"

namespace printjob {
namespace {

using Clock = std::chrono::steady_clock;

// What failed, in words; the result code goes beside it in JobResult::result.
std::string Result(const char* what, uint32_t result) {
    return std::string(what) + (result == QVX_E_SEND_BUSY ? " (the device is not ready, or busy)" : "");
}

}  // namespace

CJobRunner::CJobRunner(QvxHandle handle, uint32_t jobId) : handle_(handle), jobId_(jobId) {}

CJobRunner::~CJobRunner() = default;

JobSource CJobRunner::FromData(const std::string& data) {
    // Shared ownership keeps the cutter alive after this function returns. Copies of the source
    // use the same cutter, so the data is delivered once and not once per copy.
    auto cutter = std::make_shared<CUnitCutter>();
    cutter->Append(data.data(), data.size());
    return [cutter](std::string* piece, uint32_t) {
        return cutter->TakePiece(piece, true) ? SourceResult::kPiece : SourceResult::kEnd;
    };
}

uint32_t CJobRunner::OnJobEvent(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    auto* runner = reinterpret_cast<CJobRunner*>(context);
    // The payload is five 32-bit words, 20 bytes; another size is ignored so that the copy below
    // cannot read past the data. Copying also avoids assuming that data is aligned.
    if (kind != QVX_EVENT_JOB || size != 20 || data == nullptr)
        return 0;
    uint32_t v[5];
    std::memcpy(v, data, sizeof v);
    // The second word is the job number, and events of other jobs are dropped here.
    if (v[1] != runner->jobId_)
        return 0;
    std::lock_guard<std::mutex> hold(runner->mutex_);
    runner->pending_.push_back(JobEvent{v[0], v[1], v[3], v[4], runner->Seconds()});
    runner->changed_.notify_all();
    return 0;
}

uint32_t CJobRunner::Control(uint32_t operation) {
    const uint32_t input[2] = {operation, jobId_};
    return Qvx_Ioctl(handle_, QVX_IOCTL_SEND_JOB, input, sizeof input, nullptr, 0, nullptr);
}

double CJobRunner::Seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

bool CJobRunner::Cancelled(const JobOptions& options) const {
    return options.cancel != nullptr && options.cancel->load();
}

// With ms at 0 this only looks at the queue. The predicate is tested before waiting, so an event
// that is already queued returns at once, and a spurious wake-up is not taken for an event.
bool CJobRunner::NextEvent(uint32_t ms, JobEvent* event) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !pending_.empty(); }))
        return false;
    *event = pending_.front();
    pending_.pop_front();
    return true;
}

void CJobRunner::WatchCondition(const JobHooks& hooks) {
    const CDeviceCondition now = CDeviceCondition::Read(handle_);
    // The first look of a run calls the hook whatever the state is; later looks call it only on a
    // change.
    if (conditionSeen_ && now == lastCondition_)
        return;
    conditionSeen_ = true;
    lastCondition_ = now;
    if (hooks.condition)
        hooks.condition(now);
}

// Returns true when the job was restarted and Run should go on. On false the run ends, with the
// reason in result where there is one to give.
bool CJobRunner::HandleStop(const JobOptions& options, const JobHooks& hooks, JobResult* result) {
    // The stop comes from a device event that the latest-status reads already hold.
    WatchCondition(hooks);
    if (hooks.stopped)
        hooks.stopped(lastCondition_);
    if (!options.waitForRecovery) {
        result->outcome = JobOutcome::kStopped;
        result->problem = "the printer stopped the job";
        return false;
    }
    // A recovery timeout of 0 means waiting without limit, until the device recovers or the job is
    // cancelled.
    const auto deadline =
        options.recoveryTimeoutMs == 0
            ? Clock::time_point::max()
            : Clock::now() + std::chrono::milliseconds(qvx::ScaledToRealMs(options.recoveryTimeoutMs));
    // WatchCondition refreshes lastCondition_ on each pass, which is what ends this loop. If the
    // fault has already gone, the restart follows at once.
    while (lastCondition_.StopsJob()) {
        if (Cancelled(options)) {
            result->outcome = JobOutcome::kCancelled;
            return false;
        }
        if (Clock::now() >= deadline) {
            result->outcome = JobOutcome::kStopped;
            result->problem = "the printer did not recover in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pollMs));
        WatchCondition(hooks);
    }
    if (hooks.recovered)
        hooks.recovered(lastCondition_);
    const uint32_t r = Control(QVX_JOB_RESTART);
    if (r != QVX_OK) {
        result->result = r;
        result->problem = Result("the job could not be restarted", r);
        return false;
    }
    return true;
}

// The return value tells Run whether to continue: a printed job ends it with true success, a stop
// leaves the decision to HandleStop, and unknown codes are passed over.
bool CJobRunner::HandleEvent(const JobEvent& event, const JobOptions& options, const JobHooks& hooks,
                             JobResult* result) {
    if (hooks.event)
        hooks.event(event);
    switch (event.code) {
        case QVX_JOB_EVENT_PAGE_PRINTED:
            result->pagesConfirmed = event.value3;
            return true;
        case QVX_JOB_EVENT_PRINTED:
            result->outcome = JobOutcome::kPrinted;
            result->problem.clear();
            return false;
        case QVX_JOB_EVENT_STOPPED:
            return HandleStop(options, hooks, result);
        default:
            return true;
    }
}

JobResult CJobRunner::Run(const JobSource& source, const JobOptions& options, const JobHooks& hooks) {
    start_ = Clock::now();
    // Clears what an earlier Run left, so old events are not handled again and the first condition
    // is reported anew.
    conditionSeen_ = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_.clear();
    }
    JobResult result;
    // Registered before the start so that an event sent right after it is not lost. The context is
    // this object's address, so both ways out below unregister before returning.
    Qvx_RegisterCallback(handle_, QVX_EVENT_JOB, OnJobEvent, uint64_t(uintptr_t(this)));
    uint32_t r = Control(QVX_JOB_START);
    if (r != QVX_OK) {
        result.result = r;
        result.problem = Result("the job could not start", r);
        Qvx_UnRegisterCallback(handle_, QVX_EVENT_JOB, OnJobEvent, uint64_t(uintptr_t(this)));
        return result;
    }
    result.started = true;
    // A page the device did not confirm is printed again after a stop, never one it did.
    Control(QVX_JOB_ENABLE_REPRINT);
    WatchCondition(hooks);
    bool ended = false;
    bool going = true;
    auto deadline = Clock::time_point::max();
    auto nextLook = Clock::now() + std::chrono::milliseconds(options.pollMs);
    // Does nothing until the job has been ended, because the confirmation time counts only once
    // all data is handed over. After that each confirmed page grants a full new timeoutMs, so a
    // long job does not time out while pages keep coming.
    const auto giveTime = [&] {
        if (ended)
            deadline = Clock::now() + std::chrono::milliseconds(qvx::ScaledToRealMs(options.timeoutMs));
    };
    while (going) {
        if (Cancelled(options)) {
            result.outcome = JobOutcome::kCancelled;
            break;
        }
        JobEvent event;
        if (NextEvent(0, &event)) {
            going = HandleEvent(event, options, hooks, &result);
            // HandleStop may have waited a long time for a person, so the old deadline could
            // already have passed when it returns.
            if (going && (event.code == QVX_JOB_EVENT_PAGE_PRINTED || event.code == QVX_JOB_EVENT_STOPPED))
                giveTime();
            continue;
        }
        if (Clock::now() >= nextLook) {
            WatchCondition(hooks);
            nextLook = Clock::now() + std::chrono::milliseconds(options.pollMs);
            // A device that reports what stops it (the cover open, no paper) holds the job
            // before its stop event comes, or without one when it was so before the job began:
            // it waits for a person as a stopped job does, and that wait is not the device
            // failing to answer.
            if (lastCondition_.StopsJob())
                giveTime();
        }
        if (ended) {
            // Waits up to pollMs for an event, which keeps the loop from spinning, and looks at
            // the deadline only if none came.
            if (NextEvent(options.pollMs, &event)) {
                going = HandleEvent(event, options, hooks, &result);
                if (going &&
                    (event.code == QVX_JOB_EVENT_PAGE_PRINTED || event.code == QVX_JOB_EVENT_STOPPED))
                    giveTime();
            } else if (Clock::now() >= deadline) {
                result.problem = "the device did not confirm the job in time";
                going = false;
            }
            continue;
        }
        std::string piece;
        switch (source(&piece, options.pollMs)) {
            // Nothing to send yet; the next pass looks at cancellation, events and the device
            // state before asking the source again.
            case SourceResult::kWaiting:
                break;
            case SourceResult::kFailed:
                // On failure the source uses piece for its message instead of data.
                result.problem = piece;
                going = false;
                break;
            case SourceResult::kEnd:
                r = Control(QVX_JOB_END);
                if (r != QVX_OK) {
                    result.result = r;
                    result.problem = Result("the job could not be ended", r);
                    going = false;
                }
                ended = true;
                giveTime();
                break;
            case SourceResult::kPiece: {
                // Tested before sending, so the piece that would cross the limit is not sent; a
                // job of exactly maxBytes passes. The shift turns bytes into MiB, 67108864 into
                // 64.
                if (result.bytes + piece.size() > options.maxBytes) {
                    result.problem = "the job is larger than " + std::to_string(options.maxBytes >> 20) +
                                     " MiB, more than the library takes in one job";
                    going = false;
                    break;
                }
                uint64_t written = 0;
                r = Qvx_SendReceive(handle_, piece.data(), piece.size(), &written, 0, 0, nullptr, 0, nullptr);
                if (r != QVX_OK) {
                    result.result = r;
                    result.problem = Result("sending failed", r);
                    going = false;
                    break;
                }
                result.bytes += piece.size();
                if (hooks.sent)
                    hooks.sent(result.bytes, Seconds());
                break;
            }
        }
    }
    // Reached only when the start succeeded, so failures, timeouts, stops and cancellation all
    // withdraw the job from the device here.
    if (result.outcome != JobOutcome::kPrinted)
        Control(QVX_JOB_CANCEL);
    Qvx_UnRegisterCallback(handle_, QVX_EVENT_JOB, OnJobEvent, uint64_t(uintptr_t(this)));
    return result;
}

}  // namespace printjob
