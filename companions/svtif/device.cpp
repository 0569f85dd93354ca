/*
 * Runs one device for the clients of this process over a single shared connection. The I/O thread
 * connects, reads, takes notices of other processes and re-connects after a loss. Whatever it
 * finds becomes an event that Post queues and the event thread hands to the clients' callbacks.
 * Senders write on their own threads in turn, and report a broken connection through
 * LoseConnection, which wakes the I/O thread. The state they share is guarded by mutex_, which
 * Post takes itself, so events are gathered under the lock and posted after it is released.
 */
#include "device.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "quorvex/abi/svtif.h"

namespace svt {

namespace {

// The longest a blocked sender goes without looking again at cancellation, a dead connection and
// its time limit.
constexpr int kWriteSliceRealMs = 20;
constexpr size_t kReadBlock = 4096;
constexpr uint32_t kIoThreadStopMs = 10000;
constexpr uint32_t kEventThreadStopMs = 5000;
constexpr uint32_t kVerdictDue = 2;

// The signed difference keeps this right when the tick counter wraps: now 5 and target 0xFFFFFFFB
// differ by 10, so the target is reached. It holds while the two are less than 2^31 ms apart.
bool TickReached(uint32_t now, uint32_t target) {
    return int32_t(now - target) >= 0;
}

}  // namespace

CDevice::CDevice(std::u16string name, const CPortSettings& settings, uint32_t openMode,
                 const CPortStore* store, CCallbackTable* callbacks)
    : name_(std::move(name)),
      openMode_(openMode),
      store_(store),
      callbacks_(callbacks),
      settings_(settings),
      power_(kPowerOff) {}

CPortSettings CDevice::Settings() {
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_;
}

// The store is read without mutex_, so clients are not held up by it. The new settings take effect
// with the TryConnect that follows in IoLoop.
void CDevice::ReadSettingsAgain() {
    CPortSettings settings;
    // Settings that cannot be read (any more) leave the ones in use.
    if (CPortSettings::Read(*store_, name_.c_str(), openMode_, &settings) != kOk)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    settings_ = settings;
}

// The events are closed here and not in Stop, because a thread that Stop left behind may still use
// them. Each running thread owns a reference to the device, so this runs only after both have let
// go.
CDevice::~CDevice() {
    if (eventReady_ != 0)
        qvx::CloseHandle(eventReady_);
    if (eventStop_ != 0)
        qvx::CloseHandle(eventStop_);
}

// Needs the device to be owned by a shared_ptr already, because the threads get their references
// from shared_from_this.
bool CDevice::Start() {
    // A failure here does not fail Start: the lock then works only inside this process.
    shareOpen_ = share_.Open(name_);
    if (!ioWait_.Open())
        return false;
    eventReady_ = qvx::CreateEvent();
    eventStop_ = qvx::CreateEvent();
    if (eventReady_ == 0 || eventStop_ == 0)
        return false;
    TryConnect();
    {
        // Nobody has the device open yet: the first state is what Open reports, not news.
        std::lock_guard<std::mutex> guard(mutex_);
        // Only the queues are emptied. If eventReady_ was set by the first state, the event thread
        // wakes once, finds nothing and resets it.
        events_.clear();
        notices_.clear();
    }
    // Each thread gets its own reference on the heap and frees it when its loop ends. It is
    // deleted here only when the thread did not begin.
    auto* ioOwner = new (std::nothrow) std::shared_ptr<CDevice>(shared_from_this());
    auto* eventOwner = new (std::nothrow) std::shared_ptr<CDevice>(shared_from_this());
    if (ioOwner != nullptr)
        ioThread_ = qvx::BeginThread(IoThreadProc, ioOwner, &ioThreadId_);
    if (ioThread_ == 0)
        delete ioOwner;
    if (eventOwner != nullptr)
        eventThread_ = qvx::BeginThread(EventThreadProc, eventOwner, &eventThreadId_);
    if (eventThread_ == 0)
        delete eventOwner;
    if (ioThread_ == 0 || eventThread_ == 0) {
        // One of the two threads may be running already; Stop ends it and skips the handle that is
        // 0.
        Stop();
        return false;
    }
    return true;
}

void CDevice::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set before the threads are woken, so that whichever wakes finds it and leaves instead of
        // waiting again.
        stopping_ = true;
    }
    Wake();
    if (eventStop_ != 0)
        qvx::SetEvent(eventStop_);
    uint32_t self = qvx::GetCurrentThreadId();
    if (ioThread_ != 0) {
        // Stop may be called from a client's callback, thus on the event thread; waiting for
        // itself would only use up the whole limit.
        if (ioThreadId_ != self)
            qvx::WaitForSingleObject(ioThread_, kIoThreadStopMs);
        qvx::CloseHandle(ioThread_);
        ioThread_ = 0;
    }
    if (eventThread_ != 0) {
        if (eventThreadId_ != self)
            qvx::WaitForSingleObject(eventThread_, kEventThreadStopMs);
        qvx::CloseHandle(eventThread_);
        eventThread_ = 0;
    }
    std::shared_ptr<CConnection> connection;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        connection.swap(connection_);
        events_.clear();
        notices_.clear();
        lockOwner_ = 0;
        lockCount_ = 0;
        // Must follow the clearing of lockOwner_, which it tests. If unlocked sends still run, the
        // process lock stays until the last of them ends.
        ReleaseProcessLockLocked();
    }
    // Senders hold their own reference to the connection; marking it dead makes them give up with
    // kResultNotConnected.
    if (connection != nullptr)
        connection->MarkDead();
}

// ---- clients and the port lock ----

void CDevice::AddClient(uint64_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    clients_.push_back(handle);
}

void CDevice::RemoveClient(uint64_t handle) {
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), handle), clients_.end());
        if (lockOwner_ == handle) {
            lockOwner_ = 0;
            lockCount_ = 0;
            ReleaseProcessLockLocked();
            dropped = true;
        }
    }
    // Posted after the block above, because Post locks mutex_ again and a std::mutex cannot be
    // taken twice by one thread.
    if (dropped)
        PostLockChange(handle, kLockDroppedByClose);
}

size_t CDevice::ClientCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return clients_.size();
}

// The lock is counted per client: after two calls lockCount_ is 2, the first Unlock brings it to 1
// and the second frees the port. Only the first Lock and the last Unlock are told to others. An
// owner of 0 means that nobody holds it.
uint32_t CDevice::Lock(uint64_t handle) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (lockOwner_ == handle) {
            ++lockCount_;
            return kOk;
        }
        if (lockOwner_ != 0)
            return kResultLockedByOther;
        // Without a usable lock folder the lock still works among the clients of this process.
        if (!TakeProcessLockLocked())
            return kResultLockedByOther;
        lockOwner_ = handle;
        lockCount_ = 1;
    }
    PostLockChange(handle, kLockTakenByOther);
    return kOk;
}

uint32_t CDevice::Unlock(uint64_t handle, bool sendsRunning) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (lockOwner_ != handle)
            return kResultNotLocked;
        if (lockCount_ > 1) {
            --lockCount_;
            return kOk;
        }
        // Checked only for the last level: an inner Unlock leaves the port locked, so running
        // sends do not matter to it.
        if (sendsRunning)
            return kResultUnlockBusy;
        lockOwner_ = 0;
        lockCount_ = 0;
        ReleaseProcessLockLocked();
    }
    PostLockChange(handle, kLockReleasedByOther);
    return kOk;
}

// Both callers come here only while lockOwner_ is 0, so a running unlocked send is the one other
// reason why this process may hold the lock already.
bool CDevice::TakeProcessLockLocked() {
    // Without a usable lock folder the lock still works among the clients of this process. An
    // unlocked send of this process already holds it.
    return !shareOpen_ || unlockedSends_ > 0 || share_.TryLock();
}

// Called after either an owner or an unlocked send has gone, and lets go only when neither is
// left. A client may take the port lock while an unlocked send of this process runs; the end of
// that send then leaves the process lock in place.
void CDevice::ReleaseProcessLockLocked() {
    if (shareOpen_ && lockOwner_ == 0 && unlockedSends_ == 0)
        share_.Unlock();
}

bool CDevice::HoldsLock(uint64_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    return lockOwner_ == handle;
}

bool CDevice::LockedByOther(uint64_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    return lockOwner_ != 0 && lockOwner_ != handle;
}

// The change is made when it is told: a notice that cannot be made for lack of memory is lost, as
// a datagram to another process may be, and the Lock, Unlock or Close that made the change still
// answers what it did.
void CDevice::PostLockChange(uint64_t holder, uint32_t change) {
    try {
        // The leading 0 is what IsLockChange recognises, so that Post can replace an older change
        // still waiting.
        std::vector<uint32_t> values = {0, change};
        Post(Event{kKindClients, kEventClientNotice, values, {}, holder});
        share_.Broadcast(kKindClients, kEventClientNotice, values);
    } catch (const std::bad_alloc&) {
    }
}

// ---- shared state ----

uint32_t CDevice::Power() {
    std::lock_guard<std::mutex> guard(mutex_);
    return power_;
}

uint32_t CDevice::Verdict() {
    std::lock_guard<std::mutex> guard(mutex_);
    return share_.GetVerdict();
}

// Only the step to kVerdictDue is news: setting it a second time posts nothing. Test and store
// share one hold of mutex_, so two threads of this process cannot both see that step.
void CDevice::SetVerdict(uint64_t from, uint32_t verdict) {
    bool becameDue = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        becameDue = verdict == kVerdictDue && share_.GetVerdict() != kVerdictDue;
        share_.SetVerdict(verdict);
    }
    if (!becameDue)
        return;
    // As for a lock change: the verdict is stored, a notice without memory is lost.
    try {
        Post(Event{kKindDevice, kEventCheckDue, {}, {}, from});
        share_.Broadcast(kKindDevice, kEventCheckDue, {});
    } catch (const std::bad_alloc&) {
    }
}

// Unlike PostLockChange, this lets a lack of memory reach the caller.
void CDevice::Relay(uint64_t from, const std::vector<uint32_t>& values) {
    Post(Event{kKindClients, kEventClientNotice, values, {}, from});
    share_.Broadcast(kKindClients, kEventClientNotice, values);
}

// Only leaves a request for the I/O thread, so it returns before the connection is dropped.
// Requests made before that thread looks count as one.
void CDevice::Reopen() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        reopenRequested_ = true;
    }
    Wake();
}

void CDevice::RetryNow() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (connection_ != nullptr)
            return;
        retryRequested_ = true;
    }
    Wake();
}

// ---- sending ----

uint32_t CDevice::Send(CClient& client, uint32_t operationId, uint32_t timeoutMs, uint32_t length,
                       const uint8_t* data, uint32_t* sent) {
    *sent = 0;
    std::shared_ptr<CConnection> connection;
    bool unlocked = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (lockOwner_ != 0 && lockOwner_ != client.Handle())
            return kResultLockedByOther;
        // The copy keeps the connection object alive during the write, even when the I/O thread
        // drops it meanwhile.
        connection = connection_;
        if (connection == nullptr)
            return kResultNotConnected;
        if (lockOwner_ == 0) {
            if (!TakeProcessLockLocked())
                return kResultLockedByOther;
            // Counted before mutex_ is released, so the process lock cannot be given back while
            // this send runs.
            ++unlockedSends_;
            unlocked = true;
        }
    }
    std::shared_ptr<SendOperation> operation = client.BeginSend(operationId);
    uint32_t result = kResultOutOfMemory;
    if (operation != nullptr) {
        result = WriteAll(connection, *operation, timeoutMs, length, data, sent);
        client.EndSend(operation);
    }
    if (unlocked) {
        std::lock_guard<std::mutex> guard(mutex_);
        --unlockedSends_;
        ReleaseProcessLockLocked();
    }
    // The connection used is passed along, so a late failure on an old one cannot drop its
    // successor.
    if (result == kResultNotConnected)
        LoseConnection(connection);
    return result;
}

namespace {

// Unsigned subtraction survives the wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32 ms. Two
// timeout values mean no limit.
bool Expired(uint32_t start, uint32_t timeoutMs) {
    return timeoutMs != kSendNoLimit && timeoutMs != kSendNoLimitAlt &&
           qvx::GetTickCount() - start >= timeoutMs;
}

}  // namespace

// When this returns false the turn was not taken, so EndSender must not be called. A timeout of 0
// takes a free turn but does not wait for a busy one.
bool CDevice::BecomeSender(const std::shared_ptr<CConnection>& connection, const SendOperation& operation,
                           uint32_t timeoutMs, uint32_t* result) {
    const uint32_t start = qvx::GetTickCount();
    std::unique_lock<std::mutex> guard(senderMutex_);
    while (senderActive_) {
        if (operation.cancelled.load())
            *result = kResultCancelled;
        else if (connection->IsDead())
            *result = kResultNotConnected;
        else if (timeoutMs == 0 || Expired(start, timeoutMs))
            *result = kResultTimeout;
        else {
            // Waits in slices because only EndSender notifies senderDone_; a cancel or a dead
            // connection has to be noticed by looking.
            senderDone_.wait_for(guard, std::chrono::milliseconds(kWriteSliceRealMs));
            continue;
        }
        return false;
    }
    senderActive_ = true;
    return true;
}

void CDevice::EndSender() {
    {
        std::lock_guard<std::mutex> guard(senderMutex_);
        senderActive_ = false;
    }
    senderDone_.notify_one();
}

uint32_t CDevice::WriteAll(const std::shared_ptr<CConnection>& connection, const SendOperation& operation,
                           uint32_t timeoutMs, uint32_t length, const uint8_t* data, uint32_t* sent) {
    // Taken before the wait for the turn, so both share one limit: with 500 ms allowed and 300
    // spent waiting, 200 remain for writing.
    const uint32_t start = qvx::GetTickCount();
    uint32_t result = kOk;
    if (!BecomeSender(connection, operation, timeoutMs, &result))
        return result;
    while (*sent < length) {
        if (operation.cancelled.load()) {
            result = kResultCancelled;
            break;
        }
        if (connection->IsDead()) {
            result = kResultNotConnected;
            break;
        }
        long written = connection->WriteSome(data + *sent, length - *sent);
        if (written < 0) {
            result = kResultNotConnected;
            break;
        }
        if (written > 0) {
            *sent += uint32_t(written);
            // Progress skips the time check, so the limit ends a send only when the device takes
            // nothing. *sent keeps the bytes written so far, whatever the result.
            continue;
        }
        if (timeoutMs == 0 || Expired(start, timeoutMs)) {
            result = kResultTimeout;
            break;
        }
        // For a file handle on Windows this returns at once, since WriteSome has already waited
        // its own slice.
        connection->WaitWritable(kWriteSliceRealMs);
    }
    EndSender();
    return result;
}

// ---- the connection ----

std::shared_ptr<CConnection> CDevice::CurrentConnection() {
    std::lock_guard<std::mutex> guard(mutex_);
    return connection_;
}

// Events go into the caller's list because mutex_ is held. A change between two states that are
// both not on gives a power event but no connection event.
void CDevice::SetPowerLocked(uint32_t power, std::vector<Event>* events) {
    if (power == power_)
        return;
    const bool wasOn = power_ == kPowerOn;
    power_ = power;
    events->push_back(Event{kKindDevice, kEventPower, {power}, {}, 0});
    if (power == kPowerOn) {
        events->push_back(Event{kKindClients, kEventConnection, {1}, {}, 0});
    } else if (wasOn) {
        // Whatever the device went through while it was away, it has to be checked again.
        share_.SetVerdict(kVerdictDue);
        events->push_back(Event{kKindClients, kEventConnection, {0}, {}, 0});
    }
}

// Runs in Start before the threads exist and later only on the I/O thread, so two attempts never
// overlap. Opening may take long and is done without mutex_, which is why stopping_ is looked at
// again afterwards.
void CDevice::TryConnect() {
    uint32_t failedPower = kPowerOff;
    std::shared_ptr<CConnection> connection = CConnection::Open(Settings(), &failedPower);
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        retryRequested_ = false;
        // Counted from the end of the attempt, so a slow failure is still followed by a full
        // interval.
        nextAttemptTick_ = qvx::GetTickCount() + settings_.reconnectMs;
        if (stopping_) {
            connection.reset();
            return;
        }
        if (connection != nullptr) {
            connection_ = connection;
            SetPowerLocked(kPowerOn, &events);
        } else {
            SetPowerLocked(failedPower, &events);
        }
    }
    PostAll(events);
}

void CDevice::LoseConnection(const std::shared_ptr<CConnection>& connection) {
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A sender and the I/O thread may both report the same loss; the first clears connection_
        // and the second stops here, so the loss is told once.
        if (connection_ != connection)
            return;
        connection_.reset();
        connection->MarkDead();
        nextAttemptTick_ = qvx::GetTickCount() + settings_.reconnectMs;
        SetPowerLocked(kPowerOff, &events);
    }
    PostAll(events);
    // When a sender found the loss, the I/O thread may still be waiting on the old connection
    // without a limit.
    Wake();
}

uint32_t CDevice::IoThreadProc(void* argument) {
    std::unique_ptr<std::shared_ptr<CDevice>> owner(static_cast<std::shared_ptr<CDevice>*>(argument));
    (*owner)->IoLoop();
    return 0;
}

// Each round copies the requests under mutex_ and acts on them without it. A retry request is
// cleared by TryConnect, a reopen request here.
void CDevice::IoLoop() {
    for (;;) {
        std::shared_ptr<CConnection> connection;
        bool reopen = false;
        bool retry = false;
        uint32_t nextAttempt = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_)
                return;
            connection = connection_;
            reopen = reopenRequested_;
            reopenRequested_ = false;
            retry = retryRequested_;
            nextAttempt = nextAttemptTick_;
        }
        if (reopen) {
            if (connection != nullptr)
                LoseConnection(connection);
            ReadSettingsAgain();
            TryConnect();
            continue;
        }
        if (connection == nullptr) {
            if (retry || TickReached(qvx::GetTickCount(), nextAttempt))
                TryConnect();
            else
                WaitForRetry();
            continue;
        }
        // There is no time limit; a Wake ends the wait with nothing to read, and the next round
        // then sees the new requests.
        const uint32_t ready = ioWait_.Wait(share_.PeerDescriptor(), connection.get(), -1);
        if (ready & CIoWait::kPeer)
            TakePeerNotices();
        // Reading goes before closing, so bytes that arrived ahead of the hang-up are still
        // delivered.
        if (ready & CIoWait::kReadable)
            ReadFromDevice(connection);
        else if (ready & CIoWait::kClosed)
            LoseConnection(connection);
    }
}

void CDevice::WaitForRetry() {
    uint32_t nextAttempt;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        nextAttempt = nextAttemptTick_;
    }
    // Signed, so an attempt already due gives 0 or less even across a wrap. Next 1000 and now 400
    // leave 600 ticks, converted to real time for the wait below.
    int32_t remaining = int32_t(nextAttempt - qvx::GetTickCount());
    if (remaining <= 0)
        return;
    const uint32_t ready =
        ioWait_.Wait(share_.PeerDescriptor(), nullptr, int(qvx::ScaledToRealMs(uint32_t(remaining))));
    if (ready & CIoWait::kPeer)
        TakePeerNotices();
}

// Reads one block per round, so stop and reopen requests are seen between blocks; 10000 waiting
// bytes take at least three rounds.
void CDevice::ReadFromDevice(const std::shared_ptr<CConnection>& connection) {
    std::vector<uint8_t> block(kReadBlock);
    long got = connection->ReadSome(block.data(), block.size());
    if (got < 0) {
        LoseConnection(connection);
        return;
    }
    if (got == 0) {
        // Readable but empty: a device file that has nothing after all; do not spin on it.
        qvx::Sleep(10);
        return;
    }
    block.resize(size_t(got));
    Post(Event{kKindReceive, kEventReceiveData, {}, std::move(block), 0});
}

void CDevice::TakePeerNotices() {
    uint32_t kind = 0;
    uint32_t code = 0;
    std::vector<uint32_t> values;
    while (share_.ReceiveNotice(&kind, &code, &values)) {
        // Other kinds, received data among them, are ignored. The exception is 0 because the cause
        // sits in another process, and nothing is broadcast again, so notices do not circle.
        if (kind == kKindDevice || kind == kKindClients)
            Post(Event{kind, code, values, {}, 0});
    }
}

void CDevice::Wake() {
    ioWait_.Wake();
}

// ---- delivery ----

namespace {

// [0, change]: a lock change of another client.
bool IsLockChange(uint32_t code, const std::vector<uint32_t>& values) {
    return code == kEventClientNotice && values.size() == 2 && values[0] == 0;
}

}  // namespace

void CDevice::Post(Event event) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_)
        return;
    if (event.code != kEventClientNotice) {
        events_.push_back(std::move(event));
    } else if (IsLockChange(event.code, event.values)) {
        // The old change is removed and the new one goes to the end: relay, taken, relay becomes
        // relay, relay, released. Lock changes ignore kNoticeLimit, so the list can reach 1025.
        for (auto it = notices_.begin(); it != notices_.end(); ++it) {
            if (IsLockChange(it->code, it->values)) {
                notices_.erase(it);
                break;  // at most one waits
            }
        }
        notices_.push_back(std::move(event));
    } else if (notices_.size() < kNoticeLimit) {
        notices_.push_back(std::move(event));
    }
    // Set under mutex_, so it cannot fall between the event thread's look at the empty queues and
    // its reset, which would leave an event lying unseen.
    qvx::SetEvent(eventReady_);
}

void CDevice::PostAll(std::vector<Event>& events) {
    for (Event& event : events)
        Post(std::move(event));
}

uint32_t CDevice::EventThreadProc(void* argument) {
    std::unique_ptr<std::shared_ptr<CDevice>> owner(static_cast<std::shared_ptr<CDevice>*>(argument));
    (*owner)->EventLoop();
    return 0;
}

void CDevice::EventLoop() {
    const qvx::Handle waits[2] = {eventStop_, eventReady_};
    for (;;) {
        uint32_t woke = qvx::WaitForMultipleObjects(2, waits, false, qvx::kInfinite);
        // Anything but eventReady_, a failed wait included, ends the thread.
        if (woke != qvx::kWaitObject0 + 1)
            return;
        for (;;) {
            Event event;
            std::vector<uint64_t> targets;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (stopping_)
                    return;
                // Chosen anew for each event, so a power change that arrives during a callback
                // overtakes the notices still waiting.
                std::list<Event>& from = !events_.empty() ? events_ : notices_;
                if (from.empty()) {
                    qvx::ResetEvent(eventReady_);
                    break;
                }
                event = std::move(from.front());
                from.pop_front();
                // The callbacks run on this copy without mutex_, so a client may call Lock or Send
                // from inside one. Clients added after the copy do not get this event.
                targets = clients_;
            }
            for (uint64_t handle : targets) {
                if (handle != event.except)
                    callbacks_->Call(event.kind, handle, event.code, event.values, event.data);
            }
        }
    }
}

}  // namespace svt
