// One configured device as this process uses it: the one connection that all handles of the
// process share, the port lock, the power state and the delivery of what happens to the clients.
//
// Threads: an I/O thread keeps the connection (connects, reads, notices a loss and re-connects in
// the background) and an event thread calls the clients' callbacks in the order things happened,
// without any lock of the device held. Senders write on their own threads, one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callback_table.h"
#include "client.h"
#include "connection.h"
#include "device_share.h"
#include "io_wait.h"
#include "platform/types.h"
#include "port_settings.h"

namespace svt {

class CDevice : public std::enable_shared_from_this<CDevice> {
  public:
    // store is read again when the connection is re-opened on request (the port's settings may
    // have changed); openMode is the one of the first client.
    CDevice(std::u16string name, const CPortSettings& settings, uint32_t openMode, const CPortStore* store,
            CCallbackTable* callbacks);
    virtual ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // Opens the shared files, tries the first connection (so that the power state is known when
    // Open returns) and starts the threads. False when the threads cannot be started.
    bool Start();
    // Stops the threads. A thread that is the caller, or that is stuck in a client's callback, is
    // left to end on its own; it keeps the device alive until then.
    void Stop();

    const std::u16string& Name() const { return name_; }
    CPortSettings Settings();

    void AddClient(uint64_t handle);
    // Also gives back the port lock when that client still holds it.
    void RemoveClient(uint64_t handle);
    size_t ClientCount();

    uint32_t Lock(uint64_t handle);
    uint32_t Unlock(uint64_t handle, bool sendsRunning);
    bool HoldsLock(uint64_t handle);
    // True when a client other than handle holds the lock.
    bool LockedByOther(uint64_t handle);

    uint32_t Send(CClient& client, uint32_t operationId, uint32_t timeoutMs, uint32_t length,
                  const uint8_t* data, uint32_t* sent);

    uint32_t Power();
    uint32_t Verdict();
    void SetVerdict(uint64_t from, uint32_t verdict);
    // Relays values to every other client of the device, in this and other processes.
    void Relay(uint64_t from, const std::vector<uint32_t>& values);

    // Drops the connection and connects again at once (reported as power off, then on).
    void Reopen();
    // When the device is not connected, tries again now instead of at the next interval.
    void RetryNow();

  private:
    struct Event {
        uint32_t kind;
        uint32_t code;
        std::vector<uint32_t> values;
        std::vector<uint8_t> data;
        uint64_t except;  // 0, or the client that caused it and is not told
    };

    static uint32_t IoThreadProc(void* argument);
    static uint32_t EventThreadProc(void* argument);
    void IoLoop();
    void EventLoop();
    void TryConnect();
    void ReadSettingsAgain();
    void WaitForRetry();
    void ReadFromDevice(const std::shared_ptr<CConnection>& connection);
    void LoseConnection(const std::shared_ptr<CConnection>& connection);
    void TakePeerNotices();
    void Wake();
    void SetPowerLocked(uint32_t power, std::vector<Event>* events);
    void Post(Event event);
    void PostAll(std::vector<Event>& events);
    void PostLockChange(uint64_t holder, uint32_t change);
    // The lock between processes, as the lock owner and the unlocked sends need it (mutex_ held).
    bool TakeProcessLockLocked();
    void ReleaseProcessLockLocked();
    std::shared_ptr<CConnection> CurrentConnection();
    // Waits until no other sender writes; false with the reason in *result.
    bool BecomeSender(const std::shared_ptr<CConnection>& connection, const SendOperation& operation,
                      uint32_t timeoutMs, uint32_t* result);
    void EndSender();
    uint32_t WriteAll(const std::shared_ptr<CConnection>& connection, const SendOperation& operation,
                      uint32_t timeoutMs, uint32_t length, const uint8_t* data, uint32_t* sent);

    const std::u16string name_;
    const uint32_t openMode_;
    const CPortStore* const store_;
    CCallbackTable* const callbacks_;
    CDeviceShare share_;
    bool shareOpen_ = false;

    std::mutex mutex_;  // guards everything below except the send mutex
    CPortSettings settings_;
    std::shared_ptr<CConnection> connection_;
    uint32_t power_;
    uint64_t lockOwner_ = 0;
    uint32_t lockCount_ = 0;
    // Sends of clients without the port lock: while one runs this process holds the lock between
    // processes, so that no other process's client takes the device in the middle of it.
    uint32_t unlockedSends_ = 0;
    std::vector<uint64_t> clients_;
    // Waiting for the event thread. Client notices (every Lock and Unlock of every client sends
    // one) wait apart and go only when no other event waits, so that power, connection and
    // received bytes never queue behind them; a lock change replaces the lock change still
    // waiting (only the latest lock state matters to its receivers), and relayed notices beyond
    // kNoticeLimit are dropped, so a busy port keeps the queue short.
    // Lists, not deques: a deque holds a block of its own even while empty, and a port's queues
    // are empty nearly all the time (an event is taken as soon as the event thread wakes).
    static constexpr size_t kNoticeLimit = 1024;
    std::list<Event> events_;
    std::list<Event> notices_;
    bool stopping_ = false;
    bool reopenRequested_ = false;
    bool retryRequested_ = false;
    uint32_t nextAttemptTick_ = 0;

    // One sender writes at a time, so transfers never interleave.
    std::mutex senderMutex_;
    std::condition_variable senderDone_;
    bool senderActive_ = false;

    CIoWait ioWait_;
    qvx::Handle ioThread_ = 0;
    qvx::Handle eventThread_ = 0;
    uint32_t ioThreadId_ = 0;
    uint32_t eventThreadId_ = 0;
    qvx::Handle eventReady_ = 0;
    qvx::Handle eventStop_ = 0;
};

}  // namespace svt
