/*
 * Gives access to the system spooler's queues and works out port names. Queue listing and queue
 * data go straight to the spooler object, while a device URI is turned into a port name here, with
 * a suffix that the settings can override.
 */
#include "platform/spooler.h"

#include "platform/settings.h"
#include "platform/wide.h"

namespace qvx {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes in one pass: "%41" gives 4 * 16 + 1 = 65, "A", while "%2541" gives "%41" and is not
// decoded again. An incomplete or non-hex escape stays as written.
std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

bool EnumPrinterQueues(std::vector<PrinterQueueInfo>* queues) {
    return GetSystemSpooler()->enumerateQueues(queues);
}

bool GetPrinterQueueData(const QvxChar* queueName, const QvxChar* valueName, std::u16string* value) {
    return GetSystemSpooler()->getQueueData(queueName, valueName, value);
}

std::u16string PortNameFromDeviceUri(const std::string& uri) {
    size_t start = uri.find(':');
    start = start == std::string::npos ? 0 : start + 1;
    while (start < uri.size() && uri[start] == '/') {
        ++start;
    }
    size_t end = uri.find_first_of("?#", start);
    if (end == std::string::npos) {
        end = uri.size();
    }
    // Cut before decoding, so an escaped "?" or "#" stays part of the name.
    std::u16string port = Utf8ToWide(PercentDecode(uri.substr(start, end - start)));
    // The Quorvex backend's URIs name the library port with its family part:
    // quorvex://QK/KVRPRT001. The queue's port is the spooler port name of that port: the device
    // name with the family's suffix (none for receipt printers).
    if (uri.compare(0, 8, "quorvex:") == 0 && port.size() > 3 && port[2] == u'/') {
        const std::u16string family = port.substr(0, 2);
        const uint32_t familyType = family == u"QK" ? 1 : family == u"VJ" ? 2 : family == u"WY" ? 4 : 0;
        if (familyType != 0)
            port = port.substr(3) + GetSpoolerPortSuffix(familyType);
    }
    return port;
}

std::u16string GetSpoolerPortSuffix(uint32_t familyType) {
    const QvxChar* valueName = nullptr;
    const QvxChar* fallback = nullptr;
    if (familyType == 2) {
        valueName = u"PortSuffix2";
        fallback = u"V";
    } else if (familyType == 4) {
        valueName = u"PortSuffix4";
        fallback = u"W";
    } else {
        return std::u16string();
    }
    std::u16string value;
    // The fallback applies only when the read fails; a value read as empty means no suffix, and a
    // longer one counts by its first character.
    if (!RegReadString(u"SOFTWARE\\TAVON\\Quorvex\\Spooler", valueName, &value)) {
        value = fallback;
    }
    return value.substr(0, 1);
}

}  // namespace qvx
