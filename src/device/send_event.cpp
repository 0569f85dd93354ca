#include "device/send_event.h"

#include "device/send_pass_through.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "control/input_output_control.h"
#include "diag/trace.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "quorvex/quorvex.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

constexpr uint32_t kSendTimeoutPassThrough = 0xFFFFFFFEu;
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kNoticeStopWaitMs = 12000;
constexpr uint32_t kPowerPollMs = 500;
constexpr uint32_t kTurnPollMs = 100;
constexpr uint32_t kDataPollMs = 10;
constexpr uint32_t kPagePollMs = 200;
constexpr uint32_t kStoppedPollMs = 200;
// A process identifier answer that has not come within this many page polls is asked for again.
constexpr uint32_t kPidRepeatPolls = 10;
constexpr uint32_t kNullSendEveryPolls = 6;
constexpr uint32_t kNullSendTimeoutMs = 500;
constexpr uint32_t kInterludeLockMs = 2000;
constexpr uint32_t kLockRetryMs = 500;
constexpr uint32_t kRecoveryPauseMs = 200;
constexpr uint32_t kAsbRetryMs = 100;
constexpr uint32_t kCodeReadiness = 0x40040002;
constexpr uint32_t kJobEventKind = 0x20030001;
constexpr uint32_t kJobEventSize = 20;
constexpr uint32_t kPidDeliveryPage = 0x8;
constexpr uint32_t kPidDeliveryComplete = 0x2;
constexpr uint8_t kFormFeed = 0x0C;
// The device's power-off report: the event the reprint path names when it stops a job itself.
constexpr uint32_t kDummyErrorEvent = 0x50014;
constexpr size_t kMergeLimit = 64 * 1024;
constexpr uint32_t kSendSlice = 16 * 1024;
// The most a command can still be owed: the analyser's marker for a length not known yet.
constexpr uint32_t kMaxOwedFiller = 65536;

uint32_t Hx(uint64_t handle) {
    return uint32_t(handle);
}

struct ThreadStart {
    std::shared_ptr<SendJob> job;
};

}  // namespace

const uint32_t CSendEvent::kErrorCheckKinds[10] = {0x50001, 0x50002, 0x50006, 0x50022, 0x50021,
                                                   0x50008, 0x10001, 0x60001, 0x50015, 0x50014};

SendJob::SendJob() {
    wake = CreateEvent(false);
    pidEvent = CreateEvent(false);
}

SendJob::~SendJob() {
    CloseHandle(wake);
    CloseHandle(pidEvent);
    if (thread != kNullHandle)
        CloseHandle(thread);
}

// ---- job events ----

// The job events of one engine, delivered one after the other, so that a client sees them in the
// order the engine produced them. A delivery thread runs only while there are events to deliver:
// the first event of a burst starts it and it ends when it finds the queue empty, so an engine
// that has nothing to tell keeps no thread. Shared with that thread, which may outlive a Stop
// that gave up waiting for it.
struct SendNoticeQueue {
    using Record = std::array<uint32_t, 5>;

    // Guards everything below but the dispatcher and the handle, which are set before any thread
    // sees the queue.
    std::mutex mutex;
    // A list: an engine with nothing to tell holds no storage for its events.
    std::list<Record> records;
    // A thread (or, when none could be started, the thread that queued the first event) is
    // delivering; whoever queues while this holds leaves the delivery to it.
    bool draining = false;
    bool stop = false;
    // The last delivery thread started; kept until the next one starts or Stop waits for it.
    Handle thread = kNullHandle;
    CInputOutputControl* dispatcher = nullptr;
    uint64_t handle = 0;
    // Serialises job-event deliveries.
    CriticalSection callbackLock;

    ~SendNoticeQueue() {
        if (thread != kNullHandle)
            CloseHandle(thread);
    }
    void Deliver(const Record& record) {
        ScopedLock hold(callbackLock);
        if (dispatcher != nullptr)
            dispatcher->DispatchEvent(kJobEventKind, record.data(), kJobEventSize, handle, nullptr);
        WriteTrace(kTraceCategoryLibrary, u"--,,,NoticeCallBack,FunctionEnd");
    }
    // Delivers until the queue is empty; the one who set draining calls it.
    void Drain() {
        for (;;) {
            Record record{};
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (records.empty()) {
                    draining = false;
                    return;
                }
                record = records.front();
                records.pop_front();
            }
            Deliver(record);
        }
    }
};

namespace {

uint32_t NoticeCallBack(void* argument) {
    std::unique_ptr<std::shared_ptr<SendNoticeQueue>> start(
        static_cast<std::shared_ptr<SendNoticeQueue>*>(argument));
    (*start)->Drain();
    return 0;
}

}  // namespace

void CSendEvent::NoticeCommandAsync(uint32_t code, uint32_t jobId, uint32_t value3, uint32_t value4) {
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,NoticeCommandAsync,SendEvent,Callback,%d,%08x", Hx(handle_),
               jobId, code);
    std::shared_ptr<SendNoticeQueue> queue;
    {
        std::lock_guard<std::mutex> hold(noticesLock_);
        queue = notices_;
    }
    const SendNoticeQueue::Record record{code, jobId, 0, value3, value4};
    if (!queue) {
        // After Stop the handle's callbacks are gone (and the dispatcher may be): nothing to do.
        // Not started yet: the event still reaches the client, on this thread.
        if (stopped_.load())
            return;
        ScopedLock hold(callbackLock_);
        if (CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr)
            dispatcher->DispatchEvent(kJobEventKind, record.data(), kJobEventSize, handle_, nullptr);
        return;
    }
    Handle ended = kNullHandle;  // the thread of an earlier burst, done with its deliveries
    bool started = false;
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        if (queue->stop)
            return;
        // Without room for it the event is dropped, as any event the library has no memory for.
        try {
            queue->records.push_back(record);
        } catch (const std::bad_alloc&) {
            return;
        }
        if (queue->draining)
            return;
        queue->draining = true;
        // Started under the queue's lock, so that Stop, which takes it too, always finds the thread
        // that delivers what is queued. The thread takes the lock first thing and so waits for the
        // start to be over.
        auto* start = new (std::nothrow) std::shared_ptr<SendNoticeQueue>(queue);
        const Handle thread = start != nullptr ? BeginThread(NoticeCallBack, start) : kNullHandle;
        if (thread != kNullHandle) {
            ended = queue->thread;
            queue->thread = thread;
            started = true;
        } else {
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]", u"NoticeCallBack",
                       int(GetLastError()));
            delete start;
        }
    }
    if (ended != kNullHandle)
        CloseHandle(ended);
    if (started)
        return;
    // Without a delivery thread the events are still delivered, in order, on this thread.
    queue->Drain();
}

bool CSendEvent::IsJobEventThreadRunning() {
    std::shared_ptr<SendNoticeQueue> queue;
    {
        std::lock_guard<std::mutex> hold(noticesLock_);
        queue = notices_;
    }
    if (!queue)
        return false;
    std::lock_guard<std::mutex> hold(queue->mutex);
    uint32_t code = 0;
    return queue->thread != kNullHandle && GetExitCodeThread(queue->thread, &code) && code == kStillActive;
}

// ---- lifecycle ----

CSendEvent::CSendEvent()
    : printCompletion_(std::make_unique<PassThroughSlot>()),
      activeResponse_(std::make_unique<PassThroughSlot>()) {}

CSendEvent::~CSendEvent() {
    Stop(handle_);
}

void CSendEvent::SetOwner(CSVTIF* service, CInstanceList* owner) {
    sender_.SetService(service);
    owner_ = owner;
}

void CSendEvent::Start(uint64_t handle) {
    handle_ = handle;
    stopped_ = false;
    if (CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr) {
        for (uint32_t kind : kErrorCheckKinds)
            dispatcher->RegisterCallbackEx(handle, kind, ErrorCheckCallback, uint64_t(uintptr_t(this)), 0);
        errorCheckRegistered_ = true;
    }
    auto queue = std::make_shared<SendNoticeQueue>();
    queue->dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr;
    queue->handle = handle;
    std::lock_guard<std::mutex> hold(noticesLock_);
    notices_ = queue;
}

void CSendEvent::Stop(uint64_t /*handle*/) {
    stopped_ = true;
    StopAllPassThrough();
    if (errorCheckRegistered_) {
        // Waits for a classification still running on a delivery thread.
        errorCheckRegistered_ = false;
        if (CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr) {
            for (uint32_t kind : kErrorCheckKinds)
                dispatcher->UnRegisterCallback(handle_, kind, ErrorCheckCallback, uint64_t(uintptr_t(this)));
        }
    }
    ExitAllSendEvent();
    std::shared_ptr<SendNoticeQueue> queue;
    {
        std::lock_guard<std::mutex> hold(noticesLock_);
        queue = std::move(notices_);
    }
    if (!queue)
        return;
    Handle thread = kNullHandle;
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        queue->stop = true;
        std::swap(thread, queue->thread);
    }
    if (thread == kNullHandle)
        return;
    // What is queued is still delivered; a client callback that blocks is ended by the
    // dispatcher's own stop at Close.
    if (WaitForSingleObject(thread, kNoticeStopWaitMs) != kWaitObject0) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,NoticeCallBack,TerminateThread");
        TerminateThread(thread, kForcedEndExitCode);
    }
    CloseHandle(thread);
}

void CSendEvent::ExitAllSendEvent() {
    std::vector<std::shared_ptr<SendJob>> jobs;
    std::vector<std::shared_ptr<SendJob>> started;
    {
        ScopedLock hold(jobListLock_);
        jobs = jobs_;
        started.swap(started_);
        for (const auto& job : jobs) {
            job->cancel = 1;
            SetEvent(job->wake);
        }
    }
    CSVTIF* service = Service();
    for (const auto& job : jobs) {
        if (service != nullptr && gServiceApi.SVT_CancelOperation != nullptr &&
            job->phase == SendJob::kPhaseSending)
            gServiceApi.SVT_CancelOperation(service->GetPortHandle(), kSvtCancelSend, job->id);
    }
    // Every thread started, also those of jobs that already left the list: a thread is done with
    // the engine only when it has returned.
    for (const auto& job : started) {
        if (WaitForSingleObject(job->thread, kStopWaitMs) != kWaitObject0) {
            WriteTrace(kTraceCategoryLibrary, u"--,,,CSendEvent::ExitAllSendEvent,TerminateThread");
            TerminateThread(job->thread, 0);
        }
    }
}

// ---- queries ----

uint32_t CSendEvent::GetState() {
    ScopedLock hold(stateLock_);
    return state_;
}

uint32_t CSendEvent::GetAsyncJobCount() {
    ScopedLock hold(stateLock_);
    return asyncJobCount_;
}

size_t CSendEvent::GetJobCount() {
    ScopedLock hold(jobListLock_);
    return jobs_.size();
}

std::shared_ptr<SendJob> CSendEvent::FindJob(uint32_t jobId) {
    ScopedLock hold(jobListLock_);
    for (const auto& job : jobs_) {
        if (job->id == jobId)
            return job;
    }
    return nullptr;
}

bool CSendEvent::IsStopped(const SendJob& job) const {
    return job.paused.load() != 0 || sendingEnabled_.load() == 0;
}

bool CSendEvent::IsOldestUnfinished(const SendJob& job) {
    ScopedLock hold(jobListLock_);
    for (const auto& other : jobs_) {
        if (other.get() == &job)
            return true;
        if (other->phase != SendJob::kPhaseFinished)
            return false;
    }
    return true;
}

void CSendEvent::WakeAll() {
    ScopedLock hold(jobListLock_);
    for (const auto& job : jobs_)
        SetEvent(job->wake);
}

// ---- properties and the model ----

uint32_t CSendEvent::ReadNumber(const QvxChar* key, uint32_t* value) {
    *value = 0;
    CPortInfo* info = owner_ != nullptr ? owner_->GetPortInfo() : nullptr;
    return info != nullptr ? info->GetNumberProperty(nullptr, key, value) : QVX_E_NOT_AVAILABLE;
}

void CSendEvent::WriteNumber(const QvxChar* key, uint32_t value) {
    if (CPortInfo* info = owner_ != nullptr ? owner_->GetPortInfo() : nullptr)
        info->SetNumberProperty(nullptr, key, value);
}

uint32_t CSendEvent::ReadReadiness(uint32_t* value) {
    *value = 0;
    CStatusManager* status = owner_ != nullptr ? owner_->GetStatusManager() : nullptr;
    if (status == nullptr)
        return QVX_E_INVALID_HANDLE;
    uint64_t returned = 0;
    return status->GetStatus(kCodeReadiness, value, sizeof(*value), &returned);
}

bool CSendEvent::ModelValueIs(const QvxChar* element, const QvxChar* attribute, const QvxChar* expected) {
    CDeviceIdentify* identify = owner_ != nullptr ? owner_->GetIdentify() : nullptr;
    QvxChar value[kMaxPath] = {};
    if (identify == nullptr || identify->GetModelValue(element, attribute, value) != 1)
        return false;
    return std::u16string_view(value) == std::u16string_view(expected);
}

bool CSendEvent::IsMonitoringOff() {
    std::shared_ptr<CPortControl> instance = FindInstance(handle_);
    CGate* gate = instance ? instance->GetGate() : nullptr;
    return gate != nullptr && gate->IsMonitoringOff();
}

bool CSendEvent::IsNetworkPort() {
    CPortInfo* info = owner_ != nullptr ? owner_->GetPortInfo() : nullptr;
    if (info == nullptr)
        return false;
    QvxChar type[16] = {};
    uint32_t size = 16;
    if (info->GetStringProperty(nullptr, u"/PortType", &size, type) != 0)
        return false;
    const std::u16string_view text(type);
    return text == u"NET" || text == u"DHCP";
}

bool CSendEvent::TakeInterludeLock(uint32_t timeoutMs) {
    CSVTIF* service = Service();
    return service != nullptr && service->LockAndWaitReady(timeoutMs) == 0;
}

// ---- stopping a job ----

void CSendEvent::StopJob(SendJob& job) {
    if (job.paused.exchange(1) != 0)
        return;
    sendingEnabled_ = 0;
    CSVTIF* service = Service();
    if (job.phase == SendJob::kPhaseSending && service != nullptr &&
        gServiceApi.SVT_CancelOperation != nullptr)
        gServiceApi.SVT_CancelOperation(service->GetPortHandle(), kSvtCancelSend, job.id);
    job.phase = SendJob::kPhaseStopped;
    SetEvent(job.wake);
    NoticeCommandAsync(kJobStopped, job.id, 0, 0);
}

uint32_t CSendEvent::StopJob(uint32_t jobId) {
    std::shared_ptr<SendJob> job = FindJob(jobId);
    if (!job)
        return QVX_E_NO_SUCH_JOB;
    StopJob(*job);
    return 0;
}

// ---- writing ----

// Cuts the data into chunks at command boundaries: a page end becomes a mark of its own (the
// ETB byte itself is not sent), a sheet wait ends its chunk.
void CSendEvent::AppendData(SendJob& job, const uint8_t* data, uint32_t size) {
    const uint8_t* at = data;
    uint32_t left = data != nullptr ? size : 0;
    while (left != 0) {
        uint32_t type = 0;
        const uint32_t consumed = analyser_.CutChunk(at, left, &type);
        const uint32_t length = type == CAnalyseCommand::kTypePageEnd ? consumed - 1 : consumed;
        {
            ScopedLock hold(job.chunkLock);
            // Data that arrive while the sending thread is busy join the last chunk it has not
            // taken yet, so a fast writer does not cost one service call per write.
            if (length != 0 && type != CAnalyseCommand::kTypeSheetWait &&
                job.chunks.size() > job.takenChunks && job.chunks.back().kind == SendChunk::kPlain &&
                !job.chunks.back().filler && job.chunks.back().data.size() + length <= kMergeLimit) {
                job.chunks.back().data.insert(job.chunks.back().data.end(), at, at + length);
            } else if (length != 0) {
                job.chunks.emplace_back();
                job.chunks.back().data.assign(at, at + length);
                job.chunks.back().kind =
                    type == CAnalyseCommand::kTypeSheetWait ? SendChunk::kSheetWait : SendChunk::kPlain;
            }
            if (type == CAnalyseCommand::kTypePageEnd) {
                job.chunks.emplace_back();
                job.chunks.back().kind = SendChunk::kPageEnd;
            }
        }
        at += consumed;
        left -= consumed;
    }
    job.owedBytes = analyser_.GetOwed();
}

// A bad_alloc while the data are cut must not pass the engine with its state changed: the write
// is refused instead.
bool CSendEvent::AppendDataNoThrow(SendJob& job, const uint8_t* data, uint32_t size) {
    try {
        AppendData(job, data, size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint32_t CSendEvent::StartThread(const std::shared_ptr<SendJob>& job) {
    auto* start = new (std::nothrow) ThreadStart{job};
    if (start == nullptr)
        return QVX_E_INVALID_HANDLE;
    job->thread = BeginThread(SendThread, start);
    if (job->thread == kNullHandle) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]", u"SendThread",
                   int(GetLastError()));
        delete start;
        return QVX_E_INVALID_HANDLE;
    }
    return 0;
}

uint32_t CSendEvent::WriteData(uint32_t jobId, const void* data, uint32_t size) {
    std::shared_ptr<SendJob> job;
    {
        ScopedLock hold(stateLock_);
        if (state_ == kStateAsync) {
            // Data for no open job would be dropped while the writer hears that it was written.
            job = FindJob(jobId);
            if (!job || job->kind != SendJob::kAsyncJob || job->endOfData != 0)
                return QVX_E_NO_SUCH_JOB;
        } else if (state_ == kStateWriting) {
            return QVX_E_SEND_BUSY;
        } else {
            state_ = kStateWriting;
            asyncJobCount_ = 0;
        }
    }
    ScopedLock write(writeLock_);
    if (job) {
        job->totalBytes += size;
        const bool taken = AppendDataNoThrow(*job, static_cast<const uint8_t*>(data), size);
        SetEvent(job->wake);
        return taken ? 0 : QVX_E_INSUFFICIENT_BUFFER;
    }
    job.reset(new (std::nothrow) SendJob);
    if (!job || job->wake == kNullHandle || job->pidEvent == kNullHandle) {
        ScopedLock hold(stateLock_);
        state_ = kStateIdle;
        return QVX_E_INVALID_HANDLE;
    }
    job->id = jobId;
    job->kind = SendJob::kWriteJob;
    job->engine = this;
    job->endOfData = 1;
    job->totalBytes = size;
    uint32_t remain = 0;
    const bool remainRead = ReadNumber(u"Port.RemainSize", &remain) == 0;
    if (remainRead && remain != lastRemainSize_)
        analyser_.Reset();
    if (!AppendDataNoThrow(*job, static_cast<const uint8_t*>(data), size)) {
        ScopedLock hold(stateLock_);
        state_ = kStateIdle;
        return QVX_E_INVALID_HANDLE;
    }
    const uint32_t owed = analyser_.GetOwed();
    if (!remainRead || remain != owed)
        WriteNumber(u"Port.RemainSize", owed);
    // A display driven through the printer's USB port with interrupted printing gets the same
    // count, for the null send of its next active-response request.
    uint32_t displayConnection = 0;
    uint32_t interrupt = 0;
    uint32_t recoverSize = 0;
    CPortInfo* info = owner_ != nullptr ? owner_->GetPortInfo() : nullptr;
    if (info != nullptr && ReadNumber(u"Port.ConnectionType.VJ", &displayConnection) == 0 &&
        displayConnection == 1 && IsConfiguredUsbDevice(info) &&
        ReadNumber(u"/InterruptPrinting", &interrupt) == 0 && interrupt == 1 &&
        ReadNumber(u"Port.VJRecoverSize", &recoverSize) == 0 && recoverSize > 0)
        WriteNumber(u"Port.SendNullToVJ", owed);
    lastRemainSize_ = owed;
    bool listed = false;
    try {
        ScopedLock hold(jobListLock_);
        jobs_.push_back(job);
        listed = true;
    } catch (const std::bad_alloc&) {
        // No room for the job's place in the list: no job, as when its thread cannot start.
    }
    if (!listed || StartThread(job) != 0) {
        {
            ScopedLock hold(jobListLock_);
            jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        }
        ScopedLock hold(stateLock_);
        state_ = kStateIdle;
        return QVX_E_INVALID_HANDLE;
    }
    return 0;
}

void CSendEvent::RemoveWriteJob(uint32_t jobId) {
    std::shared_ptr<SendJob> removed;
    {
        ScopedLock hold(jobListLock_);
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if ((*it)->id == jobId && (*it)->kind == SendJob::kWriteJob) {
                removed = *it;
                jobs_.erase(it);
                break;
            }
        }
    }
    if (removed && removed->thread != kNullHandle)
        WaitForSingleObject(removed->thread, kInfinite);
    if (removed)
        WakeAll();
}

void CSendEvent::MarkAllJobsCancelled() {
    ScopedLock hold(jobListLock_);
    for (const auto& job : jobs_) {
        job->cancel = 1;
        SetEvent(job->wake);
    }
}

// ---- asynchronous jobs ----

uint32_t CSendEvent::StartAsync(uint32_t jobId) {
    uint32_t readiness = 0;
    uint32_t preparing = 0;
    if (ReadReadiness(&readiness) != 0 || readiness != 1)
        return QVX_E_SEND_BUSY;
    if (ReadNumber(u"/Port.Preparing", &preparing) != 0 || preparing != 1)
        return QVX_E_SEND_BUSY;
    std::shared_ptr<SendJob> job(new (std::nothrow) SendJob);
    if (!job || job->wake == kNullHandle || job->pidEvent == kNullHandle)
        return QVX_E_INVALID_HANDLE;
    job->id = jobId;
    job->kind = SendJob::kAsyncJob;
    job->engine = this;
    {
        ScopedLock hold(stateLock_);
        if (state_ == kStateWriting || FindJob(jobId))
            return QVX_E_SEND_BUSY;
        ScopedLock list(jobListLock_);
        try {
            jobs_.push_back(job);
        } catch (const std::bad_alloc&) {
            return QVX_E_INVALID_HANDLE;
        }
        ++asyncJobCount_;
        state_ = kStateAsync;
    }
    uint32_t remain = 0;
    if (ReadNumber(u"Port.RemainSize", &remain) == 0 && remain != 0) {
        WriteNumber(u"Port.RemainSize", 0);
        // As designed: a job that ended inside a command makes this one start with the bytes
        // still owed to it, as zero bytes (a marker value when the command's length was not
        // known yet: up to 65,536), so that the device's command ends before this job's data.
        // The property is only a number in the port's settings: no more than a command can owe.
        ScopedLock hold(job->chunkLock);
        try {
            job->chunks.emplace_back();
            job->chunks.back().data.assign(std::min(remain, kMaxOwedFiller), 0);
            job->chunks.back().filler = true;
        } catch (const std::bad_alloc&) {
            // Without room for the zero bytes the job starts without them.
            if (!job->chunks.empty())
                job->chunks.pop_back();
        }
    }
    {
        ScopedLock write(writeLock_);
        analyser_.Reset();
    }
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,StartAsync,SendEvent,StartAsync,%d", Hx(handle_), jobId);
    currentAsyncJob_ = jobId;
    if (StartThread(job) != 0) {
        job->retired = true;
        {
            ScopedLock list(jobListLock_);
            jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        }
        ScopedLock hold(stateLock_);
        if (asyncJobCount_ > 0 && --asyncJobCount_ == 0)
            state_ = kStateIdle;
        if (currentAsyncJob_ == jobId)
            currentAsyncJob_ = 0;
        return QVX_E_INVALID_HANDLE;
    }
    return 0;
}

uint32_t CSendEvent::EndAsync(uint32_t jobId) {
    std::shared_ptr<SendJob> job = FindJob(jobId);
    // Only the ended job stops being the current one: a newer job that is still open keeps
    // receiving the writes meant for it.
    uint32_t current = jobId;
    currentAsyncJob_.compare_exchange_strong(current, 0);
    if (!job || job->kind != SendJob::kAsyncJob)
        return 0;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,EndAsync,EndDoc,%d,%d", Hx(handle_), jobId,
               job->totalBytes.load());
    bool hasData = false;
    {
        ScopedLock hold(job->chunkLock);
        hasData = !job->chunks.empty();
    }
    if (hasData) {
        // Queued before the end is announced to the thread, so it precedes the job's event 2.
        NoticeCommandAsync(kJobAccepted, jobId, 0, 1);
        job->endOfData = 1;
        SetEvent(job->wake);
        return 0;
    }
    job->cancel = 1;
    SetEvent(job->wake);
    if (WaitForSingleObject(job->thread, kStopWaitMs) != kWaitObject0) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,CSendEvent::EndAsync,TerminateThread");
        TerminateThread(job->thread, 0);
        // The abandoned thread no longer counts: the job goes and the engine leaves
        // asynchronous mode when it was the last one.
        RetireJob(job);
    }
    return 0;
}

uint32_t CSendEvent::RestartAsync(uint32_t jobId) {
    if (std::shared_ptr<SendJob> job = FindJob(jobId)) {
        job->paused = 0;
        SetEvent(job->wake);
    }
    WriteTrace(kTraceCategoryLibrary, u"--,%X,%08x,RestartAsync,SendEvent,JobRestart,%d", Hx(handle_), 0u,
               jobId);
    return 0;
}

uint32_t CSendEvent::EnableReprint() {
    if (std::shared_ptr<SendJob> job = FindJob(currentAsyncJob_.load()))
        job->reprintEnabled = 1;
    return 0;
}

uint32_t CSendEvent::CancelSending(uint32_t jobId) {
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,CSendEvent::CancelSending,JobID,%d", Hx(handle_), jobId);
    std::shared_ptr<SendJob> job = FindJob(jobId);
    if (!job)
        return QVX_E_NO_SUCH_JOB;
    const uint32_t phase = job->phase.load();
    if (phase != SendJob::kPhaseWaiting)
        sendingEnabled_ = 0;
    job->cancel = 1;
    SetEvent(job->wake);
    CSVTIF* service = Service();
    if (phase == SendJob::kPhaseSending && service != nullptr && gServiceApi.SVT_CancelOperation != nullptr)
        gServiceApi.SVT_CancelOperation(service->GetPortHandle(), kSvtCancelSend, jobId);
    return 0;
}

// ---- the sending thread ----

uint32_t CSendEvent::SendThread(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    start->job->engine->RunJob(start->job);
    return 0;
}

void CSendEvent::RetireJob(const std::shared_ptr<SendJob>& job) {
    if (job->retired.exchange(true))
        return;
    if (job->kind == SendJob::kAsyncJob) {
        ScopedLock list(jobListLock_);
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    }
    {
        ScopedLock hold(stateLock_);
        if (asyncJobCount_ > 0)
            --asyncJobCount_;
        if (asyncJobCount_ == 0)
            state_ = kStateIdle;
    }
    WakeAll();
}

void CSendEvent::FinishJob(const std::shared_ptr<SendJob>& job) {
    job->phase = SendJob::kPhaseFinished;
    WriteTrace(kTraceCategoryLibrary, u"<-,%X,,SendThread,SendEvent,End,%d", Hx(handle_), job->id);
    RetireJob(job);
}

bool CSendEvent::WaitForTurn(SendJob& job, bool* interludeLock) {
    CSVTIF* service = Service();
    const bool network = job.kind == SendJob::kAsyncJob && IsNetworkPort();
    for (;;) {
        ResetEvent(job.wake);
        if (job.cancel != 0)
            return false;
        if (job.kind == SendJob::kAsyncJob) {
            // Power states 0 and 1 are on; off or unavailable waits.
            uint64_t power = 0;
            if (service->GetServiceProperty(kSvtPropertyPower, &power) == 0 && power > 1) {
                WaitForSingleObject(job.wake, kPowerPollMs);
                continue;
            }
        }
        if (!IsOldestUnfinished(job)) {
            WaitForSingleObject(job.wake, kTurnPollMs);
            continue;
        }
        uint64_t held = 0;
        if (!network || service->GetServiceProperty(kSvtPropertyLockHeld, &held) != 0 || held == 1)
            return true;
        if (TakeInterludeLock(kInterludeLockMs)) {
            *interludeLock = true;
            return true;
        }
        WaitForSingleObject(job.wake, kLockRetryMs);
    }
}

void CSendEvent::PrePrintCheck(SendJob& job, bool* interludeLock, const std::atomic<uint32_t>& cancel,
                               bool interrupt, const char16_t* thread) {
    const bool network = IsNetworkPort();
    const uint32_t h = Hx(handle_);
    for (;;) {
        if (cancel != 0)
            return;
        bool powerOffSeen = false;
        while ((interrupt ? CheckEnableSendToPrinterInterrupt(job.id, cancel)
                          : CheckEnableSendToPrinter(job)) == 0) {
            uint64_t power = 0;
            if (Service()->GetServiceProperty(kSvtPropertyPower, &power) == 0 && (power == 2 || power == 3))
                powerOffSeen = true;
            if (cancel != 0) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,%s,SendEvent,PrintCancel,PrePrintCheck,%d", h,
                           thread, job.id);
                return;
            }
            if (network) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,%s,SendEvent,Interlude Lock,before printloop,%d",
                           h, thread, job.id);
                if (TakeInterludeLock(kInterludeLockMs))
                    *interludeLock = true;
                else
                    Sleep(kLockRetryMs);
            }
        }
        if (ModelValueIs(u"InterruptPrinting", u"Value", u"1"))
            job.phase = SendJob::kPhaseSending;
        if (cancel != 0) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,%s,SendEvent,PrintCancel,PrePrintCheck,%d", h, thread,
                       job.id);
            return;
        }
        if (!powerOffSeen || EnableASB(job) == 1 || job.reprintEnabled == 0)
            return;
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,%s,SendEvent,PrePrintCheck,Reprint,%d,Fail ASB", h, thread,
                   job.id);
    }
}

void CSendEvent::RunJob(const std::shared_ptr<SendJob>& jobPointer) {
    SendJob& job = *jobPointer;
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,SendThread,SendEvent,Start,%d", Hx(handle_), job.id);
    CSVTIF* service = Service();
    if (service == nullptr || gServiceApi.SVT_Send == nullptr) {
        job.lastSendResult = QVX_E_NOT_AVAILABLE;
        FinishJob(jobPointer);
        return;
    }
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,Wait,%d", Hx(handle_), job.id);
    job.phase = SendJob::kPhaseWaiting;
    bool interludeLock = false;
    const bool async = job.kind == SendJob::kAsyncJob;
    bool sendIt = WaitForTurn(job, &interludeLock);
    if (sendIt) {
        if (!ModelValueIs(u"InterruptPrinting", u"Value", u"1"))
            job.phase = SendJob::kPhaseSending;
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintStart,%d", Hx(handle_), job.id);
        sendingEnabled_ = 1;
        if (sender_.Resume() == kSvtNotLockedByClient) {
            while (job.cancel == 0) {
                if (TakeInterludeLock(kInterludeLockMs)) {
                    WriteTrace(kTraceCategoryLibrary,
                               u"--,%X,,SendThread,SendEvent,Interlude LockSuccess,ResumeSending,%d",
                               Hx(handle_), job.id);
                    interludeLock = true;
                    break;
                }
                Sleep(kLockRetryMs);
            }
        }
        if (async)
            PrePrintCheck(job, &interludeLock, job.cancel, false, u"SendThread");
        sendIt = job.cancel == 0;
    }
    if (sendIt) {
        const bool network = IsNetworkPort();
        Position position;
        CAnalyseCommand sent;
        uint32_t mode = 0;
        // While monitoring is off no device check runs once the port is set up, so nothing else
        // switches the automatic status back on: without it no error could stop the job.
        if (async && IsMonitoringOff()) {
            for (;;) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,EnableASB,%d", Hx(handle_),
                           job.id);
                if (job.cancel != 0) {
                    mode = 1;
                    break;
                }
                if (EnableASB(job) != 0)
                    break;
                Sleep(kAsbRetryMs);
            }
        }
        while (SendLoop(job, position, &interludeLock, network, mode, sent) && async && job.cancel == 0) {
            const int completion = WaitForCompletion(job);
            if (completion == 0) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PIDComplete,%d", Hx(handle_),
                           job.id);
                job.phase = SendJob::kPhaseFinished;
                NoticeCommandAsync(kJobPrinted, job.id, 0, 0);
                break;
            }
            if (completion == 1)
                break;
            // Stopped while waiting for the print confirmation: the unconfirmed pages are sent
            // again from the restart point once the job is restarted, instead of the job being
            // dropped with nothing left to restart.
            position.current = position.restart;
            mode = 2;
            sendingEnabled_ = 1;
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,Reprint,WaitComplete,%d",
                       Hx(handle_), job.id);
        }
        // An asynchronous job that ends inside a command (cut by a cancel, or data that simply
        // ended early) leaves the next job the bytes still owed, so its first command is not
        // taken for this one's parameters.
        if (async && sent.GetOwed() != 0)
            WriteNumber(u"Port.RemainSize", sent.GetOwed());
    }
    EndPidRegistration(job);
    if (interludeLock)
        service->UnlockWithRetry();
    FinishJob(jobPointer);
}

int CSendEvent::GetNextChunk(SendJob& job, size_t index, SendChunk** chunk) {
    for (;;) {
        ResetEvent(job.wake);
        if (job.cancel != 0)
            return 1;
        if (IsStopped(job))
            return 3;
        const bool ended = job.endOfData != 0;
        {
            ScopedLock hold(job.chunkLock);
            if (index < job.chunks.size()) {
                *chunk = &job.chunks[index];
                job.takenChunks = std::max(job.takenChunks, index + 1);
                return 2;
            }
        }
        // Data appended before the end was announced are in the list by now.
        if (ended)
            return 0;
        WaitForSingleObject(job.wake, kDataPollMs);
    }
}

uint32_t CSendEvent::SendChunkData(SendJob& job, const SendChunk& chunk, uint32_t* count) {
    // In slices smaller than the service's socket send buffer (32 KiB): a transfer larger than
    // that waits for the socket again and again and moves a few MB/s instead of hundreds.
    const uint32_t size = uint32_t(chunk.data.size());
    uint32_t result = 0;
    *count = 0;
    do {
        const uint32_t slice = std::min<uint32_t>(size - *count, kSendSlice);
        uint32_t accepted = 0;
        result = sender_.Send(job.id, chunk.data.data() + *count, kSendTimeoutPassThrough, slice, &accepted);
        *count += accepted;
        if (result != 0 || accepted != slice || job.cancel != 0)
            break;
    } while (*count < size);
    job.lastSendResult = result;
    if (result != 0 && *count == 0)
        sender_.Resume();
    return result == 0 ? 0 : 2;
}

bool CSendEvent::SendPidRequest(SendJob& job, uint32_t deliveryBit, bool again, const uint8_t* prefix,
                                uint32_t prefixSize) {
    CDeviceIdentify* identify = owner_ != nullptr ? owner_->GetIdentify() : nullptr;
    CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr;
    uint8_t command[16] = {};
    uint32_t size = sizeof(command) - 1;
    uint32_t answer = 0;
    if (identify == nullptr || dispatcher == nullptr ||
        identify->GetProcessIDCommand(job.id, command, &size, &answer) != 1)
        return false;
    if (deliveryBit == kPidDeliveryComplete && ModelValueIs(u"InterruptPrinting", u"Value", u"1") &&
        identify->IsReleaseActive())
        command[size++] = kFormFeed;
    if (answer == kProcessIDAnswerEvent) {
        uint8_t digits[4];
        CDeviceIdentify::EncodeProcessID(digits, job.id);
        uint32_t expected = 0;
        std::memcpy(&expected, digits, sizeof(expected));
        job.expectedPid = expected;
    }
    if (!again)
        ResetEvent(job.pidEvent);
    // Registered once for the job, for both kinds of wait: taking a registration away waits for
    // its deliveries still running, which would add to every page the time a delivery thread
    // takes to end.
    if (job.pidEventCode.load() != answer) {
        EndPidRegistration(job);
        job.pidEventCode = answer;
        dispatcher->RegisterCallbackEx(handle_, answer, PidCallback, uint64_t(uintptr_t(&job)),
                                       kPidDeliveryPage | kPidDeliveryComplete);
    }
    dispatcher->SetDeliveryMask(handle_, deliveryBit);
    uint32_t count = 0;
    SendChunk request;
    if (prefix != nullptr)
        request.data.assign(prefix, prefix + prefixSize);
    request.data.insert(request.data.end(), command, command + size);
    if (SendChunkData(job, request, &count) != 0 || count != request.data.size()) {
        // The request did not reach the device, so its answer cannot come: the wait ends early.
        job.lastSendResult = job.lastSendResult.load() != 0 ? job.lastSendResult.load() : QVX_E_FAILURE;
    }
    return true;
}

// The answer to a process identifier request: for the counted form only the identifier that was
// asked for counts, so an answer left over from an earlier request confirms nothing.
uint32_t CSendEvent::PidCallback(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    auto* job = reinterpret_cast<SendJob*>(context);
    if (job == nullptr)
        return 0;
    if (kind == kProcessIDAnswerEvent) {
        uint32_t answer = 0;
        if (data == nullptr || size < sizeof(answer))
            return 0;
        std::memcpy(&answer, data, sizeof(answer));
        if (answer != job->expectedPid.load())
            return 0;
    }
    // Every request carries the job's identifier: an answer owed to an earlier request must not
    // confirm the page that is waited on now.
    for (uint32_t skip = job->pidSkip.load(); skip != 0;) {
        if (job->pidSkip.compare_exchange_weak(skip, skip - 1))
            return 0;
    }
    SetEvent(job->pidEvent);
    return 0;
}

void CSendEvent::EndPidWait(SendJob& /*job*/, uint32_t deliveryBit) {
    if (CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr)
        dispatcher->SetDeliveryMask(handle_, deliveryBit << 16);
}

void CSendEvent::EndPidRegistration(SendJob& job) {
    const uint32_t code = job.pidEventCode.exchange(0);
    CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr;
    if (code != 0 && dispatcher != nullptr)
        dispatcher->UnRegisterCallback(handle_, code, PidCallback, uint64_t(uintptr_t(&job)));
}

int CSendEvent::WaitForPage(SendJob& job, uint32_t deliveryBit) {
    job.lastSendResult = 0;
    if (!SendPidRequest(job, deliveryBit))
        return 0;
    int result = 0;
    uint32_t requests = 1;
    if (job.lastSendResult.load() != 0) {
        // The request was not sent whole: its page is sent again from the restart point.
        Sleep(kRecoveryPauseMs);
        result = 2;
    }
    for (uint32_t polls = 0; result == 0; ++polls) {
        ResetEvent(job.wake);
        if (WaitForSingleObject(job.pidEvent, 0) == kWaitObject0)
            break;
        if (job.cancel != 0) {
            result = 1;
            break;
        }
        if (IsStopped(job)) {
            result = 2;
            break;
        }
        if (polls != 0 && polls % kPidRepeatPolls == 0) {
            // A device that stopped answering for a while (muted, busy with another host) has
            // dropped the answer: asking again costs a few bytes, waiting for it forever the job.
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,RepeatPID,%d", Hx(handle_),
                       job.id);
            SendPidRequest(job, deliveryBit, true);
            ++requests;
        }
        const Handle both[2] = {job.pidEvent, job.wake};
        WaitForMultipleObjects(2, both, false, kPagePollMs);
    }
    // The requests whose answers no wait takes any more: all but the one answered, also when the
    // wait ended early after an answer had come, and all of them otherwise. An answer that was
    // lost makes a later page wait for a repeat, never confirms it too early.
    const bool answered = result == 0 || WaitForSingleObject(job.pidEvent, 0) == kWaitObject0;
    job.pidSkip += answered ? requests - 1 : requests;
    EndPidWait(job, deliveryBit);
    // A repeat was answered: the device answers in order, so once it has answered a check sent
    // now, the answers of the other repeats have come or were lost with the rest.
    if (result == 0 && requests > 1 && SyncWithDevice(job))
        job.pidSkip = 0;
    return result;
}

int CSendEvent::WaitForCompletion(SendJob& job) {
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintCompleteWait,%d", Hx(handle_),
               job.id);
    NoticeCommandAsync(kJobSent, job.id, 1, 0);
    job.phase = SendJob::kPhaseCompleting;
    const int result = WaitForPage(job, kPidDeliveryComplete);
    if (result == 1)
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintCancel,WaitComplete,%d",
                   Hx(handle_), job.id);
    return result;
}

bool CSendEvent::SendLoop(SendJob& job, Position& position, bool* interludeLock, bool networkPort,
                          uint32_t mode, CAnalyseCommand& sent) {
    const bool async = job.kind == SendJob::kAsyncJob;
    const uint32_t h = Hx(handle_);
    auto recover = [&](const char16_t* where) {
        position.current = position.restart;
        sendingEnabled_ = 1;
        WriteTrace(kTraceCategoryLibrary, where, h, job.id);
        return 2u;
    };
    auto nullSend = [&] {
        const uint32_t owed = sent.GetOwed();
        NullSend(kNullSendTimeoutMs);
        if (owed != 0 && GetLastNullSendCount() >= owed) {
            sent.Reset();
            sentOwed_ = 0;
        }
    };
    for (;;) {
        {
            ScopedLock hold(job.chunkLock);
            if (position.current >= job.chunks.size() && job.endOfData != 0)
                return true;
        }
        if (mode == 2) {
            // Stopped: wait for the restart, pushing zero bytes into the device now and then to
            // complete a command that the stop cut off.
            for (uint32_t polls = 0; IsStopped(job);) {
                if (job.cancel != 0) {
                    WriteTrace(kTraceCategoryLibrary,
                               u"--,%X,,SendThread,SendEvent,PrintCancel,BeforePrint,%d", h, job.id);
                    return false;
                }
                ResetEvent(job.wake);
                if (!IsStopped(job))
                    break;
                WaitForSingleObject(job.wake, kStoppedPollMs);
                if (++polls % kNullSendEveryPolls == 0) {
                    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,ForceNullSend,%d", h,
                               job.id);
                    nullSend();
                }
            }
            // A command the stop cut off is completed before anything is sent again, also when
            // the restart came before the first null send: otherwise the device would take the
            // reprinted page for the rest of that command.
            if (sent.GetOwed() != 0)
                nullSend();
            mode = 0;
        }
        if (mode == 1)
            return true;
        bool reprintCheck = false;
        if (async && job.phase == SendJob::kPhaseStopped) {
            while (CheckEnableSendToPrinterPlain(job.id, job.cancel) == 0) {
                if (job.cancel != 0) {
                    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintCancel,WaitKeep,%d",
                               h, job.id);
                    return false;
                }
                if (networkPort) {
                    WriteTrace(kTraceCategoryLibrary,
                               u"--,%X,,SendThread,SendEvent,Interlude Lock,for Reprint,%d", h, job.id);
                    if (TakeInterludeLock(kInterludeLockMs))
                        *interludeLock = true;
                    else
                        Sleep(kLockRetryMs);
                }
            }
            reprintCheck = true;
            // The device answered the check after everything in front of it, old process
            // identifier requests included: no answer is owed any more (those of requests it lost
            // with its power never come).
            job.pidSkip = 0;
        }
        job.phase = SendJob::kPhaseSending;
        sender_.Resume();
        if (reprintCheck && EnableASB(job) < 1 && job.reprintEnabled != 0) {
            // Without its status back the device could not report the next error: the job stops
            // again as on a device error, and the client restarts it once more.
            WriteTrace(kTraceCategoryLibrary,
                       u"--,%X,,SendThread,SendEvent,ASBSend,Reprint,%d,and Dummy Event", h, job.id);
            position.current = position.restart;
            WriteTrace(kTraceCategoryLibrary, u"->,%X,,CheckErrorWhileSending,SendEvent,CheckError,%08x", h,
                       kDummyErrorEvent);
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckErrorWhileSending,SendEvent,ErrorError", h);
            StopJob(job);
            WriteTrace(kTraceCategoryLibrary, u"<-,%X,,CheckErrorWhileSending,SendEvent,CheckError,%08x", h,
                       kDummyErrorEvent);
            mode = 2;
            continue;
        }
        SendChunk* chunk = nullptr;
        const int next = GetNextChunk(job, position.current, &chunk);
        if (next == 0 || next == 1) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintCancel,WaitData,%d", h,
                       job.id);
            return next == 0;
        }
        if (next == 3) {
            mode = recover(u"--,%X,,SendThread,SendEvent,Reprint,WaitData,%d");
            continue;
        }
        if (networkPort) {
            uint64_t held = 0;
            if (Service()->GetServiceProperty(kSvtPropertyLockHeld, &held) == 0 && held != 1) {
                for (;;) {
                    if (TakeInterludeLock(kInterludeLockMs)) {
                        WriteTrace(kTraceCategoryLibrary,
                                   u"--,%X,,SendThread,SendEvent,Interlude LockSuccess,before SVT_Send,%d", h,
                                   job.id);
                        *interludeLock = true;
                        break;
                    }
                    if (job.cancel != 0) {
                        WriteTrace(kTraceCategoryLibrary,
                                   u"--,%X,,SendThread,SendEvent,PrintCancel,LockContinue,%d", h, job.id);
                        break;
                    }
                }
            }
        }
        uint32_t sendResult = 0;
        if (chunk->kind != SendChunk::kPageEnd) {
            const uint32_t size = uint32_t(chunk->data.size());
            WriteTrace(kTraceCategoryLibrary, u"->,%X,,SendThread,SendEvent,Send,%d,%08x", h, job.id, size);
            uint32_t count = 0;
            sendResult = SendChunkData(job, *chunk, &count);
            WriteTrace(kTraceCategoryLibrary, u"<-,%X,,SendThread,SendEvent,Send,%d,%08x,%d,%d", h, job.id,
                       job.lastSendResult.load(), size, count);
            uint32_t ignoredType = 0;
            for (uint32_t at = 0; at < count;)
                at += sent.CutChunk(chunk->data.data() + at, count - at, &ignoredType);
            sentOwed_ = sent.GetOwed();
            if (!chunk->filler)
                job.sentBytes += count;
            if (sendResult != 0 || count != size) {
                sendResult = 2;
                if (!async) {
                    job.cancel = 1;
                    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,Send,SendErrorCancel,%d",
                               h, job.id);
                } else {
                    if (job.reprintEnabled != 0) {
                        WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,Send,Reprint,%d", h,
                                   job.id);
                        position.current = position.restart;
                    }
                    mode = 2;
                    Sleep(kRecoveryPauseMs);
                    continue;
                }
            }
        } else {
            // The page end byte is taken as a page mark, not sent: it counts as written.
            job.sentBytes += 1;
        }
        if (job.cancel != 0) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintCancel,Interval,%d", h,
                       job.id);
            return false;
        }
        if (IsStopped(job)) {
            mode = recover(u"--,%X,,SendThread,SendEvent,Reprint,Interval,%d");
            continue;
        }
        if (async) {
            bool waitForPage = false;
            if (chunk->kind == SendChunk::kSheetWait) {
                uint32_t waitInsertion = 1;
                if (ReadNumber(u"/Control.Parse.WaitInsertion", &waitInsertion) != 0 || waitInsertion != 0) {
                    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,WaitInsertion, %d", h,
                               job.id);
                    waitForPage = true;
                }
            } else if (chunk->kind == SendChunk::kPageEnd) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,WaitPrintPage, %d", h,
                           job.id);
                waitForPage = true;
            }
            if (waitForPage) {
                const int page = WaitForPage(job, kPidDeliveryPage);
                if (page == 1) {
                    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintCancel,WaitPID,%d",
                               h, job.id);
                    return false;
                }
                if (page == 2) {
                    mode = recover(u"--,%X,,SendThread,SendEvent,Reprint,WaitPID,%d");
                    continue;
                }
                position.restart = position.current + 1;
                if (chunk->kind == SendChunk::kPageEnd)
                    NoticeCommandAsync(kJobPagePrinted, job.id, ++job.pagesConfirmed, 0);
            }
        }
        if (job.cancel != 0) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendThread,SendEvent,PrintCancel,NextPrint,%d", h,
                       job.id);
            return false;
        }
        if (IsStopped(job)) {
            mode = recover(u"--,%X,,SendThread,SendEvent,Reprint,NextPrint,%d");
            continue;
        }
        ++position.current;
        mode = sendResult;
    }
}

}  // namespace qvx
