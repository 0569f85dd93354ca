// Loads the built libQuorvex.so the way an application does, so that its process attach runs.
#pragma once

#include <dlfcn.h>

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

    static std::string Path() { return std::string(QVX_TEST_LIB_DIR) + "/libQuorvex.so"; }

    bool Load() {
        module = dlopen(Path().c_str(), RTLD_NOW | RTLD_LOCAL);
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
        function = reinterpret_cast<F>(dlsym(module, name));
    }
};

}  // namespace qvxtest
