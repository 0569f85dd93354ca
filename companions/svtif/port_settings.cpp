/*
 * Reads one port's values from the store and turns them into a host and TCP port, or into a device
 * path with serial parameters. The connection type is read first because it decides how the port
 * name is understood and which other values are read. The result is built in a local object and
 * copied out at the end, so a failed read leaves the caller's settings untouched.
 */
#include "port_settings.h"

#include "connection.h"
#include "platform/wide.h"
#include "quorvex/abi/svtif.h"

namespace svt {

namespace {

constexpr uint32_t kValuePortType = 0;
constexpr uint32_t kValuePortName = 1;
constexpr uint32_t kValueBaudRate = 5;
constexpr uint32_t kValueByteSize = 7;
constexpr uint32_t kValueParity = 8;
constexpr uint32_t kValueStopBits = 9;
constexpr uint32_t kValueFlowControl = 10;
constexpr uint32_t kValueFlowControlDisplay = 11;
constexpr const char* kDefaultTcpPort = "9100";
constexpr uint32_t kLongestReconnectMs = 60000;

// "host", "host:port", "[v6]" or "[v6]:port".
bool SplitHostPort(const std::string& text, std::string* host, std::string* service) {
    // Holds what follows the host, colon included. "[v6]:9100" gives host "v6" and rest ":9100";
    // "host" gives an empty rest and so the default port.
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        *host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // The first colon splits, so an IPv6 address without brackets leaves further colons in the
        // rest and fails the digit test below.
        size_t colon = text.find(':');
        *host = text.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : text.substr(colon);
    }
    if (host->empty())
        return false;
    if (rest.empty()) {
        *service = kDefaultTcpPort;
        return true;
    }
    // A colon and one to five digits, as ":65535" has six characters. This bound also keeps
    // std::stoul from overflowing; 0 and 65536 to 99999 are refused after it.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
        return false;
    *service = rest.substr(1);
    for (char c : *service) {
        if (c < '0' || c > '9')
            return false;
    }
    unsigned long port = std::stoul(*service);
    return port > 0 && port <= 65535;
}

// A stored 0 counts as not set: a baud rate of 0 becomes 9600. Parity and flow control have 0 as
// their fallback, so nothing is lost there.
uint32_t ReadOptionalNumber(const CPortStore& store, const char16_t* device, uint32_t number,
                            uint32_t fallback) {
    uint32_t value = 0;
    return store.GetConfigNumber(device, number, &value) == 0 && value != 0 ? value : fallback;
}

}  // namespace

uint32_t CPortSettings::Read(const CPortStore& store, const char16_t* device, uint32_t openMode,
                             CPortSettings* out) {
    uint32_t type = 0;
    uint32_t result = store.GetConfigNumber(device, kValuePortType, &type);
    if (result != 0)
        return result;
    std::u16string portName;
    // The result is not tested here; for a network port an empty name is refused by SplitHostPort,
    // which needs a host.
    store.GetConfigString(device, kValuePortName, &portName);
    std::string name = qvx::WideToUtf8(portName);

    CPortSettings settings;
    settings.connectionType = type;
    switch (type) {
        case kTypeNet:
        case kTypeDhcp:
            if (!SplitHostPort(name, &settings.host, &settings.service))
                return kResultNotAvailable;
            break;
        case kTypeCom:
            if (!CConnection::DevicePathFromName(name, &settings.devicePath))
                return kResultNotAvailable;
            settings.baudRate = ReadOptionalNumber(store, device, kValueBaudRate, 9600);
            settings.byteSize = ReadOptionalNumber(store, device, kValueByteSize, 8);
            settings.parity = ReadOptionalNumber(store, device, kValueParity, 0);
            settings.stopBits = ReadOptionalNumber(store, device, kValueStopBits, 1);
            settings.flowControl = ReadOptionalNumber(
                store, device, openMode == 2 ? kValueFlowControlDisplay : kValueFlowControl, 0);
            break;
        case kTypeUsb:
        case kTypeLpt:
            if (!CConnection::DevicePathFromName(name, &settings.devicePath))
                return kResultNotAvailable;
            break;
        default:  // Bluetooth and unknown types have no transport in this service
            return kResultNotAvailable;
    }
    uint32_t value = 0;
    if (store.GetCustomNumber(device, u"SVTIF.NullSendSize", &value) == 0 && value != 0)
        settings.nullSendSize = value;
    // A stored 90000 becomes 60000 and 250 stays 250; with 0 or no value the default of the class
    // remains.
    if (store.GetCustomNumber(device, u"SVTIF.ReconnectInterval", &value) == 0 && value != 0)
        settings.reconnectMs = value < kLongestReconnectMs ? value : kLongestReconnectMs;
    *out = settings;
    return 0;
}

}  // namespace svt
