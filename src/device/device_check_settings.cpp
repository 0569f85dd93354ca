// The last steps of a check: device settings (power-on notice, memory switches, factory record),
// device information into the port's properties, and automatic status back.
#include <cstring>
#include <string>
#include <vector>

#include "control/input_output_control.h"
#include "device/asb_transfer.h"
#include "device/device_check.h"
#include "device/factory_mode.h"
#include "device/send_event.h"
#include "diag/trace.h"
#include "interface/instance_list.h"
#include "interface/port_control.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/wide.h"
#include "port/port_info.h"

namespace qvx {
namespace {

// Brings the printer's stored settings in line with what the selected model asks for, copies its
// answers about itself into port properties and switches on status back. DeviceSetting,
// GetDeviceInfo and EnableASB are called by the run in this order, and each returns 1 to go on or
// 0 to fail it. Most answers arrive through SendAndWait in a local buffer. The others come to
// static callbacks that find their object or event in the context value and signal the waiting
// thread. Changing settings makes the device restart, so those paths end in WaitForPowerOn.
constexpr uint32_t kReplyWaitMs = 5000;
// Covers a complete restart of the device, hence far longer than the wait for a reply.
constexpr uint32_t kRestartWaitMs = 120000;
constexpr uint32_t kEventPower = 0x60001;
constexpr uint32_t kReplyShort = 0x50011;
constexpr uint32_t kReplyInfo = 0x50012;
constexpr uint32_t kReplyText = 0x50013;
constexpr uint32_t kReplyRecord = 0x50063;

const uint8_t kPowerOnNoticeQuery[3] = {0x1D, 0x49, 0x71};
const uint8_t kSwitch1Query[7] = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x01};
const uint8_t kSwitch8Query[7] = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x08};
const uint8_t kEnterUserMode[8] = {0x1D, 0x28, 0x45, 0x03, 0x00, 0x01, 0x49, 0x4E};
const uint8_t kEndUserMode[9] = {0x1D, 0x28, 0x45, 0x04, 0x00, 0x02, 0x4F, 0x55, 0x54};
const uint8_t kRecordRead[10] = {0x1D, 0x28, 0x43, 0x05, 0x00, 0x00, 0x02, 0x80, 0x23, 0x34};
const uint8_t kTypeInfo[3] = {0x1D, 0x49, 0x21};
const uint8_t kModelId[3] = {0x1D, 0x49, 0x01};
const uint8_t kType112[3] = {0x1D, 0x49, 0x70};
const uint8_t kFontInfo[3] = {0x1D, 0x49, 0x45};
const uint8_t kCompression[3] = {0x1D, 0x49, 0x60};
const uint8_t kResolution[3] = {0x1D, 0x49, 0x6E};

// Valid just for callbacks registered with the object as context. PowerOnWaiter gets an event
// handle there and must not use this.
CDeviceCheck* Self(uint64_t context) {
    return reinterpret_cast<CDeviceCheck*>(uintptr_t(context));
}

}  // namespace

// ---- device settings ----

uint32_t CDeviceCheck::DeviceSetting() {
    if (owner.load() == nullptr || identify == nullptr)
        return 0;
    const uint32_t handle = uint32_t(PortHandle());
    uint32_t needs = 0;
    QvxChar kind[kMaxPath] = {};
    identify->GetModelValue(u"PowerOnNotice", u"Type", kind);
    const bool factory = WideCompare(kind, u"Factory") == 0;
    const bool msw = WideCompare(kind, u"MSW") == 0;
    uint8_t reply[260];
    if (factory || msw) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,DeviceSetting,Check,PowerONNotice", handle);
        if (Exiting() || Dispatcher() == nullptr)
            return 0;
        const uint32_t length =
            factory ? SendAndWait(kPowerOnNoticeQuery, 3, 0x50113, kReplyWaitMs, reply, sizeof(reply))
                    : SendAndWait(kSwitch1Query, 7, 0x50166, kReplyWaitMs, reply, sizeof(reply));
        // No answer to the notice query fails the whole step, whereas an unanswered switch query
        // further down merely drops its wish.
        if (length == 0)
            return 0;
        if (PowerOnNoticeIsOff(factory, reply, length))
            needs |= 0x1;
    }
    if ((needs & 0x1) != 0 && factory) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,DeviceSetting,Check,WriteFactory", handle);
        // The factory way deals with the notice here, so its bit is cleared and WriteMSW is not
        // asked for it again. With the MSW type the bit stays set until then.
        WriteFactory();
        needs = 0;
    }
    uint32_t wishes = 0;
    if (identify->GetSetMSWFlags(&wishes) == 1) {
        // Bit 0x1 is masked out because the query above alone decides about the notice: wishes of
        // 0x5 add just 0x4.
        needs |= wishes & 0x6;
        uint32_t busy = 1;
        CPortInfo* info = Info();
        // The wish for switch 1 survives only a busy condition that was read and is 0; a property
        // that cannot be read counts as busy.
        if (info == nullptr || info->GetNumberProperty(nullptr, u"Port.BusyCondition", &busy) != 0 ||
            busy != 0)
            needs &= ~0x2u;
        if ((needs & 0x2) != 0) {
            const uint32_t length =
                SendAndWait(kSwitch1Query, 7, 0x50166, kReplyWaitMs, reply, sizeof(reply));
            // A character that is already 1 needs no write, and each write session costs a
            // restart. The position is 7 for this reply and 9 for that of switch 8.
            if (Exiting() || length == 0 || SwitchCharacterIsOne(reply, length, 7))
                needs &= ~0x2u;
        }
        if ((needs & 0x4) != 0) {
            const uint32_t length =
                SendAndWait(kSwitch8Query, 7, 0x50166, kReplyWaitMs, reply, sizeof(reply));
            if (Exiting() || length == 0 || SwitchCharacterIsOne(reply, length, 9))
                needs &= ~0x4u;
        }
    }
    // Nothing differs, so the device is not restarted.
    if (needs == 0)
        return 1;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,DeviceSetting,Check,WriteMSW", handle);
    WriteMSW(needs);
    return 1;
}

// Signals the event when the reported value is 0. The value starts at 1, so a report that is null
// or not four bytes long does not pass for power on.
uint32_t CDeviceCheck::PowerOnWaiter(uint64_t context, uint32_t /*event*/, const void* data, uint32_t size) {
    uint32_t value = 1;
    if (data != nullptr && size == 4)
        std::memcpy(&value, data, 4);
    if (value == 0)
        SetEvent(Handle(context));
    return 0;
}

// Sends the command after which the device restarts and waits for it to report power on again.
uint32_t CDeviceCheck::WaitForPowerOn(const uint8_t* command, uint32_t length) {
    CInputOutputControl* io = Dispatcher();
    if (io == nullptr)
        return 0;
    const uint64_t handle = PortHandle();
    Handle event = CreateEvent(false);
    io->RegisterCallbackEx(handle, kEventPower, PowerOnWaiter, uint64_t(event), 1);
    uint32_t result = 0;
    // If the command did not go out whole, no restart is to be expected, and the two-minute wait
    // is skipped.
    if (!Exiting() && DeviceWrite(command, length) == length)
        result = WaitOrExit(event, kRestartWaitMs) == kWaitObject0 ? 1 : 0;
    io->UnRegisterCallback(handle, kEventPower, PowerOnWaiter, uint64_t(event));
    CloseHandle(event);
    return result;
}

// Puts both switches into one user-mode session, so the device restarts once and not per switch.
// If the opening command does not go out whole, nothing more is sent.
void CDeviceCheck::WriteMSW(uint32_t needs) {
    if (needs == 0 || owner.load() == nullptr || Exiting())
        return;
    if (DeviceWrite(kEnterUserMode, sizeof(kEnterUserMode)) != sizeof(kEnterUserMode))
        return;
    char switch1[9], switch8[9];
    BuildSwitchStrings(needs, switch1, switch8);
    uint8_t command[15];
    // Strings that would leave the switch as it is are not sent.
    if (SwitchStringChangesSomething(switch1)) {
        BuildSetSwitchCommand(1, switch1, command);
        DeviceWrite(command, sizeof(command));
    }
    if (SwitchStringChangesSomething(switch8)) {
        BuildSetSwitchCommand(8, switch8, command);
        DeviceWrite(command, sizeof(command));
    }
    // Sent even if no switch command went out or one failed, because the device is in user mode by
    // now and has to leave it.
    WaitForPowerOn(kEndUserMode, sizeof(kEndUserMode));
}

// Registered for two reply ids; the first reply that StoreFactoryRecord accepts wins, as a length
// other than 0 shuts out the later ones. A refused reply signals nothing and the wait goes on. The
// record and its length are in place before the event is set.
uint32_t CDeviceCheck::FactoryRecordReceiver(uint64_t context, uint32_t event, const void* data,
                                             uint32_t size) {
    CDeviceCheck* self = Self(context);
    uint32_t length = 0;
    if (self->factoryRecordLength == 0 &&
        StoreFactoryRecord(event, static_cast<const uint8_t*>(data), size, self->factoryRecord, &length)) {
        self->factoryRecordLength = length;
        SetEvent(self->factoryEvents[event == kReplyRecord ? 1 : 0]);
    }
    return 0;
}

// Enters the factory mode, reads the record, writes back the changed one and leaves with a
// restart. The early returns all lie before the mode is entered; after that the method runs to its
// end, so that the leave command is sent even if reading failed.
uint32_t CDeviceCheck::WriteFactory() {
    CInputOutputControl* io = Dispatcher();
    const uint32_t idByte = identify != nullptr ? identify->GetIdByte() : 0;
    if (idByte == 0 || Exiting() || io == nullptr || !Instance())
        return 1;
    const FactoryModeSequences sequences = ReadFactoryModeSequences();
    uint8_t command[9];
    // The prefix and the id byte are the same for entering and leaving; the last argument makes
    // the difference.
    BuildFactoryModeCommand(sequences.prefix, uint8_t(idByte), sequences.enter, command);
    if (DeviceWrite(command, sizeof(command)) != sizeof(command))
        return 1;
    const uint64_t handle = PortHandle();
    // Length and events must be ready before the registrations: a leftover length would make the
    // receiver drop the new reply, and it needs the events to signal.
    factoryRecordLength = 0;
    std::memset(factoryRecord, 0, sizeof(factoryRecord));
    factoryEvents[0] = CreateEvent(false);
    factoryEvents[1] = CreateEvent(false);
    // Held by their registrations, as the check's other callbacks (RegisterCallbacks).
    const std::shared_ptr<void> self = weak_from_this().lock();
    io->RegisterCallbackEx(handle, kReplyText, FactoryRecordReceiver, uint64_t(uintptr_t(this)), 1, self);
    io->RegisterCallbackEx(handle, kReplyRecord, FactoryRecordReceiver, uint64_t(uintptr_t(this)), 1, self);
    if (DeviceWrite(kRecordRead, sizeof(kRecordRead)) == sizeof(kRecordRead)) {
        // Any one of the three ends the wait: either form of the reply, or an exit, which then
        // does not have to sit out the five seconds.
        Handle waits[3] = {factoryEvents[0], factoryEvents[1], exitEvent};
        if (WaitForMultipleObjects(3, waits, false, kReplyWaitMs) == kWaitTimeout)
            NoteMandatedWait(kReplyWaitMs);
    }
    io->UnRegisterCallback(handle, kReplyText, FactoryRecordReceiver, uint64_t(uintptr_t(this)));
    io->UnRegisterCallback(handle, kReplyRecord, FactoryRecordReceiver, uint64_t(uintptr_t(this)));
    uint8_t data[kFactoryRecordCapacity];
    uint32_t dataLength = 0;
    uint8_t pL = 0;
    // Works on the record after both registrations are withdrawn. If no record can be built,
    // nothing is written and the mode is simply left.
    if (BuildFactoryRecordWrite(factoryRecord, factoryRecordLength, data, &dataLength, &pL)) {
        const uint8_t header[10] = {0x1D, 0x28, 0x43, pL, 0x00, 0x00, 0x01, 0x80, 0x23, 0x34};
        // The data alone would be taken for print data: it goes out only behind a whole header.
        if (DeviceWrite(header, sizeof(header)) == sizeof(header))
            SendAndWait(data, dataLength, 0, kReplyWaitMs, nullptr, 0);
    }
    CloseHandle(factoryEvents[0]);
    CloseHandle(factoryEvents[1]);
    // The members outlive this method, so the closed handles are not left in them.
    factoryEvents[0] = factoryEvents[1] = kNullHandle;
    BuildFactoryModeCommand(sequences.prefix, uint8_t(idByte), sequences.leave, command);
    return WaitForPowerOn(command, sizeof(command));
}

// ---- device information ----

uint32_t CDeviceCheck::TypeInfoReceiver(uint64_t context, uint32_t event, const void* data, uint32_t size) {
    CDeviceCheck* self = Self(context);
    if (event == kReplyInfo) {
        if (data == nullptr || size < 4)
            return 0;
        if (CPortInfo* info = self->Info())
            info->SetBinaryProperty(nullptr, u"/Id.TypeInformation", size - 1,
                                    static_cast<const uint8_t*>(data) + 1);
    } else {
        // The identifier's answer ends the wait of a device that does not know the type query.
        self->MandatedSleep(100);
    }
    SetEvent(self->typeInfoEvent);
    return 0;
}

// Works like TypeInfoReceiver, but two bytes are enough here and give one byte stored.
uint32_t CDeviceCheck::CompressionReceiver(uint64_t context, uint32_t event, const void* data,
                                           uint32_t size) {
    CDeviceCheck* self = Self(context);
    if (event == kReplyInfo) {
        if (data == nullptr || size < 2)
            return 0;
        if (CPortInfo* info = self->Info())
            info->SetBinaryProperty(nullptr, u"Port.DeflateSupport", size - 1,
                                    static_cast<const uint8_t*>(data) + 1);
    } else {
        // Here too the identifier's answer just ends the wait; the property keeps the value it
        // had.
        self->MandatedSleep(100);
    }
    SetEvent(self->compressionEvent);
    return 0;
}

// Query, then GS I 1 so that a device that does not know the query still answers something.
void CDeviceCheck::ReadTwoStepInfo(const uint8_t* first, Handle event, QvxCallback receiver) {
    CInputOutputControl* io = Dispatcher();
    if (io == nullptr)
        return;
    const uint64_t handle = PortHandle();
    // A signal left from an earlier check would end the new wait before any answer.
    ResetEvent(event);
    // Held by their registrations, as the check's other callbacks (RegisterCallbacks).
    const std::shared_ptr<void> self = weak_from_this().lock();
    io->RegisterCallbackEx(handle, kReplyInfo, receiver, uint64_t(uintptr_t(this)), 1, self);
    io->RegisterCallbackEx(handle, kReplyShort, receiver, uint64_t(uintptr_t(this)), 1, self);
    const uint32_t sent = DeviceWrite(first, 3) + DeviceWrite(kModelId, 3);
    if (sent == 6)
        WaitOrExit(event, kReplyWaitMs);
    io->UnRegisterCallback(handle, kReplyInfo, receiver, uint64_t(uintptr_t(this)));
    io->UnRegisterCallback(handle, kReplyShort, receiver, uint64_t(uintptr_t(this)));
}

// The number n serves three times: it must be in the model's list, it is the last byte of the
// command, and the reply is checked against it. For 11 the command ends in 0x0B. The property is
// written only when the reply yields a value. The caller must have made sure that identify is not
// null.
void CDeviceCheck::ReadCustomValue(uint8_t n, const QvxChar* trace, const QvxChar* property) {
    QvxChar list[kMaxPath] = {};
    if (identify->GetModelValue(u"GetInfo", u"CustomizeValue", list) != 1 || !NumberListContains(list, n))
        return;
    WriteTrace(kTraceCategoryLibrary, trace, uint32_t(PortHandle()));
    const uint8_t command[7] = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x06, n};
    uint8_t reply[260];
    uint32_t value = 0;
    const uint32_t length =
        SendAndWait(command, sizeof(command), 0x50067, kReplyWaitMs, reply, sizeof(reply));
    if (CustomizedValueFromReply(reply, length, n, &value)) {
        if (CPortInfo* info = Info())
            info->SetNumberProperty(nullptr, property, value);
    }
}

// The items are independent: one that is not answered leaves the step successful and the next is
// tried. Just a missing port, model object or owner gives 0.
uint32_t CDeviceCheck::GetDeviceInfo() {
    CPortInfo* info = Info();
    if (owner.load() == nullptr || identify == nullptr || info == nullptr)
        return 0;
    // Without a selected model there is nothing to say which items to ask for, and that is no
    // failure.
    if (!identify->IsModelSelected())
        return 1;
    const uint32_t handle = uint32_t(PortHandle());
    // Looks at the exit request before each query, so that a closing port does not wait five
    // seconds for every item left.
    auto enabled = [&](const QvxChar* name) { return ModelValueNonZero(u"GetInfo", name) && !Exiting(); };
    if (enabled(u"TypeInfo")) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,GetDeviceInfo,Check,GetType", handle);
        ReadTwoStepInfo(kTypeInfo, typeInfoEvent, TypeInfoReceiver);
    }
    uint8_t reply[2 * kMaxPath];
    if (enabled(u"Type112")) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,GetDeviceInfo,Check,GetType112", handle);
        const uint32_t length = SendAndWait(kType112, 3, kReplyText, kReplyWaitMs, reply, sizeof(reply));
        // Written whatever the length, unlike the font information below, which keeps its old
        // value if the device does not answer.
        info->SetStringProperty(nullptr, u"/Id.DeviceSpecific.112",
                                ReplyText16(reply, length, kMaxPath - 1).c_str());
    }
    if (enabled(u"MultiFont")) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,GetDeviceInfo,Check,GetMulti", handle);
        const uint32_t length = SendAndWait(kFontInfo, 3, kReplyText, kReplyWaitMs, reply, sizeof(reply));
        if (length != 0)
            info->SetStringProperty(nullptr, u"/Id.FontInformation",
                                    ReplyText16(reply, length, kMaxPath - 1).c_str());
    }
    // Needs no switch of its own in the model data, because ReadCustomValue looks into the model's
    // list itself.
    if (!Exiting())
        ReadCustomValue(11, u"--,%X,,GetDeviceInfo,Check,GetCustom11", u"/Id.CustomValue.Column.Mode");
    if (!Exiting())
        ReadCustomValue(12, u"--,%X,,GetDeviceInfo,Check,GetCustom12",
                        u"/Id.CustomValue.OfflineCommandExecute");
    if (enabled(u"DeflateSupport")) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,GetDeviceInfo,Check,GetDeflateSupport", handle);
        ReadTwoStepInfo(kCompression, compressionEvent, CompressionReceiver);
    }
    if (enabled(u"Resolution")) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,GetDeviceInfo,Check,GetResolution", handle);
        const uint32_t length = SendAndWait(kResolution, 3, kReplyInfo, kReplyWaitMs, reply, sizeof(reply));
        // Two bytes are the least that leave a value once the first is dropped; three received
        // give two stored.
        if (length >= 2)
            info->SetBinaryProperty(nullptr, u"Port.Resolution", length - 1, reply + 1);
    }
    return 1;
}

// ---- automatic status back ----

uint32_t CDeviceCheck::EnableASB() {
    if (identify == nullptr)
        return 1;
    const uint32_t handle = uint32_t(PortHandle());
    std::vector<uint8_t> transfer;
    std::vector<uint32_t> included;
    // The list of included rows is used for the trace lines alone; what is sent is in transfer.
    BuildAsbTransfer(ReadAsbSelection(*identify), true, &transfer, &included);
    for (uint32_t row : included)
        WriteTrace(kTraceCategoryLibrary, AsbTraceLine(row), handle);
    if (transfer.empty())
        return 1;
    std::shared_ptr<CPortControl> instance = Instance();
    if (Exiting() || owner.load() == nullptr || Dispatcher() == nullptr || !instance)
        return 0;
    // Read before the write, because it decides how the returned length counts. In the
    // asynchronous state the length is not looked at and the result is 1; otherwise the whole
    // transfer must have been taken.
    const bool async = instance->GetSendEngine().GetState() == CSendEvent::kStateAsync;
    const uint32_t sent = DeviceWrite(transfer.data(), uint32_t(transfer.size()));
    return async || sent == transfer.size() ? 1 : 0;
}

}  // namespace qvx
