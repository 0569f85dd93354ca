#include "platform/spooler.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "platform/settings.h"
#include "platform/wide.h"

namespace qvx {

namespace {

// The part of the CUPS client ABI used here (stable since CUPS 1.1).
struct CupsOption {
    char* name;
    char* value;
};
struct CupsDest {
    char* name;
    char* instance;
    int isDefault;
    int numOptions;
    CupsOption* options;
};
using GetDests2Fn = int (*)(void* http, CupsDest** dests);
using FreeDestsFn = void (*)(int count, CupsDest* dests);
using GetOptionFn = const char* (*)(const char* name, int count, CupsOption* options);

constexpr unsigned kCupsPrinterRemote = 0x0002;

struct CupsLibrary {
    GetDests2Fn getDests2 = nullptr;
    FreeDestsFn freeDests = nullptr;
    GetOptionFn getOption = nullptr;
    bool loaded = false;
};

// Loaded once and kept for the life of the process: unloading libcups under a running
// client thread would be fatal, and it costs nothing to keep.
const CupsLibrary& Cups() {
    static const CupsLibrary library = [] {
        CupsLibrary lib;
        void* module = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            return lib;
        }
        lib.getDests2 = reinterpret_cast<GetDests2Fn>(dlsym(module, "cupsGetDests2"));
        lib.freeDests = reinterpret_cast<FreeDestsFn>(dlsym(module, "cupsFreeDests"));
        lib.getOption = reinterpret_cast<GetOptionFn>(dlsym(module, "cupsGetOption"));
        lib.loaded = lib.getDests2 != nullptr && lib.freeDests != nullptr && lib.getOption != nullptr;
        return lib;
    }();
    return library;
}

// The destinations of the default server, freed on scope exit.
class CupsDests {
  public:
    CupsDests() {
        const CupsLibrary& cups = Cups();
        if (cups.loaded) {
            count_ = cups.getDests2(nullptr, &dests_);
            if (count_ < 0 || dests_ == nullptr) {
                count_ = 0;
            }
        }
    }
    ~CupsDests() {
        if (dests_ != nullptr) {
            Cups().freeDests(count_, dests_);
        }
    }
    CupsDests(const CupsDests&) = delete;
    CupsDests& operator=(const CupsDests&) = delete;

    int Count() const { return count_; }
    const CupsDest& At(int i) const { return dests_[i]; }
    const char* Option(const CupsDest& dest, const char* name) const {
        return Cups().getOption(name, dest.numOptions, dest.options);
    }
    bool IsLocalQueue(const CupsDest& dest) const {
        if (dest.name == nullptr || dest.instance != nullptr) {
            return false;
        }
        const char* type = Option(dest, "printer-type");
        return type == nullptr || (std::strtoul(type, nullptr, 10) & kCupsPrinterRemote) == 0;
    }

  private:
    CupsDest* dests_ = nullptr;
    int count_ = 0;
};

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

bool CupsEnumerate(std::vector<PrinterQueueInfo>* queues) {
    if (queues == nullptr) {
        return false;
    }
    queues->clear();
    if (!Cups().loaded) {
        return false;
    }
    CupsDests dests;
    for (int i = 0; i < dests.Count(); ++i) {
        const CupsDest& dest = dests.At(i);
        if (!dests.IsLocalQueue(dest)) {
            continue;
        }
        PrinterQueueInfo info;
        info.name = Utf8ToWide(dest.name);
        const char* uri = dests.Option(dest, "device-uri");
        info.portName = PortNameFromDeviceUri(uri != nullptr ? uri : "");
        const char* driver = dests.Option(dest, "printer-make-and-model");
        info.driverName = Utf8ToWide(driver != nullptr ? driver : "");
        queues->push_back(std::move(info));
    }
    return true;
}

bool CupsGetData(const QvxChar* queueName, const QvxChar* valueName, std::u16string* value) {
    if (queueName == nullptr || valueName == nullptr || value == nullptr || !Cups().loaded) {
        return false;
    }
    value->clear();
    const std::string queue = WideToUtf8(queueName);
    const std::string option = WideToUtf8(valueName);
    CupsDests dests;
    for (int i = 0; i < dests.Count(); ++i) {
        const CupsDest& dest = dests.At(i);
        if (!dests.IsLocalQueue(dest) || queue != dest.name) {
            continue;
        }
        const char* text = dests.Option(dest, option.c_str());
        if (text == nullptr) {
            return false;
        }
        *value = Utf8ToWide(text);
        return true;
    }
    return false;
}

const SpoolerFunctions kCupsSpooler = {CupsEnumerate, CupsGetData};

}  // namespace

const SpoolerFunctions* GetSystemSpooler() {
    return &kCupsSpooler;
}

bool EnumPrinterQueues(std::vector<PrinterQueueInfo>* queues) {
    return CupsEnumerate(queues);
}

bool GetPrinterQueueData(const QvxChar* queueName, const QvxChar* valueName, std::u16string* value) {
    return CupsGetData(queueName, valueName, value);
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
    if (!RegReadString(u"SOFTWARE\\TAVON\\Quorvex\\Spooler", valueName, &value)) {
        value = fallback;
    }
    return value.substr(0, 1);
}

}  // namespace qvx
