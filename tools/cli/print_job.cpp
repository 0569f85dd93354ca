#include "print_job.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <thread>

#include "common/result_text.h"
#include "device/analyse_command.h"
#include "device/send_error_severity.h"
#include "event_text.h"

namespace {

using Clock = std::chrono::steady_clock;

struct JobEvent {
    uint32_t code = 0, job = 0, value3 = 0, value4 = 0;
    double at = 0;
};

// The job events of the callback thread, handed to the waiting main thread in order.
struct JobWatch {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<JobEvent> pending;
    Clock::time_point start = Clock::now();
    uint32_t job = 0;
};

uint32_t OnJobEvent(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    auto* watch = reinterpret_cast<JobWatch*>(context);
    if (kind != QVX_EVENT_JOB || size != 20)
        return 0;
    uint32_t v[5];
    std::memcpy(v, data, sizeof v);
    std::lock_guard<std::mutex> hold(watch->mutex);
    if (v[1] != watch->job)
        return 0;
    JobEvent event{v[0], v[1], v[3], v[4],
                   std::chrono::duration<double>(Clock::now() - watch->start).count()};
    watch->pending.push_back(event);
    watch->changed.notify_all();
    return 0;
}

// The data cut into pages the way the library cuts them: each piece ends with its ETB.
std::vector<std::string> Pages(const std::string& data) {
    std::vector<std::string> pages;
    qvx::CAnalyseCommand analyser;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    size_t begin = 0, at = 0;
    while (at < data.size()) {
        uint32_t type = 0;
        at += analyser.CutChunk(bytes + at, uint32_t(data.size() - at), &type);
        if (type == qvx::CAnalyseCommand::kTypePageEnd) {
            pages.push_back(data.substr(begin, at - begin));
            begin = at;
        }
    }
    if (begin < data.size())
        pages.push_back(data.substr(begin));
    return pages;
}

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
                if (e.code == QVX_JOB_EVENT_PRINTED || e.code == QVX_JOB_EVENT_STOPPED)
                    std::printf("\n");
                break;
        }
        std::fflush(stdout);
    }

  private:
    void Bar() {
        const int width = 30;
        const int filled = pages_ == 0 ? width : int(width * confirmed_ / pages_);
        std::printf("\r[%.*s%.*s] pages %zu/%zu confirmed, %zu/%zu bytes sent", filled,
                    "##############################", width - filled, "..............................",
                    confirmed_, pages_, sent_, bytes_);
    }
    ProgressStyle style_;
    uint32_t job_;
    size_t pages_, bytes_, sent_ = 0, confirmed_ = 0;
};

uint32_t JobControl(QvxHandle handle, uint32_t operation, uint32_t job) {
    const uint32_t input[2] = {operation, job};
    return Qvx_Ioctl(handle, QVX_IOCTL_SEND_JOB, input, sizeof input, nullptr, 0, nullptr);
}

}  // namespace

namespace {

bool Read4(QvxHandle handle, uint32_t code, uint8_t* bytes) {
    uint64_t returned = 0;
    return Qvx_Ioctl(handle, code, nullptr, 0, bytes, 4, &returned) == QVX_OK && returned == 4;
}

// What the device reported last, in words: why the job stopped.
std::string StopCause(QvxHandle handle) {
    uint8_t power[4] = {};
    uint8_t status[4] = {};
    if (Read4(handle, QVX_IOCTL_GET_POWER, power) && power[0] > 1)
        return DescribeEvent(QVX_EVENT_POWER, power, 4);
    if (Read4(handle, QVX_IOCTL_GET_AUTO_STATUS, status))
        return DescribeAutoStatus(status, 4);
    return "no status from the device";
}

// The device is back: power on and nothing in its automatic status that would stop a job.
bool Recovered(QvxHandle handle) {
    uint8_t power[4] = {};
    uint8_t status[4] = {};
    if (Read4(handle, QVX_IOCTL_GET_POWER, power) && power[0] > 1)
        return false;
    return !Read4(handle, QVX_IOCTL_GET_AUTO_STATUS, status) ||
           qvx::ClassifySendTimeEvent(0x50001, status, 4, true, false) == qvx::SendSeverity::kNone;
}

bool WaitRecovered(QvxHandle handle, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        if (Recovered(handle))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace

JobOutcome PrintAsJob(QvxHandle handle, uint32_t jobId, const std::string& data, const JobOptions& options) {
    JobWatch watch;
    watch.job = jobId;
    Qvx_RegisterCallback(handle, QVX_EVENT_JOB, OnJobEvent, uint64_t(uintptr_t(&watch)));
    const std::vector<std::string> pages = Pages(data);
    Progress progress(options.style, jobId, pages.size(), data.size());
    JobOutcome outcome = JobOutcome::kFailed;
    uint32_t result = JobControl(handle, QVX_JOB_START, jobId);
    if (result != QVX_OK) {
        std::fprintf(stderr, "quorvex: the job could not start: %s\n",
                     qvxtool::LibraryResultText(result).c_str());
    } else {
        // A page the device did not confirm is printed again after a stop, never one it did.
        JobControl(handle, QVX_JOB_ENABLE_REPRINT, jobId);
        size_t sent = 0;
        for (const std::string& page : pages) {
            uint64_t written = 0;
            result = Qvx_SendReceive(handle, page.data(), page.size(), &written, 0, 0, nullptr, 0, nullptr);
            if (result != QVX_OK) {
                std::fprintf(stderr, "quorvex: sending failed: %s\n",
                             qvxtool::LibraryResultText(result).c_str());
                break;
            }
            sent += page.size();
            progress.Sent(sent, std::chrono::duration<double>(Clock::now() - watch.start).count());
        }
        if (result == QVX_OK)
            result = JobControl(handle, QVX_JOB_END, jobId);
        if (result == QVX_OK) {
            auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
            bool done = false;
            std::unique_lock<std::mutex> hold(watch.mutex);
            while (!done) {
                if (!watch.changed.wait_until(hold, deadline, [&] { return !watch.pending.empty(); }))
                    break;
                JobEvent event = watch.pending.front();
                watch.pending.pop_front();
                hold.unlock();
                progress.Event(event);
                if (event.code == QVX_JOB_EVENT_PRINTED) {
                    outcome = JobOutcome::kPrinted;
                    done = true;
                } else if (event.code == QVX_JOB_EVENT_STOPPED) {
                    std::fprintf(stderr, "quorvex: the printer stopped the job: %s\n",
                                 StopCause(handle).c_str());
                    if (options.onStopped)
                        options.onStopped();
                    if (!options.waitForRecovery) {
                        outcome = JobOutcome::kStopped;
                        done = true;
                    } else if (!WaitRecovered(handle, deadline)) {
                        std::fprintf(stderr, "quorvex: the printer did not recover in time\n");
                        outcome = JobOutcome::kStopped;
                        done = true;
                    } else {
                        std::fprintf(stderr, "quorvex: the printer is ready again: restarting the job\n");
                        JobControl(handle, QVX_JOB_RESTART, jobId);
                        // The time the device was stopped does not count against the job.
                        deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
                    }
                }
                hold.lock();
            }
            if (!done)
                std::fprintf(stderr, "\nquorvex: the device did not confirm the job in time\n");
        }
        if (outcome != JobOutcome::kPrinted)
            JobControl(handle, QVX_JOB_CANCEL, jobId);
    }
    Qvx_UnRegisterCallback(handle, QVX_EVENT_JOB, OnJobEvent, uint64_t(uintptr_t(&watch)));
    return outcome;
}
