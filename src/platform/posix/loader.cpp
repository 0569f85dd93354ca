/*
 * Turns package paths into POSIX paths and puts dlopen, dlsym, dlclose and dladdr behind
 * Win32-style calls. A path goes through variable expansion, slash conversion and renaming before
 * dlopen sees it. A failed dlopen or dlsym leaves a code for GetLastError. A reference from
 * LoadLibrary or PinModuleOf goes back through FreeLibrary, which closes it at once unless
 * abandoned threads put the unload off.
 */
#include "platform/loader.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

#include "platform/abandoned_threads.h"
#include "platform/sync.h"
#include "platform/wide.h"

namespace qvx {

std::string GetEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value == nullptr || *value == 0) ? std::string(fallback) : std::string(value);
}

// Works in one pass: an inserted value is not scanned again, so percent signs inside it stay
// literal. A null source gives an empty string.
static std::u16string ExpandToString(const QvxChar* source) {
    std::u16string out;
    const QvxChar* p = source;
    while (p != nullptr && *p != 0) {
        if (*p == u'%') {
            const QvxChar* end = p + 1;
            while (*end != 0 && *end != u'%')
                ++end;
            // Without a closing % or with nothing between the two, only this one % is copied, and
            // the next % may open a reference itself.
            if (*end == u'%' && end > p + 1) {
                std::string name = WideToUtf8(std::u16string_view(p + 1, size_t(end - p - 1)));
                const char* value = std::getenv(name.c_str());
                if (name == "ProgramFiles" && (value == nullptr || *value == 0))
                    value = "/opt";
                // An unknown name also falls through to copying just the opening %. With NOPE
                // unset, "%NOPE%HOME%" thus becomes "%NOPE" followed by the value of HOME.
                if (value != nullptr) {
                    out += Utf8ToWide(value);
                    p = end + 1;
                    continue;
                }
            }
        }
        out.push_back(*p++);
    }
    return out;
}

uint32_t ExpandEnvironmentStrings(const QvxChar* source, QvxChar* destination, uint32_t capacity) {
    if (source == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    std::u16string expanded = ExpandToString(source);
    if (destination != nullptr && capacity > 0)
        WideCopy(destination, capacity, expanded.c_str());
    // The full size is returned even when the copy was cut or destination is null, so a caller can
    // measure first.
    return uint32_t(expanded.size() + 1);
}

bool GetProgramFilesFolder(QvxChar* destination, size_t capacity) {
    std::u16string folder = Utf8ToWide(GetEnvironment("ProgramFiles", "/opt"));
    return WideCopy(destination, capacity, folder.c_str());
}

// With ProgramFiles unset, "%ProgramFiles%\TAVON\Sorvent\SVTIF.DLL" gives
// "/opt/TAVON/Sorvent/libSVTIF.so". The case of folders and stem is kept, which matters on
// case-sensitive file systems.
std::string NativeLibraryPath(const QvxChar* packagePath) {
    std::string path = WideToUtf8(ExpandToString(packagePath));
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    // Collapse doubled slashes that joining folder and name may leave.
    std::string clean;
    for (char c : path) {
        if (!(c == '/' && !clean.empty() && clean.back() == '/'))
            clean.push_back(c);
    }
    size_t slash = clean.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : clean.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? clean : clean.substr(slash + 1);
    // Longer than 4, so that a bare ".dll" does not turn into "lib.so".
    if (file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".dll") == 0) {
        file = "lib" + file.substr(0, file.size() - 4) + ".so";
    }
    return folder + file;
}

Module LoadLibrary(const QvxChar* packagePath) {
    if (packagePath == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::string path = NativeLibraryPath(packagePath);
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the module's symbols out of the lookups of libraries loaded later.
    Module module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        SetLastError(kErrorFileNotFound);
    return module;
}

void* GetProcAddress(Module module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    void* symbol = dlsym(module, name);
    if (symbol == nullptr)
        SetLastError(kErrorProcNotFound);
    return symbol;
}

// The file name of the module that holds address, or null. Every thread start and every callback
// delivery asks this: dladdr, which also looks for the nearest symbol, costs microseconds under
// the loader's lock, while the C library's object lookup (where it has one) costs nanoseconds and
// takes no lock.
static const char* ModuleFileOf(const void* address) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 35)
    dl_find_object found;
    if (_dl_find_object(const_cast<void*>(address), &found) == 0)
        return found.dlfo_link_map != nullptr ? found.dlfo_link_map->l_name : nullptr;
#endif
    Dl_info info;
    return dladdr(address, &info) != 0 ? info.dli_fname : nullptr;
}

Module PinModuleOf(const void* address) {
    if (address == nullptr)
        return nullptr;
    const char* file = ModuleFileOf(address);
    // The main program (an empty name from the object lookup; its own path from dladdr, which
    // dlopen does not find as a library) is never unloaded and needs no pin.
    if (file == nullptr || file[0] == '\0')
        return nullptr;
    // RTLD_NOLOAD maps nothing new: it adds a reference to a module that is already loaded, or
    // gives null.
    return dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
}

void FreeLibrary(Module module) {
    if (module != nullptr && !DeferUnloadWhileAbandoned(module))
        UnloadModuleNow(module);
}

// Closes without asking about abandoned threads; FreeLibrary makes that check first.
void UnloadModuleNow(void* module) {
    dlclose(module);
}

uint32_t GetModuleFileName(const void* addressInModule, QvxChar* destination, uint32_t capacity) {
    Dl_info info;
    if (addressInModule == nullptr || dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    char resolved[4096];
    // Resolves links and relative parts; if that fails, the loader's own name for the module is
    // used.
    const char* name = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    std::u16string wide = Utf8ToWide(name);
    if (destination == nullptr || capacity == 0)
        return 0;
    WideCopy(destination, capacity, wide.c_str());
    // A path of exactly capacity characters leaves no room for the zero: with capacity 10, 9
    // characters return 9, while 10 are cut and return 10 with the error set.
    if (wide.size() >= capacity) {
        SetLastError(kErrorInsufficientBuffer);
        return capacity;
    }
    return uint32_t(wide.size());
}

}  // namespace qvx
