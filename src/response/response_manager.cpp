#include "response/response_manager.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "diag/thread_stop.h"
#include "diag/trace.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "quorvex/quorvex.h"
#include "response/event_packager.h"
#include "response/latest_event_copy.h"
#include "response/receive_data_buffer.h"
#include "response/response_parse.h"

namespace qvx {

namespace {

constexpr uint32_t kLatestKeyBit = 0x40000000;
constexpr uint32_t kEventReceived = 0x60002;
constexpr uint32_t kEventPower = 0x60001;
constexpr uint32_t kEventStatusBack = 0x50001;
constexpr uint32_t kEventStatusAsReceived = 0x500F1;
constexpr uint32_t kPowerOff = 2;
constexpr uint32_t kStartAttempts = 10;
constexpr uint32_t kStartRetrySleepMs = 100;
constexpr uint32_t kStopWaitMs = 5000;

uint32_t ReadU32(const uint8_t* bytes, uint32_t length) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < length && i < 4; ++i)
        value |= uint32_t(bytes[i]) << (8 * i);
    return value;
}

void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

}  // namespace

bool IsPackagerEvent(uint32_t eventCode) {
    return CEventPackager::IsPackagedCode(eventCode);
}

struct CResponseManager::Core : std::enable_shared_from_this<CResponseManager::Core> {
    // A hand-over to a worker, delivery or packager thread. Shared between the thread and
    // whoever waits for it; the completion event belongs to the item and is closed with it, so a
    // worker that outlives its waiter (released by Exit) still signals a valid event.
    struct WorkItem {
        std::shared_ptr<Core> core;
        uint32_t code = 0;
        bool toClients = true;
        bool fromQueue = false;
        std::unique_ptr<CEventData> payload;
        Handle completion = kNullHandle;
        ~WorkItem() {
            if (completion != kNullHandle)
                CloseHandle(completion);
        }
    };

    // The two events of one run of the queue thread, shared by that thread and the manager's
    // run and closed when both have let go. Exit closing them itself would leave a queue thread
    // that it abandoned asking its exit event by a closed handle once it wakes; on Windows the
    // number of a closed handle goes to the next object made, so that thread would read another
    // object's state: hand one more event to the host after the end, reset or wait on events that
    // are not its own.
    struct QueueEvents {
        Handle wake = kNullHandle;  // the queue event
        Handle exit = kNullHandle;  // the queue exit event
        ~QueueEvents() {
            for (Handle event : {wake, exit}) {
                if (event != kNullHandle)
                    CloseHandle(event);
            }
        }
    };
    // What a queue thread is started with.
    struct QueueRun {
        std::shared_ptr<Core> core;
        std::shared_ptr<QueueEvents> events;
    };

    CResponseParse parser;
    CReceiveDataBuffer buffer;
    CEventPackager packager;
    ManagerHost host;
    std::atomic<uint32_t> started{0};
    uint64_t handle = 0;
    std::shared_ptr<QueueEvents> queueEvents;  // under the event lock; null while stopped
    Handle queueThread = kNullHandle;
    Handle deliveryThread = kNullHandle;
    Handle packagerThread = kNullHandle;
    CriticalSection eventLock;
    std::map<uint32_t, std::unique_ptr<CEventData>> latestEvents;
    std::list<std::pair<uint32_t, std::unique_ptr<CEventData>>> eventQueue;
    CriticalSection workerLock;
    std::list<Handle> workers;
    Handle releaseEvent = kNullHandle;
    // Guards the delivery and packager thread handles, which the queue thread replaces and Exit
    // takes; never held while waiting.
    CriticalSection threadLock;

    Core() {
        buffer.CreateEvents();
        releaseEvent = CreateEvent(false);
    }

    ~Core() {
        CloseEvents();
        if (releaseEvent != kNullHandle)
            CloseHandle(releaseEvent);
        for (Handle worker : workers)
            CloseHandle(worker);
    }

    // Lets go of the run's queue events: closed here unless a queue thread still holds them.
    void CloseEvents() { queueEvents.reset(); }

    // Null when there was no memory or no event.
    static std::shared_ptr<QueueEvents> MakeQueueEvents() {
        std::shared_ptr<QueueEvents> events;
        try {
            events = std::make_shared<QueueEvents>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        events->wake = CreateEvent(false);
        events->exit = CreateEvent(false);
        if (events->wake == kNullHandle || events->exit == kNullHandle)
            return nullptr;
        return events;
    }

    static void PostThunk(void* context, uint32_t code, CEventData* payload) {
        static_cast<Core*>(context)->PostEvent(code, payload);
    }
    static void AckThunk(void* context, uint8_t byte) {
        Core* self = static_cast<Core*>(context);
        if (self->host.sendAckByte != nullptr)
            self->host.sendAckByte(self->host.context, self->handle, byte);
    }

    bool Start(uint64_t instanceHandle, const ManagerHost& newHost) {
        ScopedLock guard(eventLock);
        if (started.load())
            return true;
        handle = instanceHandle;
        host = newHost;
        parser.Wire(&buffer, ParseSink{this, &PostThunk, &AckThunk}, weak_from_this());
        queueEvents = MakeQueueEvents();
        // A restarted manager waits again for the delivery of received bytes: the release event
        // of the previous run stays set for whoever still waits on it, and a fresh one is made.
        if (releaseEvent == kNullHandle || WaitForSingleObject(releaseEvent, 0) == kWaitObject0) {
            if (releaseEvent != kNullHandle)
                CloseHandle(releaseEvent);
            releaseEvent = CreateEvent(false);
        }
        // Every event that the threads wait on, before any thread starts: without one of them the
        // manager would take the device's bytes and never deliver them. The buffer makes again
        // what its construction could not.
        const bool eventsMade =
            buffer.CreateEvents() && parser.PrepareStart() && queueEvents && releaseEvent != kNullHandle;
        if (!eventsMade) {
            CloseEvents();
            return false;
        }
        parser.StartParsing();
        packager.SetManager(PackageSink{this, &PostThunk});
        started.store(1);
        StartEventQueue();
        if (host.registerService != nullptr)
            host.registerService(host.context, handle, kSvtCallbackReceive, &CResponseManager::OnReceiveData,
                                 this);
        return true;
    }

    void Exit() {
        if (!started.load())
            return;
        if (host.unregisterService != nullptr)
            host.unregisterService(host.context, handle, kSvtCallbackReceive);
        parser.Exit();
        ClearReceiveData();
        Handle queue = kNullHandle;
        {
            ScopedLock guard(eventLock);
            // From here on nothing is queued or recorded any more: the parser has stopped, and a
            // late post of an abandoned thread must not refill what Exit empties below.
            started.store(0);
            queue = queueThread;
            queueThread = kNullHandle;
            if (queueEvents)
                SetEvent(queueEvents->exit);
        }
        JoinOrAbandon(&queue, kNullHandle, kStopWaitMs, u"--,,,CResponseManager::Exit,TerminateThread Event");
        Handle delivery = kNullHandle;
        Handle packagerHandle = kNullHandle;
        {
            ScopedLock guard(threadLock);
            std::swap(delivery, deliveryThread);
            std::swap(packagerHandle, packagerThread);
        }
        // Waited for without the event lock: these threads take it to copy their payload, so
        // holding it here would only turn their normal end into a forced one.
        JoinOrAbandon(&delivery, kNullHandle, kStopWaitMs,
                      u"--,,,CResponseManager::Exit,TerminateThread IOCtl");
        JoinOrAbandon(&packagerHandle, kNullHandle, kStopWaitMs,
                      u"--,,,CResponseManager::Exit,TerminateThread Packager");
        ScopedLock guard(eventLock);
        CloseEvents();
        eventQueue.clear();
        latestEvents.clear();
        SetEvent(releaseEvent);
    }

    void StartEventQueue() {
        for (uint32_t attempt = 0; attempt < kStartAttempts; ++attempt) {
            auto* argument = new (std::nothrow) QueueRun{shared_from_this(), queueEvents};
            Handle thread =
                argument != nullptr ? BeginThread(&Core::EventQueueProcess, argument) : kNullHandle;
            if (thread != kNullHandle) {
                queueThread = thread;
                return;
            }
            uint32_t error = argument != nullptr ? GetLastError() : kErrorNotEnoughMemory;
            delete argument;
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]",
                       u"CResponseManager::StartEventQueue", int(error));
            Sleep(kStartRetrySleepMs);
        }
        queueThread = kNullHandle;
    }

    // Under the event lock.
    void IsAlive() {
        if (!started.load())
            return;
        if (queueThread != kNullHandle) {
            uint32_t code = 0;
            if (GetExitCodeThread(queueThread, &code) && code == kStillActive)
                return;
            WriteTrace(kTraceCategoryLibrary, u"--,,,CResponseManager::isAlive,Code[%lu]", code);
            CloseHandle(queueThread);
            queueThread = kNullHandle;
        }
        StartEventQueue();
    }

    // Under the event lock.
    void Queue(uint32_t code, const CEventData& payload) {
        IsAlive();
        std::unique_ptr<CEventData> copy(CEventData::Copy(payload));
        if (!copy)
            return;
        // Without room in the queue the event is dropped, as when its copy finds none: nothing
        // is thrown at the poster (the parser's thread, or a port instance opening its port).
        try {
            eventQueue.emplace_back(code, std::move(copy));
        } catch (const std::bad_alloc&) {
            return;
        }
        if (queueEvents)
            SetEvent(queueEvents->wake);
    }

    // The old latest value stays when the new one finds no room.
    void Record(uint32_t code, std::unique_ptr<CEventData> payload) {
        try {
            latestEvents[code | kLatestKeyBit] = std::move(payload);
        } catch (const std::bad_alloc&) {
        }
    }

    void PostEvent(uint32_t code, CEventData* raw) {
        std::unique_ptr<CEventData> payload(raw);
        if (!payload)
            return;
        ScopedLock guard(eventLock);
        if (!started.load())
            return;
        if (code == kEventStatusBack)
            CustomizeStatus(payload);
        Queue(code, *payload);
        Record(code, std::move(payload));
    }

    void CustomizeStatus(std::unique_ptr<CEventData>& payload) {
        if (host.customizeStatus == nullptr || payload->Length() == 0)
            return;
        uint32_t received = ReadU32(payload->Data(), payload->Length());
        uint32_t before = received;
        uint32_t customised = 0;
        uint32_t result = host.customizeStatus(host.context, handle, &received, &customised);
        if (result == 0)
            return;
        uint8_t bytes[4];
        if (received != before) {
            PutU32(bytes, received);
            payload.reset(CEventData::Create(bytes, 4));
            if (!payload)
                return;
        }
        if (result != 1)
            return;
        CEventData asReceived(payload->Data(), payload->Length() < 4 ? payload->Length() : 4);
        Queue(kEventStatusAsReceived, asReceived);
        Record(kEventStatusAsReceived, std::unique_ptr<CEventData>(CEventData::Copy(asReceived)));
        PutU32(bytes, customised);
        CEventData* changed = CEventData::Create(bytes, 4);
        if (changed != nullptr)
            payload.reset(changed);
    }

    void AddEvent(uint32_t code, const uint8_t* bytes, uint32_t length) {
        std::unique_ptr<CEventData> payload(CEventData::Create(bytes, length));
        if (!payload)
            return;
        ScopedLock guard(eventLock);
        if (started.load())
            Queue(code, *payload);
        Record(code, std::move(payload));
    }

    uint32_t GetResponse(uint32_t code, void* output, uint64_t size, uint64_t* returned) {
        ScopedLock guard(eventLock);
        auto found = latestEvents.find(code);
        if (found == latestEvents.end() || !found->second)
            return CopyLatestEvent(false, nullptr, 0, output, size, returned);
        return CopyLatestEvent(true, found->second->Data(), found->second->Length(), output, size, returned);
    }

    void ClearReceiveData() {
        ScopedLock guard(eventLock);
        buffer.Clear();  // abortEvent set, every stored byte removed under the buffer's lock
    }

    // --- threads ---

    static uint32_t WorkerProc(void* argument) {
        std::unique_ptr<std::shared_ptr<WorkItem>> own(static_cast<std::shared_ptr<WorkItem>*>(argument));
        WorkItem& item = **own;
        if (item.code == kEventPower && !item.toClients)
            item.core->ClearReceiveData();
        else
            item.core->DeliverEvent(item);
        return 0;
    }

    void DeliverEvent(WorkItem& item) {
        std::unique_ptr<CEventData> copy;
        {
            ScopedLock guard(eventLock);
            copy.reset(item.payload ? CEventData::Copy(*item.payload) : CEventData::Create(nullptr, 0));
        }
        const uint8_t* data = copy ? copy->Data() : nullptr;
        uint32_t size = copy ? copy->Length() : 0;
        if (!copy) {
            // No memory for the receivers' copy: nothing is delivered rather than an empty event.
            if (item.completion != kNullHandle)
                SetEvent(item.completion);
        } else if (!item.toClients) {
            packager.PackageEvent(item.code, data, size);
            if (item.completion != kNullHandle)
                SetEvent(item.completion);
        } else if (host.dispatchEvent != nullptr) {
            host.dispatchEvent(host.context, item.code, data, size, handle,
                               item.completion != kNullHandle ? &item.completion : nullptr);
        } else if (item.completion != kNullHandle) {
            SetEvent(item.completion);
        }
        if (!item.fromQueue)
            item.payload.reset();
    }

    // Starts a thread for the item; the thread holds its own reference to it.
    static Handle StartItem(const std::shared_ptr<WorkItem>& item) {
        auto* argument = new (std::nothrow) std::shared_ptr<WorkItem>(item);
        if (argument == nullptr)
            return kNullHandle;
        Handle thread = BeginThread(&Core::WorkerProc, argument);
        if (thread == kNullHandle)
            delete argument;
        return thread;
    }

    void AddWorker(Handle thread) {
        {
            ScopedLock guard(workerLock);
            workers.push_back(thread);
        }
        CleanupHandle(0);
    }

    // all 0: closes the workers that have ended. Otherwise stops every worker: 5000 ms each,
    // then the forced end. The waits run outside the worker lock, so AddWorker never waits.
    void CleanupHandle(uint32_t all) {
        std::list<Handle> taken;
        {
            ScopedLock guard(workerLock);
            for (auto it = workers.begin(); it != workers.end();) {
                auto next = std::next(it);
                if (all != 0 || WaitForSingleObject(*it, 0) == kWaitObject0)
                    taken.splice(taken.end(), workers, it);
                it = next;
            }
        }
        for (Handle worker : taken)
            JoinOrAbandon(&worker, kNullHandle, all != 0 ? kStopWaitMs : 0,
                          u"--,,,CResponseManager::CleanupHandle,TerminateThread");
    }

    void OnReceiveData(const void* data, uint32_t size) {
        Handle release = kNullHandle;
        {
            ScopedLock guard(eventLock);
            if (!started.load())
                return;
            release = releaseEvent;
        }
        parser.CheckAlive();
        buffer.AddData(data, size);

        auto item = std::make_shared<WorkItem>();
        item->core = shared_from_this();
        item->code = kEventReceived;
        item->toClients = true;
        item->payload.reset(CEventData::Create(data, size));
        item->completion = CreateEvent(false);
        Handle thread = item->payload ? StartItem(item) : kNullHandle;
        if (thread == kNullHandle)
            return;  // the bytes are parsed all the same; only their raw delivery is lost
        AddWorker(thread);
        Handle events[2] = {release, item->completion};
        WaitForMultipleObjects(2, events, false, kInfinite);
    }

    void NotifyPortEvent(uint32_t code, const uint8_t* bytes, uint32_t length) {
        if (!started.load())
            return;
        auto item = std::make_shared<WorkItem>();
        item->core = shared_from_this();
        item->code = code;
        item->toClients = false;
        if (code == kEventPower) {
            if (bytes == nullptr || length < 4 || ReadU32(bytes, 4) != kPowerOff)
                return;
        } else {
            item->payload.reset(CEventData::Create(bytes, length));
        }
        Handle thread = StartItem(item);
        if (thread != kNullHandle)
            AddWorker(thread);
    }

    static uint32_t EventQueueProcess(void* argument) {
        std::unique_ptr<QueueRun> own(static_cast<QueueRun*>(argument));
        if (own->events)
            own->core->RunQueue(*own->events);
        return 0;
    }

    // The thread's own events, valid until it returns (QueueEvents).
    void RunQueue(const QueueEvents& run) {
        const Handle exitEvent = run.exit;
        const Handle wake = run.wake;
        Handle events[2] = {exitEvent, wake};
        while (WaitForEventPair(u"CResponseManager::EventQueueProcess", 2, events) == kWaitObject0 + 1) {
            eventLock.Enter();
            if (eventQueue.empty()) {
                // Reset under the lock that every post sets it under: the wait sleeps until the
                // next post, so a nap here would only hold that post back.
                ResetEvent(wake);
                eventLock.Leave();
                continue;
            }
            for (;;) {
                if (WaitForSingleObject(exitEvent, 0) == kWaitObject0 || eventQueue.empty())
                    break;
                uint32_t code = eventQueue.front().first;
                const CEventData* queued = eventQueue.front().second.get();
                std::unique_ptr<CEventData> local(queued != nullptr ? CEventData::Copy(*queued) : nullptr);
                eventLock.Leave();
                // Without memory for its copy the event is dropped: handed over empty, it would
                // tell its receivers something that the device never said.
                if (local || queued == nullptr) {
                    HandOver(code, local.get(), true, exitEvent, &deliveryThread);
                    if (IsPackagerEvent(code))
                        HandOver(code, local.get(), false, exitEvent, &packagerThread);
                }
                eventLock.Enter();
                if (!eventQueue.empty())
                    eventQueue.pop_front();
                if (eventQueue.empty()) {
                    // Drained: sleep in the wait until the next post (which sets the event under
                    // this lock) instead of waking once more to find the queue empty.
                    ResetEvent(wake);
                    break;
                }
            }
            eventLock.Leave();
        }
    }

    // Starts the next delivery (or packager) thread once the previous one has ended. The thread's
    // item holds a copy of the payload of its own, made here before the thread starts, so the
    // queue thread goes on at once: waiting for the new thread to copy the payload would only
    // make that thread wake the queue thread before it delivers, on the way to every callback.
    void HandOver(uint32_t code, const CEventData* payload, bool toClients, Handle exitEvent, Handle* slot) {
        Handle previous = kNullHandle;
        {
            ScopedLock guard(threadLock);
            previous = *slot;
        }
        if (previous != kNullHandle)
            WaitForSingleObject(previous, kInfinite);
        // A queue thread that Exit gave up on must not deliver anything more once it wakes.
        if (WaitForSingleObject(exitEvent, 0) != kWaitTimeout)
            return;
        auto item = std::make_shared<WorkItem>();
        item->core = shared_from_this();
        item->code = code;
        item->toClients = toClients;
        item->fromQueue = true;
        if (payload != nullptr) {
            item->payload.reset(CEventData::Copy(*payload));
            if (!item->payload)
                return;  // no memory for the copy: dropped rather than handed over empty
        }
        Handle thread = StartItem(item);
        {
            ScopedLock guard(threadLock);
            if (*slot == previous) {
                if (previous != kNullHandle)
                    CloseHandle(previous);
                *slot = thread;
            } else if (thread != kNullHandle) {
                // Exit took the slot meanwhile; this thread is ours to forget.
                CloseHandle(thread);
            }
        }
    }
};

CResponseManager::CResponseManager() : core(std::make_shared<Core>()) {}

CResponseManager::~CResponseManager() {
    core->Exit();
    ScopedLock guard(core->eventLock);
    core->latestEvents.clear();
    core->eventQueue.clear();
}

bool CResponseManager::Start(uint64_t handle, const ManagerHost& host) {
    return core->Start(handle, host);
}
void CResponseManager::Exit() {
    core->Exit();
}

uint32_t CResponseManager::OnReceiveData(uint32_t, uint32_t, const uint32_t*, uint32_t dataSize,
                                         const void* data, void* context) {
    if (context == nullptr || data == nullptr || dataSize == 0)
        return 0;
    // The service's thread calls in here: nothing may go back out into it (it would skip the
    // service's own bookkeeping of the call, and a later unregistration would wait for a call
    // that never ends). Bytes that found no room are lost like any other allocation failure.
    try {
        std::shared_ptr<Core> self = static_cast<Core*>(context)->weak_from_this().lock();
        if (self)
            self->OnReceiveData(data, dataSize);
    } catch (...) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,CResponseManager::OnReceiveData,exception");
    }
    return 0;
}

void CResponseManager::PostEvent(uint32_t eventCode, CEventData* payload) {
    core->PostEvent(eventCode, payload);
}
void CResponseManager::AddEvent(uint32_t eventCode, const uint8_t* bytes, uint32_t length) {
    core->AddEvent(eventCode, bytes, length);
}
void CResponseManager::NotifyPortEvent(uint32_t eventCode, const uint8_t* bytes, uint32_t length) {
    core->NotifyPortEvent(eventCode, bytes, length);
}
uint32_t CResponseManager::GetResponse(uint32_t code, void* buffer, uint64_t size, uint64_t* returned) {
    return core->GetResponse(code, buffer, size, returned);
}
void CResponseManager::ClearReceiveData() {
    core->ClearReceiveData();
}
void CResponseManager::ClearLatestEvents() {
    ScopedLock guard(core->eventLock);
    core->latestEvents.clear();
}
void CResponseManager::CleanupHandle(uint32_t all) {
    core->CleanupHandle(all);
}
bool CResponseManager::IsStarted() const {
    return core->started.load() != 0;
}
void* CResponseManager::ReceiveContext() const {
    return core.get();
}
CReceiveDataBuffer& CResponseManager::Buffer() {
    return core->buffer;
}
CResponseParse& CResponseManager::Parser() {
    return core->parser;
}
CEventPackager& CResponseManager::Packager() {
    return core->packager;
}
uint32_t CResponseManager::WorkerCount() const {
    ScopedLock guard(core->workerLock);
    return uint32_t(core->workers.size());
}

}  // namespace qvx
