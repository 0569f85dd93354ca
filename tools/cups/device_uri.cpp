/*
 * Turns a device URI into a family and a port name, or into a reason for refusing it. The text
 * goes through a fixed order of steps: scheme check, leading slashes skipped, query or fragment
 * cut off, escapes decoded, split at the first slash, parts checked. The result is written only
 * after the checks have passed, so a failed call leaves the caller's DeviceUri as it was.
 */
#include "device_uri.h"

#include <cctype>

namespace {

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be there, which also keeps stoi from throwing; any other percent
        // sign, as in "50%" or "%G1", is kept as it stands.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool IsFamily(const std::string& part) {
    return part == "QK" || part == "VJ" || part == "WY";
}

// A port name of the store: printable, no separators, not empty, shorter than the library's
// 260-character names.
bool IsDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 200)
        return false;
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 0x7F || c == '/' || c == '\\' || c == '"')
            return false;
    }
    return true;
}

}  // namespace

bool ParseDeviceUri(const std::string& uri, DeviceUri* out, std::string* problem) {
    const std::string scheme = "quorvex:";
    if (uri.compare(0, scheme.size(), scheme) != 0) {
        *problem = "\"" + uri + "\" is not a quorvex:// device URI";
        return false;
    }
    size_t start = scheme.size();
    while (start < uri.size() && uri[start] == '/')
        ++start;
    const size_t end = uri.find_first_of("?#", start);
    // Cutting comes before decoding, so an escaped question mark (%3F) stays in the name, while an
    // escaped slash (%2F) acts as a separator below.
    const std::string path = PercentDecode(uri.substr(start, end == std::string::npos ? end : end - start));
    const size_t slash = path.find('/');
    DeviceUri parsed;
    if (slash == std::string::npos) {
        parsed.family = "QK";
        parsed.device = path;
    } else {
        parsed.family = path.substr(0, slash);
        // A second slash stays in the device part, where IsDeviceName refuses it.
        parsed.device = path.substr(slash + 1);
        if (!IsFamily(parsed.family)) {
            *problem = "the device URI " + uri + " names the family \"" + parsed.family +
                       "\"; the families are QK, VJ and WY";
            return false;
        }
    }
    if (!IsDeviceName(parsed.device)) {
        *problem = "the device URI " + uri + " names no port (quorvex://QK/PORTNAME)";
        return false;
    }
    *out = parsed;
    return true;
}
