// Loading the fake service libraries through the library's own loader, from their Program Files
// folders ("full", "partial", "empty", "none").
#pragma once

#include <cstdlib>
#include <string>

#include "platform/loader.h"
#include "service/fake_control.h"
#include "service/port_setup_library.h"
#include "service/service_library.h"

namespace qvx {

inline void UseProgramFiles(const char* variant) {
    std::string folder = std::string(QVX_TEST_FAKE_ROOT) + "/" + variant;
    setenv("ProgramFiles", folder.c_str(), 1);
}

template <typename T>
T* FakeControl(Module module, const char* controlName, const char* resetName) {
    if (module == nullptr)
        return nullptr;
    if (auto reset = reinterpret_cast<void (*)()>(GetProcAddress(module, resetName)))
        reset();
    auto get = reinterpret_cast<T* (*)()>(GetProcAddress(module, controlName));
    return get != nullptr ? get() : nullptr;
}

// Loads the fake service of a variant and returns its freshly reset control block.
inline FakeSvtControl* LoadFakeService(const char* variant) {
    UnloadServiceLibrary();
    UseProgramFiles(variant);
    if (!LoadServiceLibrary())
        return nullptr;
    return FakeControl<FakeSvtControl>(gServiceApi.module, "FakeSvt_Control", "FakeSvt_Reset");
}

inline FakePsControl* LoadFakePortSetup() {
    UnloadPortSetupLibrary();
    UseProgramFiles("full");
    if (!LoadPortSetupLibrary())
        return nullptr;
    return FakeControl<FakePsControl>(gPortSetupApi.module, "FakePs_Control", "FakePs_Reset");
}

}  // namespace qvx
