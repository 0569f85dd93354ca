/*
 * Takes port names apart, builds them again and recognizes the configured USB device.
 * ParsePortName accepts pipe names, TCP names and bare family names and yields remote address,
 * device name and family. ComposePortUrl applies it to the instance's own name and then replaces
 * the parts that a qualified name supplies. IsConfiguredUsbDevice reads the port's type and name
 * through CPortInfo and searches the name for the identifier that UsbDeviceIdentifier takes from
 * the settings.
 */
#include "port/port_name.h"

#include "platform/settings.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "quorvex/quorvex.h"

namespace qvx {

const QvxChar kQuorvexSettingsKey[] = u"SOFTWARE\\TAVON\\Quorvex";
// Vendor id 0000 is assigned to no maker, so the default can never match a real device by
// accident; installations set their own model's identifier.
const QvxChar kDefaultUsbDeviceIdentifier[] = u"VID_0000&PID_7E01";

namespace {

const QvxChar kPipeScheme[] = u"pipe://";
const QvxChar kTcpScheme[] = u"tcp://";
// This and the lengths below are written out by hand and must change with their texts; the parser
// skips that many characters.
constexpr size_t kPipeSchemeLength = 7;
constexpr size_t kTcpSchemeLength = 6;
constexpr size_t kFamilyPrefixLength = 3;
const QvxChar kDefaultTcpPortSuffix[] = u":2291";
const QvxChar kOwnDeviceNamePrefix[] = u"KVRPRT";
constexpr size_t kOwnDeviceNamePrefixLength = 6;
// The prefix and three further characters, as in "KVRPRT001".
constexpr size_t kOwnDeviceNameLength = 9;

// No legitimate port name comes near this; a name without a zero this far is not read further.
constexpr size_t kLongestReadableName = 4 * kMaxPath;

// Ordered by connection type number, at index number - 1: "USB" at index 2 is type 3. The order
// must follow the kConnection constants.
const QvxChar* const kConnectionTypeTexts[] = {u"COM", u"LPT", u"USB", u"NET", u"BT", u"DHCP"};

bool StartsWith(const QvxChar* text, const QvxChar* prefix) {
    while (*prefix != 0) {
        if (*text != *prefix)
            return false;
        ++text;
        ++prefix;
    }
    return true;
}

// Looks at the first two characters only; whatever is neither "QK" nor "VJ" belongs to the third
// family, not just "WY".
uint32_t FamilyOfRest(const QvxChar* rest) {
    if (StartsWith(rest, u"QK"))
        return kFamilyPrinter;
    if (StartsWith(rest, u"VJ"))
        return kFamilyDisplay;
    return kFamilyThird;
}

// A port without a known family gets the printer prefix.
const QvxChar* FamilyPrefix(uint32_t family) {
    if (family == kFamilyThird)
        return u"WY/";
    if (family == kFamilyDisplay)
        return u"VJ/";
    return u"QK/";
}

// The host of a network name (up to the next "/") into remoteAddress, with the default TCP port
// when it names none. A host that does not fit, with or without the port, is reported as too long
// rather than cut, so that no truncated address is ever used.
uint32_t CopyHost(const QvxChar* host, size_t hostLength, QvxChar* remoteAddress) {
    if (hostLength >= kMaxPath)
        return QVX_E_INSUFFICIENT_BUFFER;
    bool hasPort = false;
    for (size_t i = 0; i < hostLength; ++i) {
        remoteAddress[i] = host[i];
        // Any colon counts as a port given by the name: "printhost" becomes "printhost:2291",
        // while "printhost:9100" stays as it is.
        hasPort = hasPort || host[i] == u':';
    }
    remoteAddress[hostLength] = 0;
    if (hasPort)
        return 0;
    if (hostLength + WideLength(kDefaultTcpPortSuffix) >= kMaxPath)
        return QVX_E_INSUFFICIENT_BUFFER;
    WideAppend(remoteAddress, kMaxPath, kDefaultTcpPortSuffix);
    return 0;
}

// Identifiers are compared in upper case, character by character.
void ToUpperAscii(QvxChar* text) {
    for (QvxChar* p = text; *p != 0; ++p)
        if (*p >= u'a' && *p <= u'z')
            *p = QvxChar(*p - u'a' + u'A');
}

}  // namespace

const QvxChar* ConnectionTypeText(uint32_t connectionType) {
    if (connectionType < kConnectionCom || connectionType > kConnectionDhcp)
        return nullptr;
    return kConnectionTypeTexts[connectionType - 1];
}

// 0 is no connection type, so it serves as the answer for a null or unknown text.
uint32_t ConnectionTypeNumber(const QvxChar* text) {
    if (text == nullptr)
        return 0;
    for (uint32_t type = kConnectionCom; type <= kConnectionDhcp; ++type)
        if (WideCompare(text, kConnectionTypeTexts[type - 1]) == 0)
            return type;
    return 0;
}

uint32_t ParsePortName(const QvxChar* portName, QvxChar* remoteAddress, QvxChar* deviceName,
                       uint32_t* familyType) {
    if (portName == nullptr)
        return QVX_E_INVALID_PARAMETER;
    if (WideLengthBounded(portName, kLongestReadableName) == kLongestReadableName)
        return QVX_E_INSUFFICIENT_BUFFER;
    uint32_t result = 0;
    const QvxChar* rest = nullptr;
    if (WideFind(portName, kPipeScheme) != nullptr) {
        if (remoteAddress != nullptr)
            remoteAddress[0] = 0;
        rest = portName + kPipeSchemeLength;
    } else if (WideFind(portName, kTcpScheme) != nullptr) {
        const QvxChar* host = portName + kTcpSchemeLength;
        const QvxChar* slash = host;
        while (*slash != 0 && *slash != u'/')
            ++slash;
        if (remoteAddress != nullptr)
            result = CopyHost(host, size_t(slash - host), remoteAddress);
        if (*slash == 0)
            return result;
        rest = slash + 1;
    } else {
        // A name without a scheme must begin with the first letter of a family prefix: QK, VJ or
        // WY.
        if (portName[0] != u'Q' && portName[0] != u'V' && portName[0] != u'W')
            return QVX_E_INVALID_PARAMETER;
        if (remoteAddress != nullptr)
            remoteAddress[0] = 0;
        rest = portName;
    }
    if (*rest == 0 || result == QVX_E_INSUFFICIENT_BUFFER)
        return result;
    if (familyType != nullptr)
        *familyType = FamilyOfRest(rest);
    size_t restLength = WideLength(rest);
    if (restLength > kFamilyPrefixLength && deviceName != nullptr) {
        if (restLength - kFamilyPrefixLength >= kMaxPath)
            return QVX_E_INSUFFICIENT_BUFFER;
        WideCopy(deviceName, kMaxPath, rest + kFamilyPrefixLength);
    }
    return result;
}

// Returns 0 only when rest is null. Without a qualified name the instance's name is copied
// unchanged and *rest becomes null.
int ComposePortUrl(CPortInfo* info, QvxChar* portName, const QvxChar** rest, const QvxChar* qualifiedName) {
    if (rest == nullptr)
        return 0;
    const QvxChar* own = info != nullptr ? info->GetPortName() : u"";
    if (qualifiedName == nullptr) {
        if (portName != nullptr)
            WideCopy(portName, kMaxPath, own);
        *rest = nullptr;
        return 1;
    }
    QvxChar remote[kMaxPath] = {};
    QvxChar device[kMaxPath] = {};
    uint32_t family = kFamilyNone;
    ParsePortName(own, remote, device, &family);

    const QvxChar* examined = qualifiedName;
    static const struct {
        const QvxChar* prefix;
        uint32_t family;
    } kPrefixes[] = {{u"QK/", kFamilyPrinter}, {u"VJ/", kFamilyDisplay}, {u"WY/", kFamilyThird}};
    // The first prefix in table order wins, wherever it stands in the name.
    for (const auto& candidate : kPrefixes) {
        if (const QvxChar* found = WideFind(qualifiedName, candidate.prefix)) {
            family = candidate.family;
            examined = found + kFamilyPrefixLength;
            break;
        }
    }

    const QvxChar* remainder = examined;
    // A device name of this form replaces the instance's own. "VJ/KVRPRT002/status" gives the
    // display family, device "KVRPRT002" and the rest "status"; without a further slash the rest
    // is null. Any other text keeps the instance's device and is itself the rest.
    if (StartsWith(examined, kOwnDeviceNamePrefix)) {
        size_t length = WideLengthBounded(examined, kOwnDeviceNameLength);
        for (size_t i = 0; i < length; ++i)
            device[i] = examined[i];
        device[length] = 0;
        remainder = nullptr;
        for (const QvxChar* p = examined + kOwnDeviceNamePrefixLength; *p != 0; ++p) {
            if (*p == u'/') {
                remainder = p;
                break;
            }
        }
    }
    if (remainder != nullptr && *remainder == u'/')
        ++remainder;
    *rest = remainder;

    if (portName != nullptr) {
        portName[0] = 0;
        // The remote address already carries a port, as CopyHost added the default one if needed,
        // so the composed URL names it explicitly.
        if (remote[0] != 0) {
            WideAppend(portName, kMaxPath, kTcpScheme);
            WideAppend(portName, kMaxPath, remote);
            WideAppend(portName, kMaxPath, u"/");
        } else {
            WideAppend(portName, kMaxPath, kPipeScheme);
        }
        WideAppend(portName, kMaxPath, FamilyPrefix(family));
        WideAppend(portName, kMaxPath, device);
    }
    return 1;
}

void UsbDeviceIdentifier(QvxChar* identifier, size_t capacity) {
    if (identifier == nullptr || capacity == 0)
        return;
    std::u16string configured;
    // An empty setting is treated like a missing one, so the default applies to both.
    if (!RegReadString(kQuorvexSettingsKey, u"UsbDeviceIdentifier", &configured) || configured.empty())
        configured = kDefaultUsbDeviceIdentifier;
    WideCopy(identifier, capacity, configured.c_str());
    ToUpperAscii(identifier);
}

bool IsConfiguredUsbDevice(CPortInfo* info) {
    if (info == nullptr)
        return false;
    QvxChar text[kMaxPath] = {};
    uint32_t size = kMaxPath;
    // The result can be ignored: after a failure the text is not "USB" and the comparison below
    // returns false.
    info->GetStringProperty(nullptr, u"/PortType", &size, text);
    if (WideCompare(text, u"USB") != 0)
        return false;
    // Cleared because GetStringProperty can return before it touches the buffer, which would leave
    // "USB" in place of the port name. The size is set again because the first call overwrote it.
    text[0] = 0;
    size = kMaxPath;
    info->GetStringProperty(nullptr, u"/PortName", &size, text);
    text[kMaxPath - 1] = 0;
    // The identifier comes back in upper case, so the port name must be raised too before the
    // search.
    ToUpperAscii(text);
    QvxChar identifier[kMaxPath] = {};
    UsbDeviceIdentifier(identifier, kMaxPath);
    return identifier[0] != 0 && WideFind(text, identifier) != nullptr;
}

}  // namespace qvx
