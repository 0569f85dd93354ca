/*
 * Reads and writes port properties by key through the function table gPortSetupApi. The number,
 * string and binary operations first split the port name into remote address, device name and
 * family with ResolvePort. A key found in kPortConfigKeys then goes to the numbered configuration
 * calls, and any other key becomes a custom value name through GetCustomValueName; the binary
 * operations go straight to custom values. Numeric flow control and stop bits pass through the two
 * conversion functions, and a write of "/FlowControl.VJ" is followed by SyncDisplayFlowControl.
 */
#include "port/port_info.h"

#include <algorithm>

#include "diag/trace.h"
#include "platform/wide.h"
#include "port/port_name.h"
#include "quorvex/quorvex.h"
#include "service/busy_retry.h"
#include "service/port_setup_library.h"

namespace qvx {

namespace {

// Keys of the numbered port configuration values, searched in this order (first match wins).
const struct {
    const QvxChar* key;
    uint32_t number;
} kPortConfigKeys[] = {
    {u"/PortType", 0},
    {u"/PortName", 1},
    {u"/Id.DeviceType", 2},
    {u"/Interval", 12},
    {u"/TimeoutUDP", 13},
    {u"/CountWiredtOff", 14},
    {u"/CountWiredtOffline", 15},
    {u"/CountWirelessOff", 16},
    {u"/CountWirelessOffline", 17},
    {u"/TimeoutPing", 18},
    {u"/CountPing", 19},
    {u"/TCP_PING_INTERVAL", 20},
    {u"/BaudRate", 5},
    {u"/ByteSize", 7},
    {u"/Parity", 8},
    {u"/StopBits", 9},
    {u"/FlowControl", 10},
    {u"/FlowControl.VJ", 11},
    {u"/DeviceID", 3},
    {u"/ModelNameInter", 4},
};

// A normalized key holds a leading "/" and a key of any sensible length; longer keys map to
// nothing.
constexpr size_t kKeyCapacity = 2 * kMaxPath;
// Tested as a bit of the device type, and also compared with the whole value to recognize a port
// that has no other bit set.
constexpr uint32_t kDeviceTypeDisplay = 2;
// Not in the key table, so it is read as the custom value "XRN.Port.DeviceType".
const QvxChar kDeviceTypeKey[] = u"Port.DeviceType";

// Brings both spellings of a key to one form: "PortName" and "/PortName" become "/PortName". The
// buffer is emptied first because the key is appended to whatever it holds.
bool NormalizeKey(const QvxChar* key, QvxChar* normalized) {
    normalized[0] = 0;
    if (key == nullptr)
        return false;
    if (key[0] != u'/')
        WideCopy(normalized, kKeyCapacity, u"/");
    return WideAppend(normalized, kKeyCapacity, key);
}

// The custom value name of a normalized key, into name (kKeyCapacity + 8 characters).
void MakeCustomValueName(const QvxChar* normalized, uint32_t familyType, QvxChar* name, size_t capacity) {
    // Only the two keys tested next carry this suffix; the other custom values have one name for
    // all families.
    const QvxChar* familySuffix = familyType == kFamilyDisplay ? u".VJ"
                                  : familyType == kFamilyThird ? u".WY"
                                                               : u"";
    name[0] = 0;
    // These values are kept per family: "/spooler.portname" becomes "XRN.spooler.portname" for a
    // printer and "XRN.spooler.portname.VJ" for a display. The + 1 drops the leading slash.
    if (WideCompare(normalized, u"/Control.Parse.WaitInsertion") == 0 ||
        WideCompare(normalized, u"/spooler.portname") == 0) {
        WideAppend(name, capacity, u"XRN.");
        WideAppend(name, capacity, normalized + 1);
        WideAppend(name, capacity, familySuffix);
    } else if (WideCompare(normalized, u"/Id.IsTavon") == 0) {
        // A fixed name that does not contain the key, so it cannot be derived by the general rule
        // below.
        WideCopy(name, capacity, u"XRN.DeviceSupport");
    } else if (WideCompare(normalized, u"/RCTCMDParser") == 0) {
        // The one name that goes without the "XRN." prefix.
        WideCopy(name, capacity, u"RCTCMDParser");
    } else {
        WideAppend(name, capacity, u"XRN.");
        WideAppend(name, capacity, normalized + 1);
    }
}

// Lets a null key be traced: GetStringProperty accepts one as the port type, and the trace formats
// it as text.
const QvxChar* TraceText(const QvxChar* text) {
    return text != nullptr ? text : u"";
}

}  // namespace

// Several stored values share one read form: flow control 0 and 1 both read as 2, and stop bits 1
// and 3 both read as 0. Values not listed pass unchanged. A value read and written back can
// therefore be stored differently: stop bits 3 reads as 0 and is then written as 1.
uint32_t ConvertPortConfigForRead(uint32_t valueNumber, uint32_t stored) {
    if (valueNumber == kPortConfigFlowControl || valueNumber == kPortConfigFlowControlDisplay) {
        if (stored == 0 || stored == 1)
            return 2;
        if (stored == 2)
            return 1;
    } else if (valueNumber == kPortConfigStopBits) {
        if (stored == 1 || stored == 3)
            return 0;
    }
    return stored;
}

// The two flow control numbers differ only in how a 2 is stored: as 0 for number 10 and as 1 for
// number 11. Both read as 2 again. A 1 is stored as 2 in either case.
uint32_t ConvertPortConfigForWrite(uint32_t valueNumber, uint32_t value) {
    if (valueNumber == kPortConfigFlowControl) {
        if (value == 2)
            return 0;
        if (value == 1)
            return 2;
    } else if (valueNumber == kPortConfigFlowControlDisplay) {
        if (value == 2)
            return 1;
        if (value == 1)
            return 2;
    } else if (valueNumber == kPortConfigStopBits) {
        if (value == 0)
            return 1;
    }
    return value;
}

CPortInfo::CPortInfo(CInstanceList* ownerList) : owner(ownerList) {}

CPortInfo::~CPortInfo() = default;

void CPortInfo::SetPortName(const QvxChar* name) {
    WideCopy(portName, kMaxPath, name);
}

uint32_t CPortInfo::ResolvePort(const QvxChar* port, QvxChar* remoteAddress, QvxChar* deviceName,
                                uint32_t* familyType) const {
    // Cleared up front because ParsePortName leaves outputs untouched on some paths, for example
    // the device name and family of a TCP name that ends after its host.
    if (remoteAddress != nullptr)
        remoteAddress[0] = 0;
    if (deviceName != nullptr)
        deviceName[0] = 0;
    if (familyType != nullptr)
        *familyType = kFamilyNone;
    // Only a null port falls back to the instance's name; an empty string is taken as given and
    // refused.
    const QvxChar* name = port != nullptr ? port : portName;
    if (name[0] == 0)
        return QVX_E_INVALID_PARAMETER;
    return ParsePortName(name, remoteAddress, deviceName, familyType);
}

bool CPortInfo::GetCustomValueName(const QvxChar* key, QvxChar* name, uint32_t* size, uint32_t familyType) {
    QvxChar normalized[kKeyCapacity];
    if (size == nullptr || !NormalizeKey(key, normalized))
        return false;
    // The extra eight characters hold what the name gains over the key: "XRN." (4), a family
    // suffix (3) and the zero (1).
    QvxChar made[kKeyCapacity + 8];
    MakeCustomValueName(normalized, familyType, made, kKeyCapacity + 8);
    // The length excludes the zero. Key "Foo" makes "XRN.Foo" with length 7: a null name reports
    // 8, a buffer of 8 is accepted and one of 7 is refused.
    size_t length = WideLength(made);
    if (name == nullptr) {
        *size = uint32_t(length + 1);
        return true;
    }
    if (*size <= length)
        return false;
    WideCopy(name, *size, made);
    return true;
}

// Decides the route of the number and string operations. A null key selects the port type when
// writing as well as when reading. A key too long to normalize counts as a custom value here, and
// GetCustomValueName then refuses it, so the caller gets QVX_E_INVALID_PARAMETER.
uint32_t CPortInfo::GetPortConfigNumberForKey(const QvxChar* key) {
    if (key == nullptr)
        return kPortConfigPortType;
    QvxChar normalized[kKeyCapacity];
    if (!NormalizeKey(key, normalized))
        return kNotPortConfigValue;
    for (const auto& entry : kPortConfigKeys)
        if (WideCompare(normalized, entry.key) == 0)
            return entry.number;
    return kNotPortConfigValue;
}

uint32_t CPortInfo::GetNumberProperty(const QvxChar* port, const QvxChar* key, uint32_t* value) {
    QvxChar remote[kMaxPath], device[kMaxPath];
    uint32_t family = kFamilyNone;
    uint32_t result = ResolvePort(port, remote, device, &family);
    if (result != 0)
        return result;
    uint32_t number = GetPortConfigNumberForKey(key);
    // Starts at 0 so that a failed call which writes nothing gives a defined value. That value is
    // still converted, so flow control can then come out as 2; the result code has to be checked
    // first.
    uint32_t read = 0;
    if (number != kNotPortConfigValue) {
        if (gPortSetupApi.SVT_GetPortConfigNumber == nullptr)
            return QVX_E_NOT_AVAILABLE;
        result = CallWithBusyRetry([&] {
            // The entry point is fetched again on each attempt and kept in a local, so the pointer
            // tested is the one called. An attempt that finds none yields QVX_E_NOT_AVAILABLE.
            auto get = gPortSetupApi.SVT_GetPortConfigNumber;
            return get != nullptr ? get(remote, device, number, &read) : QVX_E_NOT_AVAILABLE;
        });
        // The trace shows the converted value when the caller asked for one, otherwise the stored
        // one.
        uint32_t traced = read;
        if (value != nullptr) {
            traced = ConvertPortConfigForRead(number, read);
            *value = traced;
        }
        WriteTrace(kTraceCategoryLibrary, u"--,,%08x,GetNumberProperty,%d,%d", result, number, traced);
        return result;
    }
    // Bounds the custom value name to kMaxPath characters with its zero, although
    // GetCustomValueName can build longer ones; a longer name ends in QVX_E_INVALID_PARAMETER.
    QvxChar name[kMaxPath];
    uint32_t nameSize = kMaxPath;
    if (!GetCustomValueName(key, name, &nameSize, family))
        return QVX_E_INVALID_PARAMETER;
    if (gPortSetupApi.SVT_GetCustomValueNumber == nullptr)
        return QVX_E_NOT_AVAILABLE;
    result = CallWithBusyRetry([&] {
        auto get = gPortSetupApi.SVT_GetCustomValueNumber;
        return get != nullptr ? get(remote, device, name, &read) : QVX_E_NOT_AVAILABLE;
    });
    // Custom values are handed over as stored; the conversions apply to numbered values only.
    if (value != nullptr)
        *value = read;
    WriteTrace(kTraceCategoryLibrary, u"--,,%08x,GetNumberProperty,%s,%d", result, name, read);
    return result;
}

uint32_t CPortInfo::SetNumberProperty(const QvxChar* port, const QvxChar* key, uint32_t value) {
    QvxChar remote[kMaxPath], device[kMaxPath];
    uint32_t family = kFamilyNone;
    uint32_t result = ResolvePort(port, remote, device, &family);
    if (result != 0)
        return result;
    uint32_t number = GetPortConfigNumberForKey(key);
    if (number != kNotPortConfigValue) {
        if (gPortSetupApi.SVT_SetPortConfigNumber == nullptr)
            return QVX_E_NOT_AVAILABLE;
        // Converted once, outside the retry, and traced in this stored form, so the log can show
        // another number than the caller passed.
        uint32_t stored = ConvertPortConfigForWrite(number, value);
        result = CallWithBusyRetry([&] {
            auto set = gPortSetupApi.SVT_SetPortConfigNumber;
            return set != nullptr ? set(remote, device, number, stored) : QVX_E_NOT_AVAILABLE;
        });
        WriteTrace(kTraceCategoryLibrary, u"--,,%08x,SetNumberProperty,%d,%d", result, number, stored);
        // Runs whether or not the write succeeded, and its outcome does not change the result
        // returned. Writing 2 stores 1; on a port of device type 2 the sync then turns this into
        // 0, which reads as 2 as well.
        if (number == kPortConfigFlowControlDisplay) {
            // The result of the read is not needed: if it fails without a value, the type stays 0,
            // lacks the display bit, and the sync returns at once.
            uint32_t deviceType = 0;
            GetNumberProperty(port, kDeviceTypeKey, &deviceType);
            SyncDisplayFlowControl(port, deviceType);
        }
        return result;
    }
    QvxChar name[kMaxPath];
    uint32_t nameSize = kMaxPath;
    if (!GetCustomValueName(key, name, &nameSize, family))
        return QVX_E_INVALID_PARAMETER;
    if (gPortSetupApi.SVT_SetCustomValueNumber == nullptr)
        return QVX_E_NOT_AVAILABLE;
    result = CallWithBusyRetry([&] {
        auto set = gPortSetupApi.SVT_SetCustomValueNumber;
        return set != nullptr ? set(remote, device, name, value) : QVX_E_NOT_AVAILABLE;
    });
    WriteTrace(kTraceCategoryLibrary, u"--,,%08x,SetNumberProperty,%s,%d", result, name, value);
    return result;
}

// Works on stored values and calls the library directly. Going through SetNumberProperty would
// convert the value and lead back into this method.
void CPortInfo::SyncDisplayFlowControl(const QvxChar* port, uint32_t deviceType) {
    if ((deviceType & kDeviceTypeDisplay) == 0)
        return;
    QvxChar remote[kMaxPath], device[kMaxPath];
    if (ResolvePort(port, remote, device, nullptr) != 0)
        return;
    if (gPortSetupApi.SVT_GetPortConfigNumber != nullptr) {
        uint32_t current = 0;
        CallWithBusyRetry([&] {
            auto get = gPortSetupApi.SVT_GetPortConfigNumber;
            return get != nullptr ? get(remote, device, kPortConfigFlowControlDisplay, &current)
                                  : QVX_E_NOT_AVAILABLE;
        });
        // A stored 2, which reads as 1, is kept like any other value; only 0 and 1, which both
        // read as 2, are exchanged for one another.
        if (current != 0 && current != 1)
            return;
    }
    // Device type 2 gives 0; type 3, with a further bit set, gives 1.
    uint32_t wanted = deviceType == kDeviceTypeDisplay ? 0 : 1;
    CallWithBusyRetry([&] {
        auto set = gPortSetupApi.SVT_SetPortConfigNumber;
        return set != nullptr ? set(remote, device, kPortConfigFlowControlDisplay, wanted)
                              : QVX_E_NOT_AVAILABLE;
    });
}

uint32_t CPortInfo::GetStringProperty(const QvxChar* port, const QvxChar* key, uint32_t* size,
                                      QvxChar* buffer) {
    if (size == nullptr)
        return QVX_E_INVALID_PARAMETER;
    QvxChar remote[kMaxPath], device[kMaxPath];
    uint32_t family = kFamilyNone;
    uint32_t result = ResolvePort(port, remote, device, &family);
    if (result != 0)
        return result;
    // Kept apart from count, which the library may change and which goes back to the caller
    // through *size at the end.
    const uint32_t capacity = *size;
    // Cleared over the whole stated size, so a failed read leaves an empty text and no old
    // contents. *size must therefore not exceed the real buffer.
    if (buffer != nullptr)
        std::fill(buffer, buffer + capacity, QvxChar(0));
    uint32_t count = capacity;
    uint32_t number = GetPortConfigNumberForKey(key);
    if (number == kPortConfigPortType) {
        // A size query and a buffer that is too small get the same answer, size 6 with
        // QVX_E_INSUFFICIENT_BUFFER, and the library is not asked.
        if (buffer == nullptr || capacity < 7) {
            count = 6;
            result = QVX_E_INSUFFICIENT_BUFFER;
        } else {
            if (gPortSetupApi.SVT_GetPortConfigNumber == nullptr)
                return QVX_E_NOT_AVAILABLE;
            uint32_t type = 0;
            result = CallWithBusyRetry([&] {
                auto get = gPortSetupApi.SVT_GetPortConfigNumber;
                return get != nullptr ? get(remote, device, kPortConfigPortType, &type) : QVX_E_NOT_AVAILABLE;
            });
            // A number that is no connection type has no text and turns the result into
            // QVX_E_INVALID_HANDLE. This includes the initial 0 when the call failed without
            // writing a type, so the call's own error is replaced.
            const QvxChar* text = ConnectionTypeText(type);
            if (text == nullptr) {
                result = QVX_E_INVALID_HANDLE;
            } else if (WideLength(text) >= capacity / 2) {
                buffer[0] = 0;
                result = QVX_E_INSUFFICIENT_BUFFER;
            } else {
                WideCopy(buffer, capacity / 2, text);
            }
        }
        // A buffer too small for any connection type is traced too, so the log shows the refusal.
        if (buffer != nullptr)
            WriteTrace(kTraceCategoryLibrary, u"--,,%08x,GetStringProperty,%s,%s", result, TraceText(key),
                       capacity > 0 ? buffer : u"");
    } else if (number != kNotPortConfigValue) {
        if (gPortSetupApi.SVT_GetPortConfigString == nullptr)
            return QVX_E_NOT_AVAILABLE;
        result = CallWithBusyRetry([&] {
            auto get = gPortSetupApi.SVT_GetPortConfigString;
            // The library receives count by address and may change it, so each attempt starts
            // again from the full capacity.
            count = capacity;
            return get != nullptr ? get(remote, device, number, &count, buffer) : QVX_E_NOT_AVAILABLE;
        });
        if (buffer != nullptr) {
            // Ends the text whatever the library left in the buffer, before the trace reads it.
            // Without the test, a capacity of 0 would make the index wrap around.
            if (capacity > 0)
                buffer[capacity - 1] = 0;
            WriteTrace(kTraceCategoryLibrary, u"--,,%08x,GetStringProperty,%s,%s", result, TraceText(key),
                       buffer);
        }
    } else {
        QvxChar name[kMaxPath];
        uint32_t nameSize = kMaxPath;
        if (!GetCustomValueName(key, name, &nameSize, family))
            return QVX_E_INVALID_PARAMETER;
        if (gPortSetupApi.SVT_GetCustomValueString == nullptr)
            return QVX_E_NOT_AVAILABLE;
        result = CallWithBusyRetry([&] {
            auto get = gPortSetupApi.SVT_GetCustomValueString;
            count = capacity;
            return get != nullptr ? get(remote, device, name, &count, buffer) : QVX_E_NOT_AVAILABLE;
        });
        if (buffer != nullptr) {
            if (capacity > 0)
                buffer[capacity - 1] = 0;
            WriteTrace(kTraceCategoryLibrary, u"--,,%08x,GetStringProperty,%s,%s, %08x", result, name, buffer,
                       result);
        }
    }
    // A size query that comes back with 0 counts as a failure, even if the call reported success.
    // Since count starts as the caller's *size, a query begun with 0 also ends here when the
    // library leaves it alone.
    if (buffer == nullptr && count == 0)
        result = QVX_E_INVALID_HANDLE;
    *size = count;
    return result;
}

uint32_t CPortInfo::SetStringProperty(const QvxChar* port, const QvxChar* key, const QvxChar* value) {
    QvxChar remote[kMaxPath], device[kMaxPath];
    uint32_t family = kFamilyNone;
    uint32_t result = ResolvePort(port, remote, device, &family);
    if (result != 0)
        return result;
    if (value == nullptr)
        return QVX_E_INVALID_PARAMETER;
    // The text is passed on as it is for numbered values: nothing is converted, not even a
    // connection type name, which GetStringProperty does translate when reading.
    uint32_t number = GetPortConfigNumberForKey(key);
    if (number != kNotPortConfigValue) {
        if (gPortSetupApi.SVT_SetPortConfigString == nullptr)
            return QVX_E_NOT_AVAILABLE;
        return CallWithBusyRetry([&] {
            auto set = gPortSetupApi.SVT_SetPortConfigString;
            return set != nullptr ? set(remote, device, number, value) : QVX_E_NOT_AVAILABLE;
        });
    }
    QvxChar name[kMaxPath];
    uint32_t nameSize = kMaxPath;
    if (!GetCustomValueName(key, name, &nameSize, family))
        return QVX_E_INVALID_PARAMETER;
    if (gPortSetupApi.SVT_SetCustomValueString == nullptr)
        return QVX_E_NOT_AVAILABLE;
    return CallWithBusyRetry([&] {
        auto set = gPortSetupApi.SVT_SetCustomValueString;
        return set != nullptr ? set(remote, device, name, value) : QVX_E_NOT_AVAILABLE;
    });
}

// Does not consult the key table: "/PortName" means the custom value "XRN.PortName" here, not
// configuration value 1.
uint32_t CPortInfo::GetBinaryProperty(const QvxChar* port, const QvxChar* key, uint32_t* size, void* buffer,
                                      QvxChar* valueName) {
    QvxChar localName[kMaxPath];
    QvxChar* name = valueName != nullptr ? valueName : localName;
    // Emptied before the first return, so a caller's valueName is a valid text even if the port
    // name is refused.
    name[0] = 0;
    QvxChar remote[kMaxPath], device[kMaxPath];
    uint32_t family = kFamilyNone;
    uint32_t result = ResolvePort(port, remote, device, &family);
    if (result != 0)
        return result;
    uint32_t nameSize = kMaxPath;
    if (size == nullptr || !GetCustomValueName(key, name, &nameSize, family))
        return QVX_E_INVALID_PARAMETER;
    if (gPortSetupApi.SVT_GetCustomValueBinary == nullptr)
        return QVX_E_NOT_AVAILABLE;
    const uint32_t capacity = *size;
    uint32_t got = capacity;
    result = CallWithBusyRetry([&] {
        auto get = gPortSetupApi.SVT_GetCustomValueBinary;
        // Reset for each attempt, as a previous one may have changed it.
        got = capacity;
        return get != nullptr ? get(remote, device, name, &got, buffer) : QVX_E_NOT_AVAILABLE;
    });
    *size = got;
    return result;
}

uint32_t CPortInfo::SetBinaryProperty(const QvxChar* port, const QvxChar* key, uint32_t size,
                                      const void* data) {
    QvxChar remote[kMaxPath], device[kMaxPath];
    uint32_t family = kFamilyNone;
    uint32_t result = ResolvePort(port, remote, device, &family);
    if (result != 0)
        return result;
    // Null data is accepted together with size 0, which lets a caller write an empty value.
    if (data == nullptr && size != 0)
        return QVX_E_INVALID_PARAMETER;
    QvxChar name[kMaxPath];
    uint32_t nameSize = kMaxPath;
    if (!GetCustomValueName(key, name, &nameSize, family))
        return QVX_E_INVALID_PARAMETER;
    if (gPortSetupApi.SVT_SetCustomValueBinary == nullptr)
        return QVX_E_NOT_AVAILABLE;
    return CallWithBusyRetry([&] {
        auto set = gPortSetupApi.SVT_SetCustomValueBinary;
        return set != nullptr ? set(remote, device, name, size, data) : QVX_E_NOT_AVAILABLE;
    });
}

}  // namespace qvx
