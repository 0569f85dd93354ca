#include "device/send_event.h"

#include <algorithm>
#include <new>

#include "platform/thread.h"
#include "quorvex/quorvex.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

constexpr uint32_t kSendTimeoutPassThrough = 0xFFFFFFFEu;
constexpr uint32_t kStopWaitMs = 5000;

struct SendThreadStart {
    std::shared_ptr<SendJob> job;
};

}  // namespace

CSendEvent::CSendEvent() = default;

CSendEvent::~CSendEvent() {
    Stop(handle_);
}

void CSendEvent::SetOwner(CSVTIF* service, CInstanceList* owner) {
    service_ = service;
    owner_ = owner;
}

void CSendEvent::Start(uint64_t handle) {
    handle_ = handle;
}

// Cancels every job and waits for its thread, so no SendThread outlives the binding it sends
// through.
void CSendEvent::Stop(uint64_t /*handle*/) {
    std::vector<std::shared_ptr<SendJob>> jobs;
    {
        ScopedLock hold(jobListLock_);
        jobs = jobs_;
    }
    for (const auto& job : jobs) {
        job->cancel = 1;
        if (service_ != nullptr && gServiceApi.SVT_CancelOperation != nullptr && job->phase == 1)
            gServiceApi.SVT_CancelOperation(service_->GetPortHandle(), kSvtCancelSend, job->id);
        WaitForSingleObject(job->thread, kStopWaitMs);
    }
}

uint32_t CSendEvent::GetState() {
    ScopedLock hold(stateLock_);
    return state_;
}

uint32_t CSendEvent::SendThread(void* argument) {
    std::unique_ptr<SendThreadStart> start(static_cast<SendThreadStart*>(argument));
    SendJob& job = *start->job;
    CSendEvent* engine = job.engine;
    if (job.cancel == 0 && engine->service_ != nullptr && gServiceApi.SVT_Send != nullptr) {
        job.phase = 1;
        if (gServiceApi.SVT_ResumeSending != nullptr)
            gServiceApi.SVT_ResumeSending(engine->service_->GetPortHandle());
        uint32_t sent = 0;
        const uint32_t result = engine->service_->SendData(0, job.id, kSendTimeoutPassThrough,
                                                           uint32_t(job.data.size()), job.data.data(), &sent);
        job.lastSendResult = result;
        job.sentBytes = sent;
    } else if (engine->service_ == nullptr || gServiceApi.SVT_Send == nullptr) {
        job.lastSendResult = QVX_E_NOT_AVAILABLE;
    }
    job.phase = 4;
    engine->JobEnded();
    return 0;
}

void CSendEvent::JobEnded() {
    ScopedLock hold(stateLock_);
    if (state_ == kStateWriting)
        state_ = kStateIdle;
}

uint32_t CSendEvent::WriteData(uint32_t jobId, const void* data, uint32_t size) {
    {
        ScopedLock hold(stateLock_);
        if (state_ == kStateAsync)
            return 0;  // asynchronous jobs come with the full engine; there is none to join
        if (state_ == kStateWriting)
            return QVX_E_SEND_BUSY;
        state_ = kStateWriting;
    }
    std::shared_ptr<SendJob> job;
    SendThreadStart* start = nullptr;
    try {
        job.reset(new (std::nothrow) SendJob);
        if (job) {
            job->id = jobId;
            job->engine = this;
            job->totalBytes = size;
            if (data != nullptr && size != 0)
                job->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
            start = new (std::nothrow) SendThreadStart{job};
        }
        if (start != nullptr) {
            ScopedLock hold(jobListLock_);
            jobs_.push_back(job);
            job->thread = BeginThread(SendThread, start);
        }
    } catch (const std::bad_alloc&) {
        // No room for the job's bytes or its place in the list: no job, as below.
        if (job)
            job->thread = kNullHandle;
    }
    if (start == nullptr || job->thread == kNullHandle) {
        delete start;
        if (job) {
            ScopedLock hold(jobListLock_);
            jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        }
        ScopedLock hold(stateLock_);
        state_ = kStateIdle;
        return QVX_E_INVALID_HANDLE;
    }
    return 0;
}

std::shared_ptr<SendJob> CSendEvent::FindJob(uint32_t jobId) {
    ScopedLock hold(jobListLock_);
    for (const auto& job : jobs_) {
        if (job->id == jobId)
            return job;
    }
    return nullptr;
}

uint32_t CSendEvent::CancelSending(uint32_t jobId) {
    std::shared_ptr<SendJob> job = FindJob(jobId);
    if (!job)
        return QVX_E_NO_SUCH_JOB;
    job->cancel = 1;
    if (job->phase == 1 && service_ != nullptr && gServiceApi.SVT_CancelOperation != nullptr)
        gServiceApi.SVT_CancelOperation(service_->GetPortHandle(), kSvtCancelSend, jobId);
    return 0;
}

void CSendEvent::RemoveWriteJob(uint32_t jobId) {
    std::shared_ptr<SendJob> removed;
    {
        ScopedLock hold(jobListLock_);
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if ((*it)->id == jobId && (*it)->kind == 1) {
                removed = *it;
                jobs_.erase(it);
                break;
            }
        }
    }
    if (removed && removed->thread != kNullHandle) {
        WaitForSingleObject(removed->thread, kInfinite);
        CloseHandle(removed->thread);
        removed->thread = kNullHandle;
    }
}

void CSendEvent::MarkAllJobsCancelled() {
    ScopedLock hold(jobListLock_);
    for (const auto& job : jobs_)
        job->cancel = 1;
}

}  // namespace qvx
