// CSendEvent: the send engine of a port instance. Every byte a client sends to the device goes
// through it as a job: a write job for each synchronous write, or an asynchronous print job that
// a client starts, fills with any number of writes and ends. Each job has its own SendThread,
// which cuts the data into chunks at command boundaries, sends them in job order, waits at every
// page end until the device has printed the page (it echoes a process identifier sent after the
// page), and for an asynchronous job waits at the end until the whole job is printed. The client
// learns a job's progress from job events (QVX_EVENT_JOB), delivered in order by a thread that
// runs only while there are events to deliver.
//
// Where the send-time checks slot in: the pre-print check (CheckEnableSendToPrinter), the error
// classification of device events while sending (CheckErrorWhileSending, registered for
// kErrorCheckKinds), the null send while a job is stopped (NullSend) and the re-enabling of the
// automatic status back before a reprint (EnableASB) are members with the results that the send
// loop acts on; a stopped job (paused) resumes from its restart point, the first chunk of the
// page that was not confirmed yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "device/analyse_command.h"
#include "device/send.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace qvx {

class CSVTIF;
class CInstanceList;
class CSendEvent;
struct SendNoticeQueue;

struct SendChunk {
    static constexpr uint32_t kPlain = 0;
    static constexpr uint32_t kSheetWait =
        1;  // ends with a command after which the device may wait for a sheet
    static constexpr uint32_t kPageEnd = 2;  // a page mark, no data
    std::vector<uint8_t> data;
    uint32_t kind = kPlain;
    bool filler = false;  // zero bytes that complete a command an earlier job left unfinished
};

struct SendJob {
    static constexpr uint32_t kWriteJob = 1;
    static constexpr uint32_t kAsyncJob = 2;
    static constexpr uint32_t kPhaseWaiting = 0;
    static constexpr uint32_t kPhaseSending = 1;
    static constexpr uint32_t kPhaseStopped = 2;
    static constexpr uint32_t kPhaseCompleting = 3;
    static constexpr uint32_t kPhaseFinished = 4;

    uint32_t id = 0;
    uint32_t kind = kWriteJob;
    std::atomic<uint32_t> totalBytes{0};
    std::atomic<uint32_t> sentBytes{0};
    // Chunks stay until the job is removed, so that a reprint can start again at an earlier one.
    // A deque: appending never moves the chunk that the SendThread is sending.
    CriticalSection chunkLock;
    std::deque<SendChunk> chunks;
    // Chunks handed to the sending thread so far (from the start); those never change again.
    size_t takenChunks = 0;
    // Bytes still owed to an unfinished command after the last write to the job.
    std::atomic<uint32_t> owedBytes{0};
    Handle thread = kNullHandle;
    // Signalled whenever something the SendThread waits for changes: data, end of data, cancel,
    // pause, restart, its turn.
    Handle wake = kNullHandle;
    Handle pidEvent = kNullHandle;
    std::atomic<uint32_t> pidEventCode{0};
    std::atomic<uint32_t> expectedPid{0};
    std::atomic<uint32_t> endOfData{0};
    std::atomic<uint32_t> cancel{0};
    std::atomic<uint32_t> paused{0};
    std::atomic<uint32_t> reprintEnabled{0};
    std::atomic<uint32_t> phase{kPhaseWaiting};
    std::atomic<uint32_t> lastSendResult{0};
    // Answers of the process identifier still to come for requests that no wait is on any more
    // (repeats, and requests of a wait a stop ended): they confirm nothing.
    std::atomic<uint32_t> pidSkip{0};
    // Pages whose process identifier came back.
    std::atomic<uint32_t> pagesConfirmed{0};
    // Set by whoever removes the job from the list and gives its count back: its own thread at
    // its end, or EndAsync when that thread did not end in time. Exactly one of them does.
    std::atomic<bool> retired{false};
    CSendEvent* engine = nullptr;

    SendJob();
    ~SendJob();
    SendJob(const SendJob&) = delete;
    SendJob& operator=(const SendJob&) = delete;
};

class CSendEvent {
  public:
    static constexpr uint32_t kStateIdle = 0;
    static constexpr uint32_t kStateWriting = 1;
    static constexpr uint32_t kStateAsync = 2;
    // Job event codes, the first value of the job event record.
    static constexpr uint32_t kJobAccepted = 1;     // EndAsync on a job that has data
    static constexpr uint32_t kJobSent = 2;         // all data sent; waiting for print completion
    static constexpr uint32_t kJobPrinted = 3;      // the device confirmed the whole job
    static constexpr uint32_t kJobStopped = 4;      // stopped by a device error
    static constexpr uint32_t kJobPagePrinted = 5;  // the device confirmed one page (value 3: its number)

    CSendEvent();
    virtual ~CSendEvent();
    CSendEvent(const CSendEvent&) = delete;
    CSendEvent& operator=(const CSendEvent&) = delete;

    // service and owner are not owned.
    void SetOwner(CSVTIF* service, CInstanceList* owner);
    // The handle of the instance that the engine sends for, before any thread may send: the
    // instance's device check writes through the engine as soon as the gate opens, which is
    // before Start, and its send threads name the handle in their trace lines.
    void SetHandle(uint64_t handle) { handle_ = handle; }
    void Start(uint64_t handle);
    // Cancels every job and waits for its thread (ExitAllSendEvent), then waits for the job event
    // thread to deliver what is queued (12 s at most; it is ended otherwise). Job events after
    // Stop are dropped.
    void Stop(uint64_t handle);

    // 0 when the data were taken; 0x8000000C while another write job runs; 0x8000000E in
    // asynchronous mode when no open job has that identifier; 0x80000001 when a thread cannot
    // start.
    uint32_t WriteData(uint32_t jobId, const void* data, uint32_t size);
    uint32_t StartAsync(uint32_t jobId);
    uint32_t EndAsync(uint32_t jobId);
    uint32_t RestartAsync(uint32_t jobId);
    uint32_t EnableReprint();
    uint32_t CancelSending(uint32_t jobId);
    void ExitAllSendEvent();
    // Stops a job as a device error does (the reaction of the send-time error check): sending
    // pauses, a transfer in progress is cancelled, job event 4 goes out, and the job waits for
    // RestartAsync, after which it is sent again from its restart point. Nothing happens to a job
    // already paused. 0x8000000E when there is no such job.
    uint32_t StopJob(uint32_t jobId);

    std::shared_ptr<SendJob> FindJob(uint32_t jobId);
    void RemoveWriteJob(uint32_t jobId);
    // Under the job-list lock, marks every job cancelled.
    void MarkAllJobsCancelled();

    uint32_t GetState();
    uint32_t GetCurrentAsyncJob() const { return currentAsyncJob_; }
    uint32_t GetAsyncJobCount();
    size_t GetJobCount();

    // The customer display pass-through threads (send_pass_through.cpp), one slot each: the
    // print-completion wait (SendPIDThread) and the active-response check
    // (SendActiveResponseThread). Each run has its own cancel flag, so stopping one never stops
    // the other and a start never undoes a stop of the other. A start while the slot's thread
    // still runs is refused (0x8000000C): the client stops it first. 0x80000006 when the thread
    // cannot be started.
    uint32_t StartPrintCompletionWait(uint32_t jobValue);
    uint32_t StartActiveResponseCheck(uint32_t jobValue);
    // Cancels the slot's thread and the service operation id, waits up to 5000 ms and ends the
    // thread otherwise; what the thread uses stays until it has returned.
    void StopPrintCompletionWait(uint32_t operationId);
    void StopActiveResponseCheck(uint32_t operationId);
    // The finished flags, read by 0x60030005 and 0x60030006. No thread has run yet counts as
    // finished.
    uint32_t IsPrintCompletionFinished();
    uint32_t IsActiveResponseFinished();

    // The device events of kErrorCheckKinds while jobs are sent: a warning stops an asynchronous
    // job that is to be reprinted, an error cancels a write job and stops an asynchronous job.
    void CheckErrorWhileSending(uint32_t kind, const void* data, uint32_t size);
    // Pushes zero bytes (or a buffer clear) into the device to complete a command that a stopped
    // job cut off. The first form does nothing while no job is stopped or running; the second
    // sends length bytes (service property 5 when 0) in any case.
    uint32_t NullSend(uint32_t timeoutMs);
    uint32_t NullSend(uint32_t timeoutMs, uint32_t length);
    // Bytes the last null send got out (0 when it sent nothing).
    uint32_t GetLastNullSendCount() const { return lastNullSendCount_; }

    // Builds the job event record and queues it for the job event thread (NoticeCallBack), which
    // it starts when none is delivering: the caller does not wait for the client's callbacks, and
    // events reach them in the order queued. When no thread can be started the caller delivers.
    void NoticeCommandAsync(uint32_t code, uint32_t jobId, uint32_t value3, uint32_t value4);
    // Whether a job event thread is running; none is once every queued event was delivered.
    bool IsJobEventThreadRunning();

    // Device events that the send-time error check classifies while jobs are sent.
    static const uint32_t kErrorCheckKinds[10];

  private:
    // Where the send loop is in the job's chunks, and where a reprint starts again: the first
    // chunk after the last page whose process identifier came back.
    struct Position {
        size_t current = 0;
        size_t restart = 0;
    };

    static uint32_t SendThread(void* job);
    static uint32_t PidCallback(uint64_t context, uint32_t kind, const void* data, uint32_t size);

    void RunJob(const std::shared_ptr<SendJob>& job);
    bool WaitForTurn(SendJob& job, bool* interludeLock);
    // The pre-print check loop of a sending thread (thread names it in the trace); interrupt
    // runs the interrupt-print form of the check, else the model decides.
    void PrePrintCheck(SendJob& job, bool* interludeLock, const std::atomic<uint32_t>& cancel, bool interrupt,
                       const char16_t* thread);
    struct PassThroughSlot;
    struct PassThroughRun;
    uint32_t StartPassThrough(PassThroughSlot& slot, uint32_t jobValue, bool activeResponse);
    void StopPassThrough(PassThroughSlot& slot, uint32_t operationId, const char16_t* forcedEndTrace);
    uint32_t IsFinished(PassThroughSlot& slot);
    static uint32_t PassThroughThread(void* argument);
    void RunPrintCompletion(PassThroughRun& run);
    void RunActiveResponse(PassThroughRun& run);
    void StopAllPassThrough();
    // Selects the model in the database from the identification the device check stored;
    // keeps the selection when there is none.
    void SelectModelFromProperties(bool lowByteOfExtended);
    // The send loop; false when the job was cancelled.
    bool SendLoop(SendJob& job, Position& position, bool* interludeLock, bool networkPort, uint32_t mode,
                  CAnalyseCommand& sent);
    // The wait for print completion at the end of an asynchronous job. 0 confirmed (or no request
    // can be built), 1 cancelled, 2 stopped: sending goes back to the restart point.
    int WaitForCompletion(SendJob& job);
    // Sends the process identifier request and waits for its answer. 0 answered or no request,
    // 1 cancelled, 2 stopped.
    int WaitForPage(SendJob& job, uint32_t deliveryBit);
    // again: a repeat of the request the wait is on (its answer may have been lost).
    // prefix: bytes sent in front of the request (the printer selection of the pass-through).
    bool SendPidRequest(SendJob& job, uint32_t deliveryBit, bool again = false,
                        const uint8_t* prefix = nullptr, uint32_t prefixSize = 0);
    void EndPidWait(SendJob& job, uint32_t deliveryBit);
    void EndPidRegistration(SendJob& job);
    // 0 end of data, 1 cancelled, 2 a chunk is ready, 3 stopped.
    int GetNextChunk(SendJob& job, size_t index, SendChunk** chunk);
    uint32_t SendChunkData(SendJob& job, const SendChunk& chunk, uint32_t* count);
    void FinishJob(const std::shared_ptr<SendJob>& job);
    void RetireJob(const std::shared_ptr<SendJob>& job);
    void WakeAll();
    bool IsOldestUnfinished(const SendJob& job);
    bool IsStopped(const SendJob& job) const;
    bool IsNetworkPort();
    // The gate's test: monitoring is off on this port, so no device check re-enables status back.
    bool IsMonitoringOff();
    bool TakeInterludeLock(uint32_t timeoutMs);
    bool ModelValueIs(const QvxChar* element, const QvxChar* attribute, const QvxChar* expected);
    uint32_t ReadNumber(const QvxChar* key, uint32_t* value);
    void WriteNumber(const QvxChar* key, uint32_t value);
    uint32_t ReadReadiness(uint32_t* value);
    void AppendData(SendJob& job, const uint8_t* data, uint32_t size);
    bool AppendDataNoThrow(SendJob& job, const uint8_t* data, uint32_t size);
    uint32_t StartThread(const std::shared_ptr<SendJob>& job);
    CSVTIF* Service() const { return sender_.GetService(); }

    // The send-time checks (send_checks.cpp). The pre-print check: nonzero when the device is
    // ready for the job; the interrupt-print form when the model prints interrupted jobs
    // ("InterruptPrinting"). cancel ends its waits early.
    uint32_t CheckEnableSendToPrinter(SendJob& job);
    uint32_t CheckEnableSendToPrinterPlain(uint32_t jobId, const std::atomic<uint32_t>& cancel);
    uint32_t CheckEnableSendToPrinterInterrupt(uint32_t jobId, const std::atomic<uint32_t>& cancel);
    // Switches the automatic status back on again before a reprint: 1 when sent whole or nothing
    // was to be sent.
    uint32_t EnableASB(SendJob& job);
    void StopJob(SendJob& job);
    static uint32_t ErrorCheckCallback(uint64_t context, uint32_t kind, const void* data, uint32_t size);
    static uint32_t WaitSendToPrinterCheck(uint64_t context, uint32_t kind, const void* data, uint32_t size);
    static uint32_t WaitSendToCutterErrorCheck(uint64_t context, uint32_t kind, const void* data,
                                               uint32_t size);
    static uint32_t WaitSendToCutterErrorCheckForInterruptPrint(uint64_t context, uint32_t kind,
                                                                const void* data, uint32_t size);
    static uint32_t WaitActiveResponse(uint64_t context, uint32_t kind, const void* data, uint32_t size);
    static uint32_t WaitClearResponse(uint64_t context, uint32_t kind, const void* data, uint32_t size);
    // A request of a check (current send mode); a recovery send (send mode 5) that does not get
    // out whole is cancelled in the service. count receives the bytes accepted.
    uint32_t SendRequest(uint32_t jobId, const uint8_t* data, uint32_t size, uint32_t timeoutMs,
                         uint32_t* count);
    uint32_t SendRecovery(uint32_t jobId, const uint8_t* data, uint32_t size, uint32_t timeoutMs,
                          uint32_t* count);
    // The printer check alone: true when the device answered it, and so everything sent before it.
    bool SyncWithDevice(SendJob& job);
    // Waits up to timeoutMs for event; false when it was not signalled or cancel was set.
    bool WaitCheckEvent(Handle event, uint32_t timeoutMs, const std::atomic<uint32_t>& cancel);
    void CancelInService(uint32_t jobId);
    bool ZeroByteRecovery();
    uint32_t ModelNumber(const QvxChar* element, const QvxChar* attribute);
    uint32_t NullSendBody(uint32_t timeoutMs, uint32_t length, bool secondForm);
    uint32_t SendEnables(uint32_t timeoutMs, uint32_t lastCount);

    uint32_t state_ = kStateIdle;
    CSend sender_;
    uint32_t lastRemainSize_ = 0;
    CAnalyseCommand analyser_;
    CInstanceList* owner_ = nullptr;
    uint64_t handle_ = 0;
    std::vector<std::shared_ptr<SendJob>> jobs_;
    // Every job whose thread may still run, also after the job left the list; guarded by
    // jobListLock.
    std::vector<std::shared_ptr<SendJob>> started_;
    uint32_t asyncJobCount_ = 0;
    CriticalSection stateLock_;
    std::atomic<uint32_t> currentAsyncJob_{0};
    std::atomic<uint32_t> sendingEnabled_{1};
    CriticalSection jobListLock_;
    // Serialises the writes that cut data with the one analyser of the engine.
    CriticalSection writeLock_;
    CriticalSection callbackLock_;
    // Read by every thread that sends a job event, replaced by Start and Stop.
    std::mutex noticesLock_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<SendNoticeQueue> notices_;
    // The checks' events and results; an event exists only while its check runs.
    std::atomic<Handle> printerCheckEvent_{kNullHandle};
    std::atomic<Handle> activeResponseEvent_{kNullHandle};
    std::atomic<Handle> clearResponseEvent1_{kNullHandle};
    std::atomic<Handle> clearResponseEvent2_{kNullHandle};
    std::atomic<Handle> cutterCheckEvent_{kNullHandle};
    std::atomic<uint32_t> cutterCheckResult_{0};
    std::atomic<uint32_t> activeResponseResult_{0};
    // Bytes still owed to a command by what the sending thread got out, for the null send.
    std::atomic<uint32_t> sentOwed_{0};
    std::atomic<uint32_t> lastNullSendCount_{0};
    bool errorCheckRegistered_ = false;
    std::unique_ptr<PassThroughSlot> printCompletion_;
    std::unique_ptr<PassThroughSlot> activeResponse_;
    // Every pass-through run whose thread may still run; guarded by jobListLock.
    std::vector<std::shared_ptr<PassThroughRun>> passThroughRuns_;
};

}  // namespace qvx
