/*
 * Implements Windows-style module and environment calls on the POSIX dynamic loader. A package
 * path has its %name% parts expanded, then its separators and file name converted, before dlopen
 * sees it. Handles are dlopen's own and go back through FreeLibrary, which may leave the unload to
 * the bookkeeping of abandoned threads.
 */
#include "platform/loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "platform/sync.h"
#include "platform/thread_internal.h"
#include "platform/wide.h"

namespace qvx {

// An empty variable counts as unset. fallback must not be null.
std::string GetEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value == nullptr || *value == 0) ? std::string(fallback) : std::string(value);
}

// Inserted values are not scanned again. A name without a variable stays as written, and the scan
// goes on just after its first percent sign, so its closing one may open the next name: with A
// unset and B set to 1, %A%B% becomes %A1.
static std::u16string ExpandToString(const QvxChar* source) {
    std::u16string out;
    const QvxChar* p = source;
    while (p != nullptr && *p != 0) {
        if (*p == u'%') {
            const QvxChar* end = p + 1;
            while (*end != 0 && *end != u'%')
                ++end;
            if (*end == u'%' && end > p + 1) {
                std::string name = WideToUtf8(std::u16string_view(p + 1, size_t(end - p - 1)));
                const char* value = std::getenv(name.c_str());
                if (name == "ProgramFiles" && (value == nullptr || *value == 0))
                    value = "/opt";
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
    // The size needed with the terminator, whatever was copied: 4 for "abc". A result above
    // capacity means that the buffer was too small.
    return uint32_t(expanded.size() + 1);
}

bool GetProgramFilesFolder(QvxChar* destination, size_t capacity) {
    std::u16string folder = Utf8ToWide(GetEnvironment("ProgramFiles", "/opt"));
    return WideCopy(destination, capacity, folder.c_str());
}

// With ProgramFiles unset, %ProgramFiles%\A\\b.DLL becomes /opt/A/libb.so. Other file names keep
// their form, as does a bare ".dll".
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
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. Every dlopen
    // failure is reported as file not found.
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

// RTLD_NOLOAD loads nothing: it takes one more reference to the module already holding address,
// which keeps it loaded until that reference is given back.
Module PinModuleOf(const void* address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0')
        return nullptr;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

void FreeLibrary(Module module) {
    // Once deferred, the reference belongs to the waiting list; closing it here too would drop it
    // twice.
    if (module != nullptr && !DeferUnloadWhileAbandoned(module))
        dlclose(module);
}

uint32_t GetModuleFileName(const void* addressInModule, QvxChar* destination, uint32_t capacity) {
    Dl_info info;
    if (addressInModule == nullptr || dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    char resolved[4096];
    const char* name = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    std::u16string wide = Utf8ToWide(name);
    if (destination == nullptr || capacity == 0)
        return 0;
    WideCopy(destination, capacity, wide.c_str());
    // The terminator needs room too: a path of 10 characters with capacity 10 returns 10 and sets
    // the error, so only a non-zero result below capacity means a complete path.
    if (wide.size() >= capacity) {
        SetLastError(kErrorInsufficientBuffer);
        return capacity;
    }
    return uint32_t(wide.size());
}

}  // namespace qvx
