/*
 * Collects the registered ports through the library and prints them as a table or as JSON lines.
 * ListRegisteredPorts first asks for the port names of each family and merges them by name, then
 * reads the XML property list and the identified model of each merged port. CPortLister holds the
 * one handle that all these calls share, and CallGrowing sizes the buffers for the lists. The
 * library's strings are UTF-16, so input passes through Wide on the way in and results through
 * Narrow on the way out.
 */
#include "port_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/json_line.h"
#include "common/result_text.h"
#include "quorvex/quorvex.h"

namespace {

// The order matters: a port's families are recorded in this order, and the first of them qualifies
// its name in the property calls. A port registered for VJ and WY is read as "VJ/" and its name.
const char* const kFamilies[] = {"QK", "VJ", "WY"};

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Stops at the first zero or after length characters, whichever comes first, so a buffer with
// zeros after its text can be passed whole. Characters outside ASCII become '?'.
std::string Narrow(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && text[i] != 0; ++i)
        out.push_back(text[i] < 0x80 ? char(text[i]) : '?');
    return out;
}

// The size in bytes with the terminating zero counted: "QK" takes (2 + 1) * 2 = 6.
uint64_t Bytes(const std::u16string& text) {
    return (text.size() + 1) * sizeof(char16_t);
}

// A call that reports the size it needs when its buffer is too small: asked once with a buffer
// that fits every list seen in practice, then again with what it asked for.
template <typename Call>
uint32_t CallGrowing(Call call, std::u16string& out) {
    // Counted in characters, while the call takes and reports bytes: 1024 characters are offered
    // as 2048.
    std::u16string buffer(1024, u'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t returned = 0;
        const uint32_t result = call(buffer.data(), buffer.size() * 2, &returned);
        if (result == QVX_OK) {
            // The whole buffer is handed over, with the zeros after the text; Names and Narrow
            // find the end themselves. On failure out is left as it was.
            out = buffer;
            return result;
        }
        // Another attempt makes sense only if the call asked for more than it was given. Any other
        // error, or a too-small result without a larger size, goes straight back to the caller.
        if ((result != QVX_E_BUFFER_TOO_SMALL && result != QVX_E_INSUFFICIENT_BUFFER) ||
            returned <= buffer.size() * 2)
            return result;
        // The extra character covers an odd byte count and leaves a spare zero: 3000 bytes asked
        // for give 1501 characters, or 3002 bytes. The list may grow between two calls, which is
        // why the loop allows more than one retry.
        buffer.assign(size_t(returned / 2 + 1), u'\0');
    }
    return QVX_E_INSUFFICIENT_BUFFER;
}

// The names of a multi-string: each ends with a zero, an empty one ends the list.
std::vector<std::string> Names(const std::u16string& multi) {
    std::vector<std::string> names;
    size_t at = 0;
    // With "KVRPRT001", a zero, "KVRPRT002" and two zeros, the first name ends at 9 and the second
    // starts at 10 and ends at 19; the zero at 20 stops the loop. A list that lacks its final
    // zeros ends with the buffer instead.
    while (at < multi.size() && multi[at] != 0) {
        const size_t end = multi.find(u'\0', at);
        names.push_back(Narrow(multi.data() + at, (end == std::u16string::npos ? multi.size() : end) - at));
        if (end == std::u16string::npos)
            break;
        at = end + 1;
    }
    return names;
}

// The value of the attribute in one property line of the XML property list.
std::string Attribute(const std::string& line, const std::string& name) {
    // The leading space keeps "id" from matching the tail of a longer attribute name. The result
    // is still escaped; a missing attribute gives an empty string.
    const std::string head = " " + name + "=\"";
    const size_t begin = line.find(head);
    if (begin == std::string::npos)
        return {};
    const size_t from = begin + head.size();
    const size_t end = line.find('"', from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// A value as the port holds it: the property list writes "&", "<", ">", '"' and "'" as the
// standard entities, so that a value with a quote cannot end its attribute early.
std::string Unescaped(const std::string& value) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // One pass from left to right, in which decoded characters are not looked at again: "&amp;lt;"
    // becomes "&lt;" and not "<". An "&" that starts none of the entities is copied as it stands.
    for (size_t at = 0; at < value.size();) {
        bool decoded = false;
        for (const auto& [entity, character] : kEntities) {
            const size_t length = std::strlen(entity);
            if (value.compare(at, length, entity) == 0) {
                out.push_back(character);
                at += length;
                decoded = true;
                break;
            }
        }
        if (!decoded)
            out.push_back(value[at++]);
    }
    return out;
}

// Fills type, address, registered model and identifier from the port's XML property list.
void ReadPropertyList(const std::string& xml, ListedPort& port) {
    size_t at = 0;
    while ((at = xml.find("<property ", at)) != std::string::npos) {
        const size_t end = xml.find("/>", at);
        const std::string line = xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Moves on to the end of this element so that the next search finds the following one;
        // without a closing "/>" the search starts at the end of the text and the loop ends.
        at = end == std::string::npos ? xml.size() : end;
        const std::string id = Attribute(line, "id");
        // The attribute is cut out before it is unescaped. The other way round, a decoded quote
        // would look like the end of the value.
        const std::string value = Unescaped(Attribute(line, "value"));
        if (id == "PortType")
            port.type = value;
        else if (id == "PortName")
            port.address = value;
        else if (id == "ModelName")
            port.registeredModel = value;
        else if (id == "DeviceID")
            port.deviceId = std::strtoll(value.c_str(), nullptr, 10);
    }
}

// Owns the handle for one listing and closes it on destruction, if Open got one. The family or the
// qualified port name travels as the input of each call, so this one handle serves the ports of
// all families.
class CPortLister {
  public:
    CPortLister() = default;
    virtual ~CPortLister() {
        if (handle_ != 0)
            Qvx_Close(handle_);
    }

    uint32_t Open() { return Qvx_Open(u"pipe://QK/", &handle_, QVX_CLIENT_DRIVER_UI); }

    uint32_t Family(const char* family, std::vector<std::string>& names) {
        const std::u16string input = Wide(family);
        std::u16string multi;
        const uint32_t result = CallGrowing(
            [&](char16_t* out, uint64_t size, uint64_t* returned) {
                return Qvx_Ioctl(handle_, QVX_IOCTL_LIST_FAMILY_PORTS, input.c_str(), Bytes(input), out, size,
                                 returned);
            },
            multi);
        if (result == QVX_OK)
            names = Names(multi);
        return result;
    }

    uint32_t PropertyList(const std::string& qualified, std::string& xml) {
        const std::u16string input = Wide(qualified);
        std::u16string text;
        const uint32_t result = CallGrowing(
            [&](char16_t* out, uint64_t size, uint64_t* returned) {
                return Qvx_Ioctl(handle_, QVX_IOCTL_GET_PORT_XML, input.c_str(), Bytes(input), out, size,
                                 returned);
            },
            text);
        if (result == QVX_OK)
            xml = Narrow(text.data(), text.size());
        return result;
    }

    // A string property of another port, by its qualified key ("QK/KVRPRT001/Id.ModelName");
    // empty when the port has none.
    std::string StringProperty(const std::string& qualifiedKey) {
        const std::u16string input = Wide(qualifiedKey);
        char16_t value[260] = {};
        uint64_t returned = 0;
        if (Qvx_Ioctl(handle_, QVX_IOCTL_GET_STRING_PROPERTY, input.c_str(), Bytes(input), value,
                      sizeof value, &returned) != QVX_OK)
            return {};
        return Narrow(value, 260);
    }

  private:
    QvxHandle handle_ = 0;
};

void PrintTable(const std::vector<ListedPort>& ports) {
    std::printf("%-10s %-8s %-5s %-22s %s\n", "PORT", "FAMILY", "TYPE", "ADDRESS", "MODEL");
    for (const ListedPort& port : ports) {
        std::string families;
        for (const std::string& family : port.families)
            families += (families.empty() ? "" : ",") + family;
        // The registered model stands in when the device check has identified none, and is marked
        // so that nobody takes it for what is really connected. PrintJson keeps the two in
        // separate fields instead.
        std::string model = port.identifiedModel;
        if (model.empty() && !port.registeredModel.empty())
            model = port.registeredModel + " (registered, not identified)";
        std::printf("%-10s %-8s %-5s %-22s %s\n", port.name.c_str(), families.c_str(),
                    port.type.empty() ? "-" : port.type.c_str(),
                    port.address.empty() ? "-" : port.address.c_str(), model.empty() ? "-" : model.c_str());
    }
}

void PrintJson(const std::vector<ListedPort>& ports) {
    for (const ListedPort& port : ports) {
        qvxtool::CJsonLine line;
        line.Text("port", port.name);
        line.TextList("family", port.families);
        port.type.empty() ? line.Null("type") : line.Text("type", port.type);
        port.address.empty() ? line.Null("address") : line.Text("address", port.address);
        port.identifiedModel.empty() ? line.Null("model") : line.Text("model", port.identifiedModel);
        port.registeredModel.empty() ? line.Null("registered_model")
                                     : line.Text("registered_model", port.registeredModel);
        line.Number("device_id", port.deviceId);
        line.Print(stdout);
    }
}

}  // namespace

uint32_t ListRegisteredPorts(std::vector<ListedPort>& ports, std::string& failedStep) {
    CPortLister lister;
    uint32_t result = lister.Open();
    if (result != QVX_OK) {
        failedStep = "open pipe://QK/";
        return result;
    }
    for (const char* family : kFamilies) {
        std::vector<std::string> names;
        result = lister.Family(family, names);
        if (result != QVX_OK) {
            failedStep = std::string("list of the ") + family + " ports";
            return result;
        }
        for (const std::string& name : names) {
            ListedPort* port = nullptr;
            // Looks for the port among those found under earlier families, so that one registered
            // for several families becomes one entry with several families.
            for (ListedPort& known : ports)
                port = known.name == name ? &known : port;
            if (port == nullptr) {
                ports.push_back(ListedPort{});
                // Taken after push_back, which may move the elements and so invalidate earlier
                // pointers into the vector.
                port = &ports.back();
                port->name = name;
            }
            port->families.push_back(family);
        }
    }
    // Runs once all families are merged, so each port is read only once. front() relies on the
    // loop above, which gives every entry it adds at least one family.
    for (ListedPort& port : ports) {
        const std::string qualified = port.families.front() + "/" + port.name;
        std::string xml;
        result = lister.PropertyList(qualified, xml);
        if (result != QVX_OK) {
            failedStep = "property list of " + qualified;
            return result;
        }
        ReadPropertyList(xml, port);
        port.identifiedModel = lister.StringProperty(qualified + "/Id.ModelName");
    }
    return QVX_OK;
}

int PortsCommand(bool json) {
    std::vector<ListedPort> ports;
    std::string step;
    const uint32_t result = ListRegisteredPorts(ports, step);
    // A failure at any port prints no list at all, though ports may already hold some entries.
    if (result != QVX_OK) {
        std::fprintf(stderr, "quorvex: %s failed: %s\n", step.c_str(),
                     qvxtool::LibraryResultText(result).c_str());
        return 1;
    }
    if (json)
        PrintJson(ports);
    else
        PrintTable(ports);
    return 0;
}
