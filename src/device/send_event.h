// The send engine of a port instance. This is the engine's write-job core: a write job per
// SendReceive, sent by a SendThread of its own through the service, with cancel and removal. The
// asynchronous jobs, chunking at command boundaries and the send-time checks come with the full
// engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

namespace qvx {

class CSVTIF;
class CInstanceList;
class CSendEvent;

struct SendJob {
    uint32_t id = 0;
    uint32_t totalBytes = 0;
    std::atomic<uint32_t> sentBytes{0};
    Handle thread = kNullHandle;
    uint32_t kind = 1;  // 1 write job, 2 asynchronous job
    std::atomic<uint32_t> cancel{0};
    std::atomic<uint32_t> phase{0};  // 0 waiting, 1 sending, 4 finished
    std::atomic<uint32_t> lastSendResult{0};
    std::vector<uint8_t> data;
    CSendEvent* engine = nullptr;
};

class CSendEvent {
  public:
    static constexpr uint32_t kStateIdle = 0;
    static constexpr uint32_t kStateWriting = 1;
    static constexpr uint32_t kStateAsync = 2;

    CSendEvent();
    virtual ~CSendEvent();
    CSendEvent(const CSendEvent&) = delete;
    CSendEvent& operator=(const CSendEvent&) = delete;

    void SetOwner(CSVTIF* service, CInstanceList* owner);
    void Start(uint64_t handle);
    void Stop(uint64_t handle);

    // 0 when the job was taken; 0x8000000C while another write job runs; 0x80000001 when its
    // thread cannot start.
    uint32_t WriteData(uint32_t jobId, const void* data, uint32_t size);
    std::shared_ptr<SendJob> FindJob(uint32_t jobId);
    uint32_t CancelSending(uint32_t jobId);
    void RemoveWriteJob(uint32_t jobId);
    // Under the job-list lock, marks every job cancelled.
    void MarkAllJobsCancelled();

    uint32_t GetState();
    uint32_t GetCurrentAsyncJob() const { return currentAsyncJob_; }

  private:
    static uint32_t SendThread(void* job);
    void JobEnded();

    CSVTIF* service_ = nullptr;
    CInstanceList* owner_ = nullptr;
    uint64_t handle_ = 0;
    uint32_t state_ = kStateIdle;
    CriticalSection stateLock_;
    CriticalSection jobListLock_;
    std::vector<std::shared_ptr<SendJob>> jobs_;
    std::atomic<uint32_t> currentAsyncJob_{0};
};

}  // namespace qvx
