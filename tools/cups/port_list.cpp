#include "port_list.h"

#include "common/result_text.h"
#include "quorvex/quorvex.h"

namespace {

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string Narrow(const char16_t* text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && text[i] != 0; ++i)
        out.push_back(text[i] < 0x80 ? char(text[i]) : '?');
    return out;
}

std::string ResultText(const char* what, uint32_t result) {
    return std::string(what) + ": " + qvxtool::LibraryResultText(result);
}

// A text the library writes into a buffer of UTF-16 characters: asked for its size first.
uint32_t ReadText(QvxHandle handle, uint32_t code, const std::u16string& input, std::u16string* text) {
    const uint64_t inputSize = (input.size() + 1) * sizeof(char16_t);
    uint64_t returned = 0;
    std::u16string buffer(1024, u'\0');
    uint32_t r =
        Qvx_Ioctl(handle, code, input.c_str(), inputSize, buffer.data(), buffer.size() * 2, &returned);
    if ((r == QVX_E_BUFFER_TOO_SMALL || r == QVX_E_INSUFFICIENT_BUFFER) && returned > buffer.size() * 2 &&
        returned < (uint64_t(1) << 24)) {
        buffer.assign(size_t(returned / 2) + 1, u'\0');
        r = Qvx_Ioctl(handle, code, input.c_str(), inputSize, buffer.data(), buffer.size() * 2, &returned);
    }
    if (r != QVX_OK)
        return r;
    buffer.resize(std::min<size_t>(buffer.size(), size_t(returned / 2)));
    *text = buffer;
    return QVX_OK;
}

// The port's type, address and model, read one property at a time.
uint32_t ReadPort(QvxHandle handle, RegisteredPort* port) {
    const std::string location = port->family + "/" + port->device;
    std::u16string text;
    const uint32_t r = ReadText(handle, QVX_IOCTL_GET_STRING_PROPERTY, Wide(location + "/PortType"), &text);
    if (r != QVX_OK)
        return r;
    port->type = Narrow(text.data(), text.size());
    if (ReadText(handle, QVX_IOCTL_GET_STRING_PROPERTY, Wide(location + "/PortName"), &text) == QVX_OK)
        port->address = Narrow(text.data(), text.size());
    if (ReadText(handle, QVX_IOCTL_GET_STRING_PROPERTY, Wide(location + "/ModelNameInter"), &text) ==
            QVX_OK &&
        Narrow(text.data(), text.size()) != "*")
        port->model = Narrow(text.data(), text.size());
    // The model that the device check identified on the device, where one did.
    if (ReadText(handle, QVX_IOCTL_GET_STRING_PROPERTY, Wide(location + "/Id.ModelName"), &text) == QVX_OK &&
        !text.empty() && text[0] != 0)
        port->model = Narrow(text.data(), text.size());
    return QVX_OK;
}

bool ListFamily(QvxHandle handle, const std::string& family, std::vector<RegisteredPort>* ports,
                std::string* problem) {
    std::u16string names;
    const uint32_t r = ReadText(handle, QVX_IOCTL_LIST_FAMILY_PORTS, Wide(family), &names);
    if (r != QVX_OK) {
        *problem = ResultText(("the library could not list the " + family + " ports").c_str(), r);
        return false;
    }
    // A multi-string: each name ends with a zero, an empty name ends the list.
    size_t start = 0;
    while (start < names.size() && names[start] != 0) {
        size_t end = names.find(u'\0', start);
        if (end == std::u16string::npos)
            end = names.size();
        RegisteredPort port;
        port.family = family;
        port.device = Narrow(names.data() + start, end - start);
        start = end + 1;
        ReadPort(handle, &port);
        ports->push_back(port);
    }
    return true;
}

// A handle for the configuration codes: one of a family without a port waits for its
// configuration and touches no device.
uint32_t OpenFamily(const std::string& family, QvxHandle* handle) {
    const std::u16string name = Wide("pipe://" + family + "/");
    return Qvx_Open(name.c_str(), handle, QVX_CLIENT_STATUS);
}

}  // namespace

PortLookUp LookUpPort(const std::string& family, const std::string& device, RegisteredPort* port,
                      std::string* problem) {
    QvxHandle handle = 0;
    uint32_t r = OpenFamily(family, &handle);
    if (r != QVX_OK) {
        *problem = ResultText("the library could not be opened", r);
        return PortLookUp::kFailed;
    }
    port->family = family;
    port->device = device;
    r = ReadPort(handle, port);
    Qvx_Close(handle);
    if (r == QVX_OK)
        return PortLookUp::kFound;
    // The library is there (the handle opened): a port whose type cannot be read is not in the store.
    *problem = ResultText(("the port store has no port " + family + "/" + device).c_str(), r);
    return PortLookUp::kNoSuchPort;
}

bool ListRegisteredPorts(std::vector<RegisteredPort>* ports, std::string* problem) {
    ports->clear();
    for (const std::string family : {"QK", "VJ", "WY"}) {
        QvxHandle handle = 0;
        const uint32_t r = OpenFamily(family, &handle);
        if (r != QVX_OK) {
            *problem = ResultText("the library could not be opened", r);
            return false;
        }
        const bool listed = ListFamily(handle, family, ports, problem);
        Qvx_Close(handle);
        if (!listed)
            return false;
    }
    return true;
}
