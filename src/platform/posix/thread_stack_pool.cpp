#include "platform/posix/thread_stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace qvx {
namespace {

size_t PageBytes() {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

void* ThreadStack::Bottom() const {
    return static_cast<char*>(mapping) + PageBytes();
}

size_t ThreadStack::StackBytes() const {
    return bytes - PageBytes();
}

namespace {

// Made on first use and never destroyed: threads may give a stack back after the statics went.
std::atomic<CThreadStackPool*> gPool{nullptr};

}  // namespace

CThreadStackPool& CThreadStackPool::Instance() {
    static CThreadStackPool* pool = [] {
        auto* made = new CThreadStackPool;
        gPool.store(made);
        return made;
    }();
    return *pool;
}

bool CThreadStackPool::Take(ThreadStack* stack) {
    Reap();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!pooled_.empty()) {
            *stack = pooled_.back();
            pooled_.pop_back();
            return true;
        }
    }
    const size_t bytes = kStackBytes + PageBytes();
    void* mapping =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    // The lowest page is the guard: a thread that overruns its stack faults there instead of
    // writing into whatever mapping lies below.
    if (mprotect(mapping, PageBytes(), PROT_NONE) != 0) {
        munmap(mapping, bytes);
        return false;
    }
    stack->mapping = mapping;
    stack->bytes = bytes;
    return true;
}

void CThreadStackPool::Cool(const ThreadStack& stack) {
    const size_t page = PageBytes();
    char* const bottom = static_cast<char*>(stack.Bottom());
    const size_t coolPages = (stack.StackBytes() - kWarmBytes) / page;
    // Which pages below the warm top a thread touched: asking costs a walk of the page table,
    // giving back costs a TLB flush on every core of the process, so only a stack that went
    // deeper than the warm top pays for it.
    unsigned char resident[kStackBytes / 4096];
    const size_t asked = coolPages < sizeof resident ? coolPages : sizeof resident;
    if (mincore(bottom, asked * page, resident) != 0) {
        madvise(bottom, coolPages * page, MADV_DONTNEED);
        return;
    }
    for (size_t i = 0; i < asked; ++i) {
        if ((resident[i] & 1) != 0) {
            madvise(bottom + i * page, (coolPages - i) * page, MADV_DONTNEED);
            return;
        }
    }
}

void CThreadStackPool::Unmap(const ThreadStack& stack) {
    munmap(stack.mapping, stack.bytes);
}

void CThreadStackPool::Give(const ThreadStack& stack) {
    if (stack.mapping == nullptr)
        return;
    Cool(stack);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (pooled_.size() < kMostPooledStacks) {
            try {
                pooled_.push_back(stack);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    Unmap(stack);
}

void CThreadStackPool::Retire(pthread_t thread, const ThreadStack& stack) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            retired_.push_back({thread, stack});
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    // No room to remember it: the thread goes on detached and its stack stays mapped for good,
    // which is safe; using it again while the thread may still run on it is not.
    pthread_detach(thread);
}

void CThreadStackPool::Reap() {
    ThreadStack ended[8];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (size_t i = 0; i < retired_.size() && count < sizeof ended / sizeof ended[0];) {
            if (pthread_tryjoin_np(retired_[i].thread, nullptr) == 0) {
                ended[count++] = retired_[i].stack;
                retired_[i] = retired_.back();
                retired_.pop_back();
            } else {
                ++i;
            }
        }
    }
    for (size_t i = 0; i < count; ++i)
        Give(ended[i]);
}

void CThreadStackPool::ReleasePooled() {
    std::vector<ThreadStack> pooled;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pooled.swap(pooled_);
    }
    for (const ThreadStack& stack : pooled)
        Unmap(stack);
}

void CThreadStackPool::ReleaseIfMade() {
    if (CThreadStackPool* pool = gPool.load())
        pool->ReleasePooled();
}

size_t CThreadStackPool::PooledCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pooled_.size();
}

size_t CThreadStackPool::RetiredCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return retired_.size();
}

}  // namespace qvx
