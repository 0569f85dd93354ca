/*
 * Carries out requests on a port handle: sending with an optional wait for the reply, control
 * codes, callbacks and single acknowledge bytes. A send that wants a reply registers two callbacks
 * of its own, queues a job on the instance's send engine, and waits for both the job's thread and
 * the reply. Events come in through DispatchEvent, which hands them to the handle's callback
 * manager, the same one that clients register with. Managers are kept per handle under
 * managerLock_ and delivery masks under maskLock_. Instances are looked up by handle for each
 * operation and held by shared pointer while in use.
 */
#include "control/input_output_control.h"

#include <cstring>
#include <new>

#include "control/callback_manager.h"
#include "device/send_event.h"
#include "diag/trace.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "response/response_manager.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

constexpr uint32_t kReadinessPollMs = 200;
constexpr uint32_t kCancelStepMs = 2000;
constexpr uint32_t kAckRetryPauseMs = 50;
constexpr uint32_t kAckTotalMs = 5000;
constexpr uint32_t kAckLockMs = 100;
// Stands in when the printing timeout property cannot be read or is zero.
constexpr uint32_t kDefaultPrintTimeoutMs = 150000;

constexpr uint32_t kReplyPartialBit = 0x100;
// The send engine and the service count the bytes of one transfer in 32 bits.
constexpr uint64_t kMaxSendLength = 0xFFFFFFFFu;

enum class Route { kStatus, kResponse, kQueryAndSwitch, kDevice, kSendJob, kPortConfig, kUnsupported };

// The listed codes are matched first, so a listed code that also carries one of the bits tested at
// the end keeps its own route.
Route RouteOf(uint32_t code) {
    switch (code) {
        case QVX_IOCTL_GET_SERVICE_NOTICE:
        case QVX_IOCTL_GET_READINESS:
        case QVX_IOCTL_GET_DEVICE_SETUP:
        case QVX_IOCTL_GET_POWER:
            return Route::kStatus;
        case QVX_IOCTL_NOTIFY_CLIENTS:
        case QVX_IOCTL_START_PID_WAIT:
        case QVX_IOCTL_START_ACTIVE_REPLY:
        case QVX_IOCTL_RESET_DEVICE:
        case QVX_IOCTL_REOPEN_PORT:
        case QVX_IOCTL_CANCEL_PID_WAIT:
        case QVX_IOCTL_CANCEL_ACTIVE_REPLY:
        case QVX_IOCTL_REFRESH_PORT:
        case QVX_IOCTL_LOCK_AND_RESET_DEVICE:
        case QVX_IOCTL_SET_READY_BYPASS:
            return Route::kDevice;
        case QVX_IOCTL_JOB_NOP:
        case QVX_IOCTL_RESPONSE_NOP:
        case QVX_IOCTL_DEVICE_NOP:
        case QVX_IOCTL_PID_WAIT_DONE:
        case QVX_IOCTL_ACTIVE_REPLY_DONE:
        case QVX_IOCTL_SET_ACK:
            return Route::kQueryAndSwitch;
        case QVX_IOCTL_SEND_JOB:
            return Route::kSendJob;
        case QVX_IOCTL_LIST_FAMILY_PORTS:
        case QVX_IOCTL_GET_PORT_XML:
        case QVX_IOCTL_PORT_CONFIG_NOP:
        case QVX_IOCTL_GET_BINARY_PROPERTY:
        case QVX_IOCTL_GET_NUMBER_PROPERTY:
        case QVX_IOCTL_GET_STRING_PROPERTY:
        case QVX_IOCTL_SET_INTERVAL:
        case QVX_IOCTL_SET_PING:
        case QVX_IOCTL_ADD_PORT_XML:
        case QVX_IOCTL_REMOVE_FAMILY:
        case QVX_IOCTL_REMOVE_FAMILY_ALT:
        case QVX_IOCTL_SET_NUMBER_PROPERTY:
        case QVX_IOCTL_SET_STRING_PROPERTY:
            return Route::kPortConfig;
        default:
            break;
    }
    if ((code & 0x10000u) != 0 || (code & 0x40000u) != 0)
        return Route::kResponse;
    return Route::kUnsupported;
}

// The value starts at zero and at most outputSize bytes are copied, so a buffer of 0 to 3 bytes is
// not read past its end. memcpy also spares the caller any alignment rule. output must not be
// null.
uint32_t FirstValueOf(const void* output, uint64_t outputSize) {
    uint32_t value = 0;
    std::memcpy(&value, output, outputSize < sizeof(value) ? size_t(outputSize) : sizeof(value));
    return value;
}

CSVTIF* BindingOf(const std::shared_ptr<CPortControl>& instance) {
    CInstanceList* holder = instance ? instance->GetHolder() : nullptr;
    return holder != nullptr ? holder->GetBinding() : nullptr;
}

// The result of the property call is not looked at: value starts at 0, so a read that leaves it
// alone counts as no bypass. A value other than 1 counts as no bypass too.
bool ReadsBypass(CSVTIF* binding) {
    if (binding == nullptr || gServiceApi.SVT_GetProperty == nullptr)
        return false;
    uint64_t value = 0;
    binding->GetServiceProperty(kSvtPropertyBypassReady, &value);
    return value == 1;
}

// Waits until the job's SendThread has ended, cancelling it again every 2000 ms.
void CancelUntilEnded(CSendEvent& engine, const std::shared_ptr<SendJob>& job, CSVTIF* binding) {
    // The cancel comes before the first wait, and there is no upper limit: this returns only when
    // the thread has ended, so the caller can read the job's final counts afterwards.
    do {
        engine.CancelSending(job->id);
    } while (WaitForSingleObject(job->thread, kCancelStepMs) != kWaitObject0);
    // Sending is resumed only when the job got no byte out; after a partial transfer this step is
    // left out.
    if (job->sentBytes.load() == 0 && binding != nullptr && gServiceApi.SVT_ResumeSending != nullptr)
        gServiceApi.SVT_ResumeSending(binding->GetPortHandle());
}

}  // namespace

// Closes the context under its lock. A copy in progress is finished first, and a callback that
// comes later finds open false and touches neither the buffer nor the events. Only after this may
// the sender's buffer go away, since a delivery can outlast the unregistration.
uint32_t ReplyContext::Take() {
    ScopedLock hold(lock);
    open = false;
    return received;
}

// Runs on a delivery thread, with the address of the sender's ReplyContext as context. The lock is
// held through the copy so that Take cannot close the context halfway.
uint32_t CopyReplyCallback(uint64_t context, uint32_t /*kind*/, const void* data, uint32_t size) {
    auto* reply = reinterpret_cast<ReplyContext*>(context);
    if (reply == nullptr)
        return 0;
    ScopedLock hold(reply->lock);
    if (!reply->open)
        return 0;
    // A longer reply is cut to the buffer: 300 bytes into a capacity of 256 copy 256, and 256 is
    // also what the sender is told.
    uint32_t count = size < reply->capacity ? size : reply->capacity;
    if (count != 0 && data != nullptr && reply->buffer != nullptr)
        std::memcpy(reply->buffer, data, count);
    // Set, not added: each reply is copied to the start of the buffer, so a second one before Take
    // replaces the count of the first.
    reply->received = count;
    // Null when a separate completion kind ends the wait; the copy alone then does not wake the
    // sender.
    if (reply->copiedEvent != kNullHandle)
        SetEvent(reply->copiedEvent);
    return 0;
}

// Wakes the sender when the completion of a partial reply arrives. The completion's own data is
// ignored; the count comes from CopyReplyCallback.
uint32_t SignalReplyCallback(uint64_t context, uint32_t /*kind*/, const void* /*data*/, uint32_t /*size*/) {
    auto* reply = reinterpret_cast<ReplyContext*>(context);
    if (reply == nullptr)
        return 0;
    ScopedLock hold(reply->lock);
    if (reply->open && reply->signalEvent != kNullHandle)
        SetEvent(reply->signalEvent);
    return 0;
}

CInputOutputControl::CInputOutputControl() = default;

CInputOutputControl::~CInputOutputControl() {
    {
        // The masks are cleared in a scope of their own, so maskLock_ is released before
        // managerLock_ is taken.
        ScopedLock hold(maskLock_);
        deliveryMasks_.clear();
    }
    ScopedLock hold(managerLock_);
    // Dropping the last reference to a manager runs its destructor, which stops it and waits for
    // its deliveries. A delivery in DispatchEvent holds a reference of its own.
    callbackManagers_.clear();
}

// ---- SendReceive ----

uint32_t CInputOutputControl::SendReceive(uint64_t handle, const void* sendBuffer, uint64_t sendLength,
                                          uint64_t* written, uint32_t eventKind, uint32_t timeout,
                                          void* receiveBuffer, uint64_t receiveSize, uint64_t* received) {
    // Bytes that are not there cannot be sent, nor more than the send engine carries (32-bit
    // lengths); say so before waiting for the device.
    if ((sendBuffer == nullptr && sendLength != 0) || sendLength > kMaxSendLength)
        return FindInstance(handle) ? QVX_E_INVALID_PARAMETER : QVX_E_INVALID_HANDLE;
    // The timeout is not shared between the stages: this wait may use all of it, and SendAndWait
    // then starts counting anew for its own polling and for the job.
    uint32_t result = WaitUntilReady(handle, timeout);
    if (result != 0)
        return result;
    return SendAndWait(handle, sendBuffer, sendLength, written, eventKind, timeout, receiveBuffer,
                       receiveSize, received, 0);
}

// Asks the status manager directly but writes the same trace lines as Ioctl, so a readiness poll
// looks like any other request in the trace. value is 0 unless the status manager fills it.
uint32_t CInputOutputControl::QueryReadiness(uint64_t handle, uint32_t* value) {
    *value = 0;
    uint64_t returned = 0;
    const uint32_t h = uint32_t(handle);
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,Ioctl,%d,%08x,%08x,%d,%08x,%d,%x", h, int(h),
               QVX_IOCTL_GET_READINESS, 0u, 0, uint32_t(uintptr_t(value)), 4, uint32_t(uintptr_t(&returned)));
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    CInstanceList* holder = instance ? instance->GetHolder() : nullptr;
    CStatusManager* status = holder != nullptr ? holder->GetStatusManager() : nullptr;
    uint32_t result = QVX_E_INVALID_HANDLE;
    if (status != nullptr)
        result = status->GetStatus(QVX_IOCTL_GET_READINESS, value, sizeof(*value), &returned);
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,Ioctl,%d", h, *value);
    WriteTrace(kTraceCategoryLibrary, u"<-,%X,%08x,Ioctl,%d,%08x,%08x,%d,%08x,%d,%x", h, result, int(h),
               QVX_IOCTL_GET_READINESS, 0u, 0, uint32_t(uintptr_t(value)), 4, uint32_t(uintptr_t(&returned)));
    return result;
}

// Returns 0 only for a known instance with a non-zero port type whose gate is locked. Polling for
// readiness is limited to port type 1, and is skipped while the engine is asynchronous or the
// bypass is on; the lock check applies in all cases.
uint32_t CInputOutputControl::WaitUntilReady(uint64_t handle, uint32_t timeout) {
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    if (!instance || instance->GetPortType() == 0)
        return QVX_E_INVALID_HANDLE;
    const bool bypass = ReadsBypass(GetServiceBinding(handle));
    if (instance->GetPortType() == 1 && instance->GetSendEngine().GetState() != CSendEvent::kStateAsync &&
        !bypass) {
        uint32_t value = 0;
        uint32_t result = QueryReadiness(handle, &value);
        if (result != 0)
            return result;
        if (value != 1) {
            const uint64_t deadline = GetCurrentTimeMs() + timeout;
            bool ready = false;
            // kInfinite is tested first so that the deadline does not matter then. With a timeout
            // of 0 the loop is not entered, and the single query above decides. The time is
            // checked before each query, so the 200 ms pause can carry the wait slightly past the
            // deadline.
            while (timeout == kInfinite || GetCurrentTimeMs() < deadline) {
                result = QueryReadiness(handle, &value);
                if (result != 0)
                    return result;
                if (value == 1) {
                    ready = true;
                    break;
                }
                Sleep(kReadinessPollMs);
            }
            if (!ready)
                return QVX_E_READY_TIMEOUT;
        }
    }
    // Checked last: a caller without the lock on a device that does not become ready gets the
    // timeout, not QVX_E_NOT_LOCKED.
    CGate* gate = instance->GetGate();
    if (gate == nullptr || gate->GetLockCount() == 0)
        return QVX_E_NOT_LOCKED;
    return 0;
}

uint32_t CInputOutputControl::ReadPrintTimeout(uint64_t handle, uint32_t* value) {
    static const QvxChar kKey[] = u"/Control.TimeoutPrinting";
    uint64_t returned = 0;
    *value = 0;
    // sizeof counts bytes and includes the terminating zero: 24 characters and the zero make 50.
    // value was set to 0, so a failed read does not leave an old number behind.
    return Ioctl(handle, QVX_IOCTL_GET_NUMBER_PROPERTY, kKey, sizeof(kKey), value, sizeof(*value), &returned);
}

// One poll of the send-time readiness: no device error in the latest automatic status and a power
// state that lets a send go on.
uint32_t CInputOutputControl::WaitForSendReadiness(uint64_t handle, uint32_t portType, uint32_t timeout) {
    if (ReadsBypass(GetServiceBinding(handle)))
        return 0;
    // Added in 64 bits, so a large timeout cannot wrap. kInfinite is taken as a plain number of
    // milliseconds here, unlike in WaitUntilReady, where it turns the deadline off.
    const uint64_t deadline =
        GetCurrentTimeMs() + (timeout == kInfinite ? uint64_t(kInfinite) : uint64_t(timeout));
    // The deadline is looked at only after a failed poll. Even a timeout of 0 gets one full poll,
    // and a good poll wins over an expired deadline.
    for (bool first = true;; first = false) {
        if (!first)
            Sleep(kReadinessPollMs);
        // Cleared on each pass: for port types other than 1 the automatic status is not asked for,
        // and the zero bytes then pass the error test below.
        uint8_t status[4] = {};
        uint32_t state = 0;
        uint64_t returned = 0;
        bool failed = false;
        if (portType == 1 &&
            Ioctl(handle, QVX_IOCTL_GET_AUTO_STATUS, nullptr, 0, status, sizeof(status), &returned) != 0)
            failed = true;
        if (Ioctl(handle, QVX_IOCTL_GET_POWER, nullptr, 0, &state, sizeof(state), &returned) != 0)
            failed = true;
        // 0x2C selects bits 0x20, 0x08 and 0x04 of the second status byte: 0x24 fails the poll,
        // 0x10 does not. Of the power states only 0 and 1 pass.
        if ((status[1] & 0x2C) != 0 || (state != 0 && state != 1))
            failed = true;
        if (!failed)
            return 0;
        if (GetCurrentTimeMs() >= deadline)
            return QVX_E_LOCK_FAILED;
    }
}

// Queues one job and, unless the engine is asynchronous, waits for its end and for the reply if
// one is wanted. deliveryClass goes to the reply registrations; a value other than 0 also skips
// the readiness polling and takes timeout as it stands.
uint32_t CInputOutputControl::SendAndWait(uint64_t handle, const void* sendBuffer, uint64_t sendLength,
                                          uint64_t* written, uint32_t eventKind, uint32_t timeout,
                                          void* receiveBuffer, uint64_t receiveSize, uint64_t* received,
                                          uint32_t deliveryClass) {
    // Repeated from SendReceive because SendAckByte comes here directly; the narrowing to 32 bits
    // below relies on it.
    if ((sendBuffer == nullptr && sendLength != 0) || sendLength > kMaxSendLength)
        return QVX_E_INVALID_PARAMETER;
    const uint32_t length = uint32_t(sendLength);
    // One second for each full 2400 bytes plus five: 24000 bytes give 15000 ms, 2399 bytes give
    // 5000 ms. Even the largest length stays below 1.8 billion ms, which fits 32 bits.
    uint32_t defaultWait = uint32_t((uint64_t(length) / 2400 + 5) * 1000);
    // A synchronous job is filed under the calling thread's id, so the lookup and removal below
    // must run on the same thread. An asynchronous engine supplies the id of its current job
    // instead.
    uint32_t jobId = GetCurrentThreadId();
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    if (!instance)
        return QVX_E_INVALID_HANDLE;
    CSendEvent& engine = instance->GetSendEngine();
    const bool async = engine.GetState() == CSendEvent::kStateAsync;
    if (async) {
        jobId = engine.GetCurrentAsyncJob();
    } else if (instance->GetClientKind() == 0) {
        // For client kind 0 the configured printing timeout replaces the estimate from the length.
        // It takes effect only when the caller passed a timeout of 0.
        uint32_t printTimeout = 0;
        defaultWait = ReadPrintTimeout(handle, &printTimeout) == 0 && printTimeout != 0
                          ? printTimeout
                          : kDefaultPrintTimeoutMs;
    }
    uint32_t jobWait = timeout;
    if (!async && deliveryClass == 0) {
        uint32_t result = WaitForSendReadiness(handle, instance->GetPortType(), timeout);
        if (result != 0)
            return result;
        jobWait = timeout != 0 ? timeout : defaultWait;
    }

    // Buffer, size and kind must all be given. An asynchronous send does not wait, so it registers
    // nothing and leaves received untouched.
    const bool replyWanted = receiveBuffer != nullptr && receiveSize != 0 && eventKind != 0 && !async;
    // A kind with the partial bit is completed by the same kind without it: 0x50111 waits for
    // 0x50011. A kind without the bit gives 0, and the copy itself then ends the wait.
    const uint32_t completionKind = (eventKind & kReplyPartialBit) != 0 ? eventKind & ~kReplyPartialBit : 0;
    Handle replyEvent = kNullHandle;
    std::shared_ptr<ReplyContext> reply;
    auto unregisterReplies = [&]() {
        const uint64_t key = uint64_t(uintptr_t(reply.get()));
        UnRegisterCallback(handle, eventKind, CopyReplyCallback, key);
        UnRegisterCallback(handle, completionKind, SignalReplyCallback, key);
        // The order matters. Unregistering may give up on a callback that is still running, so
        // Take must close the context before the event's handle is closed; otherwise a late
        // callback could set a closed handle.
        const uint32_t count = reply->Take();
        CloseHandle(replyEvent);
        return count;
    };
    if (replyWanted) {
        reply.reset(new (std::nothrow) ReplyContext);
        if (!reply)
            return QVX_E_INSUFFICIENT_BUFFER;
        replyEvent = CreateEvent(false);
        reply->copiedEvent = completionKind != 0 ? kNullHandle : replyEvent;
        reply->signalEvent = replyEvent;
        reply->buffer = static_cast<uint8_t*>(receiveBuffer);
        reply->capacity = CapacityOf(receiveSize);
        // A reply that nobody could wait for is not asked for: without its event or its
        // registrations nothing is sent.
        const uint64_t key = uint64_t(uintptr_t(reply.get()));
        // Registered before the data is queued, since the reply may arrive as soon as the bytes
        // are out. Passing reply as owner keeps the context alive for a delivery that outlasts
        // this call.
        bool waitable = replyEvent != kNullHandle && RegisterCallbackEx(handle, eventKind, CopyReplyCallback,
                                                                        key, deliveryClass, reply) == 0;
        if (waitable && completionKind != 0)
            waitable = RegisterCallbackEx(handle, completionKind, SignalReplyCallback, key, deliveryClass,
                                          reply) == 0;
        if (!waitable) {
            // Also right when only one registration, or none, succeeded: removing a callback that
            // is not registered changes nothing.
            unregisterReplies();
            return QVX_E_INSUFFICIENT_BUFFER;
        }
    }

    if (engine.WriteData(jobId, sendBuffer, length) != 0) {
        if (replyWanted)
            unregisterReplies();
        engine.RemoveWriteJob(jobId);
        return QVX_E_SEND_REFUSED;
    }
    // An accepted asynchronous job is reported as written in full at once; its entry stays with
    // the engine, as its end is not awaited here.
    if (async) {
        if (written != nullptr)
            *written = sendLength;
        return 0;
    }

    uint32_t result = 0;
    std::shared_ptr<SendJob> job = engine.FindJob(jobId);
    if (job) {
        uint32_t waited;
        if (replyWanted) {
            Handle both[2] = {job->thread, replyEvent};
            // Waits for both handles, so neither the end of the thread nor the reply is enough
            // alone, and one jobWait covers the two.
            waited = WaitForMultipleObjects(2, both, true, jobWait);
        } else {
            waited = WaitForSingleObject(job->thread, jobWait);
        }
        if (waited != kWaitObject0) {
            result = QVX_E_LOCK_FAILED;
            // The job must have ended before its counts are read. If only the reply was missing,
            // the thread is already over and one cancel round is enough.
            CancelUntilEnded(engine, job, GetServiceBinding(handle));
        }
        // With a reply wanted, a timeout stays a failure even if all bytes went out. Without one,
        // a job that still sent everything before the cancel took hold counts as success.
        if (replyWanted) {
            const uint32_t count = unregisterReplies();
            if (received != nullptr)
                *received = count;
        } else if (job->sentBytes.load() == length) {
            result = 0;
        }
        if (written != nullptr)
            *written = job->sentBytes.load();
        const uint32_t lastSendResult = job->lastSendResult.load();
        // A timeout is replaced by the service's own error when there is one, as that says more
        // about the cause.
        if (result == QVX_E_LOCK_FAILED && lastSendResult != 0)
            result = CSpecificControlCode::MapServiceResult(lastSendResult);
        // A transfer that the service refused before all bytes went out is a failure even though
        // the job ended in time.
        if (result == 0 && lastSendResult != 0 && job->sentBytes.load() < length)
            result = CSpecificControlCode::MapServiceResult(lastSendResult);
    } else if (replyWanted) {
        unregisterReplies();
    }
    engine.RemoveWriteJob(jobId);
    return result;
}

// ---- Ioctl ----

uint32_t CInputOutputControl::Ioctl(uint64_t handle, uint32_t code, const void* input, uint64_t inputSize,
                                    void* output, uint64_t outputSize, uint64_t* returned) {
    // The trace shows only the low 32 bits of the handle; the lookups use all 64.
    const uint32_t h = uint32_t(handle);
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,Ioctl,%d,%08x,%08x,%d,%08x,%d,%x", h, int(h), code,
               uint32_t(uintptr_t(input)), int(inputSize), uint32_t(uintptr_t(output)), int(outputSize),
               uint32_t(uintptr_t(returned)));
    // Held until the return, because the two manager pointers below are reached through this
    // instance.
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    CInstanceList* holder = instance ? instance->GetHolder() : nullptr;
    CResponseManager* response = holder != nullptr ? holder->GetResponseManager() : nullptr;
    CStatusManager* status = holder != nullptr ? holder->GetStatusManager() : nullptr;
    // Remains the answer for a code without a route, even when the handle is unknown. The status
    // and response routes report an invalid handle themselves when their manager is missing.
    uint32_t result = QVX_E_UNSUPPORTED;
    switch (RouteOf(code)) {
        case Route::kStatus:
            result = status != nullptr ? status->GetStatus(code, output, outputSize, returned)
                                       : QVX_E_INVALID_HANDLE;
            if (output != nullptr)
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,Ioctl,%d", h, FirstValueOf(output, outputSize));
            break;
        case Route::kResponse:
            result = response != nullptr ? response->GetResponse(code, output, outputSize, returned)
                                         : QVX_E_INVALID_HANDLE;
            break;
        case Route::kQueryAndSwitch:
            result =
                specificCodes_.QueryAndSwitch(handle, code, input, inputSize, output, outputSize, returned);
            break;
        case Route::kDevice:
            result = specificCodes_.DeviceCode(handle, code, input, inputSize, output, outputSize, returned);
            break;
        case Route::kSendJob:
            result = specificCodes_.SendJobCode(handle, code, input, inputSize, output, outputSize, returned);
            break;
        case Route::kPortConfig:
            result = specificCodes_.PortConfigrationProcess(handle, code, input, inputSize, output,
                                                            outputSize, returned);
            break;
        case Route::kUnsupported:
            break;
    }
    WriteTrace(kTraceCategoryLibrary, u"<-,%X,%08x,Ioctl,%d,%08x,%08x,%d,%08x,%d,%x", h, result, int(h), code,
               uint32_t(uintptr_t(input)), int(inputSize), uint32_t(uintptr_t(output)), int(outputSize),
               uint32_t(uintptr_t(returned)));
    return result;
}

// ---- callbacks ----

std::shared_ptr<CCallbackManager> CInputOutputControl::FindManager(uint64_t handle) {
    // The reference is copied under the lock, so the manager stays valid for the caller even if
    // its entry is erased right afterwards.
    ScopedLock hold(managerLock_);
    auto found = callbackManagers_.find(handle);
    return found != callbackManagers_.end() ? found->second : nullptr;
}

bool CInputOutputControl::HasCallbackManager(uint64_t handle) {
    return FindManager(handle) != nullptr;
}

bool CInputOutputControl::HasCallbackFor(uint64_t handle, uint32_t kind) {
    std::shared_ptr<CCallbackManager> manager = FindManager(handle);
    return manager && manager->HasRegistrationFor(kind);
}

uint32_t CInputOutputControl::RegisterCallback(uint64_t handle, uint32_t kind, QvxCallback function,
                                               uint64_t context) {
    // Class 0 shares no bit with a mask. Under a non-zero delivery mask such a registration gets
    // no 0x50011 or 0x50016 replies, and with mask bit 0x1 set it gets only 0x40002 and 0x40005,
    // the 0x100 bit being ignored in each case.
    return RegisterCallbackEx(handle, kind, function, context, 0);
}

uint32_t CInputOutputControl::RegisterCallbackEx(uint64_t handle, uint32_t kind, QvxCallback function,
                                                 uint64_t context, uint32_t deliveryClass,
                                                 std::shared_ptr<void> owner) {
    if (function == nullptr)
        return QVX_E_INVALID_PARAMETER;
    // Held from the lookup to the end of Register. Otherwise an UnRegisterCallback in between
    // could erase the manager as empty, and the new registration would sit in a manager that no
    // delivery finds.
    ScopedLock hold(managerLock_);
    auto found = callbackManagers_.find(handle);
    std::shared_ptr<CCallbackManager> manager = found != callbackManagers_.end() ? found->second : nullptr;
    if (!manager) {
        // Made whole before it is entered: an entry left empty by a bad_alloc halfway would be
        // found by the next delivery to the handle.
        try {
            manager.reset(new (std::nothrow) CCallbackManager);
            // Without its events a manager could not tell when its deliveries are over.
            if (!manager || !manager->HasEvents())
                return QVX_E_NO_RESOURCES;
            callbackManagers_[handle] = manager;
        } catch (const std::bad_alloc&) {
            return QVX_E_NO_RESOURCES;
        }
    }
    manager->Register(kind, function, context, deliveryClass, std::move(owner));
    return 0;
}

uint32_t CInputOutputControl::UnRegisterCallback(uint64_t handle, uint32_t kind, QvxCallback function,
                                                 uint64_t context) {
    if (function == nullptr)
        return QVX_E_INVALID_PARAMETER;
    // Held while Unregister waits, up to 5000 ms, for a running callback; registering and
    // dispatching on other handles wait for this lock too. It makes finding the manager empty and
    // erasing it one step.
    ScopedLock hold(managerLock_);
    auto found = callbackManagers_.find(handle);
    if (found == callbackManagers_.end())
        return 0;
    std::shared_ptr<CCallbackManager> manager = found->second;
    // False means that no registration is left. The manager is then dropped, and the next
    // registration makes a new one.
    if (!manager->Unregister(kind, function, context)) {
        auto again = callbackManagers_.find(handle);
        if (again != callbackManagers_.end() && again->second == manager)
            callbackManagers_.erase(again);
    }
    return 0;
}

void CInputOutputControl::RemoveAllCallbacks(uint64_t handle) {
    ScopedLock hold(managerLock_);
    auto found = callbackManagers_.find(handle);
    if (found == callbackManagers_.end())
        return;
    std::shared_ptr<CCallbackManager> manager = found->second;
    // Stop comes first: it ends the open-ended wait in OnEvent, which then grants its remaining
    // callbacks 5000 ms, within the 10000 ms allowed below. managerLock_ keeps a new delivery from
    // beginning meanwhile.
    manager->Stop();
    manager->WaitIdle(10000);
    manager->Clear(&maskLock_);
    callbackManagers_.erase(found);
}

// The first value for a handle is stored as it is; later ones change it. Zero clears the mask, a
// value with low bits adds them, and one with only high bits removes those bits shifted down. With
// mask 0x6, 0x8 gives 0xE, and 0x40000 then gives 0xA.
void CInputOutputControl::SetDeliveryMask(uint64_t handle, uint32_t value) {
    ScopedLock hold(maskLock_);
    auto found = deliveryMasks_.find(handle);
    if (found == deliveryMasks_.end()) {
        deliveryMasks_[handle] = value;
        return;
    }
    uint32_t& mask = found->second;
    if (value == 0)
        mask = 0;
    else if ((value & 0xFFFFu) != 0)
        mask |= value;
    else
        mask &= ~(value >> 16);
}

uint32_t CInputOutputControl::GetDeliveryMask(uint64_t handle) {
    ScopedLock hold(maskLock_);
    auto found = deliveryMasks_.find(handle);
    // A handle without a mask reads as 0, which PassesDeliveryMask takes as no filter.
    return found != deliveryMasks_.end() ? found->second : 0;
}

void CInputOutputControl::DispatchEvent(uint32_t kind, const void* data, uint32_t size, uint64_t handle,
                                        Handle* done) {
    // The response manager hears of these two kinds before the callbacks run, and also when the
    // handle has no callbacks at all.
    if (kind == 0x40002 || kind == 0x60001) {
        std::shared_ptr<CPortControl> instance = FindInstance(handle);
        CInstanceList* holder = instance ? instance->GetHolder() : nullptr;
        CResponseManager* response = holder != nullptr ? holder->GetResponseManager() : nullptr;
        if (response != nullptr)
            response->NotifyPortEvent(kind, static_cast<const uint8_t*>(data), size);
    }
    std::shared_ptr<CCallbackManager> manager;
    {
        ScopedLock hold(managerLock_);
        auto found = callbackManagers_.find(handle);
        if (found != callbackManagers_.end()) {
            manager = found->second;
            // Counted while managerLock_ is still held: RemoveAllCallbacks either finds this
            // delivery pending and waits for it, or has already erased the manager. Counting after
            // the release would leave a gap between the two.
            manager->BeginDelivery();
        }
    }
    const uint32_t mask = GetDeliveryMask(handle);
    if (!manager) {
        // Set even though nobody is registered, so that a thread waiting for the end of the
        // delivery is not left waiting.
        if (done != nullptr && *done != kNullHandle)
            SetEvent(*done);
        return;
    }
    // Called without managerLock_, as it blocks until the callbacks are done and they may register
    // or unregister themselves. It takes back the count of BeginDelivery and sets done, also when
    // the manager has been stopped.
    manager->OnEvent(kind, data, size, mask, done);
}

// ---- services for the library's components ----

CSVTIF* CInputOutputControl::GetServiceBinding(uint64_t handle) {
    return BindingOf(FindInstance(handle));
}

CDeviceIdentify* CInputOutputControl::GetDeviceIdentify(uint64_t handle) {
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    CInstanceList* holder = instance ? instance->GetHolder() : nullptr;
    return holder != nullptr ? holder->GetIdentify() : nullptr;
}

void CInputOutputControl::TriggerDeviceCheck(uint64_t handle) {
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    CGate* gate = instance ? instance->GetGate() : nullptr;
    // The request is dropped when the handle is unknown or its gate has no device check.
    if (gate != nullptr && gate->GetDeviceCheck() != nullptr)
        gate->RequestDeviceCheck(0xFFFFFFFFu, false, false);
}

void CInputOutputControl::SendAckByte(uint64_t handle, uint8_t byte) {
    // Held to the end: the port may be closed meanwhile, and the lock taken below is still given
    // back through this instance's binding.
    std::shared_ptr<CPortControl> owner = FindInstance(handle);
    if (!owner)
        return;
    CSVTIF* binding = BindingOf(owner);
    if (specificCodes_.IsAckEnabled(handle) == 0 || binding == nullptr)
        return;
    // If the port cannot be locked within 100 ms the byte is given up. From here on every path
    // must reach the unlock at the end, which is why the loop is left by break and not by return.
    if (binding->LockAndWaitReady(kAckLockMs) != 0)
        return;
    const uint64_t start = GetCurrentTimeMs();
    for (;;) {
        bool sent = false;
        bool stop = false;
        // Looked up again for each attempt: once the instance has left the registry, nothing more
        // is queued on it, and the loop runs on until its time is up.
        std::shared_ptr<CPortControl> instance = FindInstance(handle);
        if (instance) {
            CSendEvent& engine = instance->GetSendEngine();
            const bool async = engine.GetState() == CSendEvent::kStateAsync;
            uint32_t jobId = async ? engine.GetCurrentAsyncJob() : GetCurrentThreadId();
            if (!async && instance->GetClientKind() == 0) {
                uint32_t unused = 0;
                ReadPrintTimeout(handle, &unused);
            }
            if (engine.WriteData(jobId, &byte, 1) != 0) {
                engine.RemoveWriteJob(jobId);
            } else if (async) {
                // Once an asynchronous engine has accepted the byte the work is done; there is no
                // job thread to wait for here.
                stop = true;
            } else if (std::shared_ptr<SendJob> job = engine.FindJob(jobId)) {
                const uint64_t elapsed = GetCurrentTimeMs() - start;
                // What is left of the 5000 ms for all attempts together: 1200 ms after the start,
                // this job may take 3800 ms.
                const uint32_t left = elapsed < kAckTotalMs ? uint32_t(kAckTotalMs - elapsed) : 0;
                if (WaitForSingleObject(job->thread, left) != kWaitObject0)
                    CancelUntilEnded(engine, job, binding);
                // The end of the thread alone does not prove success; only a count of one byte
                // ends the retries.
                sent = job->sentBytes.load() == 1;
                engine.RemoveWriteJob(jobId);
            } else {
                engine.RemoveWriteJob(jobId);
            }
        }
        if (sent || stop)
            break;
        Sleep(kAckRetryPauseMs);
        if (GetCurrentTimeMs() - start >= kAckTotalMs) {
            uint32_t bypassOn = 2;
            uint32_t bypassOff = 1;
            Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &bypassOn, sizeof(bypassOn), nullptr, 0, nullptr);
            // The last attempt, made with the bypass switched on around it, may take up to another
            // 5000 ms before it is cancelled. Class 1 skips the readiness polling and no reply is
            // asked for. The result is ignored, so the bypass is switched back whether or not the
            // byte went out.
            SendAndWait(handle, &byte, 1, nullptr, 0, kAckTotalMs, nullptr, 0, nullptr, 1);
            Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &bypassOff, sizeof(bypassOff), nullptr, 0, nullptr);
            break;
        }
    }
    binding->UnlockWithRetry();
}

}  // namespace qvx
