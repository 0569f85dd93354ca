// Dynamic loading and the environment of Windows. Package paths are Windows paths already: they
// are expanded and loaded as they stand.
#include "platform/loader.h"

#include <shlobj.h>

#include <string>

#include "platform/abandoned_threads.h"
#include "platform/sync.h"
#include "platform/wide.h"
#include "platform/win/win32.h"

namespace qvx {
namespace {

// Asks for the size first, then expands, trying up to three times in case the environment changes.
// When that fails the text comes back unexpanded, so callers get no sign of the failure. source
// must not be null, as the fallback builds a string from it.
std::u16string ExpandToString(const QvxChar* source) {
    DWORD needed = ExpandEnvironmentStringsW(Win(source), nullptr, 0);
    std::u16string out;
    for (int attempt = 0; attempt < 3 && needed > 0; ++attempt) {
        out.assign(needed, u'\0');
        DWORD got = ExpandEnvironmentStringsW(Win(source), Win(out.data()), needed);
        if (got == 0)
            break;
        if (got <= needed) {
            // The system counts the terminating zero: for "C:\a" it reports 5, and 4 characters
            // are kept.
            out.resize(got - 1);
            return out;
        }
        needed = got;  // the environment grew in between
    }
    return std::u16string(source);
}

std::u16string WindowsPath(const QvxChar* packagePath) {
    std::u16string path = ExpandToString(packagePath);
    // Runs after the expansion, so slashes that came out of a variable's value are turned as well.
    for (QvxChar& c : path) {
        if (c == u'/')
            c = u'\\';
    }
    return path;
}

}  // namespace

std::string GetEnvironment(const char* name, const char* fallback) {
    // The name and, mostly, the value fit buffers on the stack: reading a variable allocates no
    // more than the POSIX getenv does (the string returned).
    wchar_t wideName[256];
    size_t length = 0;
    for (; name != nullptr && name[length] != 0; ++length) {
        // A name of 255 characters still fits with its zero; one of 256 gives the fallback.
        if (length + 1 >= sizeof wideName / sizeof wideName[0])
            return std::string(fallback);
        // Through unsigned char, so that a byte such as 0xE9 becomes 0x00E9 and is not
        // sign-extended to 0xFFE9.
        wideName[length] = wchar_t(static_cast<unsigned char>(name[length]));
    }
    wideName[length] = 0;
    wchar_t small[1024];
    DWORD got = GetEnvironmentVariableW(wideName, small, DWORD(sizeof small / sizeof small[0]));
    // A variable that is set but empty also reads as 0 characters, so it gives the fallback too.
    if (got == 0)
        return std::string(fallback);
    // On success the count leaves out the zero, otherwise it is the size needed with the zero. A
    // value of 1023 characters returns 1023 and is complete; one of 1024 returns 1025 and is read
    // again below.
    if (got < sizeof small / sizeof small[0])
        return WideToUtf8(std::u16string_view(Qvx(small), got));
    std::u16string value(got, u'\0');
    DWORD again = GetEnvironmentVariableW(wideName, Win(value.data()), got);
    if (again == 0 || again >= got)
        return std::string(fallback);
    value.resize(again);
    return WideToUtf8(value);
}

uint32_t ExpandEnvironmentStrings(const QvxChar* source, QvxChar* destination, uint32_t capacity) {
    if (source == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    std::u16string expanded = ExpandToString(source);
    if (destination != nullptr && capacity > 0)
        WideCopy(destination, capacity, expanded.c_str());
    // The size of the whole text with its zero, even when the copy was cut or no destination was
    // given: a result above capacity tells the caller how much room to bring.
    return uint32_t(expanded.size() + 1);
}

bool GetProgramFilesFolder(QvxChar* destination, size_t capacity) {
    // The environment first, as %ProgramFiles% in a package path is expanded; the shell's folder
    // when the variable is missing.
    std::string fromEnvironment = GetEnvironment("ProgramFiles");
    // By WideCopy's rule an exact fit counts as failure: "C:\Program Files" has 16 characters and
    // needs a capacity of 18 to return true.
    if (!fromEnvironment.empty())
        return WideCopy(destination, capacity, Utf8ToWide(fromEnvironment).c_str());
    wchar_t folder[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder))) {
        SetLastError(kErrorFileNotFound);
        return false;
    }
    return WideCopy(destination, capacity, Qvx(folder));
}

std::string NativeLibraryPath(const QvxChar* packagePath) {
    return WideToUtf8(WindowsPath(packagePath));
}

Module LoadLibrary(const QvxChar* packagePath) {
    if (packagePath == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::u16string path = WindowsPath(packagePath);
    // The library's own folder is searched for what it needs, not the caller's.
    HMODULE module = LoadLibraryExW(Win(path.c_str()), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Whatever the reason, a failed load is reported as file not found, including a library whose
    // own dependency is missing.
    if (module == nullptr)
        SetLastError(kErrorFileNotFound);
    return reinterpret_cast<Module>(module);
}

void* GetProcAddress(Module module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    // The leading :: picks the system's function; without it the name would mean this one.
    void* symbol = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
    if (symbol == nullptr)
        SetLastError(kErrorProcNotFound);
    return symbol;
}

// Takes a reference on the module that holds address, which the caller must give back. Null means
// there is nothing to give back, either because no module was found or because it is the program
// itself.
Module PinModuleOf(const void* address) {
    HMODULE module = nullptr;
    if (address == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module))
        return nullptr;
    if (module == GetModuleHandleW(nullptr)) {
        ::FreeLibrary(module);  // the program itself is never unloaded
        return nullptr;
    }
    return reinterpret_cast<Module>(module);
}

void FreeLibrary(Module module) {
    if (module == nullptr || DeferUnloadWhileAbandoned(module))
        return;
    UnloadModuleNow(module);
}

// Gives the reference back without asking about abandoned threads, unlike FreeLibrary.
void UnloadModuleNow(void* module) {
    ::FreeLibrary(static_cast<HMODULE>(module));
}

uint32_t GetModuleFileName(const void* addressInModule, QvxChar* destination, uint32_t capacity) {
    HMODULE module = nullptr;
    if (addressInModule == nullptr || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                          static_cast<LPCWSTR>(addressInModule), &module)) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    if (destination == nullptr || capacity == 0)
        return 0;
    DWORD got = GetModuleFileNameW(module, Win(destination), capacity);
    if (got == 0) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    // A result equal to capacity means the path was cut. A path of 10 characters returns 10 as a
    // success with capacity 11; with capacity 10 it also returns 10, but keeps 9 characters and
    // sets the error.
    if (got >= capacity) {
        destination[capacity - 1] = 0;
        SetLastError(kErrorInsufficientBuffer);
        return capacity;
    }
    return uint32_t(got);
}

}  // namespace qvx
