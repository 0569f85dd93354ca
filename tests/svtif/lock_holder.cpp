// A second process for the lock tests: opens a device through the service library (libSVTIF.so,
// SVTIF.DLL), locks it, prints the lock result as one hex line and holds the lock until its
// standard input ends.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>

#include "quorvex/abi/svtif.h"

namespace {

#if defined(_WIN32)
void* Load(const char* path) {
    return reinterpret_cast<void*>(LoadLibraryA(path));
}
template <typename F>
F Find(void* library, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
}
#else
void* Load(const char* path) {
    return dlopen(path, RTLD_NOW);
}
template <typename F>
F Find(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    void* library = Load(argv[1]);
    if (library == nullptr)
        return 3;
    auto initialize = Find<SvtInitializeFn>(library, "SVT_Initialize");
    auto terminate = Find<SvtTerminateFn>(library, "SVT_Terminate");
    auto open = Find<SvtOpenFn>(library, "SVT_Open");
    auto close = Find<SvtCloseFn>(library, "SVT_Close");
    auto lock = Find<SvtLockFn>(library, "SVT_Lock");
    auto unlock = Find<SvtUnlockFn>(library, "SVT_Unlock");
    if (!initialize || !terminate || !open || !close || !lock || !unlock || initialize() != 0)
        return 4;
    std::u16string device;
    for (const char* c = argv[2]; *c; ++c)
        device += char16_t(*c);
    uint64_t handle = 0;
    uint32_t result = open(u"", device.c_str(), u"XRN", 1, &handle);
    if (result == 0)
        result = lock(handle, 1000);
    printf("%08x\n", result);
    fflush(stdout);
    while (getchar() != EOF) {
    }
    if (handle != 0) {
        unlock(handle);
        close(handle);
    }
    terminate();
    return 0;
}
