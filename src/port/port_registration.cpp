/*
 * Lists, registers and unregisters ports for the device families, working through the port setup
 * library, whose function pointers are checked for null before use. Registration reads a
 * description, looks for a port of the wanted name, then for one on the same physical connection,
 * and adds a port only when both searches fail. A Search object carries the port's name and the
 * new-or-existing decision between those steps. The device type of a port is a set of family bits:
 * registration sets a bit, unregistration clears it and enumeration tests it. Registration and
 * unregistration make their writes between a begin and an end of a store transaction, where the
 * library has both.
 */
#include "port/port_registration.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "diag/trace.h"
#include "model/device_identify.h"
#include "model/xml_parser.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "quorvex/quorvex.h"
#include "service/busy_retry.h"
#include "service/port_setup_library.h"

namespace qvx {

namespace {

// Three entries of two letters and a zero, plus the closing zero: 3 * 3 + 1 = 10.
constexpr uint32_t kPrefixListCharacters = 10;  // "QK", "VJ", "WY", each with its zero, and a zero
constexpr uint32_t kPortConfigIdDeviceType = 2;
constexpr uint32_t kListAttempts = 4;
const QvxChar kDeviceTypeKey[] = u"Port.DeviceType";
const QvxChar kRegisteringKey[] = u"Port.XRN5Registering";

// The prefix carries its slash, so a device name can be appended directly. The value must be a
// single family: a combination such as 3 (printer and display) falls to the default and gives an
// empty prefix.
const QvxChar* FamilyPrefix(uint32_t family) {
    switch (family) {
        case kFamilyPrinter:
            return u"QK/";
        case kFamilyDisplay:
            return u"VJ/";
        case kFamilyThird:
            return u"WY/";
        default:
            return u"";
    }
}

// ParsePortName leaves the address buffer empty for a local port, while the library calls take
// null for local. Addresses pass through here on their way from one form to the other.
const QvxChar* RemoteOrNull(const QvxChar* remote) {
    return remote[0] != 0 ? remote : nullptr;
}

// The function pointer is looked up inside the retried call, and a library without it yields
// QVX_E_NOT_AVAILABLE. Callers set *value beforehand and either check the result or rely on that
// preset value.
uint32_t ReadCustomNumber(const QvxChar* remote, const QvxChar* device, const QvxChar* name,
                          uint32_t* value) {
    return CallWithBusyRetry([&] {
        auto get = gPortSetupApi.SVT_GetCustomValueNumber;
        return get != nullptr ? get(remote, device, name, value) : QVX_E_NOT_AVAILABLE;
    });
}

uint32_t ReadConfigNumber(const QvxChar* remote, const QvxChar* device, uint32_t number, uint32_t* value) {
    return CallWithBusyRetry([&] {
        auto get = gPortSetupApi.SVT_GetPortConfigNumber;
        return get != nullptr ? get(remote, device, number, value) : QVX_E_NOT_AVAILABLE;
    });
}

// The names of the ports on a remote address (null: local), as a multi-string. The list may grow
// between the size query and the fetch; the fetch is then repeated with the new size.
uint32_t FetchPortNames(const QvxChar* remote, std::vector<QvxChar>* names) {
    // Tested here so that callers can tell a missing function from a failed call: EnumeratePorts
    // turns it into an empty list, FindPhysicalPort passes it on.
    if (gPortSetupApi.SVT_EnumPortName == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint32_t count = 0;
    uint32_t result = EnumPortNameWithRetry(remote, &count, nullptr);
    // Each round allocates the count reported by the call before it. If the list outgrows the
    // buffer in all four rounds, QVX_E_INSUFFICIENT_BUFFER is returned with names not empty, which
    // is how EnumeratePorts tells this case from an empty list.
    for (uint32_t attempt = 0; attempt < kListAttempts && result == QVX_E_INSUFFICIENT_BUFFER; ++attempt) {
        if (count == 0)
            return QVX_E_INSUFFICIENT_BUFFER;
        try {
            // One element more than asked for, preset to zero, keeps the multi-string closed for
            // ForEachName even when the names fill the whole count.
            names->assign(size_t(count) + 1, 0);
        } catch (const std::bad_alloc&) {
            return QVX_E_INVALID_HANDLE;
        }
        result = EnumPortNameWithRetry(remote, &count, names->data());
    }
    // The size query itself may succeed, in which case no fetch has run. Two zeros then stand for
    // a list without names.
    if (result == 0 && names->empty())
        names->assign(2, 0);
    return result;
}

// Calls visit(name) for each name of a multi-string until it returns true.
template <typename Visit>
void ForEachName(const std::vector<QvxChar>& names, Visit visit) {
    // An empty name ends the list. For "A", zero, "BC", zero, zero the position goes 0, 2, 5 and
    // stops at the last zero.
    for (size_t at = 0; at < names.size() && names[at] != 0;) {
        const QvxChar* name = &names[at];
        if (visit(name))
            return;
        at += WideLength(name) + 1;
    }
}

// Whether a port of the list belongs to the families of mask.
bool IsListed(const QvxChar* remote, const QvxChar* name, uint32_t mask) {
    // The read result is not checked: the number starts at 0, and 0 is accepted below just like 2.
    uint32_t idDeviceType = 0;
    ReadConfigNumber(remote, name, kPortConfigIdDeviceType, &idDeviceType);
    if (idDeviceType != 0 && idDeviceType != 2)
        return false;
    uint32_t deviceType = 0, registering = 0;
    const bool typeRead = ReadCustomNumber(remote, name, u"XRN.Port.DeviceType", &deviceType) == 0;
    const bool registeringRead =
        ReadCustomNumber(remote, name, u"XRN.Port.XRN5Registering", &registering) == 0;
    // The masks are bit sets, so one shared family is enough: a device type of 3 is listed for
    // mask 1 and for mask 2, but not for mask 4.
    if (typeRead && (deviceType & mask) != 0)
        return true;
    // Reached when the first device type is unreadable or has no bit of the mask. With the
    // registering value set, the XRN5 device type decides alone, and it counts as 1 (printer) when
    // it can't be read.
    if (registeringRead && registering != 0) {
        uint32_t newerType = 1;
        if (ReadCustomNumber(remote, name, u"XRN5.Port.DeviceType", &newerType) != 0)
            newerType = 1;
        return (newerType & mask) != 0;
    }
    // A port with no readable device type is still listed as a printer if its connection is USB.
    // The mask must be exactly the printer family, so a combined mask doesn't take this path.
    if (!typeRead && mask == kFamilyPrinter) {
        uint32_t connection = 0;
        return ReadConfigNumber(remote, name, kPortConfigPortType, &connection) == 0 &&
               connection == kConnectionUsb;
    }
    return false;
}

// Sizes here count characters, not bytes. A null or short buffer gets the needed count in *size
// and no text. On success *size stays as the caller gave it, so a caller that reports the length
// must set it itself.
uint32_t StoreSize(uint32_t needed, QvxChar* buffer, uint32_t* size, const std::vector<QvxChar>& text) {
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.data(), needed * sizeof(QvxChar));
    return 0;
}

// A port store transaction around a registration, when the port setup library offers one.
uint32_t BeginStoreTransaction() {
    // Both functions must be there, otherwise 0 is returned and the work runs without a
    // transaction. EndStoreTransaction makes the same test, so the two agree on whether one was
    // opened.
    auto begin = gPortSetupApi.SVT_BeginPortTransaction;
    // No busy retry: the store already waited its busy time-out for the other writer.
    return begin != nullptr && gPortSetupApi.SVT_EndPortTransaction != nullptr ? begin() : 0;
}

uint32_t EndStoreTransaction(uint32_t result) {
    auto end = gPortSetupApi.SVT_EndPortTransaction;
    if (end == nullptr || gPortSetupApi.SVT_BeginPortTransaction == nullptr)
        return result;
    // The library is told 1 when the work succeeded and 0 when it failed. An error of the work
    // takes precedence over an error of the ending, so the caller sees the first cause.
    const uint32_t ended = end(result == 0 ? 1 : 0);
    return result != 0 ? result : ended;
}

// The port name of a registered port: the info's remote address, the family prefix and the name
// as it stands (whatever its form, so the values go to that port and no other).
void MakeFamilyPortName(const QvxChar* remote, uint32_t family, const QvxChar* name, QvxChar* port) {
    port[0] = 0;
    if (remote[0] != 0) {
        WideAppend(port, kMaxPath, u"tcp://");
        WideAppend(port, kMaxPath, remote);
        WideAppend(port, kMaxPath, u"/");
    } else {
        WideAppend(port, kMaxPath, u"pipe://");
    }
    WideAppend(port, kMaxPath, FamilyPrefix(family));
    WideAppend(port, kMaxPath, name);
}

// State of one registration. The wanted name starts as the one in the description and ends as the
// name of the port actually used, whether found or added. A search step that finds a port clears
// isNew, which stops the later steps from searching or adding.
struct Search {
    QvxChar wanted[kMaxPath] = {};
    bool isNew = true;
    bool markAnyModel = false;  // a "ZH/PF" USB port gets "/ModelNameInter" "*" once registered
};

// Step one of the search: a registered port of the wanted name in the family's two lists.
uint32_t FindRegisteredName(CPortInfo* info, uint32_t family, Search* search) {
    // More than one list is searched because a port may already serve another family. A printer
    // looks through the lists for masks 1 and 2, so it can join a port that so far has only a
    // display.
    const uint32_t masks[2] = {family == kFamilyThird ? kFamilyThird : kFamilyPrinter,
                               family == kFamilyPrinter   ? kFamilyDisplay
                               : family == kFamilyDisplay ? kFamilyThird
                                                          : kFamilyDisplay};
    uint32_t result = 0;
    for (uint32_t mask : masks) {
        uint32_t size = 0;
        // Size query only; its result is replaced by that of the second call. If it fails, size
        // stays 0 and the second call meets the error again.
        result = EnumeratePorts(info, mask, nullptr, &size);
        std::vector<QvxChar> list;
        try {
            list.assign(size_t(size) + 1, 0);
        } catch (const std::bad_alloc&) {
            return QVX_E_INVALID_HANDLE;
        }
        result = EnumeratePorts(info, mask, list.data(), &size);
        bool found = false;
        if (result == 0)
            ForEachName(list,
                        [&](const QvxChar* name) { return found = WideCompare(name, search->wanted) == 0; });
        if (found) {
            search->isNew = false;
            return 0;
        }
    }
    // A list that no longer fits its buffer counts as "not found", so the search goes on to the
    // physical connection instead of failing the registration.
    return result != 0 && result != QVX_E_INSUFFICIENT_BUFFER ? result : 0;
}

bool MatchesUsbPort(CPortInfo* info, const PortDescription& description, const QvxChar* port,
                    CDeviceIdentify* identify, Search* search) {
    QvxChar text[kMaxPath] = {};
    uint32_t size = kMaxPath;
    uint32_t deviceType = 0;
    info->GetStringProperty(port, u"/PortType", &size, text);
    info->GetNumberProperty(port, kDeviceTypeKey, &deviceType);
    // Only a USB port with no family bit set qualifies, for example one whose last family was
    // unregistered. A port in use by a family can still be found by name in step one.
    if (WideCompare(text, u"USB") != 0 || deviceType != 0)
        return false;
    uint32_t deviceId = 0;
    info->GetNumberProperty(port, u"/DeviceID", &deviceId);
    QvxChar model[kMaxPath] = {}, modelName[kMaxPath] = {};
    uint32_t modelSize = kMaxPath;
    // Device IDs from 128 up are passed in the second argument with 1 in the first: 130 becomes
    // (1, 130), while 5 becomes (5, 0).
    const bool extended = deviceId >= 128;
    if (identify->SelectModelByID(uint8_t(extended ? 1 : deviceId), extended ? deviceId : 0, u"") != 0 &&
        identify->GetDeviceAttribute(u"ModelName", model) == 0)
        identify->GetModelName(model, &modelSize, modelName);
    // For this model an equal device ID is enough and the model names are not compared. The flag
    // makes RegisterInsideTransaction write "*" as the port's "/ModelNameInter".
    if (WideCompare(model, u"ZH/PF") == 0) {
        search->markAnyModel = description.deviceId == deviceId;
        return search->markAnyModel;
    }
    QvxChar inter[kMaxPath] = {};
    // The size was handed out by pointer in the first read, so it is set to the full capacity
    // again.
    size = kMaxPath;
    info->GetStringProperty(port, u"/ModelNameInter", &size, inter);
    return description.deviceId == deviceId &&
           (WideCompare(description.modelName, inter) == 0 ||
            CDeviceIdentify::IsSimilarModelName(inter, description.modelName));
}

// Step two: a local port of the same physical connection.
uint32_t FindPhysicalPort(CPortInfo* info, const PortDescription& description, uint32_t family,
                          CDeviceIdentify* identify, Search* search) {
    std::vector<QvxChar> names;
    uint32_t result = FetchPortNames(nullptr, &names);
    // A missing library function keeps its own code; any other failure of the listing is reported
    // as QVX_E_INVALID_HANDLE.
    if (result == QVX_E_NOT_AVAILABLE)
        return result;
    if (result != 0)
        return QVX_E_INVALID_HANDLE;
    ForEachName(names, [&](const QvxChar* name) {
        QvxChar port[kMaxPath];
        MakeFamilyPortName(u"", family, name, port);
        bool match = false;
        // Other connections are told apart by the text of "/PortName" alone. A description without
        // a port name matches none of them, so ports with an empty name are not mistaken for the
        // same one.
        if (description.portType != kConnectionUsb) {
            QvxChar physical[kMaxPath] = {};
            uint32_t size = kMaxPath;
            // The same physical port is the same text: "COM1" is not "COM10".
            match = description.portName[0] != 0 &&
                    info->GetStringProperty(port, u"/PortName", &size, physical) == 0 &&
                    WideCompare(physical, description.portName) == 0;
        } else {
            match = MatchesUsbPort(info, description, port, identify, search);
        }
        if (match) {
            // The description's name gives way to the name of the port found, and all later writes
            // go to that port. Returning true ends the walk, so the first match wins.
            WideCopy(search->wanted, kMaxPath, name);
            search->isNew = false;
        }
        return match;
    });
    return 0;
}

// Bytes the output needs for a name of length characters.
uint32_t NeededBytes(size_t length) {
    // The 6 bytes are the three characters of the family prefix. "KVRPRT001" has 9 characters: 2 *
    // 10 + 6 = 26, which is "QK/KVRPRT001" with its zero, 13 characters of 2 bytes.
    return uint32_t(2 * (length + 1) + 6);
}

// The size a new port's name will need, asked of the port setup library without adding it.
uint32_t NeededForNewPort(const QvxChar* remote) {
    uint32_t count = 0;
    auto add = gPortSetupApi.SVT_AddPort;
    if (add == nullptr)
        return kMaxRegisteredNameBytes;
    const uint32_t result = CallWithBusyRetry([&] { return add(remote, &count, nullptr); });
    // The count includes the closing zero, so a count of 10 is a 9-character name and 26 bytes. An
    // error, a zero count or one above kMaxPath can't be used, and the general maximum is asked
    // for instead.
    if ((result != 0 && result != QVX_E_INSUFFICIENT_BUFFER) || count == 0 || count > kMaxPath)
        return kMaxRegisteredNameBytes;
    return NeededBytes(count - 1);
}

uint32_t AddNewPort(const QvxChar* remote, Search* search) {
    auto add = gPortSetupApi.SVT_AddPort;
    if (add == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint32_t count = 0;
    // With a null name the library only reports a size. The count is not used here; the call lets
    // an error show before anything is added.
    uint32_t result = CallWithBusyRetry([&] { return add(remote, &count, nullptr); });
    if (result != 0 && result != QVX_E_INSUFFICIENT_BUFFER)
        return result;
    QvxChar name[kMaxPath] = {};
    count = kMaxPath;
    result = CallWithBusyRetry([&] { return add(remote, &count, name); });
    if (result != 0)
        return result;
    name[kMaxPath - 1] = 0;
    // The library chooses the name of a new port, so it replaces whatever name the description
    // asked for.
    WideCopy(search->wanted, kMaxPath, name);
    return 0;
}

uint32_t DecodeHexDigit(QvxChar digit) {
    if (digit >= u'0' && digit <= u'9')
        return uint32_t(digit - u'0');
    if (digit >= u'a' && digit <= u'f')
        return uint32_t(digit - u'a' + 10);
    if (digit >= u'A' && digit <= u'F')
        return uint32_t(digit - u'A' + 10);
    // A character that is not a hexadecimal digit counts as 0 and is not reported.
    return 0;
}

// Dispatches on the type text of the property. A type other than these three is skipped without an
// error, and the results of the writes are dropped.
void WriteExtraProperty(CPortInfo* info, const QvxChar* port, const PortDescriptionProperty& property) {
    const QvxChar* key = property.id.c_str();
    if (property.type == u"number") {
        info->SetNumberProperty(port, key, ParseDescriptionNumber(property.value.c_str()));
    } else if (property.type == u"string") {
        info->SetStringProperty(port, key, property.value.c_str());
    } else if (property.type == u"binary") {
        uint8_t bytes[kDescriptionFieldLength / 2 + 1];
        uint32_t count = 0;
        // Two digits make one byte, high half first. An unpaired last digit is left out: "0A1F3"
        // gives the bytes 0A and 1F.
        for (size_t i = 0; i + 1 < property.value.size(); i += 2)
            bytes[count++] =
                uint8_t(DecodeHexDigit(property.value[i]) << 4 | DecodeHexDigit(property.value[i + 1]));
        info->SetBinaryProperty(port, key, count, bytes);
    }
}

// A description with a port name stores its model name. Without a port name a USB port gets "*",
// and any other connection leaves the value as it is.
void WriteModelNameInter(CPortInfo* info, const QvxChar* port, const PortDescription& description) {
    if (description.portName[0] != 0)
        info->SetStringProperty(port, u"/ModelNameInter", description.modelName);
    else if (description.portType == kConnectionUsb)
        info->SetStringProperty(port, u"/ModelNameInter", u"*");
}

// Runs between BeginStoreTransaction and EndStoreTransaction, so it can return at any point and
// leave the ending to RegisterPort. *size counts bytes here, unlike in EnumeratePorts.
uint32_t RegisterInsideTransaction(CPortInfo* info, const PortDescription& description, uint32_t family,
                                   const QvxChar* remote, QvxChar* buffer, uint32_t* size,
                                   CDeviceIdentify* identify, Search* search) {
    uint32_t result = 0;
    if (search->wanted[0] != 0)
        result = FindRegisteredName(info, family, search);
    if (result == 0 && search->isNew)
        result = FindPhysicalPort(info, description, family, identify, search);
    if (result != 0)
        return result;
    const uint32_t needed =
        search->isNew ? NeededForNewPort(RemoteOrNull(remote)) : NeededBytes(WideLength(search->wanted));
    // Checked before AddNewPort, so a call with too small a buffer learns the size without a port
    // being added.
    if (*size < needed) {
        *size = needed;
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    if (search->isNew && (result = AddNewPort(RemoteOrNull(remote), search)) != 0)
        return result;
    QvxChar port[kMaxPath];
    MakeFamilyPortName(remote, family, search->wanted, port);
    if (search->markAnyModel)
        info->SetStringProperty(port, u"/ModelNameInter", u"*");
    // Clearing is limited to whole characters: an odd size of 27 clears 26 bytes. The zeros also
    // end the name, which is copied below without its own terminator.
    std::memset(buffer, 0, *size & ~1u);
    QvxChar name[kMaxPath] = {};
    WideCopy(name, kMaxPath, FamilyPrefix(family));
    WideAppend(name, kMaxPath, search->wanted);
    const size_t length = WideLength(name);
    // Only without a store transaction can another process have taken the name asked about.
    if (2 * (length + 1) > *size) {
        *size = uint32_t(2 * (length + 1));
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, name, length * sizeof(QvxChar));
    *size = uint32_t(2 * (length + 1));
    return WritePortDescription(info, description, search->wanted, family, search->isNew);
}

}  // namespace

uint32_t FamilyOfQualifiedName(const QvxChar* name) {
    if (name == nullptr)
        return kFamilyNone;
    // The family is the text before the first slash, or the whole text when there is none, so "QK"
    // and "QK/KVRPRT001" both give the printer family. It must be exactly two characters in upper
    // case; "QKX/A" and "qk/A" give kFamilyNone.
    const QvxChar* slash = name;
    while (*slash != 0 && *slash != u'/')
        ++slash;
    const size_t length = size_t(slash - name);
    static const struct {
        const QvxChar* text;
        uint32_t family;
    } kFamilies[] = {{u"QK", kFamilyPrinter}, {u"VJ", kFamilyDisplay}, {u"WY", kFamilyThird}};
    for (const auto& family : kFamilies)
        if (length == 2 && name[0] == family.text[0] && name[1] == family.text[1])
            return family.family;
    return kFamilyNone;
}

// Sizes are in characters. Family 0 stands for the family in info's own port name, and when that
// name has none either, the answer is the list of family prefixes instead of port names. A null
// buffer asks for the size.
uint32_t EnumeratePorts(CPortInfo* info, uint32_t family, QvxChar* buffer, uint32_t* size) {
    if (size == nullptr || info == nullptr || info->GetPortName()[0] == 0)
        return QVX_E_INVALID_PARAMETER;
    QvxChar remote[kMaxPath] = {};
    uint32_t ownFamily = kFamilyNone;
    uint32_t result = ParsePortName(info->GetPortName(), remote, nullptr, &ownFamily);
    if (result != 0)
        return result;
    if (family == kFamilyNone)
        family = ownFamily;
    if (family == kFamilyNone) {
        static const QvxChar kPrefixes[kPrefixListCharacters] = {u'Q', u'K', 0,    u'V', u'J',
                                                                 0,    u'W', u'Y', 0,    0};
        std::vector<QvxChar> text(kPrefixes, kPrefixes + kPrefixListCharacters);
        // Unlike the lists of port names, this branch sets *size to 10 on success as well.
        result = StoreSize(kPrefixListCharacters, buffer, size, text);
        *size = kPrefixListCharacters;
        return result;
    }
    std::vector<QvxChar> names;
    result = FetchPortNames(RemoteOrNull(remote), &names);
    // Both cases count as having no ports, and the answer is an empty multi-string of one zero.
    if (result == QVX_E_NOT_AVAILABLE || (result == QVX_E_INSUFFICIENT_BUFFER && names.empty()))
        return StoreSize(1, buffer, size, std::vector<QvxChar>(1, 0));
    if (result != 0)
        return result;
    std::vector<QvxChar> listed;
    try {
        ForEachName(names, [&](const QvxChar* name) {
            // The copy takes in each name's zero, and one more zero after the walk closes the
            // list. Returning false keeps the walk going through all names.
            if (IsListed(RemoteOrNull(remote), name, family))
                listed.insert(listed.end(), name, name + WideLength(name) + 1);
            return false;
        });
        listed.push_back(0);
    } catch (const std::bad_alloc&) {
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    return StoreSize(uint32_t(listed.size()), buffer, size, listed);
}

// Checks and reads everything it can before opening the transaction. The qualified name goes to
// buffer and its size in bytes to *size. A null identify is allowed; a temporary one is then made
// for this call.
uint32_t RegisterPort(CPortInfo* info, const XMLNode* description, QvxChar* buffer, uint32_t* size,
                      CDeviceIdentify* identify) {
    if (info == nullptr || info->GetPortName()[0] == 0 || description == nullptr || size == nullptr)
        return QVX_E_INVALID_PARAMETER;
    QvxChar remote[kMaxPath] = {};
    uint32_t ownFamily = kFamilyNone;
    uint32_t result = ParsePortName(info->GetPortName(), remote, nullptr, &ownFamily);
    if (result != 0)
        return result;
    PortDescription read;
    result = ReadPortDescription(description->firstChild, &read);
    if (result != 0)
        return result;
    // A list without a configuration path (the configuration export writes none) is registered
    // for the family of the handle it is given to.
    const uint32_t family =
        read.hasConfigurationPath ? FamilyOfQualifiedName(read.configurationPath) : ownFamily;
    if (family == kFamilyNone)
        return QVX_E_INVALID_PARAMETER;
    // A size query touches nothing: the size a new port's name needs is at most this much.
    if (buffer == nullptr) {
        *size = kMaxRegisteredNameBytes;
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    Search search;
    // "QK/KVRPRT001" gives the wanted name "KVRPRT001". Without a slash the name stays empty, and
    // the search by name is skipped.
    if (const QvxChar* slash = WideFind(read.configurationPath, u"/"))
        WideCopy(search.wanted, kMaxPath, slash + 1);
    // Declared outside the block because identify points into it until the registration is done.
    std::unique_ptr<CDeviceIdentify> own;
    if (identify == nullptr) {
        own.reset(new (std::nothrow) CDeviceIdentify(nullptr));
        if (!own)
            return QVX_E_INVALID_HANDLE;
        identify = own.get();
    }
    // Nothing between here and EndStoreTransaction may return early, or the transaction would stay
    // open.
    result = BeginStoreTransaction();
    if (result != 0)
        return result;
    result = RegisterInsideTransaction(info, read, family, remote, buffer, size, identify, &search);
    result = EndStoreTransaction(result);
    // A failed registration leaves an empty name in the buffer, provided there is room for one
    // character. QVX_E_INSUFFICIENT_BUFFER is left out, since *size then holds the needed size,
    // not the buffer's.
    if (result != 0 && result != QVX_E_INSUFFICIENT_BUFFER && *size >= 2)
        buffer[0] = 0;
    return result;
}

// A new port gets the full set of values; an existing one keeps its connection type, port name and
// device ID. The result comes from the device type or registering write, and failures of the other
// property writes are not reported.
uint32_t WritePortDescription(CPortInfo* info, const PortDescription& description, const QvxChar* wantedName,
                              uint32_t family, bool isNew) {
    QvxChar remote[kMaxPath] = {};
    ParsePortName(info->GetPortName(), remote, nullptr, nullptr);
    QvxChar port[kMaxPath];
    MakeFamilyPortName(remote, family, wantedName, port);
    uint32_t result = 0;
    uint32_t deviceType = 0;
    if (isNew) {
        info->SetNumberProperty(port, u"/PortType", description.portType);
        info->SetStringProperty(port, u"/PortName", description.portName);
        info->SetNumberProperty(port, u"/DeviceID", description.deviceId);
        info->SetStringProperty(port, u"/Id.IsTavon", description.modelName);
        info->SetStringProperty(port, u"/ModelName", description.modelName);
        WriteModelNameInter(info, port, description);
        info->SetNumberProperty(port, u"/Id.DeviceType", 0);
        result = info->SetNumberProperty(port, kDeviceTypeKey, family);
        if (family == kFamilyPrinter && description.installFromXRN4 != 1)
            result = info->SetNumberProperty(port, kRegisteringKey, 1);
    } else {
        // Only a printer renews the model values of an existing port. Another family joining it
        // adds its bit and leaves those values alone.
        if (family == kFamilyPrinter) {
            info->SetStringProperty(port, u"/Id.IsTavon", description.modelName);
            info->SetStringProperty(port, u"/ModelName", description.modelName);
            if (description.installFromXRN4 != 1)
                info->SetNumberProperty(port, kRegisteringKey, 1);
            WriteModelNameInter(info, port, description);
        }
        uint32_t current = 0;
        // The new family is added to those already there: a printer (1) on a display port (2)
        // gives 3. Writing the family alone would drop the display from the port.
        deviceType =
            info->GetNumberProperty(port, kDeviceTypeKey, &current) == 0 ? (family | current) : family;
        result = info->SetNumberProperty(port, kDeviceTypeKey, deviceType);
    }
    if (description.portType == kConnectionCom) {
        const struct {
            const QvxChar* key;
            uint32_t value;
        } kSerial[] = {{u"/BaudRate", description.baudRate},
                       {u"/ByteSize", description.byteSize},
                       {u"/Parity", description.parity},
                       {u"/StopBits", description.stopBits}};
        // Values absent from the description are not written, so the port keeps what it has. Flow
        // control differs: it falls back to 2 and is written for every COM port.
        for (const auto& serial : kSerial)
            if (serial.value != kDescriptionNumberAbsent)
                info->SetNumberProperty(port, serial.key, serial.value);
        const uint32_t flow =
            description.flowControl != kDescriptionNumberAbsent ? description.flowControl : 2;
        // The display has its own flow control key, so a printer and a display sharing one COM
        // port don't overwrite each other's setting.
        info->SetNumberProperty(port, family == kFamilyDisplay ? u"/FlowControl.VJ" : u"/FlowControl", flow);
    }
    info->SyncDisplayFlowControl(port, deviceType);
    // Written after the fixed properties, so an extra property that names one of their keys is the
    // last write to it.
    for (const PortDescriptionProperty& property : description.extraProperties)
        WriteExtraProperty(info, port, property);
    WriteTrace(kTraceCategoryLibrary, u"--,,%08x,WritePortDescription,%s,%d,%d", result, port, family,
               isNew ? 1 : 0);
    return result;
}

// Takes one family off a port and leaves the port itself in the service. The qualified name needs
// both a known family prefix and a slash. The result is that of the device type write, or of
// ending the transaction if the write succeeded.
uint32_t UnregisterPort(CPortInfo* info, const QvxChar* qualifiedName, uint32_t variant) {
    if (info == nullptr || qualifiedName == nullptr)
        return QVX_E_INVALID_PARAMETER;
    QvxChar port[kMaxPath] = {};
    const QvxChar* rest = nullptr;
    ComposePortUrl(info, port, &rest, qualifiedName);
    QvxChar remote[kMaxPath] = {}, device[kMaxPath] = {};
    uint32_t result = ParsePortName(port, remote, device, nullptr);
    if (result != 0)
        return result;
    const uint32_t family = FamilyOfQualifiedName(qualifiedName);
    if (family == kFamilyNone || WideFind(qualifiedName, u"/") == nullptr)
        return QVX_E_INVALID_PARAMETER;
    result = BeginStoreTransaction();
    if (result != 0)
        return result;
    uint32_t deviceType = 0;
    if (info->GetNumberProperty(port, kDeviceTypeKey, &deviceType) == 0) {
        // Only this family's bit goes: 3 without the printer (1) leaves 2, and the display stays
        // registered. The flow control is then synchronised with the families that remain.
        deviceType &= ~family;
        info->SyncDisplayFlowControl(port, deviceType);
    } else {
        deviceType = 0;
    }
    result = info->SetNumberProperty(port, kDeviceTypeKey, deviceType);
    uint32_t registering = 0;
    if (info->GetNumberProperty(port, kRegisteringKey, &registering) != 0)
        registering = 0;
    // The result is dropped on purpose of the flow: a value that is not there, or a library
    // without the function, doesn't make the unregistration fail.
    auto remove = [&](const QvxChar* name) {
        CallWithBusyRetry([&] {
            auto del = gPortSetupApi.SVT_DelCustomValue;
            return del != nullptr ? del(RemoteOrNull(remote), device, name) : QVX_E_NOT_AVAILABLE;
        });
    };
    // Variant 0 removes the spooler port name in any case; other variants keep it while the
    // registering value is set.
    if (variant == 0 || registering == 0) {
        QvxChar name[kMaxPath];
        uint32_t nameSize = kMaxPath;
        if (CPortInfo::GetCustomValueName(u"/spooler.portname", name, &nameSize, family))
            remove(name);
    }
    // For a printer, variant 1 with the registering value set removes none of these values. With
    // it clear, variant 1 removes the device support value but keeps the registering value, which
    // only variant 0 deletes.
    if (family == kFamilyPrinter && !(variant == 1 && registering != 0)) {
        remove(u"XRN.DeviceSupport");
        if (variant == 0)
            remove(u"XRN.Port.XRN5Registering");
    }
    return EndStoreTransaction(result);
}

}  // namespace qvx
