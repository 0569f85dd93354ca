// Watches the port configuration for the subscribers of callback kind 3 (handle 0): a port that
// appears in the port store is reported with kEventPortAdded, a USB or parallel port whose device
// file appears (the device was plugged in or switched on) with kEventPortArrived. The data block
// is the port's name, UTF-16 with its terminating zero. It looks every two seconds while there is
// a subscriber; the look made when the watch starts only learns what is there.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "callback_table.h"
#include "platform/types.h"
#include "port_store.h"

namespace svt {

class CPortWatcher {
  public:
    CPortWatcher(CPortStore* store, CCallbackTable* callbacks) : store_(store), callbacks_(callbacks) {}
    virtual ~CPortWatcher();
    CPortWatcher(const CPortWatcher&) = delete;
    CPortWatcher& operator=(const CPortWatcher&) = delete;

    // Starts the watch when it is not running. False when the thread cannot be started.
    bool Start();
    // Stops it. Must not be called from the watcher's own callback delivery.
    void Stop();
    // True until the last watch thread has returned (also one that Stop gave up waiting for).
    bool Running() const { return runningThreads_.load() != 0; }

  private:
    static uint32_t ThreadProc(void* argument);
    void Run();
    void Look(bool firstLook);
    bool DeviceFilePresent(const std::u16string& port);

    CPortStore* const store_;
    CCallbackTable* const callbacks_;
    std::mutex mutex_;
    qvx::Handle thread_ = 0;
    qvx::Handle stop_ = 0;
    uint32_t threadId_ = 0;
    std::atomic<uint32_t> runningThreads_{0};
    std::map<std::u16string, bool> known_;  // port name -> its device file was present
};

}  // namespace svt
