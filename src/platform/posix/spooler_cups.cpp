// The spooler of POSIX systems: CUPS, loaded at run time.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "platform/spooler.h"
#include "platform/wide.h"

namespace qvx {

namespace {

// The part of the CUPS client ABI used here (stable since CUPS 1.1).
struct CupsOption {
    char* name;
    char* value;
};
// libcups fills these structures and the code reads them directly, so the order and types of the
// members must match the library's.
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

// A bit of the "printer-type" option, tested in IsLocalQueue.
constexpr unsigned kCupsPrinterRemote = 0x0002;

// The pointers may be used only when loaded is true; after a partial lookup some can be set while
// it is false.
struct CupsLibrary {
    GetDests2Fn getDests2 = nullptr;
    FreeDestsFn freeDests = nullptr;
    GetOptionFn getOption = nullptr;
    bool loaded = false;
};

// Loaded once and kept for the life of the process: unloading libcups under a running
// client thread would be fatal, and it costs nothing to keep.
const CupsLibrary& Cups() {
    // The language runs this initializer once, even when threads make the first call together. A
    // failed load is remembered as well: a libcups installed later is not noticed until the
    // process restarts.
    static const CupsLibrary library = [] {
        CupsLibrary lib;
        void* module = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            return lib;
        }
        lib.getDests2 = reinterpret_cast<GetDests2Fn>(dlsym(module, "cupsGetDests2"));
        lib.freeDests = reinterpret_cast<FreeDestsFn>(dlsym(module, "cupsFreeDests"));
        lib.getOption = reinterpret_cast<GetOptionFn>(dlsym(module, "cupsGetOption"));
        // A library that lacks one of the three functions counts as absent.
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
            // A null connection means the default server.
            count_ = cups.getDests2(nullptr, &dests_);
            // Keeps Count() at 0 whenever there is no array, so loops never reach At() with a null
            // pointer.
            if (count_ < 0 || dests_ == nullptr) {
                count_ = 0;
            }
        }
    }
    ~CupsDests() {
        // This frees the strings along with the array, so names and option texts must be copied
        // before the object goes out of scope.
        if (dests_ != nullptr) {
            Cups().freeDests(count_, dests_);
        }
    }
    // A copy would free the same array twice.
    CupsDests(const CupsDests&) = delete;
    CupsDests& operator=(const CupsDests&) = delete;

    int Count() const { return count_; }
    // Not range-checked: i must be below Count().
    const CupsDest& At(int i) const { return dests_[i]; }
    const char* Option(const CupsDest& dest, const char* name) const {
        return Cups().getOption(name, dest.numOptions, dest.options);
    }
    bool IsLocalQueue(const CupsDest& dest) const {
        // An instance is a saved set of options for a queue, not a queue of its own; listing it
        // would repeat the name.
        if (dest.name == nullptr || dest.instance != nullptr) {
            return false;
        }
        const char* type = Option(dest, "printer-type");
        // The type is a decimal bit mask: "6" has bit 2 set and is remote, "4" is local. A missing
        // type counts as local.
        return type == nullptr || (std::strtoul(type, nullptr, 10) & kCupsPrinterRemote) == 0;
    }

  private:
    CupsDest* dests_ = nullptr;
    int count_ = 0;
};

bool CupsEnumerate(std::vector<PrinterQueueInfo>* queues) {
    if (queues == nullptr) {
        return false;
    }
    queues->clear();
    // False means no usable libcups; a server without queues gives true and an empty list.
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
    // From here on a failure leaves *value empty; the failures above leave it untouched.
    value->clear();
    const std::string queue = WideToUtf8(queueName);
    const std::string option = WideToUtf8(valueName);
    CupsDests dests;
    for (int i = 0; i < dests.Count(); ++i) {
        const CupsDest& dest = dests.At(i);
        // Names are compared exactly, including case.
        if (!dests.IsLocalQueue(dest) || queue != dest.name) {
            continue;
        }
        // The value name is used unchanged as the CUPS option name.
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

// Never null, even without libcups: the functions in the table then return false.
const SpoolerFunctions* GetSystemSpooler() {
    return &kCupsSpooler;
}

}  // namespace qvx
