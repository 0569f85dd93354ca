/*
 * Keeps a count of abandoned threads and a list of module handles under one mutex, so that testing
 * the count and queueing an unload are a single step. The thread whose return brings the count to
 * zero takes the whole list and unloads it.
 */
#include "platform/abandoned_threads.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "platform/thread.h"

namespace qvx {
namespace {

struct AbandonedThreads {
    std::mutex mutex;
    uint32_t running = 0;
    // A module put off twice is listed twice, since each entry stands for one loader reference.
    std::vector<void*> deferred;
};

AbandonedThreads& Abandoned() {
    static AbandonedThreads* abandoned = new AbandonedThreads;  // never destroyed: threads outlive statics
    return *abandoned;
}

}  // namespace

void CountAbandonedThread() {
    AbandonedThreads& a = Abandoned();
    std::lock_guard<std::mutex> count(a.mutex);
    ++a.running;
}

void UncountAbandonedThread() {
    AbandonedThreads& a = Abandoned();
    std::lock_guard<std::mutex> count(a.mutex);
    --a.running;
}

void AbandonedThreadReturned() {
    // Unloading can run a library's termination code, which may call back into these functions, so
    // the list is taken under the lock and unloaded after its release.
    std::vector<void*> unload;
    {
        AbandonedThreads& a = Abandoned();
        std::lock_guard<std::mutex> guard(a.mutex);
        if (a.running > 0 && --a.running == 0)
            unload.swap(a.deferred);
    }
    for (void* module : unload)
        UnloadModuleNow(module);
}

uint32_t AbandonedThreadCount() {
    AbandonedThreads& a = Abandoned();
    std::lock_guard<std::mutex> guard(a.mutex);
    return a.running;
}

bool DeferUnloadWhileAbandoned(void* module) {
    AbandonedThreads& a = Abandoned();
    std::lock_guard<std::mutex> guard(a.mutex);
    if (a.running == 0)
        return false;
    try {
        a.deferred.push_back(module);
    } catch (const std::bad_alloc&) {
        // No room to remember it: it stays loaded for good, which is safe; unloading is not.
    }
    return true;
}

}  // namespace qvx
