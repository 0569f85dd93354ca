// The customer display pass-through threads of CSendEvent: the print-completion wait of a job
// that the display client sent through the printer (SendPIDThread) and the active-response check
// before such a job (SendActiveResponseThread).
#include "device/send_pass_through.h"

#include <algorithm>
#include <new>
#include <vector>

#include "control/input_output_control.h"
#include "diag/thread_stop.h"
#include "diag/trace.h"
#include "interface/instance_list.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "port/port_info.h"
#include "quorvex/quorvex.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

// ESC = 1: the printer behind the display takes what follows.
constexpr uint8_t kSelectPrinter[] = {0x1B, 0x3D, 0x01};
constexpr uint32_t kPidDeliveryComplete = 0x2;
// The completion wait looks at its cancel flag between waits of this length, so a cancel is
// noticed after about 200 ms, well within the 5000 ms that a stop allows for the thread to end.
constexpr uint32_t kPollMs = 200;
constexpr uint32_t kStopWaitMs = 5000;

// Cuts a handle to its low 32 bits, because the trace formatter reads one 32-bit argument for %X.
uint32_t Hx(uint64_t handle) {
    return uint32_t(handle);
}

}  // namespace

// ---- slots ----

uint32_t CSendEvent::StartPrintCompletionWait(uint32_t jobValue) {
    return StartPassThrough(*printCompletion_, jobValue, false);
}

uint32_t CSendEvent::StartActiveResponseCheck(uint32_t jobValue) {
    return StartPassThrough(*activeResponse_, jobValue, true);
}

void CSendEvent::StopPrintCompletionWait(uint32_t operationId) {
    StopPassThrough(*printCompletion_, operationId, u"--,,,SendPIDThread,TerminateThread");
}

void CSendEvent::StopActiveResponseCheck(uint32_t operationId) {
    StopPassThrough(*activeResponse_, operationId, u"--,,,SendActiveResponseThread,TerminateThread");
}

uint32_t CSendEvent::IsPrintCompletionFinished() {
    return IsFinished(*printCompletion_);
}

uint32_t CSendEvent::IsActiveResponseFinished() {
    return IsFinished(*activeResponse_);
}

// A slot that never ran counts as finished. A stop leaves the run in the slot, so after a stop
// this gives 0 until the thread itself has set its flag. The answer says only that the run is
// over, not that it succeeded.
uint32_t CSendEvent::IsFinished(PassThroughSlot& slot) {
    ScopedLock hold(slot.lock);
    return !slot.run || slot.run->finished.load() != 0 ? 1 : 0;
}

// The slot's lock is held from the busy test to the last assignment, so two clients cannot both
// pass the test and start a thread in the same slot. Lock order is the slot's lock first, then
// jobListLock_.
uint32_t CSendEvent::StartPassThrough(PassThroughSlot& slot, uint32_t jobValue, bool activeResponse) {
    ScopedLock hold(slot.lock);
    // Busy is judged by the finished flag and not by the thread handle: a run that was cancelled
    // but has not ended yet still refuses a new start.
    if (slot.run && slot.run->finished.load() == 0)
        return QVX_E_SEND_BUSY;
    std::shared_ptr<PassThroughRun> run(new (std::nothrow) PassThroughRun);
    // The thread argument is a raw pointer and cannot own anything, so the thread's reference to
    // the run travels in a shared_ptr on the heap. PassThroughThread takes it over and frees it;
    // until the thread has started it belongs to this method, hence the delete on both failure
    // paths.
    auto* start = run ? new (std::nothrow) std::shared_ptr<PassThroughRun>(run) : nullptr;
    if (!run || run->done == kNullHandle || start == nullptr) {
        delete start;
        return QVX_E_NO_RESOURCES;
    }
    run->engine = this;
    run->jobValue = jobValue;
    run->activeResponse = activeResponse;
    {
        // Listed before the thread starts, so that Stop waits for it whatever happens next.
        ScopedLock list(jobListLock_);
        // Runs whose thread has set its done event are dropped here, which keeps the list from
        // growing with each job. The wait of 0 ms only asks for the state.
        passThroughRuns_.erase(std::remove_if(passThroughRuns_.begin(), passThroughRuns_.end(),
                                              [](const std::shared_ptr<PassThroughRun>& old) {
                                                  return WaitForSingleObject(old->done, 0) == kWaitObject0;
                                              }),
                               passThroughRuns_.end());
        passThroughRuns_.push_back(run);
    }
    const Handle thread = BeginThread(PassThroughThread, start);
    if (thread == kNullHandle) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]",
                   activeResponse ? u"SendActiveResponseThread" : u"SendPIDThread", int(GetLastError()));
        delete start;
        // No thread will set this event now, and the run is already listed: without this call
        // StopAllPassThrough would wait for it for ever. The next start then drops the run from
        // the list.
        SetEvent(run->done);
        return QVX_E_NO_RESOURCES;
    }
    if (slot.thread != kNullHandle)
        CloseHandle(slot.thread);
    slot.thread = thread;
    slot.run = run;
    return 0;
}

// Cancels the slot's run and waits a bounded time for its thread. The handle is taken out under
// the lock, so of two stops at the same time only one joins the thread and closes the handle; the
// other finds kNullHandle and returns after the service call.
void CSendEvent::StopPassThrough(PassThroughSlot& slot, uint32_t operationId,
                                 const char16_t* forcedEndTrace) {
    Handle thread = kNullHandle;
    std::shared_ptr<PassThroughRun> run;
    {
        ScopedLock hold(slot.lock);
        thread = slot.thread;
        slot.thread = kNullHandle;
        run = slot.run;
        if (run)
            run->cancel = 1;
    }
    // The service is told even when the slot holds no thread, and only after the cancel flag is
    // set.
    CancelInService(operationId);
    if (thread == kNullHandle)
        return;
    // The wait is outside the slot's lock: a start meanwhile finds the slot empty and runs a new
    // thread with a cancel flag of its own. An abandoned thread keeps its run alive, and the
    // engine waits for it when it stops.
    JoinOrAbandon(&thread, kNullHandle, kStopWaitMs, forcedEndTrace, 0);
}

// Flags both slots first so that their threads wind down side by side, then waits for every listed
// run. It waits on the done events and not on thread handles, because a thread abandoned by an
// earlier stop has no handle in its slot any more but may still use the engine.
void CSendEvent::StopAllPassThrough() {
    for (PassThroughSlot* slot : {printCompletion_.get(), activeResponse_.get()}) {
        ScopedLock hold(slot->lock);
        if (slot->run)
            slot->run->cancel = 1;
    }
    std::vector<std::shared_ptr<PassThroughRun>> runs;
    {
        ScopedLock list(jobListLock_);
        // Taking the whole list out keeps the runs alive through the local vector and lets the
        // waits below happen without jobListLock_.
        runs.swap(passThroughRuns_);
    }
    for (const auto& run : runs) {
        // Reaches a run that was started after the slots were flagged above but before the list
        // was taken.
        run->cancel = 1;
        if (WaitForSingleObject(run->done, kStopWaitMs) == kWaitObject0)
            continue;
        // Its waits all end on the cancel flag and its service calls have time-outs: it ends.
        // The engine it uses must outlive it.
        WriteTrace(kTraceCategoryLibrary, u"--,,,CSendEvent::ExitAllSendEvent,TerminateThread");
        WaitForSingleObject(run->done, kInfinite);
    }
    for (PassThroughSlot* slot : {printCompletion_.get(), activeResponse_.get()}) {
        ScopedLock hold(slot->lock);
        if (slot->thread != kNullHandle)
            CloseHandle(slot->thread);
        slot->thread = kNullHandle;
    }
}

// The unique_ptr owns the thread's reference, so the run stays valid to the end of this function
// even if the slot and the list have let go of it.
uint32_t CSendEvent::PassThroughThread(void* argument) {
    std::unique_ptr<std::shared_ptr<PassThroughRun>> start(
        static_cast<std::shared_ptr<PassThroughRun>*>(argument));
    PassThroughRun& run = **start;
    if (run.activeResponse)
        run.engine->RunActiveResponse(run);
    else
        run.engine->RunPrintCompletion(run);
    // The finished flag goes before the event, so whoever wakes on done also finds the run
    // finished. It is set on every return of the run methods, early failures included; otherwise
    // the slot would stay busy.
    run.finished = 1;
    SetEvent(run.done);
    return 0;
}

// ---- the threads ----

void CSendEvent::SelectModelFromProperties(bool lowByteOfExtended) {
    CDeviceIdentify* identify = owner_ != nullptr ? owner_->GetIdentify() : nullptr;
    CPortInfo* info = owner_ != nullptr ? owner_->GetPortInfo() : nullptr;
    if (identify == nullptr || info == nullptr)
        return;
    uint32_t id = 0;
    uint32_t extended = 0;
    // An identifier of 0 counts as not known, just like a failed read. With neither identifier the
    // current model selection is left alone.
    const bool haveId = ReadNumber(u"/Id.DeviceID", &id) == 0 && id != 0;
    const bool haveExtended = ReadNumber(u"/Id.DeviceID36", &extended) == 0 && extended != 0;
    if (!haveId && !haveExtended)
        return;
    QvxChar name[kMaxPath] = {};
    uint32_t size = kMaxPath;
    const bool haveName =
        info->GetStringProperty(nullptr, u"/Id.ModelName", &size, name) == 0 && name[0] != 0;
    // Only 8 bits are passed on. An extended identifier of 0x1234 gives 0x34 when the flag is set;
    // otherwise the plain identifier is cut the same way, 0x1A5 to 0xA5. The active-response check
    // sets the flag, the completion wait does not.
    const uint8_t idByte = uint8_t(lowByteOfExtended && haveExtended ? extended & 0xFF : id);
    identify->SelectModelByID(idByte, extended, haveName ? name : nullptr);
}

void CSendEvent::RunPrintCompletion(PassThroughRun& run) {
    const uint32_t h = Hx(handle_);
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendPIDThread,SendEvent,PrintCompleteWaitVJ,%d", h,
               run.jobValue);
    std::shared_ptr<SendJob> job(new (std::nothrow) SendJob);
    if (!job || job->pidEvent == kNullHandle)
        return;
    job->id = run.jobValue;
    // The data of this job went out through the display client, so the job object has nothing to
    // send and begins in the completing phase.
    job->kind = SendJob::kAsyncJob;
    job->engine = this;
    job->phase = SendJob::kPhaseCompleting;
    SelectModelFromProperties(false);
    // If the request fails there is nothing to wait for, and the run ends with the same trace line
    // as a finished wait.
    if (!SendPidRequest(*job, kPidDeliveryComplete, false, kSelectPrinter, sizeof(kSelectPrinter))) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendPIDThread,SendEvent,PIDCompleteVJ,%d", h,
                   run.jobValue);
        return;
    }
    bool cancelled = false;
    // There is no overall time limit: only the event or a cancel ends the loop. The event is
    // tested first, so a job that completes just as it is cancelled counts as completed. The
    // result of the 200 ms wait is not used and the condition asks again, so the event has to stay
    // signalled once set.
    while (WaitForSingleObject(job->pidEvent, 0) != kWaitObject0) {
        if (run.cancel.load() != 0) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendPIDThread,SendEvent,PrintCancel,WaitCompleteVJ,%d",
                       h, run.jobValue);
            cancelled = true;
            break;
        }
        WaitForSingleObject(job->pidEvent, kPollMs);
    }
    // Both calls run after a completion and after a cancel alike, before this method gives up its
    // reference to the job.
    EndPidWait(*job, kPidDeliveryComplete);
    EndPidRegistration(*job);
    if (!cancelled)
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendPIDThread,SendEvent,PIDCompleteVJ,%d", h,
                   run.jobValue);
}

void CSendEvent::RunActiveResponse(PassThroughRun& run) {
    std::shared_ptr<SendJob> job(new (std::nothrow) SendJob);
    if (!job)
        return;
    job->id = run.jobValue;
    job->kind = SendJob::kAsyncJob;
    job->engine = this;
    job->phase = SendJob::kPhaseCompleting;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SendActiveResponseThread,SendEvent,StartThread,%d",
               Hx(handle_), run.jobValue);
    SelectModelFromProperties(true);
    bool interludeLock = false;
    // The run's cancel flag is handed in so that a stop can reach the check. Its result is not
    // used here; only interludeLock matters afterwards, because a lock the check reports as held
    // must be given back on this thread's way out.
    PrePrintCheck(*job, &interludeLock, run.cancel, true, u"SendActiveResponseThread");
    if (interludeLock && Service() != nullptr)
        Service()->UnlockWithRetry();
}

}  // namespace qvx
