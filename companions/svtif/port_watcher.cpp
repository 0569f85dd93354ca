/*
 * Finds port changes by polling: a background thread compares each look at the port store with the
 * map kept from the look before, and sends the differences to the callback table. Start takes a
 * silent first look on the caller's thread before it makes the stop event and the thread. Stop
 * sets that event, which ends the thread's timed wait early, and then waits for the thread unless
 * it is itself running on it.
 */
#include "port_watcher.h"

#include <memory>
#include <vector>

#include "connection.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "port_settings.h"
#include "quorvex/abi/svtif.h"

namespace svt {

namespace {

constexpr uint32_t kLookIntervalMs = 2000;
constexpr uint32_t kStopWaitMs = 10000;

struct WatchRun {
    CPortWatcher* watcher;
    qvx::Handle stop;
};

// The extra character takes in the terminating zero that c_str() guarantees: a name of 4
// characters gives 10 bytes.
std::vector<uint8_t> NameBlock(const std::u16string& name) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.c_str());
    return std::vector<uint8_t>(bytes, bytes + (name.size() + 1) * sizeof(char16_t));
}

}  // namespace

CPortWatcher::~CPortWatcher() {
    Stop();
}

bool CPortWatcher::Start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (thread_ != 0)
        return true;
    // The ports that exist when the subscription starts are not news. Looked at first: the look
    // may run out of memory, and nothing of the thread is made yet.
    known_.clear();
    Look(true);
    const qvx::Handle stop = qvx::CreateEvent();
    std::unique_ptr<WatchRun> run(stop != 0 ? new (std::nothrow) WatchRun{this, stop} : nullptr);
    if (run == nullptr) {
        if (stop != 0)
            qvx::CloseHandle(stop);
        return false;
    }
    // Counted before the thread exists, because a thread that ended quickly could otherwise
    // subtract first and wrap the unsigned count.
    runningThreads_.fetch_add(1);
    thread_ = qvx::BeginThread(ThreadProc, run.get(), &threadId_);
    if (thread_ == 0) {
        runningThreads_.fetch_sub(1);
        qvx::CloseHandle(stop);
        return false;
    }
    run.release();  // the thread's now
    stop_ = stop;
    return true;
}

void CPortWatcher::Stop() {
    qvx::Handle thread = 0;
    qvx::Handle stop = 0;
    uint32_t threadId = 0;
    {
        // Handles are swapped out under the lock, so a second Stop finds zero and returns; the
        // long wait below runs without the lock.
        std::lock_guard<std::mutex> guard(mutex_);
        std::swap(thread, thread_);
        std::swap(stop, stop_);
        threadId = threadId_;
    }
    if (thread == 0)
        return;
    qvx::SetEvent(stop);
    // From its own delivery the thread just ends after this look.
    if (threadId != qvx::GetCurrentThreadId())
        qvx::WaitForSingleObject(thread, kStopWaitMs);
    qvx::CloseHandle(thread);
    qvx::CloseHandle(stop);
}

uint32_t CPortWatcher::ThreadProc(void* argument) {
    std::unique_ptr<WatchRun> run(static_cast<WatchRun*>(argument));
    // The wait is both the pause between looks and the stop signal; a result other than a timeout
    // ends the loop.
    while (qvx::WaitForSingleObject(run->stop, kLookIntervalMs) == qvx::kWaitTimeout)
        run->watcher->Look(false);
    // The thread's last use of the watcher, so a count of zero means that no watch thread will
    // touch it again.
    run->watcher->runningThreads_.fetch_sub(1);
    return 0;
}

bool CPortWatcher::DeviceFilePresent(const std::u16string& port) {
    CPortSettings settings;
    if (CPortSettings::Read(*store_, port.c_str(), 1, &settings) != 0)
        return false;
    if (settings.connectionType != kTypeUsb && settings.connectionType != kTypeLpt)
        return false;
    return CConnection::DevicePresent(settings.devicePath);
}

void CPortWatcher::Look(bool firstLook) {
    std::vector<std::u16string> ports;
    // A failed listing leaves known_ as it was; emptying it would report every port as added at
    // the next good look.
    if (store_->EnumPortNames(&ports) != 0)
        return;
    std::map<std::u16string, bool> now;
    std::vector<std::pair<uint32_t, std::u16string>> news;
    for (const std::u16string& port : ports) {
        bool present = DeviceFilePresent(port);
        now[port] = present;
        auto before = known_.find(port);
        if (before == known_.end()) {
            // A new port whose device is already there gives only the added event, since it has no
            // earlier state to compare.
            if (!firstLook)
                news.emplace_back(kEventPortAdded, port);
        } else if (present && !before->second) {
            news.emplace_back(kEventPortArrived, port);
        }
    }
    known_.swap(now);
    for (const auto& [code, port] : news)
        callbacks_->Call(kKindPortConfig, 0, code, {}, NameBlock(port));
}

}  // namespace svt
