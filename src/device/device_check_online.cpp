// The device dialogues that bring the printer online and identify it: serial select, the offline
// check with its recoveries, the offline state, the device name and the after-care.
#include <cstring>
#include <string>
#include <vector>

#include "control/input_output_control.h"
#include "device/device_check.h"
#include "device/send_event.h"
#include "diag/trace.h"
#include "interface/instance_list.h"
#include "interface/port_control.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "response/response_table.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

// Pause between two cancel requests in DeviceWrite, which repeats them until the send job's thread
// has ended.
constexpr uint32_t kCancelStepMs = 2000;
// Wait for an answer in one round of OfflineLoop. With three rounds the silent waits add up to 15
// seconds, not counting the writes and recoveries between them.
constexpr uint32_t kOfflineWaitMs = 5000;
// Cap on the port's Port.VJRecoverSize. It bounds both the zero block that OfflineRecovery
// allocates and the time derived from it: 2097152 / 10 gives at most 209715 ms.
constexpr uint32_t kMaxRecoverSize = 0x200000;
// Size of the zero block that OfflineRecovery sends when it does not use the buffer clear, and
// that AfterCare starts with. It does not depend on the port's recover size.
constexpr uint32_t kNullRecoverBytes = 65536;
// A powered device that never answers: after this many recovery rounds the offline check gives
// up, so that the run ends, gives the port lock back and is retried later instead of holding the
// port (across processes) for as long as the device stays silent.
constexpr uint32_t kMaxRecoveryRounds = 3;

const uint8_t kSelect[3] = {0x1B, 0x3D, 0x01};
const uint8_t kBufferClear[10] = {0x10, 0x14, 0x08, 0x01, 0x03, 0x14, 0x01, 0x06, 0x02, 0x08};
const uint8_t kModelIdQuery[5] = {0x10, 0x14, 0x12, 0x00, 0x00};
const uint8_t kModelNameQuery[5] = {0x10, 0x14, 0x12, 0x00, 0x03};
const uint8_t kInkStatus[4] = {0x10, 0x14, 0x07, 0x03};
const uint8_t kBatchEnable[7] = {0x10, 0x14, 0x14, 0x00, 0x00, 0x01, 0x08};
const uint8_t kPrintAndFeed[7] = {0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x02};
const uint8_t kEndActionFeel[8] = {0x1D, 0x28, 0x58, 0x03, 0x00, 0x70, 0x30, 0x30};
const uint8_t kModelId[3] = {0x1D, 0x49, 0x01};
const uint8_t kModelId36[3] = {0x1D, 0x49, 0x24};
const uint8_t kPrinterName[3] = {0x1D, 0x49, 0x43};

// The first two kinds are counted as parsed bytes by WaitOfflineCheck, and kReceivedBytes as raw
// bytes. OfflineLoop compares the two sums to see whether parsing has caught up.
constexpr uint32_t kReplyRealTime = 0x50007;
constexpr uint32_t kReplyStatusBack = 0x50001;
constexpr uint32_t kReceivedBytes = 0x60002;
constexpr uint32_t kReplyBufferClear = 0x50123;

// How long a reply's converted form may lag behind its unconverted form in the response queue.
constexpr uint32_t kSiblingWaitMs = 1000;

// One pending reply, shared between SendAndWait and the CopyReply callback. It lives on the stack
// of SendAndWait and is registered by address, so it must be unregistered before that method
// returns. The buffer belongs to the caller.
struct ReplyWait {
    Handle event = kNullHandle;
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    std::atomic<uint32_t> received{0};
    std::atomic<bool> arrived{false};
};

// Takes the first reply and ignores later ones, so the buffer is not changed once a reply is in. A
// reply longer than the buffer is cut: 3 bytes for a capacity of 1 store one byte and report 1.
// With capacity 0, as for the sibling wait, nothing is copied but the arrival is still recorded.
uint32_t CopyReply(uint64_t context, uint32_t /*kind*/, const void* data, uint32_t size) {
    auto* wait = reinterpret_cast<ReplyWait*>(uintptr_t(context));
    if (wait->arrived.load())
        return 0;
    const uint32_t copied = size < wait->capacity ? size : wait->capacity;
    if (data != nullptr && copied != 0)
        std::memcpy(wait->buffer, data, copied);
    wait->received = copied;
    // Set after the bytes and the count, because SendAndWait may see this flag and read both
    // without waiting for the event.
    wait->arrived = true;
    SetEvent(wait->event);
    return 0;
}

// Shared between OfflineLoop and its callback WaitOfflineCheck for all rounds of one offline
// check. The counts are sums over those rounds and are not reset between them.
struct OfflineWaiter {
    std::atomic<uint32_t> countA{0};  // raw bytes received
    std::atomic<uint32_t> countB{0};  // bytes of the parsed replies
    Handle event = kNullHandle;
};

// Skips leading spaces and reads digits up to the first other character: "  12ab" gives 12, while
// an empty text or "abc" gives 0. Callers therefore cannot tell a missing number from a zero.
// There is no range check; a value above 32 bits wraps.
uint32_t LeadingNumber(const QvxChar* text) {
    uint32_t value = 0;
    size_t i = 0;
    while (text[i] == u' ')
        ++i;
    for (; text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = value * 10 + uint32_t(text[i] - u'0');
    return value;
}

// Service property 1 switched on for a dialogue, and the application's value put back after it.
class BypassForCheck {
  public:
    // The old value has to be read before the property is overwritten. If it cannot be read, 0 is
    // taken as the value to put back. Without a binding the object does nothing.
    explicit BypassForCheck(CSVTIF* binding) : binding_(binding) {
        if (binding_ == nullptr)
            return;
        if (gServiceApi.SVT_GetProperty == nullptr ||
            binding_->GetServiceProperty(kSvtPropertyBypassReady, &saved_) != 0)
            saved_ = 0;
        binding_->SetServiceProperty(kSvtPropertyBypassReady, 1);
    }
    // Puts back 1 only if exactly 1 was read; every other saved value is written back as 0.
    ~BypassForCheck() {
        if (binding_ != nullptr)
            binding_->SetServiceProperty(kSvtPropertyBypassReady, saved_ == 1 ? 1 : 0);
    }
    // A copy would put the property back a second time, possibly while the dialogue still needs it
    // switched on.
    BypassForCheck(const BypassForCheck&) = delete;
    BypassForCheck& operator=(const BypassForCheck&) = delete;

  private:
    // Not owned; the binding must outlive this object, since the destructor writes through it.
    CSVTIF* binding_;
    uint64_t saved_ = 0;
};

}  // namespace

// ---- the two ways of talking to the device ----

uint32_t CDeviceCheck::DeviceWrite(const void* bytes, uint32_t length, uint32_t firstWaitMs) {
    // Returns the number of bytes sent, and 0 when the check is exiting, has no port or cannot
    // start the job. Callers compare the result with the length they asked for to detect a partial
    // write.
    if (Exiting())
        return 0;
    // Held for the whole call, because the engine used below is a reference into this instance.
    std::shared_ptr<CPortControl> instance = Instance();
    if (!instance || Dispatcher() == nullptr)
        return 0;
    CSendEvent& engine = instance->GetSendEngine();
    const bool async = engine.GetState() == CSendEvent::kStateAsync;
    // In the async state the bytes join the engine's current job; otherwise the calling thread's
    // id names a job of its own, which this method must remove again.
    const uint32_t jobId = async ? engine.GetCurrentAsyncJob() : GetCurrentThreadId();
    if (engine.WriteData(jobId, bytes, length) != 0) {
        engine.RemoveWriteJob(jobId);
        return 0;
    }
    // No waiting in the async state: the full length here means that the engine accepted the
    // bytes, not that they have gone out.
    if (async)
        return length;
    std::shared_ptr<SendJob> job = engine.FindJob(jobId);
    if (!job)
        return 0;
    // Anything but the thread's end, so a timeout as well as an exit request, leads to cancelling.
    if (WaitOrExit(job->thread, firstWaitMs) != kWaitObject0) {
        // The thread has to be finished before its count is read and its job removed, so the
        // cancel is repeated until the wait on the thread succeeds. This wait does not listen for
        // the exit request, which may be what led here.
        do {
            engine.CancelSending(jobId);
        } while (WaitForSingleObject(job->thread, kCancelStepMs) != kWaitObject0);
        CSVTIF* binding = Binding();
        if (job->sentBytes.load() == 0 && binding != nullptr && gServiceApi.SVT_ResumeSending != nullptr)
            gServiceApi.SVT_ResumeSending(binding->GetPortHandle());
    }
    // Final by now, since the sending thread has ended. After a cancelled write it can lie between
    // 0 and the length.
    const uint32_t sent = job->sentBytes.load();
    engine.RemoveWriteJob(jobId);
    return sent;
}

uint32_t CDeviceCheck::SendAndWait(const void* bytes, uint32_t length, uint32_t replyEvent,
                                   uint32_t timeoutMs, void* reply, uint32_t capacity) {
    // Registers for the reply, writes, then waits for what is left of the time. It returns the
    // number of reply bytes stored, and 0 for a timeout, an exit, a partial write or an empty
    // reply alike.
    CInputOutputControl* io = Dispatcher();
    if (Exiting() || io == nullptr)
        return 0;
    const uint64_t handle = PortHandle();
    // With event 0 or no buffer the call only writes, within the given time, and returns 0
    // whatever was sent. The zero block in OfflineRecovery and the batch enable in CheckOffline
    // use it this way.
    const bool wanted = replyEvent != 0 && reply != nullptr && capacity != 0;
    ReplyWait wait;
    // The unconverted form of a reply is posted first and its converted form right behind it. A
    // wait for the unconverted form also takes the converted one in, so that it cannot reach the
    // receiver of a later step that listens to the converted kind (the power-on notice's answer
    // taken for the factory record).
    const uint32_t sibling = (replyEvent & kEventRawVariantBit) != 0 ? replyEvent & ~kEventRawVariantBit : 0;
    ReplyWait siblingWait;
    if (wanted) {
        wait.event = CreateEvent(false);
        wait.buffer = static_cast<uint8_t*>(reply);
        wait.capacity = capacity;
        // Registered before the write, so that a reply which comes while the bytes are still going
        // out is not lost.
        io->RegisterCallbackEx(handle, replyEvent, CopyReply, uint64_t(uintptr_t(&wait)), 1);
        if (sibling != 0) {
            siblingWait.event = CreateEvent(false);
            io->RegisterCallbackEx(handle, sibling, CopyReply, uint64_t(uintptr_t(&siblingWait)), 1);
        }
    }
    const uint64_t start = GetCurrentTimeMs();
    const uint32_t sent = DeviceWrite(bytes, length, timeoutMs);
    uint32_t received = 0;
    if (wanted) {
        const uint64_t elapsed = GetCurrentTimeMs() - start;
        // One timeout covers the write and the reply: with 300 ms, a write that took 120 ms leaves
        // 180 ms. If the write used it all, 0 is left and only a reply that is already there
        // counts.
        const uint32_t left = elapsed < timeoutMs ? uint32_t(timeoutMs - elapsed) : 0;
        if (sent == length && (wait.arrived.load() || WaitOrExit(wait.event, left) == kWaitObject0))
            received = wait.received.load();
        io->UnRegisterCallback(handle, replyEvent, CopyReply, uint64_t(uintptr_t(&wait)));
        if (sibling != 0) {
            // Worth waiting only when the unconverted form came, since the converted one then
            // follows. The exit event ends this wait early.
            if (wait.arrived.load() && !siblingWait.arrived.load()) {
                Handle both[2] = {siblingWait.event, exitEvent};
                WaitForMultipleObjects(2, both, false, kSiblingWaitMs);
            }
            io->UnRegisterCallback(handle, sibling, CopyReply, uint64_t(uintptr_t(&siblingWait)));
            CloseHandle(siblingWait.event);
        }
        // A reply that arrives after its timeout is not used.
        if (!wait.arrived.load())
            received = 0;
        CloseHandle(wait.event);
    }
    return received;
}

// ---- serial select ----

uint32_t CDeviceCheck::SelectQKforSerial() {
    QvxChar type[kMaxPath];
    ReadPortType(type);
    // A no-op for a port that is not serial or whose power reading is not 0. The result is 1 on
    // every path, whether or not the bytes went out.
    if (ReadPower() != 0 || WideCompare(type, u"COM") != 0)
        return 1;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SelectQKforSerial,Check,Select", uint32_t(PortHandle()));
    if (!Exiting())
        DeviceWrite(kSelect, sizeof(kSelect));
    return 1;
}

// ---- the offline check ----

uint32_t CDeviceCheck::WaitOfflineCheck(uint64_t context, uint32_t event, const void* /*data*/,
                                        uint32_t size) {
    // Called for each of the three kinds that OfflineLoop registers. Any of them wakes the loop,
    // so raw bytes that have not been parsed yet already count as a sign of life.
    auto* waiter = reinterpret_cast<OfflineWaiter*>(uintptr_t(context));
    if (event == kReceivedBytes)
        waiter->countA += size;
    else if (event == kReplyStatusBack || event == kReplyRealTime)
        waiter->countB += size;
    WriteTrace(kTraceCategoryLibrary, u"--,,,WaitOfflineCheck,Check,OfflineCheckOK, %d, %d",
               int(waiter->countB.load()), int(waiter->countA.load()));
    SetEvent(waiter->event);
    return 0;
}

// A missing identify object, a missing value and a text without a leading number all count as
// zero, so an option is used only when the database states it.
bool CDeviceCheck::ModelValueNonZero(const QvxChar* element, const QvxChar* attribute) {
    QvxChar value[kMaxPath] = {};
    return identify != nullptr && identify->GetModelValue(element, attribute, value) == 1 &&
           LeadingNumber(value) != 0;
}

void CDeviceCheck::SendEnable(const QvxChar* element, const QvxChar* trace, const uint8_t* bytes,
                              uint32_t length) {
    // The parameter named element is passed on as the attribute, looked up under EnableASB. The
    // write's result is not used, so a failure here does not stop the recovery.
    if (!ModelValueNonZero(u"EnableASB", element))
        return;
    WriteTrace(kTraceCategoryLibrary, trace, uint32_t(PortHandle()));
    DeviceWrite(bytes, length);
}

uint32_t CDeviceCheck::OfflineRecovery(const QvxChar* portType, uint32_t recoverSize, uint32_t nullTimeout) {
    const uint32_t handle = uint32_t(PortHandle());
    QvxChar dma[kMaxPath] = {};
    // A missing DMATransfer value counts as 0 in the choice below.
    const uint32_t transfer =
        identify != nullptr && identify->GetModelValue(u"DMATransfer", u"Value", dma) == 1
            ? LeadingNumber(dma)
            : 0;
    // A BT port with transfer 0 gets the buffer clear, and so does any port with transfer 2. A BT
    // port with transfer 1, or a COM port with 0, gets the zero block instead.
    if ((WideCompare(portType, u"BT") == 0 && transfer == 0) || transfer == 2) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,BufferClear Recover", handle);
        // Without a recover size there is no zero block to fall back on, so the clear is sent
        // without waiting for its reply.
        if (recoverSize == 0) {
            DeviceWrite(kBufferClear, sizeof(kBufferClear));
        } else {
            uint8_t reply[260];
            if (SendAndWait(kBufferClear, sizeof(kBufferClear), kReplyBufferClear, 5000, reply,
                            sizeof(reply)) == 0) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,Null Recover", handle);
                std::vector<uint8_t> zeros(recoverSize, 0);
                // No reply is expected; nullTimeout limits only the writing of the block.
                SendAndWait(zeros.data(), recoverSize, 0, nullTimeout, nullptr, 0);
            }
        }
    } else {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,Null Recover", handle);
        std::vector<uint8_t> zeros(kNullRecoverBytes, 0);
        DeviceWrite(zeros.data(), kNullRecoverBytes);
    }
    SendEnable(u"PrintAndFeed", u"--,%X,,CheckOffline,Check,Enable PAndF", kPrintAndFeed,
               sizeof(kPrintAndFeed));
    SendEnable(u"EndActionFeel", u"--,%X,,CheckOffline,Check,Enable EAF", kEndActionFeel,
               sizeof(kEndActionFeel));
    return 1;
}

// Returns 1 when the device answered or its model has no offline check, and 0 when the power
// reading, a partial write, an exit or the last silent round ends the loop.
uint32_t CDeviceCheck::OfflineLoop(const uint8_t* request, uint32_t requestLength, const QvxChar* portType,
                                   uint32_t recoverSize, uint32_t nullTimeout) {
    const uint64_t handle = PortHandle();
    CInputOutputControl* io = Dispatcher();
    if (io == nullptr)
        return 0;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,Offline", uint32_t(handle));
    OfflineWaiter waiter;
    waiter.event = CreateEvent(false);
    const uint32_t kinds[3] = {kReplyRealTime, kReplyStatusBack, kReceivedBytes};
    // Registered once for all rounds, so an answer that comes late, for instance during a
    // recovery, still sets the event and ends the next round's wait at once.
    for (uint32_t kind : kinds)
        io->RegisterCallbackEx(handle, kind, WaitOfflineCheck, uint64_t(uintptr_t(&waiter)), 1);
    uint32_t result = 0;
    // A missing identify object counts as known, because there is then nothing to look a model up
    // with.
    const bool modelKnown = identify == nullptr || identify->IsModelSelected();
    for (uint32_t round = 0;; ++round) {
        const uint32_t power = ReadPower();
        // Readings 0 and 1 let the round go on; any other ends the check with 0.
        if (power != 0 && power != 1)
            break;
        if (power == 0 && WideCompare(portType, u"COM") == 0) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,Select", uint32_t(handle));
            DeviceWrite(kSelect, sizeof(kSelect));
        }
        if (DeviceWrite(request, requestLength) < requestLength)
            break;
        if (WaitOrExit(waiter.event, kOfflineWaitMs) == kWaitObject0) {
            if (waiter.countA == 4)
                MandatedSleep(200);
            // Gives the parsed count up to 1100 ms to reach the raw count, so that the steps after
            // this check do not start amid a reply still being parsed. The check succeeds even if
            // the counts still differ.
            for (int i = 0; i < 11 && waiter.countA != waiter.countB; ++i)
                MandatedSleep(100);
            result = 1;
            break;
        }
        // Rounds 0 and 1 may recover, and round 2 stops here. At most two recoveries are therefore
        // run, and none whose effect would not be tested by another request.
        if (Exiting() || round + 1 >= kMaxRecoveryRounds)
            break;
        // Asked in the first silent round only, before a recovery sends anything to the device.
        if (round == 0 && !modelKnown && ModelHasNoOfflineCheck()) {
            result = 1;
            break;
        }
        OfflineRecovery(portType, recoverSize, nullTimeout);
    }
    // Has to come before the event is closed and the waiter leaves the stack, since the callbacks
    // hold its address.
    for (uint32_t kind : kinds)
        io->UnRegisterCallback(handle, kind, WaitOfflineCheck, uint64_t(uintptr_t(&waiter)));
    CloseHandle(waiter.event);
    return result;
}

// The first check of a port knows no model yet and sends the default offline request, which a
// model that the database marks as not answering it never answers. Before recovering such a
// device, ask which model it is (GS I 1 is answered by any online printer): when the database says
// that model has no offline check, the silence is its nature and the check goes on.
bool CDeviceCheck::ModelHasNoOfflineCheck() {
    // False means "not known to lack the check", so every doubt, such as no answer or an unknown
    // id, leads on to the recovery.
    if (identify == nullptr)
        return false;
    uint8_t modelId = 0;
    if (SendAndWait(kModelId, sizeof(kModelId), 0x50011, 1000, &modelId, 1) != 1 || modelId == 0)
        return false;
    uint32_t extended = 0;
    // Id 1 does not name a model by itself; the extended id must then be read as well, and without
    // it no lookup is made.
    if (modelId == 1) {
        uint8_t reply[260];
        const uint32_t length =
            SendAndWait(kModelId36, sizeof(kModelId36), 0x50012, 1000, reply, sizeof(reply));
        if (!ExtendedIdFromReply(reply, length, &extended))
            return false;
    }
    QvxChar value[kMaxPath] = {};
    // Needs an explicit 0 in the database; a missing attribute does not count, in line with the
    // test in CheckOffline. The selection made by the lookup is not undone here.
    const bool none = identify->SelectModelByID(modelId, extended, u"") == 1 &&
                      identify->GetModelValue(u"InitializeSupport", u"OfflineCheckSupport", value) == 1 &&
                      LeadingNumber(value) == 0;
    if (none)
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,No offline check,%d",
                   uint32_t(PortHandle()), int(modelId == 1 ? extended : modelId));
    return none;
}

void CDeviceCheck::IdentifyFromDevice() {
    uint8_t reply[260];
    const uint32_t length =
        SendAndWait(kModelIdQuery, sizeof(kModelIdQuery), 0x50017, 300, reply, sizeof(reply));
    // Both replies are needed: if this one is shorter than 2 bytes, or the name does not come, the
    // method returns without selecting a model.
    if (length < 2)
        return;
    const uint32_t identifier = ModelIdFromPairs(reply, length);
    uint8_t name[520];
    const uint32_t nameLength =
        SendAndWait(kModelNameQuery, sizeof(kModelNameQuery), 0x50018, 300, name, sizeof(name));
    if (nameLength == 0 || identify == nullptr)
        return;
    const std::u16string text = ReplyText16(name, nameLength, kMaxPath - 1);
    // The first character of the reply is not part of the name: "xABC" gives "ABC", and a text of
    // one character gives an empty name.
    const std::u16string model = text.size() > 1 ? text.substr(1) : std::u16string();
    const uint32_t wanted = identifier;
    // Identifiers up to 127 go in as the plain id, larger ones as extended id under id 1: 100
    // becomes (100, 0) and 200 becomes (1, 200).
    identify->SelectModelByID(wanted > 127 ? 1 : uint8_t(wanted), wanted > 127 ? wanted : 0, model.c_str());
}

uint32_t CDeviceCheck::CheckOffline(uint32_t* needAfterCare) {
    // Runs the offline check, looks for a fatal error, then identifies the device and reads its
    // state. needAfterCare is written only on a fatal error, so the caller must set it beforehand.
    CPortInfo* info = Info();
    QvxChar portType[kMaxPath];
    ReadPortType(portType);
    uint32_t remain = 0, recover = 0;
    if (info == nullptr || info->GetNumberProperty(nullptr, u"Port.RemainSize", &remain) != 0)
        remain = 0;
    if (info == nullptr || info->GetNumberProperty(nullptr, u"Port.VJRecoverSize", &recover) != 0)
        recover = 0;
    if (recover > kMaxRecoverSize)
        recover = kMaxRecoverSize;
    // In milliseconds, a tenth of the recover size but at least 500: size 20000 gives 2000, while
    // 4000 and 0 give 500.
    const uint32_t nullTimeout = recover / 10 > 500 ? recover / 10 : 500;
    // Stays in force until this method returns, so it covers every write below, including those
    // made through the other methods.
    BypassForCheck bypass(Binding());
    // Clears left-over data before the first request. The reply is not examined; waiting for it
    // keeps it apart from the dialogue that follows.
    if (remain > 0 && recover > 0 && !Exiting()) {
        uint8_t reply[260];
        SendAndWait(kBufferClear, sizeof(kBufferClear), kReplyBufferClear, 5000, reply, sizeof(reply));
    }
    // True while no model is selected or the attribute is missing, so only a selected model with
    // the value 0 skips the loop.
    const bool supported = identify == nullptr || !identify->IsModelSelected() || [&] {
        QvxChar value[kMaxPath] = {};
        return identify->GetModelValue(u"InitializeSupport", u"OfflineCheckSupport", value) != 1 ||
               LeadingNumber(value) != 0;
    }();
    uint8_t request[8];
    uint32_t requestLength = sizeof(request);
    const bool hasRequest = identify != nullptr
                                ? identify->GetOfflineCommand(request, &requestLength, nameKnown != 0) == 1
                                : false;
    // Starts as success, so a device without an offline request or without support for it goes on
    // as if it had answered.
    uint32_t result = 1;
    if (hasRequest && supported)
        result = OfflineLoop(request, requestLength, portType, recover, nullTimeout);
    uint8_t errorRequest[4];
    uint32_t errorLength = sizeof(errorRequest);
    // Also asked when the loop failed, so that a fatal error can still be recognised and
    // after-care ruled out.
    if (identify != nullptr &&
        identify->GetRealTimeStatusCommand(3, 0, errorRequest, &errorLength, nameKnown != 0, nullptr) == 1 &&
        !Exiting()) {
        uint8_t status = 0;
        if (SendAndWait(errorRequest, errorLength, kReplyRealTime, 300, &status, 1) == 1 &&
            ErrorStatusIsFatal(&status, 1)) {
            *needAfterCare = 0;
            return 0;
        }
    }
    // Returns the loop's result as it is. With a power reading other than 1 this can be 1 although
    // the identification and state steps below were skipped.
    if (result != 1 || ReadPower() != 1)
        return result;
    ChangeStatus(kDeviceNotReady);
    if (nameKnown == 0)
        IdentifyFromDevice();
    if (clientKind != 1)
        GetOfflineState(nameKnown);
    QvxChar spooler[kMaxPath];
    uint8_t ink[4];
    uint32_t inkLength = sizeof(ink);
    // Only the success of this call matters; the command and the spooler text it fills in are not
    // used, and the fixed request is sent instead.
    if (identify != nullptr && identify->GetRealTimeInkStatusCommand(ink, &inkLength, spooler) == 1) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,InkASB of DLE DC4",
                   uint32_t(PortHandle()));
        DeviceWrite(kInkStatus, sizeof(kInkStatus), 300);
    }
    if (ModelValueNonZero(u"EnableASB", u"BatchASB")) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,Enable DLE20", uint32_t(PortHandle()));
        SendAndWait(kBatchEnable, sizeof(kBatchEnable), 0, 300, nullptr, 0);
    }
    return 1;
}

// ---- the offline state ----

uint32_t CDeviceCheck::GetOfflineState(uint32_t useDatabase) {
    // Asks each offline item in turn and posts all answers as one record. The result is 1 even if
    // no item was answered; 0 means that there was no holder or dispatcher.
    CInstanceList* holder = owner;
    CInputOutputControl* io = Dispatcher();
    if (holder == nullptr || io == nullptr)
        return 0;
    const uint64_t handle = holder->GetHandle();
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,GetOfflineState,Check,GetOfflineState", uint32_t(handle));
    // Held by its registration, as the check's other callbacks (RegisterCallbacks).
    io->RegisterCallbackEx(handle, 0x60001, &CDeviceCheck::RecoverACError, uint64_t(uintptr_t(this)), 1,
                           weak_from_this().lock());
    // Items that have no command, get no answer or are skipped on exit keep the value 0, so the
    // position of each item in the record stays fixed.
    uint8_t record[kOfflineItemCount] = {};
    for (size_t i = 0; i < kOfflineItemCount; ++i) {
        uint8_t request[4];
        uint32_t length = sizeof(request);
        QvxChar attribute[16];
        if (identify == nullptr ||
            identify->GetRealTimeStatusCommand(kOfflineItems[i].n, kOfflineItems[i].a, request, &length,
                                               useDatabase != 0, attribute) != 1)
            continue;
        // Goes through the remaining items without sending, so that the callback is still
        // unregistered and the record still posted.
        if (Exiting())
            continue;
        uint8_t answer = 0;
        if (SendAndWait(request, length, kReplyRealTime, 300, &answer, 1) != 1)
            continue;
        record[i] = answer;
        // Only ever set here, not cleared, so a request to retry from one item survives the later
        // ones.
        if (OfflineItemAsksRetry(i))
            offlineRetry = 1;
    }
    io->UnRegisterCallback(handle, 0x60001, &CDeviceCheck::RecoverACError, uint64_t(uintptr_t(this)));
    if (CStatusManager* status = holder->GetStatusManager())
        status->AddStatusEvent(kStatusDeviceInfo, record, kOfflineItemCount);
    return 1;
}

// ---- the device name ----

uint32_t CDeviceCheck::CheckDeviceName() {
    // Returns 1 for an identified model, 2 when a query got no reply, 3 when only the generic
    // entry could be selected, 4 when nothing could be sent, and 5 when even the generic entry was
    // not found.
    const uint32_t handle = uint32_t(PortHandle());
    if (Exiting() || identify == nullptr || !Instance())
        return 4;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckDeviceName,Check,Select", handle);
    std::shared_ptr<CPortControl> instance = Instance();
    const bool async = instance && instance->GetSendEngine().GetState() == CSendEvent::kStateAsync;
    // In the async state DeviceWrite reports all or nothing, so any nonzero count will do;
    // otherwise all 3 bytes must have gone out.
    if (DeviceWrite(kSelect, sizeof(kSelect)) < (async ? 1u : 3u))
        return 4;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckDeviceName,Check,ModelID", handle);
    uint8_t modelId = 0;
    if (SendAndWait(kModelId, sizeof(kModelId), 0x50011, 5000, &modelId, 1) != 1)
        return 2;
    deviceId = modelId;
    deviceId36 = 0;
    uint32_t extended = 0;
    if (modelId == 1) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckDeviceName,Check,ModelID36", handle);
        uint8_t reply[260];
        const uint32_t length =
            SendAndWait(kModelId36, sizeof(kModelId36), 0x50012, 5000, reply, sizeof(reply));
        if (length == 0)
            return 2;
        // Silence ends the method, but a reply that yields no id does not: the lookup goes on with
        // extended id 0.
        if (!ExtendedIdFromReply(reply, length, &extended))
            extended = 0;
        deviceId = 1;
        deviceId36 = extended;
    }
    if (identify->SelectModelByID(modelId, extended, u"") == 1) {
        // The id alone is enough for some models. Only where the entry asks for a name is the
        // device queried again and the lookup repeated with that name.
        if (identify->GetNameNeeded() == 0) {
            modelName[0] = 0;
            WriteTrace(kTraceCategoryLibrary, u"--,%X,%08x,CheckDeviceName,Check,DeviceName,%d,%s", handle,
                       1u, int(deviceId), modelName);
            return 1;
        }
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckDeviceName,Check,ModelName", handle);
        uint8_t reply[2 * kMaxPath];
        const uint32_t length =
            SendAndWait(kPrinterName, sizeof(kPrinterName), 0x50013, 5000, reply, sizeof(reply));
        if (length == 0)
            return 2;
        WideCopy(modelName, kMaxPath, ReplyText16(reply, length, kMaxPath - 1).c_str());
        if (identify->SelectModelByID(modelId, extended, modelName) == 1) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,%08x,CheckDeviceName,Check,DeviceName,%d,%s", handle,
                       1u, int(deviceId), modelName);
            return 1;
        }
    }
    // Reached when either lookup failed. The generic entry is selected so that later steps have a
    // model to work with, yet the result stays 3.
    if (identify->SelectModelByID(1, 10000, u"Printer") != 1) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckDeviceName,not open XML", handle);
        return 5;
    }
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckDeviceName,Check,not Support", handle);
    return 3;
}

// ---- after-care ----

uint32_t CDeviceCheck::AfterCare() {
    // Sends the zero block, an optional cancel and the buffer clear, in that order, then reads the
    // offline state again. Returns 1 only if the cancel and the clear went out whole and no exit
    // was requested.
    const uint32_t handle = uint32_t(PortHandle());
    BypassForCheck bypass(Binding());
    uint32_t ok = 1;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,AfterCare,Check,Null Recover", handle);
    {
        std::vector<uint8_t> zeros(kNullRecoverBytes, 0);
        // The result is not used: a device that does not take the whole block still gets the
        // cancel and the clear.
        DeviceWrite(zeros.data(), kNullRecoverBytes);
    }
    QvxChar cancel[kMaxPath] = {};
    // Models without this value skip the cancel, which does not count as a failure.
    if (identify != nullptr && identify->GetModelValue(u"RealTimeCancel", u"Value", cancel) == 1 &&
        cancel[0] != 0) {
        // The last byte is the number from the database, cut to 8 bits: "2" gives 2.
        const uint8_t command[3] = {0x10, 0x05, uint8_t(LeadingNumber(cancel))};
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,AfterCare,Check,Cancel", handle);
        if (DeviceWrite(command, 3) != 3)
            ok = 0;
    }
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,AfterCare,Check,Clear", handle);
    const uint32_t cleared = DeviceWrite(kBufferClear, sizeof(kBufferClear));
    // A clear that was cut short, or a failed cancel, gives 0 without asking for the state.
    uint32_t result = cleared == sizeof(kBufferClear) && ok == 1 ? GetOfflineState(1) : 0;
    // Checked last, because GetOfflineState returns 1 even when an exit made it skip its items.
    if (Exiting())
        result = 0;
    return result;
}

}  // namespace qvx
