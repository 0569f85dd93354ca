// UTF-16 text that ends exactly where an unreadable page begins, so that reading one character
// past it faults instead of going unnoticed.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace qvxtest {

class GuardedText {
  public:
    // `length` characters of `fill`, not terminated, the last one just before the guard page.
    GuardedText(size_t length, char16_t fill) {
#if defined(_WIN32)
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        const size_t page = system.dwPageSize;
#else
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
#endif
        dataPages_ = (length * sizeof(char16_t) + page - 1) / page * page;
        size_ = dataPages_ + page;
#if defined(_WIN32)
        void* mapped = VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (mapped == nullptr)
            return;
        base_ = static_cast<uint8_t*>(mapped);
        DWORD old = 0;
        VirtualProtect(base_ + dataPages_, page, PAGE_NOACCESS, &old);
#else
        void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t*>(mapped);
        mprotect(base_ + dataPages_, page, PROT_NONE);
#endif
        text_ = reinterpret_cast<char16_t*>(base_ + dataPages_) - length;
        for (size_t i = 0; i < length; ++i)
            text_[i] = fill;
    }
    ~GuardedText() {
#if defined(_WIN32)
        if (base_ != nullptr)
            VirtualFree(base_, 0, MEM_RELEASE);
#else
        if (base_ != nullptr)
            munmap(base_, size_);
#endif
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // Null when the pages could not be mapped.
    const char16_t* get() const {
        return text_;
    }

  private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    size_t dataPages_ = 0;
    char16_t* text_ = nullptr;
};

}  // namespace qvxtest
