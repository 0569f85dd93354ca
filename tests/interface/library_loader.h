// Loads the built library the way an application does, so that its process attach runs: on
// Windows Quorvex.dll by its plain export names, elsewhere libQuorvex.so by the Qvx_* names.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "quorvex/quorvex.h"

namespace qvxtest {

struct QuorvexLibrary {
    void* module = nullptr;
    decltype(&Qvx_Open) Open = nullptr;
    decltype(&Qvx_Close) Close = nullptr;
    decltype(&Qvx_Lock) Lock = nullptr;
    decltype(&Qvx_Unlock) Unlock = nullptr;
    decltype(&Qvx_SendReceive) SendReceive = nullptr;
    decltype(&Qvx_Ioctl) Ioctl = nullptr;
    decltype(&Qvx_RegisterCallback) RegisterCallback = nullptr;
    decltype(&Qvx_UnRegisterCallback) UnRegisterCallback = nullptr;
    decltype(&Qvx_SelectFeature) SelectFeature = nullptr;

#if defined(_WIN32)
    static std::string Path() {
        return std::string(QVX_TEST_LIB_DIR) + "/Quorvex.dll";
    }
#else
    static std::string Path() {
        return std::string(QVX_TEST_LIB_DIR) + "/libQuorvex.so";
    }
#endif

    bool Load() {
#if defined(_WIN32)
        module = reinterpret_cast<void*>(LoadLibraryA(Path().c_str()));
#else
        module = dlopen(Path().c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
        if (module == nullptr)
            return false;
        Bind(Open, "Qvx_Open");
        Bind(Close, "Qvx_Close");
        Bind(Lock, "Qvx_Lock");
        Bind(Unlock, "Qvx_Unlock");
        Bind(SendReceive, "Qvx_SendReceive");
        Bind(Ioctl, "Qvx_Ioctl");
        Bind(RegisterCallback, "Qvx_RegisterCallback");
        Bind(UnRegisterCallback, "Qvx_UnRegisterCallback");
        Bind(SelectFeature, "Qvx_SelectFeature");
        return Open && Close && Lock && Unlock && SendReceive && Ioctl && RegisterCallback &&
               UnRegisterCallback && SelectFeature;
    }

  private:
    template <typename F>
    void Bind(F& function, const char* name) {
#if defined(_WIN32)
        // The plain name, as the package's applications link it; it is the Qvx_* function.
        function = reinterpret_cast<F>(
            reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name + 4)));
        if (function !=
            reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name))))
            function = nullptr;
#else
        function = reinterpret_cast<F>(dlsym(module, name));
#endif
    }
};

}  // namespace qvxtest
