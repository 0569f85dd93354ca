// A second process for the lock tests: opens a device through libSVTIF.so, locks it, prints the
// lock result as one hex line and holds the lock until its standard input ends.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "quorvex/abi/svtif.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == nullptr)
        return 3;
    auto initialize = reinterpret_cast<SvtInitializeFn>(dlsym(library, "SVT_Initialize"));
    auto terminate = reinterpret_cast<SvtTerminateFn>(dlsym(library, "SVT_Terminate"));
    auto open = reinterpret_cast<SvtOpenFn>(dlsym(library, "SVT_Open"));
    auto close = reinterpret_cast<SvtCloseFn>(dlsym(library, "SVT_Close"));
    auto lock = reinterpret_cast<SvtLockFn>(dlsym(library, "SVT_Lock"));
    auto unlock = reinterpret_cast<SvtUnlockFn>(dlsym(library, "SVT_Unlock"));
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
