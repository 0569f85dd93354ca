// The send-time checks of CSendEvent: the pre-print check with its recoveries, the classification
// of device events while jobs are sent, the null send and the re-enabling of the automatic status
// back before a reprint.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "control/input_output_control.h"
#include "device/asb_transfer.h"
#include "device/send_error_severity.h"
#include "device/send_event.h"
#include "diag/trace.h"
#include "interface/instance_list.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "quorvex/quorvex.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

constexpr uint8_t kPrinterCheck[] = {0x1B, 0x3D, 0x01, 0x1D, 0x49, 0x01};
constexpr uint8_t kBufferClear[] = {0x10, 0x14, 0x08, 0x01, 0x03, 0x14, 0x01, 0x06, 0x02, 0x08};
constexpr uint8_t kActiveResponseRequest[] = {0x1B, 0x3D, 0x01, 0x10, 0x14, 0x06, 0x04, 0x00,
                                              0x01, 0x03, 0x14, 0x01, 0x06, 0x02, 0x08};
constexpr uint8_t kBaseAsb[] = {0x1D, 0x61, 0xFF};
constexpr uint8_t kOfflineResponseEnable[] = {0x1D, 0x28, 0x48, 0x03, 0x00, 0x31, 0x30, 0x32};
constexpr uint8_t kErrorStatusRequest[] = {0x10, 0x04, 0x03};
constexpr uint32_t kPrinterCheckSize = sizeof(kPrinterCheck);
constexpr uint32_t kBufferClearSize = sizeof(kBufferClear);

constexpr uint32_t kDeliveryCheck = 0x4;
// 0x4 << 16 is 0x40000: the class bit moved to the upper half. The checks set it as the mask once
// the receivers they registered under kDeliveryCheck are gone.
constexpr uint32_t kDeliveryCheckEnd = kDeliveryCheck << 16;
constexpr uint32_t kPrinterIdRaw = 0x50111;
constexpr uint32_t kRealTimeStatus = 0x50007;
constexpr uint32_t kActiveResponse = 0x50019;
constexpr uint32_t kClearResponse24 = 0x50024;
constexpr uint32_t kClearResponse25 = 0x50023;
// SVT_Send of a request that the service wants resumed before the next send.
constexpr uint32_t kSvtResumeAgain = 0x80000010;

constexpr uint32_t kPowerPollMs = 500;
constexpr uint32_t kRequestTimeoutMs = 500;
constexpr uint32_t kRecoveryTimeoutMs = 1000;
constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kLongReplyWaitMs = 10000;
constexpr uint32_t kNullRecoverBytes = 1024;
constexpr uint32_t kLockForNullSendMs = 100;
// A display's recovery size and the service's null-send size are settings: above this they are
// taken as this, so that a wrong value cannot make the engine allocate and send gigabytes.
constexpr uint32_t kMaxRecoverSize = 0x200000;
// Also the longest time a cancel can go unnoticed in WaitCheckEvent.
constexpr uint32_t kCheckWaitSliceMs = 100;

// Keeps the low 32 bits for the %X fields of the trace, so 0x100000002 is logged as 2.
uint32_t Hx(uint64_t handle) {
    return uint32_t(handle);
}

// Undoes the cast made when a receiver is registered: the context is the engine's own address, so
// the engine must outlive the registration.
CSendEvent* EngineOf(uint64_t context) {
    return reinterpret_cast<CSendEvent*>(uintptr_t(context));
}

// An event of a check, published in its engine field while the check runs; gone afterwards.
class CheckEvent {
  public:
    // One CheckEvent per field at a time: a second one would replace the first one's handle and
    // null the field when it ends. Declare it before the receivers that signal it, so that they
    // are unregistered before the handle is closed.
    explicit CheckEvent(std::atomic<Handle>& field) : field_(field) {
        handle_ = CreateEvent(false);
        field_.store(handle_);
    }
    ~CheckEvent() {
        // The field is cleared before the handle is closed, so a receiver that loads it from here
        // on finds null and not a closed handle.
        field_.store(kNullHandle);
        CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    CheckEvent(const CheckEvent&) = delete;
    CheckEvent& operator=(const CheckEvent&) = delete;
    Handle Get() const { return handle_; }

  private:
    std::atomic<Handle>& field_;
    Handle handle_ = kNullHandle;
};

// A receiver of a check, registered with the check's delivery class while the check runs.
class CheckReceiver {
  public:
    CheckReceiver(CInputOutputControl* dispatcher, uint64_t handle, uint32_t kind, QvxCallback function,
                  uint64_t context)
        : dispatcher_(dispatcher), handle_(handle), kind_(kind), function_(function), context_(context) {
        // Without a dispatcher nothing is registered; the check still runs, but its wait ends in a
        // timeout.
        if (dispatcher_ != nullptr)
            dispatcher_->RegisterCallbackEx(handle_, kind_, function_, context_, kDeliveryCheck);
    }
    ~CheckReceiver() {
        // Passes the same handle, kind, function and context as the registration, which is why all
        // four are kept as members.
        if (dispatcher_ != nullptr)
            dispatcher_->UnRegisterCallback(handle_, kind_, function_, context_);
    }
    CheckReceiver(const CheckReceiver&) = delete;
    CheckReceiver& operator=(const CheckReceiver&) = delete;

  private:
    CInputOutputControl* dispatcher_;
    uint64_t handle_;
    uint32_t kind_;
    QvxCallback function_;
    uint64_t context_;
};

void SetMask(CInputOutputControl* dispatcher, uint64_t handle, uint32_t value) {
    if (dispatcher != nullptr)
        dispatcher->SetDeliveryMask(handle, value);
}

// A buffer of n zero bytes, false when it cannot be had: the null send's sizes come from settings.
bool TryResize(std::vector<uint8_t>& buffer, size_t n) {
    try {
        buffer.assign(n, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Shared source for the fixed-size zero recoveries, which therefore need no allocation; a send
// from it may take at most 1024 bytes.
constexpr uint8_t kZeros[kNullRecoverBytes] = {};

// Stops at the first character that is not a digit: "12ab" gives 12, an empty text or "x1" gives
// 0. Values beyond 32 bits wrap around.
uint32_t ParseNumber(const QvxChar* text) {
    uint32_t value = 0;
    for (const QvxChar* at = text; *at >= u'0' && *at <= u'9'; ++at)
        value = value * 10 + uint32_t(*at - u'0');
    return value;
}

}  // namespace

// ---- receivers ----

uint32_t CSendEvent::WaitSendToPrinterCheck(uint64_t context, uint32_t, const void*, uint32_t) {
    CSendEvent* engine = EngineOf(context);
    const Handle event = engine->printerCheckEvent_.load();
    // Whatever the reply contains, its arrival proves that the device reads and answers, so the
    // data is not looked at. A null event means that no check is waiting.
    if (event != kNullHandle) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,WaitSendToPrinterCheck,SendEvent,SendToprinterCheckOK");
        SetEvent(event);
    }
    return 0;
}

// Staying silent is this receiver's way of saying no: on an error the event is not set, the
// check's wait times out and the buffer clear is skipped. A status byte 0x08 gives 0x08 & 0x0C =
// 0x08 and is dropped, while 0x12 gives 0 and sets the event. Longer data sets it without a test.
uint32_t CSendEvent::WaitSendToCutterErrorCheck(uint64_t context, uint32_t, const void* data, uint32_t size) {
    CSendEvent* engine = EngineOf(context);
    const Handle event = engine->cutterCheckEvent_.load();
    if (event == kNullHandle || data == nullptr || size == 0)
        return 0;
    // A cutter or mechanical error: the buffer clear would not help.
    if (size == 1 && (*static_cast<const uint8_t*>(data) & 0x0C) != 0)
        return 0;
    WriteTrace(kTraceCategoryLibrary, u"--,,,WaitSendToCutterErrorCheck,SendEvent,CutterErrorCheckOK");
    SetEvent(event);
    return 0;
}

// Unlike the plain receiver it wakes the check for an error too, and leaves the verdict in
// cutterCheckResult_: 1 for an error bit, 2 for a status byte without one, 0 for data longer than
// one byte. The check can then tell an error from a device that gave no answer.
uint32_t CSendEvent::WaitSendToCutterErrorCheckForInterruptPrint(uint64_t context, uint32_t, const void* data,
                                                                 uint32_t size) {
    CSendEvent* engine = EngineOf(context);
    const Handle event = engine->cutterCheckEvent_.load();
    if (event == kNullHandle || data == nullptr || size == 0)
        return 0;
    uint32_t result = 0;
    if (size == 1)
        result = (*static_cast<const uint8_t*>(data) & 0x0C) != 0 ? 1 : 2;
    // Stored before the event is set, because the check reads the verdict as soon as it wakes.
    engine->cutterCheckResult_ = result;
    WriteTrace(kTraceCategoryLibrary,
               u"--,,,WaitSendToCutterErrorCheckForInterruptPrint,SendEvent,CutterErrorCheckOK");
    SetEvent(event);
    return 0;
}

// Turns the reply into 1 (first byte is the character '0', ready) or 2 (anything else, including
// an empty reply). The value 0 is left to mean that no reply came, which the interrupt check
// depends on.
uint32_t CSendEvent::WaitActiveResponse(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    CSendEvent* engine = EngineOf(context);
    const Handle event = engine->activeResponseEvent_.load();
    if (kind != kActiveResponse || event == kNullHandle)
        return 0;
    const bool ready = data != nullptr && size >= 1 && *static_cast<const uint8_t*>(data) == '0';
    engine->activeResponseResult_ = ready ? 1 : 2;
    SetEvent(event);
    return 0;
}

// One function serves both answer kinds; the kind picks the event to set. The buffer clear waits
// for either event, so one answer is enough.
uint32_t CSendEvent::WaitClearResponse(uint64_t context, uint32_t kind, const void*, uint32_t) {
    CSendEvent* engine = EngineOf(context);
    const Handle event =
        kind == kClearResponse24 ? engine->clearResponseEvent1_.load() : engine->clearResponseEvent2_.load();
    WriteTrace(kTraceCategoryLibrary, u"--,,,WaitClearResponse,SendEvent,ClearResponseOK");
    if (event != kNullHandle)
        SetEvent(event);
    return 0;
}

// Adapts the callback signature to the engine method; the result is 0 whatever the event was.
uint32_t CSendEvent::ErrorCheckCallback(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    EngineOf(context)->CheckErrorWhileSending(kind, data, size);
    return 0;
}

// ---- helpers ----

void CSendEvent::CancelInService(uint32_t jobId) {
    CSVTIF* service = Service();
    // Does nothing when the service is unbound or lacks the function, so callers need no test of
    // their own. A null send uses job id 0 both for its send and for this cancel.
    if (service != nullptr && gServiceApi.SVT_CancelOperation != nullptr)
        gServiceApi.SVT_CancelOperation(service->GetPortHandle(), kSvtCancelSend, jobId);
}

// The result is that of the send, even when the service asked for another resume. Callers judge
// success by count, which shows a partly accepted request as well.
uint32_t CSendEvent::SendRequest(uint32_t jobId, const uint8_t* data, uint32_t size, uint32_t timeoutMs,
                                 uint32_t* count) {
    const uint32_t result = sender_.Send(jobId, data, timeoutMs, size, count);
    if (result == kSvtResumeAgain)
        sender_.Resume();
    return result;
}

// Sends outside the normal mode. The mode has to be set again for each recovery because Send
// consumes it. The count pointer must not be null here: it is read to detect a short send.
uint32_t CSendEvent::SendRecovery(uint32_t jobId, const uint8_t* data, uint32_t size, uint32_t timeoutMs,
                                  uint32_t* count) {
    sender_.SetSendMode(CSend::kModeRecovery);
    const uint32_t result = sender_.Send(jobId, data, timeoutMs, size, count);
    // Bytes the service did not take would otherwise stay pending under this job, so they are
    // cancelled. The resume follows the cancel so that the next send starts on a running port.
    if (*count < size) {
        CancelInService(jobId);
        sender_.Resume();
    }
    return result;
}

// False stands for a timeout as well as a cancel, so callers look at the cancel flag again before
// they start a recovery. With a timeout of 0 it returns false without looking at the event.
bool CSendEvent::WaitCheckEvent(Handle event, uint32_t timeoutMs, const std::atomic<uint32_t>& cancel) {
    // In slices, so that a cancel (Close, a cancelled job) does not wait out a long reply wait.
    for (uint32_t waited = 0; waited < timeoutMs; waited += kCheckWaitSliceMs) {
        if (cancel.load() != 0)
            return false;
        // The last slice is cut to what is left: a timeout of 250 waits 100, 100 and 50.
        if (WaitForSingleObject(event, std::min(kCheckWaitSliceMs, timeoutMs - waited)) == kWaitObject0)
            return true;
    }
    return false;
}

// Returns 0 for an unknown device, a missing value and a value without leading digits alike, so a
// test for != 0 means that the model states it explicitly.
uint32_t CSendEvent::ModelNumber(const QvxChar* element, const QvxChar* attribute) {
    CDeviceIdentify* identify = owner_ != nullptr ? owner_->GetIdentify() : nullptr;
    QvxChar value[kMaxPath] = {};
    if (identify == nullptr || identify->GetModelValue(element, attribute, value) != 1)
        return 0;
    return ParseNumber(value);
}

// Zero bytes complete a cut command on most connections; a Bluetooth port without DMA transfer
// (or a model that asks for it, DMATransfer 2) gets a buffer clear instead.
bool CSendEvent::ZeroByteRecovery() {
    // A model without the entry gives 0, which leaves the decision to the port type.
    const uint32_t dma = ModelNumber(u"DMATransfer", u"Value");
    bool bluetooth = false;
    if (CPortInfo* info = owner_ != nullptr ? owner_->GetPortInfo() : nullptr) {
        QvxChar type[16] = {};
        uint32_t size = 16;
        // A port type that cannot be read counts as not Bluetooth.
        bluetooth = info->GetStringProperty(nullptr, u"/PortType", &size, type) == 0 &&
                    std::u16string_view(type) == u"BT";
    }
    // Bluetooth with 0 gives false, Bluetooth with 1 gives true, another port with 0 gives true,
    // and 2 gives false on any port.
    return (!bluetooth || dma != 0) && dma != 2;
}

// ---- the pre-print check ----

uint32_t CSendEvent::CheckEnableSendToPrinter(SendJob& job) {
    // The model decides which check runs: with interrupt printing the device is asked whether it
    // is ready, otherwise any reply to the printer id request is enough.
    if (ModelValueIs(u"InterruptPrinting", u"Value", u"1"))
        return CheckEnableSendToPrinterInterrupt(job.id, job.cancel);
    return CheckEnableSendToPrinterPlain(job.id, job.cancel);
}

// Returns 1 only when the device answered the request itself. After a recovery the result stays 0,
// whether or not it helped, so it takes another call to find out if the device is back.
uint32_t CSendEvent::CheckEnableSendToPrinterPlain(uint32_t jobId, const std::atomic<uint32_t>& cancel) {
    CSVTIF* service = Service();
    if (service == nullptr)
        return 0;
    // Power states 0 and 1 are on; off and unavailable are not ready.
    uint64_t power = 0;
    // A failed query does not block the check; only a state that was read and is above 1 does. The
    // sleep paces a caller that asks again at once.
    if (service->GetServiceProperty(kSvtPropertyPower, &power) == 0 && power > 1) {
        Sleep(kPowerPollMs);
        return 0;
    }
    CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr;
    const uint64_t self = uint64_t(uintptr_t(this));
    const uint32_t h = Hx(handle_);
    uint32_t result = 0;
    {
        // Event, mask and receiver are set up before the request goes out, because the reply may
        // arrive while the send is still returning. At the end of the block they go in reverse
        // order, receiver first.
        CheckEvent printerCheck(printerCheckEvent_);
        SetMask(dispatcher, handle_, kDeliveryCheck);
        CheckReceiver receiver(dispatcher, handle_, kPrinterIdRaw, WaitSendToPrinterCheck, self);
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckEnableSendToPrinter,SelectQK", h);
        uint32_t count = 0;
        SendRequest(jobId, kPrinterCheck, kPrinterCheckSize, kRequestTimeoutMs, &count);
        // A reply can be expected only if all six bytes were accepted; a short count goes straight
        // to the zero bytes below without waiting.
        if (count == kPrinterCheckSize) {
            if (WaitCheckEvent(printerCheck.Get(), kReplyWaitMs, cancel)) {
                result = 1;
            } else if (cancel.load() == 0 && ZeroByteRecovery()) {
                WriteTrace(kTraceCategoryLibrary,
                           u"--,%X,,CheckEnableSendToPrinter,Check,Null Recover for Reprint", h);
                // The request was accepted but not answered, so the device may be stuck inside an
                // earlier cut command; 1024 zero bytes are sent to fill it up.
                SendRecovery(jobId, kZeros, kNullRecoverBytes, kRecoveryTimeoutMs, &count);
            } else if (cancel.load() == 0) {
                // This connection gets no zero bytes. The buffer clear is sent only after a status
                // reply without an error bit, so the status is requested first with its own event
                // and receiver.
                CheckEvent cutterCheck(cutterCheckEvent_);
                SetMask(dispatcher, handle_, kDeliveryCheck);
                {
                    CheckReceiver cutter(dispatcher, handle_, kRealTimeStatus, WaitSendToCutterErrorCheck,
                                         self);
                    SendRequest(jobId, kErrorStatusRequest, sizeof(kErrorStatusRequest), kRequestTimeoutMs,
                                &count);
                    // Ends without a buffer clear in three cases: the status request was cut, no
                    // usable status came within a second, or the job was cancelled.
                    if (count == sizeof(kErrorStatusRequest) &&
                        WaitCheckEvent(cutterCheck.Get(), kReplyWaitMs, cancel)) {
                        WriteTrace(kTraceCategoryLibrary,
                                   u"--,%X,,CheckEnableSendToPrinter,Check,BufferClear Recover for Reprint",
                                   h);
                        SendRecovery(jobId, kBufferClear, kBufferClearSize, kRecoveryTimeoutMs, &count);
                    }
                }
                SetMask(dispatcher, handle_, kDeliveryCheckEnd);
            }
        } else {
            // The request itself may have been cut. Zero bytes of its full length cover whatever
            // is missing: with 2 of 6 bytes accepted the device still expects 4.
            SendRecovery(jobId, kZeros, kPrinterCheckSize, kRecoveryTimeoutMs, &count);
        }
    }
    // Comes after the block, when the receiver is already unregistered.
    SetMask(dispatcher, handle_, kDeliveryCheckEnd);
    return result;
}

// Asks the same question as the plain check but tests no power state and tries no recovery: true
// means that the whole request was accepted and a reply came within a second. Without a service
// the count stays 0 and the answer is false at once.
bool CSendEvent::SyncWithDevice(SendJob& job) {
    CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr;
    bool answered = false;
    {
        CheckEvent printerCheck(printerCheckEvent_);
        SetMask(dispatcher, handle_, kDeliveryCheck);
        CheckReceiver receiver(dispatcher, handle_, kPrinterIdRaw, WaitSendToPrinterCheck,
                               uint64_t(uintptr_t(this)));
        uint32_t count = 0;
        SendRequest(job.id, kPrinterCheck, kPrinterCheckSize, kRequestTimeoutMs, &count);
        answered = count == kPrinterCheckSize && WaitCheckEvent(printerCheck.Get(), kReplyWaitMs, job.cancel);
    }
    SetMask(dispatcher, handle_, kDeliveryCheckEnd);
    return answered;
}

// Works from three outcomes of the active response: ready returns 1, not ready leads to a buffer
// clear, and no answer leads to a status request that chooses between zero bytes and a buffer
// clear. Each outcome but the first returns 0, so the caller has to check again.
uint32_t CSendEvent::CheckEnableSendToPrinterInterrupt(uint32_t jobId, const std::atomic<uint32_t>& cancel) {
    CSVTIF* service = Service();
    if (service == nullptr)
        return 0;
    uint64_t power = 0;
    if (service->GetServiceProperty(kSvtPropertyPower, &power) == 0 && power > 1) {
        Sleep(kPowerPollMs);
        return 0;
    }
    uint32_t recoverSize = 0;
    ReadNumber(u"Port.VJRecoverSize", &recoverSize);
    recoverSize = std::min(recoverSize, kMaxRecoverSize);
    // A tenth of a millisecond per byte, but at least 500: 4000 bytes give 400 and are raised to
    // 500, 20000 bytes give 2000.
    const uint32_t nullTimeout = std::max(recoverSize / 10, kRequestTimeoutMs);
    // A configured recovery size also stretches the wait for the reply from 1 to 10 seconds.
    const uint32_t responseWait = recoverSize > 0 ? kLongReplyWaitMs : kReplyWaitMs;
    CInputOutputControl* dispatcher = owner_ != nullptr ? owner_->GetDispatcher() : nullptr;
    const uint64_t self = uint64_t(uintptr_t(this));
    const uint32_t h = Hx(handle_);
    auto nullRecover = [&] {
        uint32_t count = 0;
        // Without a configured size the fixed 1024 zeros are sent. If the larger buffer cannot be
        // allocated, nothing is sent and the check simply returns 0.
        if (recoverSize > 0) {
            std::vector<uint8_t> zeros;
            if (!TryResize(zeros, recoverSize))
                return;
            SendRecovery(jobId, zeros.data(), recoverSize, nullTimeout, &count);
        } else {
            SendRecovery(jobId, kZeros, kNullRecoverBytes, kRecoveryTimeoutMs, &count);
        }
    };
    // Sends the buffer clear and waits for either of its answers; false when none came.
    auto bufferClear = [&](Handle clear1, Handle clear2) {
        WriteTrace(kTraceCategoryLibrary,
                   u"--,%X,,CheckEnableSendToPrinter,Check,BufferClear Recover for Reprint", h);
        uint32_t count = 0;
        SendRecovery(jobId, kBufferClear, kBufferClearSize, kRecoveryTimeoutMs, &count);
        // A cut buffer clear gets no answer worth waiting for, and SendRecovery has already
        // cancelled the rest. It returns true so that the caller does not add zero bytes as it
        // would after a timeout.
        if (count != kBufferClearSize)
            return true;
        const Handle both[2] = {clear1, clear2};
        // With two handles, 0 and 1 name the event that was set; a timeout gives a larger value.
        if (WaitForMultipleObjects(2, both, false, kReplyWaitMs) < 2)
            return true;
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckEnableSendToPrinter,Check,Timeout ClearResponse", h);
        return false;
    };
    uint32_t result = 0;
    {
        CheckEvent active(activeResponseEvent_);
        // Cleared before the receiver is registered, so that the verdict of an earlier check
        // cannot pass for an answer to this one.
        activeResponseResult_ = 0;
        CheckReceiver receiver(dispatcher, handle_, kActiveResponse, WaitActiveResponse, self);
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckEnableSendToPrinter,SelectQK", h);
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckEnableSendToPrinter,CheckActiveResponse", h);
        std::vector<uint8_t> request(kActiveResponseRequest,
                                     kActiveResponseRequest + sizeof(kActiveResponseRequest));
        // Models that ask for it get their status settings in the same send: 15 bytes alone, 18
        // with the first addition, 26 with both. The count is therefore compared with
        // request.size() and not with a constant.
        if (ModelNumber(u"EnableASB", u"BaseASB") != 0)
            request.insert(request.end(), kBaseAsb, kBaseAsb + sizeof(kBaseAsb));
        if (ModelNumber(u"EnableASB", u"OfflineResponse") != 0)
            request.insert(request.end(), kOfflineResponseEnable,
                           kOfflineResponseEnable + sizeof(kOfflineResponseEnable));
        uint32_t count = 0;
        SendRequest(jobId, request.data(), uint32_t(request.size()), kRequestTimeoutMs, &count);
        if (count == request.size() && WaitCheckEvent(active.Get(), responseWait, cancel)) {
            if (activeResponseResult_ == 1) {
                result = 1;
                // A leftover Port.RemainSize is reset once the device is ready, except for a
                // status client, which leaves the setting alone. Nothing is written when it is
                // already 0 or cannot be read.
                if (owner_ != nullptr && owner_->GetIdentify() != nullptr &&
                    owner_->GetIdentify()->GetClientKind() != QVX_CLIENT_STATUS) {
                    uint32_t remain = 0;
                    if (ReadNumber(u"Port.RemainSize", &remain) == 0 && remain != 0)
                        WriteNumber(u"Port.RemainSize", 0);
                }
            } else {
                // The device answered but is not ready. Both events must exist before the clear is
                // sent, since either kind of answer may come. The outcome is not used: the check
                // returns 0 in any case.
                CheckEvent clear1(clearResponseEvent1_);
                CheckEvent clear2(clearResponseEvent2_);
                SetMask(dispatcher, handle_, kDeliveryCheck);
                {
                    CheckReceiver on24(dispatcher, handle_, kClearResponse24, WaitClearResponse, self);
                    CheckReceiver on25(dispatcher, handle_, kClearResponse25, WaitClearResponse, self);
                    bufferClear(clear1.Get(), clear2.Get());
                }
                SetMask(dispatcher, handle_, kDeliveryCheckEnd);
            }
        }
        // Still 0 means that the request was cut or no reply came in time. A cancelled job skips
        // the further requests and their long waits.
        if (activeResponseResult_ == 0 && cancel.load() == 0) {
            CheckEvent cutterCheck(cutterCheckEvent_);
            CheckEvent clear1(clearResponseEvent1_);
            CheckEvent clear2(clearResponseEvent2_);
            // Reset for the same reason as the active response verdict: the branches below act on
            // it.
            cutterCheckResult_ = 0;
            SetMask(dispatcher, handle_, kDeliveryCheck);
            {
                CheckReceiver cutter(dispatcher, handle_, kRealTimeStatus,
                                     WaitSendToCutterErrorCheckForInterruptPrint, self);
                CheckReceiver on24(dispatcher, handle_, kClearResponse24, WaitClearResponse, self);
                CheckReceiver on25(dispatcher, handle_, kClearResponse25, WaitClearResponse, self);
                SendRequest(jobId, kErrorStatusRequest, sizeof(kErrorStatusRequest), kRequestTimeoutMs,
                            &count);
                if (count == sizeof(kErrorStatusRequest)) {
                    // Not even a status came within 10 seconds, so zero bytes are the remaining
                    // way to complete a cut command. After a cancel nothing more is sent.
                    if (!WaitCheckEvent(cutterCheck.Get(), kLongReplyWaitMs, cancel)) {
                        if (cancel.load() == 0) {
                            WriteTrace(kTraceCategoryLibrary,
                                       u"--,%X,,CheckEnableSendToPrinter,Check,Null Recover for Reprint", h);
                            nullRecover();
                        }
                    } else if (cutterCheckResult_ == 2) {
                        // Verdict 2 only; with an error bit or longer data no recovery is sent.
                        // Zero bytes follow an unanswered buffer clear only where a recovery size
                        // is configured.
                        if (!bufferClear(clear1.Get(), clear2.Get()) && recoverSize > 0)
                            nullRecover();
                    }
                }
            }
            SetMask(dispatcher, handle_, kDeliveryCheckEnd);
        }
    }
    // Reached with each outcome, so the end of the check is marked even when no inner check ran.
    SetMask(dispatcher, handle_, kDeliveryCheckEnd);
    return result;
}

// ---- errors while sending ----

void CSendEvent::CheckErrorWhileSending(uint32_t kind, const void* data, uint32_t size) {
    const uint32_t h = Hx(handle_);
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,CheckErrorWhileSending,SendEvent,CheckError,%08x", h, kind);
    CDeviceIdentify* identify = owner_ != nullptr ? owner_->GetIdentify() : nullptr;
    // An unidentified device counts as one on which paper end is no failure.
    const bool paperEndFail = identify != nullptr && identify->IsPaperEndFail();
    const SendSeverity severity =
        ClassifySendTimeEvent(kind, data, size, paperEndFail, GetState() == kStateWriting);
    if (severity != SendSeverity::kNone) {
        // The jobs are taken under the list lock and acted on outside it: a stop calls the service
        // and queues a job event, a cancel takes the list lock itself.
        std::vector<std::shared_ptr<SendJob>> jobs;
        {
            ScopedLock hold(jobListLock_);
            // The copied shared pointers keep each job alive after the lock is released, even if
            // it leaves the list meanwhile.
            jobs = jobs_;
        }
        for (const auto& job : jobs) {
            // Read once, so that both comparisons see the same phase. Jobs that have not started
            // sending or are past completing are left alone.
            const uint32_t phase = job->phase.load();
            if (phase != SendJob::kPhaseSending && phase != SendJob::kPhaseCompleting)
                continue;
            if (severity == SendSeverity::kWarning) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckErrorWhileSending,SendEvent,ErrorWarning", h);
                // A warning stops only asynchronous jobs that can be reprinted; write jobs and the
                // others carry on.
                if (job->kind == SendJob::kAsyncJob && job->reprintEnabled != 0)
                    StopJob(*job);
            } else {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckErrorWhileSending,SendEvent,ErrorError", h);
                // An error ends each active job: a write job is cancelled by its id, any other
                // kind is stopped.
                if (job->kind == SendJob::kWriteJob)
                    CancelSending(job->id);
                else
                    StopJob(*job);
            }
        }
    }
    WriteTrace(kTraceCategoryLibrary, u"<-,%X,,CheckErrorWhileSending,SendEvent,CheckError,%08x", h, kind);
}

// ---- the null send ----

uint32_t CSendEvent::NullSend(uint32_t timeoutMs) {
    // An idle engine with sending enabled has nothing to recover. The count is still reset, so
    // that nobody reads the figure of an earlier null send.
    if (sendingEnabled_.load() == 1 && GetState() == kStateIdle) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,NoSend", Hx(handle_));
        lastNullSendCount_ = 0;
        return 0;
    }
    return NullSendBody(timeoutMs, 0, false);
}

// Takes the size from the caller, skips the idle shortcut and sends zero bytes even where the
// first form would choose a buffer clear. A length of 0 falls back to the service's setting.
uint32_t CSendEvent::NullSend(uint32_t timeoutMs, uint32_t length) {
    return NullSendBody(timeoutMs, length, true);
}

// The count of the previous send acts as a gate: once a send gets no byte through, the remaining
// commands are skipped. Without an identified device no command is known and the count is returned
// unchanged.
uint32_t CSendEvent::SendEnables(uint32_t timeoutMs, uint32_t lastCount) {
    CDeviceIdentify* identify = owner_ != nullptr ? owner_->GetIdentify() : nullptr;
    if (identify == nullptr || lastCount == 0)
        return lastCount;
    uint8_t command[16];
    uint32_t size = sizeof(command);
    if (ModelNumber(u"EnableASB", u"PrintAndFeed") != 0 &&
        identify->GetPrintAndFeedCommand(command, &size) == 1) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,Enable PAndF", Hx(handle_));
        SendRequest(0, command, size, timeoutMs, &lastCount);
    }
    // The size was passed by pointer and may now hold the first command's length, so it is set
    // back to the full buffer.
    size = sizeof(command);
    if (lastCount != 0 && ModelNumber(u"EnableASB", u"EndActionFeel") != 0 &&
        identify->GetEndActionFeelCommand(command, &size) == 1) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,Enable EAF", Hx(handle_));
        SendRequest(0, command, size, timeoutMs, &lastCount);
    }
    return lastCount;
}

// Clears a stuck device with zero bytes or a buffer clear while holding the service's lock, then
// sends the model's enable commands. The first form also marks sending as enabled again on each
// way out after the service was found; the second does so only when the power is off.
uint32_t CSendEvent::NullSendBody(uint32_t timeoutMs, uint32_t length, bool secondForm) {
    const uint32_t h = Hx(handle_);
    lastNullSendCount_ = 0;
    CSVTIF* service = Service();
    if (service == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint64_t power = 0;
    if (service->GetServiceProperty(kSvtPropertyPower, &power) == 0 && power > 1) {
        // Nothing can reach a device without power, so this counts as done. The lock is not held
        // yet, hence the plain return.
        sender_.Resume();
        sendingEnabled_ = 1;
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,Poweroff", h);
        return 0;
    }
    if (service->LockAndWaitReady(kLockForNullSendMs) != 0) {
        // The lock was not obtained, so this path must not go through finish, which would unlock
        // it.
        sender_.Resume();
        if (!secondForm)
            sendingEnabled_ = 1;
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,FailLock", h);
        return QVX_E_SERVICE_FAILED;
    }
    // Once the lock is held, each return has to go through here, or the service stays locked.
    auto finish = [&](uint32_t result) {
        if (!secondForm)
            sendingEnabled_ = 1;
        service->UnlockWithRetry();
        return result;
    };
    uint32_t count = 0;
    if (secondForm || ZeroByteRecovery()) {
        uint64_t configured = 0;
        uint32_t n = std::min(length, kMaxRecoverSize);
        // The minimum is taken in 64 bits before narrowing; otherwise a setting of 0x100000010
        // would turn into 16.
        if (n == 0 && service->GetServiceProperty(kSvtPropertyNullSendBytes, &configured) == 0)
            n = uint32_t(std::min<uint64_t>(configured, kMaxRecoverSize));
        // In the asynchronous state the first form adds the bytes in sentOwed_: with a setting of
        // 0 and 300 owed, 300 zeros are sent.
        if (!secondForm && GetState() == kStateAsync)
            n += sentOwed_.load();
        if (n == 0) {
            sender_.Resume();
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,ZeroByte", h);
            return finish(0);
        }
        std::vector<uint8_t> zeros;
        if (!TryResize(zeros, n))
            return finish(QVX_E_INSUFFICIENT_BUFFER);
        // Set only now, after the early exits above, because it has to be switched off again at
        // the end; there is no return between the two.
        service->SetServiceProperty(kSvtPropertyBypassReady, 1);
        sender_.SetSendMode(CSend::kModeRecovery);
        sender_.Send(0, zeros.data(), timeoutMs, n, &count);
        // The cancel comes before the resume, so that the rest of the zeros is dropped and not
        // sent later.
        if (count < n)
            CancelInService(0);
        sender_.Resume();
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,%d,%d", h, n, count);
    } else {
        service->SetServiceProperty(kSvtPropertyBypassReady, 1);
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,NullSend,%d,%d", h, 0, 0);
        sender_.SetSendMode(CSend::kModeRecovery);
        // Uses its own timeout of 1000 ms; the caller's timeoutMs applies only to the enable
        // commands that follow.
        sender_.Send(0, kBufferClear, kRecoveryTimeoutMs, kBufferClearSize, &count);
        if (count < kBufferClearSize)
            CancelInService(0);
        sender_.Resume();
    }
    // Holds the bytes of the recovery alone; the counts of the enable commands are not added.
    lastNullSendCount_ = count;
    SendEnables(timeoutMs, count);
    service->SetServiceProperty(kSvtPropertyBypassReady, 0);
    // A short send returns 0 too; how much went through is in lastNullSendCount_.
    return finish(0);
}

// ---- the automatic status back before a reprint ----

// A device that lost its power forgot its status back: before a reprint the job switches it on
// again with the model's transfer (the device check's, without the battery row), so that the
// next fault can stop the job too.
uint32_t CSendEvent::EnableASB(SendJob& job) {
    CDeviceIdentify* identify = owner_ != nullptr ? owner_->GetIdentify() : nullptr;
    // Without an identified device there is nothing to switch on, which counts as success, as does
    // an empty transfer below. Only an allocation failure or an incomplete send returns 0.
    if (identify == nullptr)
        return 1;
    SendChunk transfer;
    std::vector<uint32_t> included;
    try {
        BuildAsbTransfer(ReadAsbSelection(*identify), false, &transfer.data, &included);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (uint32_t row : included)
        WriteTrace(kTraceCategoryLibrary, AsbSendEngineTraceLine(row), Hx(handle_));
    if (transfer.data.empty())
        return 1;
    uint32_t count = 0;
    // Both conditions are needed: a send that reports success but took 5 of 8 bytes leaves a cut
    // command and counts as failed.
    return SendChunkData(job, transfer, &count) == 0 && count == transfer.data.size() ? 1 : 0;
}

}  // namespace qvx
