#include "print_job.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "device/analyse_command.h"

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

bool PrintAsJob(QvxHandle handle, uint32_t jobId, const std::string& data, ProgressStyle style,
                uint32_t timeoutMs) {
    JobWatch watch;
    watch.job = jobId;
    Qvx_RegisterCallback(handle, QVX_EVENT_JOB, OnJobEvent, uint64_t(uintptr_t(&watch)));
    const std::vector<std::string> pages = Pages(data);
    Progress progress(style, jobId, pages.size(), data.size());
    bool printed = false;
    uint32_t result = JobControl(handle, QVX_JOB_START, jobId);
    if (result != QVX_OK) {
        std::fprintf(stderr, "quorvex: the job could not start, result 0x%08x%s\n", result,
                     result == QVX_E_SEND_BUSY ? " (device not ready, or busy)" : "");
    } else {
        size_t sent = 0;
        for (const std::string& page : pages) {
            uint64_t written = 0;
            result = Qvx_SendReceive(handle, page.data(), page.size(), &written, 0, 0, nullptr, 0, nullptr);
            if (result != QVX_OK) {
                std::fprintf(stderr, "quorvex: sending failed, result 0x%08x\n", result);
                break;
            }
            sent += page.size();
            progress.Sent(sent, std::chrono::duration<double>(Clock::now() - watch.start).count());
        }
        if (result == QVX_OK)
            result = JobControl(handle, QVX_JOB_END, jobId);
        if (result == QVX_OK) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            bool done = false;
            std::unique_lock<std::mutex> hold(watch.mutex);
            while (!done) {
                if (!watch.changed.wait_until(hold, deadline, [&] { return !watch.pending.empty(); }))
                    break;
                JobEvent event = watch.pending.front();
                watch.pending.pop_front();
                hold.unlock();
                progress.Event(event);
                hold.lock();
                printed = event.code == QVX_JOB_EVENT_PRINTED;
                done = printed || event.code == QVX_JOB_EVENT_STOPPED;
            }
            if (!done)
                std::fprintf(stderr, "\nquorvex: the device did not confirm the job in time\n");
        }
        if (!printed)
            JobControl(handle, QVX_JOB_CANCEL, jobId);
    }
    Qvx_UnRegisterCallback(handle, QVX_EVENT_JOB, OnJobEvent, uint64_t(uintptr_t(&watch)));
    return printed;
}
