/*
 * Carries out the control codes sent to an open instance. DeviceCode and PortConfigrationProcess
 * begin with FindPortTarget, which holds the instance for the length of the call, and hand the
 * work to a helper, the send engine, the binding or the stored properties of the port. SendJobCode
 * drives the send engine and wants the port locked first. QueryAndSwitch answers polls about work
 * that DeviceCode started and sets the ack switch of a handle, which lock_ guards.
 * MapServiceResult turns the service's numbers into library codes, while the engine's answers are
 * returned as they are.
 */
#include "control/specific_control_code.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "control/port_property_list.h"
#include "device/send_event.h"
#include "diag/trace.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "model/xml_parser.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "port/port_registration.h"
#include "quorvex/quorvex.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

// The service takes at most this many values in one notification (the 1 in front included).
constexpr uint64_t kMaxNotifyValues = 63;

// A UTF-16 text handed in through an Ioctl input: read no further than the input's size, and
// always terminated. False when the text did not fit and was cut: a cut name or key would
// address something else.
bool CopyInputText(const void* input, uint64_t inputSize, QvxChar* text, size_t capacity) {
    // Set before the null test, so a missing input leaves an empty text and still counts as
    // success.
    text[0] = 0;
    if (input == nullptr)
        return true;
    // The division rounds down, so an odd last byte is ignored: 7 bytes hold 3 characters.
    const size_t available = size_t(inputSize / sizeof(QvxChar));
    const size_t length = WideLengthBounded(static_cast<const QvxChar*>(input), available);
    // One place stays free for the zero. With a capacity of 4, "ABC" is copied whole and gives
    // true, while "ABCDE" is cut to "ABC" and gives false.
    const size_t copied = length < capacity - 1 ? length : capacity - 1;
    std::memcpy(text, input, copied * sizeof(QvxChar));
    text[copied] = 0;
    return copied == length;
}

// The longest XML property list a registration reads: a list of every property is about 10 KB;
// far larger inputs are refused before the reader allocates a node per element.
constexpr uint64_t kMaxPropertyListBytes = 64 * 1024;
// The time SetNetworkSettings gives LockAndWaitReady before it re-opens the port.
constexpr uint32_t kReopenLockTimeoutMs = 100;

// The shared pointer keeps the instance for as long as this struct lives. The other three are
// plain pointers reached through it and are not owned here. FindPortTarget guarantees only the
// instance and the holder; info and binding are passed on unchecked, so the code that uses them
// has to test for null.
struct PortTarget {
    std::shared_ptr<CPortControl> instance;
    CInstanceList* holder = nullptr;
    CPortInfo* info = nullptr;
    CSVTIF* binding = nullptr;
};

// The common start of the codes that act on a port: the instance, its holder and binding.
uint32_t FindPortTarget(uint64_t handle, PortTarget* target) {
    target->instance = FindInstance(handle);
    if (!target->instance)
        return QVX_E_INVALID_HANDLE;
    // An instance without a holder gets a different answer from an unknown handle, so the caller
    // can tell the two apart.
    target->holder = target->instance->GetHolder();
    if (target->holder == nullptr)
        return QVX_E_PORT_IN_USE;
    target->info = target->holder->GetPortInfo();
    target->binding = target->holder->GetBinding();
    return 0;
}

// Turns the name into a full port URL, splits that, and uses only the device part to choose the
// instances to refresh. The remote part and the family are by-products that ParsePortName needs
// room for. The answer is 0 however many instances were refreshed.
uint32_t RefreshByPortName(CPortInfo* info, const void* input, uint64_t inputSize) {
    QvxChar given[kMaxPath];
    CopyInputText(input, inputSize, given, kMaxPath);
    QvxChar composed[kMaxPath] = {};
    const QvxChar* rest = nullptr;
    ComposePortUrl(info, composed, &rest, given);
    QvxChar remote[kMaxPath] = {};
    QvxChar device[kMaxPath] = {};
    uint32_t family = 0;
    ParsePortName(composed, remote, device, &family);
    RefreshInstancesOnPort(device);
    return 0;
}

// Reads from the info's own port. A missing info, a failed read and a stored 0 all give 0, so
// callers treat a property that cannot be read as switched off.
uint32_t ReadPortNumber(CPortInfo* info, const QvxChar* key) {
    uint32_t value = 0;
    if (info == nullptr || info->GetNumberProperty(nullptr, key, &value) != 0)
        return 0;
    return value;
}

// The send timeout of a display's null send: a tenth of a millisecond per byte, at least 500 ms.
uint32_t DisplayNullSendTimeout(uint32_t recoverSize) {
    // For 12000 bytes this gives 1200 ms; up to 5009 bytes the lower limit of 500 ms applies.
    return recoverSize / 10 > 500 ? recoverSize / 10 : 500;
}

// Only starts the wait in the send engine. The client then polls with QVX_IOCTL_PID_WAIT_DONE or
// ends it with QVX_IOCTL_CANCEL_PID_WAIT.
uint32_t StartPrintCompletionWait(const PortTarget& target, const void* input, uint64_t inputSize) {
    // A null info reads as 0 and leaves here, so the code below can rely on having one.
    if (ReadPortNumber(target.info, u"Port.ConnectionType.VJ") == 0)
        return QVX_E_UNSUPPORTED;
    if (IsConfiguredUsbDevice(target.info))
        return QVX_E_UNSUPPORTED;
    if (input == nullptr || inputSize < 4)
        return QVX_E_INVALID_PARAMETER;
    uint32_t jobValue = 0;
    // The value is copied out byte by byte because a client's buffer need not be aligned for a
    // 32-bit read.
    std::memcpy(&jobValue, input, sizeof(jobValue));
    return target.instance->GetSendEngine().StartPrintCompletionWait(jobValue);
}

// The active-response request of a display: through a printer that interrupts its printing it runs
// the check on a thread; on the printer's own USB port, or with no display at all, it only
// completes with zero bytes what an earlier job left unfinished.
uint32_t ActiveResponseCode(const PortTarget& target, const void* input, uint64_t inputSize) {
    CSendEvent& engine = target.instance->GetSendEngine();
    const uint32_t connection = ReadPortNumber(target.info, u"Port.ConnectionType.VJ");
    const uint32_t interrupt = ReadPortNumber(target.info, u"/InterruptPrinting");
    const bool usb = IsConfiguredUsbDevice(target.info);
    // No display is connected, so no check can be started. What remains is to finish an
    // interrupted transfer, if there is one.
    if (connection == 0) {
        const uint32_t remain = ReadPortNumber(target.info, u"Port.RemainSize");
        const uint32_t recoverSize = ReadPortNumber(target.info, u"Port.VJRecoverSize");
        // Both numbers are needed: the first says that something is unfinished, the second how
        // many zero bytes to send. With 100 remaining and a recover size of 8000, 8000 zero bytes
        // go out with a timeout of 800 ms. A remainder above 0 also proves that info is not null.
        if (remain > 0 && recoverSize != 0) {
            engine.NullSend(DisplayNullSendTimeout(recoverSize), recoverSize);
            // Cleared after the send, so that the next request does not send the zero bytes again.
            target.info->SetNumberProperty(nullptr, u"Port.RemainSize", 0);
        }
        // The answer is the same whether or not zero bytes were sent: it tells the client that no
        // check is running and there is nothing to poll for.
        return QVX_E_UNSUPPORTED;
    }
    // The only branch that starts a check, and therefore the only one that needs the job value
    // from the input.
    if (!usb && interrupt == 1) {
        if (input == nullptr || inputSize < 4)
            return QVX_E_INVALID_PARAMETER;
        uint32_t jobValue = 0;
        std::memcpy(&jobValue, input, sizeof(jobValue));
        return engine.StartActiveResponseCheck(jobValue);
    }
    // On the printer's own USB port the zero bytes depend on Port.SendNullToVJ and not on the
    // remaining size. Both marks are cleared here, so neither causes a second send later.
    if (connection == 1 && usb && interrupt == 1) {
        const uint32_t recoverSize = ReadPortNumber(target.info, u"Port.VJRecoverSize");
        if (recoverSize == 0)
            return QVX_E_UNSUPPORTED;
        if (ReadPortNumber(target.info, u"Port.SendNullToVJ") > 0) {
            engine.NullSend(DisplayNullSendTimeout(recoverSize), recoverSize);
            target.info->SetNumberProperty(nullptr, u"Port.SendNullToVJ", 0);
        }
        if (ReadPortNumber(target.info, u"Port.RemainSize") > 0)
            target.info->SetNumberProperty(nullptr, u"Port.RemainSize", 0);
    }
    return QVX_E_UNSUPPORTED;
}

// The arguments of one configuration code, bundled for the helpers below. It refers to the target
// and does not copy it, so the target must outlive it. PortConfigrationProcess builds it only
// after it has found info to be non-null, which is why the helpers use info without a test. The
// returned pointer may be null.
struct ConfigRequest {
    const PortTarget& target;
    const void* input;
    uint64_t inputSize;
    void* output;
    uint64_t outputSize;
    uint64_t* returned;
};

// The property location and key of a qualified key given as input (no input: the own port).
struct PropertyAddress {
    // The key below is a bare pointer that ComposePortUrl fills in, so a copy of this struct would
    // still carry the pointer of the first one.
    QvxChar text[kMaxPath] = {};
    QvxChar port[kMaxPath] = {};
    const QvxChar* key = nullptr;
};

// Gives false only when the text was cut, before anything is composed from it.
bool ComposeAddress(const ConfigRequest& request, PropertyAddress* address) {
    if (!CopyInputText(request.input, request.inputSize, address->text, kMaxPath))
        return false;
    // Null is passed on when there is no input, because an empty text would not say the same as no
    // text.
    ComposePortUrl(request.target.info, address->port, &address->key,
                   request.input != nullptr ? address->text : nullptr);
    return true;
}

uint32_t ListPorts(const ConfigRequest& request) {
    // Without an input there is no family to filter by, so the call then makes sense only if the
    // size can be reported.
    if (request.input == nullptr && request.returned == nullptr)
        return QVX_E_INVALID_PARAMETER;
    QvxChar name[kMaxPath];
    if (!CopyInputText(request.input, request.inputSize, name, kMaxPath))
        return QVX_E_INVALID_PARAMETER;
    const uint32_t family = FamilyOfQualifiedName(name);
    // A family name that names none of the families is refused rather than read as "all".
    if (name[0] != 0 && family == kFamilyNone)
        return QVX_E_INVALID_PARAMETER;
    // The client counts in bytes and EnumeratePorts in characters. 101 bytes give 50 characters,
    // and sizes beyond 32 bits are limited, not wrapped.
    uint32_t characters = uint32_t(std::min<uint64_t>(request.outputSize / sizeof(QvxChar), UINT32_MAX));
    const uint32_t result =
        EnumeratePorts(request.target.info, family, static_cast<QvxChar*>(request.output), &characters);
    // Written before the result is looked at, so the client also gets the count that
    // EnumeratePorts left behind when it fails.
    if (request.returned != nullptr)
        *request.returned = uint64_t(characters) * sizeof(QvxChar);
    return CSpecificControlCode::MapServiceResult(result);
}

uint32_t ExportPortConfig(const ConfigRequest& request) {
    if (request.returned == nullptr)
        return QVX_E_INVALID_PARAMETER;
    // Only the port of the address is used here; the list covers the whole port, so the key plays
    // no part.
    PropertyAddress address;
    if (!ComposeAddress(request, &address))
        return QVX_E_INVALID_PARAMETER;
    std::u16string list;
    if (!BuildPortPropertyList(request.target.info, address.port, &list))
        return QVX_E_NO_RESOURCES;
    // The size includes the closing zero: a list of 100 characters needs 202 bytes. It is stored
    // before the buffer is checked, so a client can call once without a buffer to learn the size
    // and then again with one.
    const uint64_t size = (uint64_t(list.size()) + 1) * sizeof(QvxChar);
    *request.returned = size;
    if (request.output == nullptr || request.outputSize < size)
        return QVX_E_BUFFER_TOO_SMALL;
    // Clearing the whole buffer also supplies the closing zero, since the copy below leaves it
    // out. The size check above makes sure there is room for it.
    std::memset(request.output, 0, size_t(request.outputSize));
    std::memcpy(request.output, list.data(), list.size() * sizeof(QvxChar));
    return 0;
}

uint32_t ReadNumberProperty(const ConfigRequest& request) {
    if (request.input == nullptr && request.returned == nullptr)
        return QVX_E_INVALID_PARAMETER;
    PropertyAddress address;
    if (!ComposeAddress(request, &address))
        return QVX_E_INVALID_PARAMETER;
    uint32_t value = 0;
    const uint32_t result = request.target.info->GetNumberProperty(address.port, address.key, &value);
    if (request.output != nullptr && request.outputSize >= sizeof(value))
        std::memcpy(request.output, &value, sizeof(value));
    // The size is reported only for a successful read, so a client can tell a stored 0 from a
    // value that was not found.
    if (result == 0 && request.returned != nullptr)
        *request.returned = sizeof(value);
    return CSpecificControlCode::MapServiceResult(result);
}

// Binary values are counted in bytes and texts in characters, which is why the two reads convert
// their sizes differently. The name that GetBinaryProperty fills in is not passed to the client.
uint32_t ReadTextProperty(const ConfigRequest& request, bool binary) {
    if (request.input == nullptr && request.returned == nullptr)
        return QVX_E_INVALID_PARAMETER;
    PropertyAddress address;
    if (!ComposeAddress(request, &address))
        return QVX_E_INVALID_PARAMETER;
    CPortInfo* info = request.target.info;
    if (binary) {
        uint32_t size = uint32_t(std::min<uint64_t>(request.outputSize, UINT32_MAX));
        QvxChar valueName[kMaxPath];
        const uint32_t result =
            info->GetBinaryProperty(address.port, address.key, &size, request.output, valueName);
        // Set on failure too, so the client sees whatever size the read left there.
        if (request.returned != nullptr)
            *request.returned = size;
        return CSpecificControlCode::MapServiceResult(result);
    }
    uint32_t characters = uint32_t(std::min<uint64_t>(request.outputSize / sizeof(QvxChar), UINT32_MAX));
    const uint32_t result = info->GetStringProperty(address.port, address.key, &characters,
                                                    static_cast<QvxChar*>(request.output));
    if (request.returned != nullptr)
        *request.returned = uint64_t(characters) * sizeof(QvxChar);
    // These two are library codes, so they are compared before the translation, whose table is
    // keyed by the service's numbers.
    if (result == QVX_E_INVALID_PARAMETER || result == QVX_E_INVALID_HANDLE)
        return QVX_E_NOT_AVAILABLE;
    return CSpecificControlCode::MapServiceResult(result);
}

// Stores the values on the own port, then re-opens its connection under the port lock so the
// service uses them. A failing store stops before the port is locked.
uint32_t SetNetworkSettings(const ConfigRequest& request, bool ping) {
    // The size must match exactly: 8 bytes for ping (timeout, then count) and 4 for the interval.
    const uint64_t expected = ping ? 2 * sizeof(uint32_t) : sizeof(uint32_t);
    if (request.input == nullptr || request.inputSize != expected)
        return QVX_E_INVALID_PARAMETER;
    uint32_t values[2] = {};
    std::memcpy(values, request.input, size_t(expected));
    CPortInfo* info = request.target.info;
    uint32_t result = ping ? info->SetNumberProperty(nullptr, u"/TimeoutPing", values[0])
                           : info->SetNumberProperty(nullptr, u"/Interval", values[0]);
    // The count is stored only after the timeout was. If this second store fails, the new timeout
    // stays in the store.
    if (result == 0 && ping)
        result = info->SetNumberProperty(nullptr, u"/CountPing", values[1]);
    if (result != 0)
        return CSpecificControlCode::MapServiceResult(result);
    // Checked after the stores on purpose of order: at this point the values are already kept, and
    // the error only says that the connection was not re-opened.
    CSVTIF* binding = request.target.binding;
    if (binding == nullptr)
        return QVX_E_PORT_IN_USE;
    result = binding->LockAndWaitReady(kReopenLockTimeoutMs);
    if (result != 0)
        return CSpecificControlCode::MapServiceResult(result);
    // The unlock follows whatever the re-open gave, because returning early would leave the port
    // locked. If both fail, the client gets the re-open's error.
    const uint32_t reopened = binding->ReopenPort();
    const uint32_t unlocked = binding->UnlockWithRetry();
    return CSpecificControlCode::MapServiceResult(reopened != 0 ? reopened : unlocked);
}

uint32_t RegisterFromList(const ConfigRequest& request, uint64_t handle) {
    if (request.input == nullptr || request.inputSize == 0)
        return QVX_E_INVALID_PARAMETER;
    if (request.inputSize > kMaxPropertyListBytes)
        return QVX_E_INVALID_PARAMETER;
    const QvxChar* text = static_cast<const QvxChar*>(request.input);
    // The text ends at its first zero or at the end of the input, whichever comes first, so an
    // input without a zero is accepted.
    const uint32_t length = uint32_t(WideLengthBounded(text, size_t(request.inputSize / sizeof(QvxChar))));
    std::u16string traced(text, length);
    // A list ends with its closing tag; one that does not was cut on its way here.
    const size_t end = traced.find_last_not_of(u" \t\r\n");
    const std::u16string closing = u"</xmlroot>";
    // The first two tests keep the subtraction from going below zero. For "<xmlroot></xmlroot>"
    // and a line feed, end is 18, and the 10 characters compared start at 9.
    if (end == std::u16string::npos || end + 1 < closing.size() ||
        traced.compare(end + 1 - closing.size(), closing.size(), closing) != 0)
        return QVX_E_INVALID_PARAMETER;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,PortConfigrationProcess,PH_CONFIG_ADD_PORT\n%s", handle,
               traced.c_str());
    // The document element comes from the parser, so the parser has to stay alive until
    // RegisterPort has returned.
    std::unique_ptr<CXMLParser> parser(new (std::nothrow) CXMLParser);
    if (!parser)
        return QVX_E_NO_RESOURCES;
    parser->Parse(text, length);
    const XMLNode* document = parser->GetDocumentElement();
    uint32_t size = uint32_t(std::min<uint64_t>(request.outputSize, UINT32_MAX));
    // A list that the parser could not turn into a document is refused here. The holder was
    // checked by FindPortTarget.
    const uint32_t result = document == nullptr ? QVX_E_INVALID_PARAMETER
                                                : RegisterPort(request.target.info, document,
                                                               static_cast<QvxChar*>(request.output), &size,
                                                               request.target.holder->GetIdentify());
    // Without a document the size still holds the client's own capacity, which must not be
    // reported as a result.
    if (request.returned != nullptr && document != nullptr)
        *request.returned = size;
    return CSpecificControlCode::MapServiceResult(result);
}

// Without input the answer is 0 and UnregisterPort is not called. The variant is 0 for
// QVX_IOCTL_REMOVE_FAMILY and 1 for the other code.
uint32_t Unregister(const ConfigRequest& request, uint32_t variant) {
    if (request.input == nullptr || request.inputSize == 0)
        return 0;
    QvxChar name[kMaxPath];
    if (!CopyInputText(request.input, request.inputSize, name, kMaxPath))
        return QVX_E_INVALID_PARAMETER;
    return CSpecificControlCode::MapServiceResult(UnregisterPort(request.target.info, name, variant));
}

// The input is a key, a zero and then the value. ComposeAddress reads the key alone, because
// copying stops at the first zero.
uint32_t WriteStringProperty(const ConfigRequest& request) {
    if (request.input == nullptr)
        return QVX_E_INVALID_PARAMETER;
    const size_t available = size_t(request.inputSize / sizeof(QvxChar));
    const QvxChar* text = static_cast<const QvxChar*>(request.input);
    const size_t keyLength = WideLengthBounded(text, available);
    PropertyAddress address;
    if (!ComposeAddress(request, &address))
        return QVX_E_INVALID_PARAMETER;
    QvxChar value[kMaxPath];
    // For "AB", a zero, "CD" and a zero, available is 6 and keyLength 2, so the value starts at
    // character 3. For "AB" and a zero alone, 3 < 3 fails and null is stored in place of a text. A
    // second zero after the key makes it an empty text, which is kept distinct from null.
    const bool hasValue = keyLength + 1 < available;
    if (hasValue && !CopyInputText(text + keyLength + 1,
                                   uint64_t(available - keyLength - 1) * sizeof(QvxChar), value, kMaxPath))
        return QVX_E_INVALID_PARAMETER;
    return CSpecificControlCode::MapServiceResult(
        request.target.info->SetStringProperty(address.port, address.key, hasValue ? value : nullptr));
}

uint32_t WriteNumberProperty(const ConfigRequest& request) {
    if (request.input == nullptr)
        return QVX_E_INVALID_PARAMETER;
    const size_t available = size_t(request.inputSize / sizeof(QvxChar));
    const size_t keyLength = WideLengthBounded(static_cast<const QvxChar*>(request.input), available);
    // A key of 2 characters needs (2 + 1) * 2 + 4 = 10 bytes. If the key has no zero, keyLength
    // covers the whole input and the size needed is always larger than the size given.
    const uint64_t needed = (keyLength + 1) * sizeof(QvxChar) + sizeof(uint32_t);
    // An input without the key's zero and the four value bytes would write nothing; saying so
    // keeps a caller from taking it for a stored value.
    if (request.inputSize < needed)
        return QVX_E_INVALID_PARAMETER;
    PropertyAddress address;
    if (keyLength >= kMaxPath || !ComposeAddress(request, &address))
        return QVX_E_INVALID_PARAMETER;
    uint32_t value = 0;
    // The value follows directly after the key's zero, at an offset that need not be a multiple of
    // 4.
    std::memcpy(&value, static_cast<const uint8_t*>(request.input) + (keyLength + 1) * sizeof(QvxChar),
                sizeof(value));
    return CSpecificControlCode::MapServiceResult(
        request.target.info->SetNumberProperty(address.port, address.key, value));
}

// Used by the reset that takes the port lock, code 0x60060004; code 0x40060004 resets without it.
constexpr uint32_t kResetLockMs = 100;

// After a device reset the device starts afresh: check it again, forced.
void RecheckDevice(const PortTarget& target) {
    if (CGate* gate = target.instance->GetGate())
        gate->RequestDeviceCheck(0xFFFFFFFFu, false, true);
}

// The values go to the other clients of the device, behind the 1 that marks a notification. A
// printer port that drives a customer display through this port's printer notifies through a
// connection of the display's own client.
uint32_t NotifyOtherClients(const PortTarget& target, const void* input, uint64_t inputSize) {
    // Only whole values count, so 10 bytes give 2. Without input the notification consists of the
    // leading 1 alone.
    const uint64_t count = input != nullptr ? inputSize / 4 : 0;
    if (count > kMaxNotifyValues)
        return QVX_E_INVALID_PARAMETER;
    std::vector<uint32_t> values;
    values.reserve(size_t(count) + 1);
    values.push_back(1);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        std::memcpy(&value, static_cast<const uint8_t*>(input) + i * 4, 4);
        values.push_back(value);
    }
    uint32_t display = 0;
    // A property that cannot be read counts as no display, which leads to the ordinary
    // notification through the port's own binding.
    if (target.info == nullptr ||
        target.info->GetNumberProperty(nullptr, u"Port.ConnectionType.VJ", &display) != 0)
        display = 0;
    // A display value other than 0 also proves that info is not null, so the port name can be read
    // below.
    if (target.instance->GetPortType() == 2 && display != 0) {
        CSVTIF* temporary = new (std::nothrow) CSVTIF;
        if (temporary == nullptr)
            return QVX_E_NO_RESOURCES;
        QvxChar remote[kMaxPath] = {};
        QvxChar device[kMaxPath] = {};
        uint32_t family = 0;
        ParsePortName(target.info->GetPortName(), remote, device, &family);
        // This connection exists for one notification. It is closed only if it was opened, and
        // deleted either way.
        const uint32_t result = temporary->OpenPort(remote, device, 1, u"XRN.VJ");
        if (result == 0) {
            if (gServiceApi.SVT_Notify != nullptr)
                gServiceApi.SVT_Notify(temporary->GetPortHandle(), uint32_t(values.size()), values.data());
            temporary->ClosePort();
        }
        delete temporary;
        return CSpecificControlCode::MapServiceResult(result);
    }
    if (gServiceApi.SVT_Notify == nullptr)
        return QVX_E_NOT_AVAILABLE;
    // DeviceCode has already refused a null binding before it calls this function.
    return CSpecificControlCode::MapServiceResult(
        gServiceApi.SVT_Notify(target.binding->GetPortHandle(), uint32_t(values.size()), values.data()));
}

}  // namespace

CSpecificControlCode::~CSpecificControlCode() {
    ScopedLock hold(lock_);
    ackSwitches_.clear();
}

// Several service numbers share one library code, for example 0x40000003 and 0x40000004, so the
// service's number cannot be recovered from the answer. A new service number needs a row here, or
// clients see only QVX_E_FAILURE.
uint32_t CSpecificControlCode::MapServiceResult(uint32_t serviceResult) {
    // The service's results (its own numbers) and what the library answers for each; anything
    // else is a general failure.
    struct Translation {
        uint32_t service;
        uint32_t library;
    };
    static constexpr Translation kTranslations[] = {
        {0, QVX_OK},
        {0x20000003, QVX_E_SERVICE_STATE},
        {0x20000008, QVX_E_NOT_AVAILABLE},
        {0x20000009, QVX_E_NOT_AVAILABLE},
        {0x2000000a, QVX_E_NOT_AVAILABLE},
        {0x2000000b, QVX_E_INVALID_PARAMETER},
        {0x40000001, QVX_E_OFFLINE},
        {0x40000002, QVX_E_DEVICE_ERROR},
        {0x40000008, QVX_E_DEVICE_ERROR},
        {0x40000003, QVX_E_READY_TIMEOUT},
        {0x40000004, QVX_E_READY_TIMEOUT},
        {0x40000007, QVX_E_NO_RESOURCES},
        {0x80000001, QVX_E_SERVICE_FAILED},
        {0x80000003, QVX_E_INVALID_PARAMETER},
        {0x80000005, QVX_E_NOT_LOCKED},
        {0x80000006, QVX_E_LOCK_FAILED},
        {0x80000008, QVX_E_UNSUPPORTED},
        {0x80000009, QVX_E_BUFFER_TOO_SMALL},
        {0x8000000a, QVX_E_PORT_IN_USE},
        {0x8000000b, QVX_E_PORT_IN_USE},
        {0x8000000c, QVX_E_SEND_REFUSED},
        {0x8000000d, QVX_E_SEND_REFUSED},
        {0x8000000e, QVX_E_INVALID_HANDLE},
    };
    for (const Translation& translation : kTranslations) {
        if (translation.service == serviceResult)
            return translation.library;
    }
    return QVX_E_FAILURE;
}

// A handle that was never switched has no entry and counts as enabled.
uint32_t CSpecificControlCode::IsAckEnabled(uint64_t handle) {
    ScopedLock hold(lock_);
    auto found = ackSwitches_.find(handle);
    return found != ackSwitches_.end() ? found->second : 1;
}

uint32_t CSpecificControlCode::QueryAndSwitch(uint64_t handle, uint32_t code, const void* input,
                                              uint64_t inputSize, void* /*output*/, uint64_t /*outputSize*/,
                                              uint64_t* /*returned*/) {
    switch (code) {
        // Answered without looking the handle up, so these succeed for an unknown handle too.
        case QVX_IOCTL_JOB_NOP:
        case QVX_IOCTL_RESPONSE_NOP:
        case QVX_IOCTL_DEVICE_NOP:
            return 0;
        case QVX_IOCTL_SET_ACK: {
            if (input == nullptr || inputSize != 4)
                return QVX_E_INVALID_PARAMETER;
            uint32_t value = 0;
            std::memcpy(&value, input, sizeof(value));
            ScopedLock hold(lock_);
            // Only the value 1 switches on; 0, 2 or anything else switches off.
            ackSwitches_[handle] = value == 1 ? 1 : 0;
            return 0;
        }
        case QVX_IOCTL_PID_WAIT_DONE:
        case QVX_IOCTL_ACTIVE_REPLY_DONE: {
            std::shared_ptr<CPortControl> instance = FindInstance(handle);
            if (!instance)
                return QVX_E_INVALID_HANDLE;
            CSendEvent& engine = instance->GetSendEngine();
            // The two polls differ only in the question put to the engine. QVX_E_NO_VALUE means
            // not finished yet, so the client asks again.
            const uint32_t finished = code == QVX_IOCTL_PID_WAIT_DONE ? engine.IsPrintCompletionFinished()
                                                                      : engine.IsActiveResponseFinished();
            return finished != 0 ? 0 : QVX_E_NO_VALUE;
        }
        default:
            // The codes of these families that this library does not carry.
            return FindInstance(handle) ? QVX_E_NOT_AVAILABLE : QVX_E_INVALID_HANDLE;
    }
}

uint32_t CSpecificControlCode::DeviceCode(uint64_t handle, uint32_t code, const void* input,
                                          uint64_t inputSize, void* /*output*/, uint64_t /*outputSize*/,
                                          uint64_t* /*returned*/) {
    PortTarget target;
    uint32_t result = FindPortTarget(handle, &target);
    if (result != 0)
        return result;
    // Tested once for all codes, so the cases below use the binding directly.
    if (target.binding == nullptr)
        return QVX_E_PORT_IN_USE;
    switch (code) {
        case QVX_IOCTL_SET_READY_BYPASS: {
            if (input == nullptr || inputSize < 4)
                return QVX_E_INVALID_PARAMETER;
            uint32_t value = 0;
            std::memcpy(&value, input, sizeof(value));
            // The client's 2 becomes a 1 for the service, and every other value becomes 0.
            return MapServiceResult(target.binding->SetServiceProperty(1, value == 2 ? 1 : 0));
        }
        case QVX_IOCTL_REFRESH_PORT:
            if (target.info == nullptr)
                return QVX_E_FAILURE;
            return RefreshByPortName(target.info, input, inputSize);
        case QVX_IOCTL_START_PID_WAIT:
            return StartPrintCompletionWait(target, input, inputSize);
        case QVX_IOCTL_START_ACTIVE_REPLY:
            return ActiveResponseCode(target, input, inputSize);
        case QVX_IOCTL_CANCEL_PID_WAIT:
        case QVX_IOCTL_CANCEL_ACTIVE_REPLY: {
            if (input == nullptr || inputSize < 4)
                return QVX_E_INVALID_PARAMETER;
            // The number in the input is handed to the engine, which is told to stop the one kind
            // of work that the code names.
            uint32_t operation = 0;
            std::memcpy(&operation, input, sizeof(operation));
            CSendEvent& engine = target.instance->GetSendEngine();
            if (code == QVX_IOCTL_CANCEL_PID_WAIT)
                engine.StopPrintCompletionWait(operation);
            else
                engine.StopActiveResponseCheck(operation);
            return 0;
        }
        case 0x40010002:
            return NotifyOtherClients(target, input, inputSize);
        case 0x40060004:
            result = gServiceApi.SVT_ResetDevice != nullptr
                         ? gServiceApi.SVT_ResetDevice(target.binding->GetPortHandle(), 2)
                         : QVX_E_NOT_AVAILABLE;
            // The check is requested whether or not the reset succeeded, and the answer is still
            // that of the reset.
            RecheckDevice(target);
            return MapServiceResult(result);
        case 0x60060004:
            result = target.binding->LockAndWaitReady(kResetLockMs);
            // Without the lock there is no reset, and so no new device check either.
            if (result != 0)
                return MapServiceResult(result);
            result = gServiceApi.SVT_ResetDevice != nullptr
                         ? gServiceApi.SVT_ResetDevice(target.binding->GetPortHandle(), 3)
                         : QVX_E_NOT_AVAILABLE;
            // The port is released before the device check is requested, and the answer stays that
            // of the reset.
            target.binding->UnlockWithRetry();
            RecheckDevice(target);
            return MapServiceResult(result);
        case 0x4006001c:
            // Instances are refreshed only once the port is open again. The refresh has no
            // influence on the answer.
            if (target.binding->ReopenPort() != 0)
                return QVX_E_FAILURE;
            if (target.info != nullptr)
                RefreshByPortName(target.info, input, inputSize);
            return 0;
        default:
            return QVX_E_NOT_AVAILABLE;
    }
}

uint32_t CSpecificControlCode::SendJobCode(uint64_t handle, uint32_t /*code*/, const void* input,
                                           uint64_t inputSize, void* /*output*/, uint64_t /*outputSize*/,
                                           uint64_t* /*returned*/) {
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    if (!instance)
        return QVX_E_INVALID_HANDLE;
    CGate* gate = instance->GetGate();
    // Job codes are accepted only while the instance's gate is locked. This comes before the input
    // checks, so an unlocked client sees QVX_E_NOT_LOCKED even with a bad input.
    if (gate == nullptr || gate->GetLockCount() == 0)
        return QVX_E_NOT_LOCKED;
    if (input == nullptr || inputSize < 4)
        return QVX_E_INVALID_PARAMETER;
    uint32_t operation = 0;
    std::memcpy(&operation, input, sizeof(operation));
    // The input is the operation followed by a job id. Operation 2 names no job, so 4 bytes are
    // enough for it, and the others need 8.
    if (operation != 2 && inputSize < 8)
        return QVX_E_INVALID_PARAMETER;
    uint32_t jobId = 0;
    if (operation != 2)
        std::memcpy(&jobId, static_cast<const uint8_t*>(input) + 4, sizeof(jobId));
    CSendEvent& engine = instance->GetSendEngine();
    // The engine answers in library codes already ("no such job", "busy"): they go to the client
    // as they are, not through the translation of service results.
    switch (operation) {
        case 1:
            return engine.StartAsync(jobId);
        case 2:
            return engine.EnableReprint();
        case 3:
            return engine.EndAsync(jobId);
        case 4:
            return engine.RestartAsync(jobId);
        case 7:
            return engine.CancelSending(jobId);
        // An unknown operation such as 5 does nothing and answers 0, but only after it has passed
        // the lock and size checks.
        default:
            return 0;
    }
}

uint32_t CSpecificControlCode::PortConfigrationProcess(uint64_t handle, uint32_t code, const void* input,
                                                       uint64_t inputSize, void* output, uint64_t outputSize,
                                                       uint64_t* returned) {
    PortTarget target;
    uint32_t result = FindPortTarget(handle, &target);
    if (result != 0)
        return result;
    // Needs a valid instance but no port info, so it stands between the two checks.
    if (code == QVX_IOCTL_PORT_CONFIG_NOP)
        return 0;
    // The helpers reached from the switch rely on this test and do not repeat it.
    if (target.info == nullptr)
        return QVX_E_NOT_AVAILABLE;
    const ConfigRequest request{target, input, inputSize, output, outputSize, returned};
    switch (code) {
        case QVX_IOCTL_LIST_FAMILY_PORTS:
            return ListPorts(request);
        case QVX_IOCTL_GET_PORT_XML:
            return ExportPortConfig(request);
        case QVX_IOCTL_GET_NUMBER_PROPERTY:
            return ReadNumberProperty(request);
        case QVX_IOCTL_GET_BINARY_PROPERTY:
        case QVX_IOCTL_GET_STRING_PROPERTY:
            return ReadTextProperty(request, code == QVX_IOCTL_GET_BINARY_PROPERTY);
        case QVX_IOCTL_SET_INTERVAL:
        case QVX_IOCTL_SET_PING:
            return SetNetworkSettings(request, code == QVX_IOCTL_SET_PING);
        case QVX_IOCTL_ADD_PORT_XML:
            return RegisterFromList(request, handle);
        case QVX_IOCTL_REMOVE_FAMILY:
        case QVX_IOCTL_REMOVE_FAMILY_ALT:
            return Unregister(request, code == QVX_IOCTL_REMOVE_FAMILY ? 0 : 1);
        case QVX_IOCTL_SET_STRING_PROPERTY:
            return WriteStringProperty(request);
        case QVX_IOCTL_SET_NUMBER_PROPERTY:
            return WriteNumberProperty(request);
        // Unlike in DeviceCode, an unknown code is answered here with QVX_E_UNSUPPORTED.
        default:
            return QVX_E_UNSUPPORTED;
    }
}

}  // namespace qvx
