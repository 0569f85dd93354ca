// Port names of the library's own form and the port types derived from them.
//
//   pipe://QK/KVRPRT001                a local port
//   tcp://host[:port]/QK/KVRPRT001     a port reached over the network (TCP port 2291 by default)
//   QK/KVRPRT001                       a bare family part (a local port)
//
// A family part is a three-character family prefix ("QK/" receipt printers, "VJ/" customer
// displays, "WY/" the third family) followed by the device name, the port's name in the service.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

class CPortInfo;

// Family types; the same numbers are the bits of a port's device type ("Port.DeviceType").
constexpr uint32_t kFamilyNone = 0;
constexpr uint32_t kFamilyPrinter = 1;  // "QK"
constexpr uint32_t kFamilyDisplay = 2;  // "VJ"
constexpr uint32_t kFamilyThird = 4;    // "WY"

// Connection types: port configuration value 0 of a port, read as text by "/PortType".
constexpr uint32_t kConnectionCom = 1;   // "COM"
constexpr uint32_t kConnectionLpt = 2;   // "LPT"
constexpr uint32_t kConnectionUsb = 3;   // "USB"
constexpr uint32_t kConnectionNet = 4;   // "NET"
constexpr uint32_t kConnectionBt = 5;    // "BT"
constexpr uint32_t kConnectionDhcp = 6;  // "DHCP"

constexpr uint32_t kDefaultTcpPort = 2291;

// The text of a connection type, null for a number outside 1..6.
const QvxChar* ConnectionTypeText(uint32_t connectionType);
// The number of a connection type text (exact, case-sensitive), 0 when it is none of them.
uint32_t ConnectionTypeNumber(const QvxChar* text);

// Takes a port name apart. Outputs may be null; an output that the name does not determine is
// left as the caller set it (callers clear them first). The address and device name buffers hold
// kMaxPath characters. Returns 0, QVX_E_INVALID_PARAMETER (not a port name) or
// QVX_E_INSUFFICIENT_BUFFER (a part of 260 characters or more).
uint32_t ParsePortName(const QvxChar* portName, QvxChar* remoteAddress, QvxChar* deviceName,
                       uint32_t* familyType);

// Builds a port name (kMaxPath characters) from the port name held by info and a qualified name
// given by an application (family prefix, device name, remainder; any part may be missing). *rest
// points into qualifiedName at what follows the device name (null when nothing). A null
// qualified name gives info's own port name. Returns 1, or 0 when rest is null.
int ComposePortUrl(CPortInfo* info, QvxChar* portName, const QvxChar** rest, const QvxChar* qualifiedName);

// True when the port of info is a USB port ("/PortType" is "USB") whose "/PortName" contains the
// configured USB device identifier (UsbDeviceIdentifier(), compared in upper case).
bool IsConfiguredUsbDevice(CPortInfo* info);

// The USB device identifier: the registry value "UsbDeviceIdentifier" of the key
// kQuorvexSettingsKey in the settings layer, upper-cased; kDefaultUsbDeviceIdentifier when unset.
extern const QvxChar kQuorvexSettingsKey[];          // u"SOFTWARE\\TAVON\\Quorvex"
extern const QvxChar kDefaultUsbDeviceIdentifier[];  // u"VID_0000&PID_7E01"
void UsbDeviceIdentifier(QvxChar* identifier, size_t capacity);

}  // namespace qvx
