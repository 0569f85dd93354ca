#include "support/fault_seam.h"

#if defined(_WIN32)
#include <windows.h>

#include <psapi.h>
#else
#include <execinfo.h>
#include <link.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <new>

namespace qvxtest {
namespace {

constexpr int kNotArmed = -1;

// Plain atomics only: these are read inside operator new, which must not allocate.
std::atomic<int> gArmed{kNotArmed};
std::atomic<uint64_t> gNth{0};
std::atomic<uint64_t> gCounted{0};
std::atomic<bool> gFired{false};
std::atomic<bool> gEveryThread{false};
std::atomic<const void*> gArmingThread{nullptr};
std::atomic<uintptr_t> gModuleBegin{0};
std::atomic<uintptr_t> gModuleEnd{0};
std::atomic<bool> gBacktrace{false};

// An address that differs between threads and lives as long as its thread.
const void* ThisThread() {
    static thread_local char marker;
    return &marker;
}

bool InModule(const void* address) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    const uintptr_t end = gModuleEnd.load(std::memory_order_relaxed);
    return end == 0 || (at >= gModuleBegin.load(std::memory_order_relaxed) && at < end);
}

bool Decide(Fault fault, const void* caller) {
    if (gArmed.load(std::memory_order_acquire) != int(fault))
        return false;
    if (!InModule(caller))
        return false;
    if (!gEveryThread.load(std::memory_order_relaxed) && gArmingThread.load() != ThisThread())
        return false;
    if (gCounted.fetch_add(1) + 1 != gNth.load())
        return false;
    gFired.store(true);
#if !defined(_WIN32)
    if (gBacktrace.load()) {
        // Where the failing call was made, for finding the code that mishandles it.
        void* frames[32];
        const int count = backtrace(frames, 32);
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
        (void)!write(STDERR_FILENO, "--\n", 3);
    }
#endif
    return true;
}

#if !defined(_WIN32)
struct ModuleSearch {
    uintptr_t address;
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

// The executable segment of the loaded object that holds the address.
int FindModule(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0)
            continue;
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        if (search->address >= begin && search->address < begin + segment.p_memsz) {
            search->begin = begin;
            search->end = begin + segment.p_memsz;
            return 1;
        }
    }
    return 0;
}

#endif

}  // namespace

bool FaultSeam::LimitToModuleOf(const void* address) {
    // No address names no module (Windows would hand back the program's own for it).
    if (address == nullptr)
        return false;
#if defined(_WIN32)
    HMODULE module = nullptr;
    MODULEINFO info = {};
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module) ||
        !GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info))
        return false;
    gModuleBegin.store(reinterpret_cast<uintptr_t>(info.lpBaseOfDll));
    gModuleEnd.store(reinterpret_cast<uintptr_t>(info.lpBaseOfDll) + info.SizeOfImage);
    return true;
#else
    ModuleSearch search{reinterpret_cast<uintptr_t>(address)};
    if (dl_iterate_phdr(&FindModule, &search) == 0)
        return false;
    gModuleBegin.store(search.begin);
    gModuleEnd.store(search.end);
    return true;
#endif
}

void FaultSeam::Arm(Fault fault, uint64_t nth, bool everyThread) {
    gArmed.store(kNotArmed);
    gCounted.store(0);
    gFired.store(false);
    gNth.store(nth);
    gEveryThread.store(everyThread);
    gArmingThread.store(ThisThread());
    gBacktrace.store(std::getenv("QVX_FAULT_BACKTRACE") != nullptr);
    gArmed.store(int(fault), std::memory_order_release);
}

void FaultSeam::Disarm() {
    gArmed.store(kNotArmed);
}

uint64_t FaultSeam::Counted() {
    return gCounted.load();
}

bool FaultSeam::Fired() {
    return gFired.load();
}

}  // namespace qvxtest

// The platform layer's question, from any copy of it in the process (on Windows the copies find
// it among the executable's exports).
#if defined(_WIN32)
#define QVX_HOOK_EXPORT extern "C" __declspec(dllexport)
#else
#define QVX_HOOK_EXPORT extern "C" __attribute__((visibility("default")))
#endif
QVX_HOOK_EXPORT uint32_t QvxFaultHook(uint32_t point, const void* module) {
    using qvxtest::Fault;
    switch (point) {
        case 1:
            return qvxtest::Decide(Fault::kEventCreation, module) ? 1 : 0;
        case 2:
            return qvxtest::Decide(Fault::kThreadStart, module) ? 1 : 0;
        default:
            return 0;
    }
}

// The global allocation functions of the process. The caller's return address tells which module
// allocates. The deletes are replaced with them so that a sanitizer sees malloc paired with free.
namespace {

void* Allocate(std::size_t size, const void* caller, bool nothrow) {
    if (qvxtest::Decide(qvxtest::Fault::kAllocation, caller) ||
        (nothrow && qvxtest::Decide(qvxtest::Fault::kNothrowAllocation, caller)))
        return nullptr;
    return std::malloc(size != 0 ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = Allocate(size, __builtin_return_address(0), false);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t size) {
    void* p = Allocate(size, __builtin_return_address(0), false);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, __builtin_return_address(0), true);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, __builtin_return_address(0), true);
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
