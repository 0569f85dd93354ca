#include "response/status_manager.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "diag/thread_stop.h"
#include "diag/trace.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "quorvex/quorvex.h"
#include "response/latest_event_copy.h"
#include "response/status_event_data.h"
#include "response/status_event_queue.h"

namespace qvx {

namespace {

constexpr uint32_t kLatestKeyBit = 0x40000000;
constexpr uint32_t kPowerGoing = 3;
constexpr uint32_t kPowerOff = 2;
constexpr uint32_t kUnknownPower = 0xFFFFFFFF;
constexpr uint32_t kReadinessUnavailable = 5;
constexpr uint32_t kCheckRunning = 3;
constexpr uint32_t kDefaultPowerOffMs = 10000;
constexpr uint32_t kTimerStopWaitMs = 10000;
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kDeliveryStepMs = 300000;
constexpr uint32_t kNullSendTimeoutMs = 5000;
constexpr uint32_t kStartAttempts = 10;
constexpr uint32_t kStartRetrySleepMs = 100;
// Notifications waiting for the data thread. Relayed client notices beyond this are dropped; the
// service's other notifications come at the device's pace and are always kept.
constexpr size_t kNotificationLimit = 1024;

}  // namespace

struct CStatusManager::Core : std::enable_shared_from_this<CStatusManager::Core> {
    struct Notification {
        uint32_t code = 0;
        std::vector<uint32_t> values;
        std::vector<uint8_t> data;  // only carried and freed, never read
    };
    struct Delivery {
        std::shared_ptr<Core> core;
        uint32_t code = 0;
        std::unique_ptr<CStatusEventData> payload;  // the delivery's own
    };
    using ThreadBody = void (Core::*)();
    struct ThreadArgument {
        std::shared_ptr<Core> core;
        ThreadBody body;
    };

    // An event that the manager's threads wait on, shared by the manager and every thread that
    // took it, and closed when all have let go. Exit and a restart let go of the manager's own
    // while a thread that they abandoned may still ask its copy once it wakes; closed at once, its
    // number would go on Windows to the next object made, and that thread would read another
    // object's state: hand one more event to the host after the end, reset or wait on events
    // that are not its own.
    struct SharedEvent {
        Handle handle = kNullHandle;
        ~SharedEvent() {
            if (handle != kNullHandle)
                CloseHandle(handle);
        }
    };
    using EventRef = std::shared_ptr<SharedEvent>;

    ManagerHost host;
    std::atomic<uint32_t> started{0};
    uint64_t handle = 0;
    // The thread handles and the events are guarded by the thread lock.
    Handle dataThread = kNullHandle;
    EventRef dataExitEvent;
    EventRef dataEvent;
    Handle queueThread = kNullHandle;
    EventRef queueEvent;
    EventRef queueExitEvent;
    Handle deliveryThread = kNullHandle;
    Handle timerThread = kNullHandle;
    EventRef timerStopEvent;
    const uint32_t callbackKinds[2] = {kSvtCallbackStatus, kSvtCallbackStatusData};
    CriticalSection lock;
    std::map<uint32_t, std::unique_ptr<CStatusEventData>> latestStatus;
    std::list<Notification> notifications;
    CStatusEventQueue statusQueue;
    // Guards the thread handles that several threads start, replace or stop; never held while
    // waiting for a thread.
    CriticalSection threadLock;

    ~Core() {
        for (Handle h : {dataThread, queueThread, deliveryThread, timerThread}) {
            if (h != kNullHandle)
                CloseHandle(h);
        }
    }

    Handle StartBody(ThreadBody body) {
        auto* argument = new (std::nothrow) ThreadArgument{shared_from_this(), body};
        if (argument == nullptr)
            return kNullHandle;
        Handle thread = BeginThread(&Core::ThreadMain, argument);
        if (thread == kNullHandle)
            delete argument;
        return thread;
    }

    static uint32_t ThreadMain(void* argument) {
        std::unique_ptr<ThreadArgument> own(static_cast<ThreadArgument*>(argument));
        ((*own->core).*(own->body))();
        return 0;
    }

    Handle StartWithRetries(ThreadBody body, const QvxChar* name) {
        for (uint32_t attempt = 0; attempt < kStartAttempts; ++attempt) {
            Handle thread = StartBody(body);
            if (thread != kNullHandle)
                return thread;
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]", name, int(GetLastError()));
            Sleep(kStartRetrySleepMs);
        }
        return kNullHandle;
    }

    static Handle Of(const EventRef& event) { return event ? event->handle : kNullHandle; }

    // A fresh event in place of the old one (closed once no thread holds it); null when there was
    // no memory or no event.
    static void Renew(EventRef* event) {
        event->reset();
        EventRef fresh;
        try {
            fresh = std::make_shared<SharedEvent>();
        } catch (const std::bad_alloc&) {
            return;
        }
        fresh->handle = CreateEvent(false);
        if (fresh->handle != kNullHandle)
            *event = std::move(fresh);
    }

    // For the events that stop a thread: a thread still waiting on the old one is woken by it and
    // ends; letting go alone would leave it waiting for good.
    static void RenewStopping(EventRef* event) {
        if (*event)
            SetEvent((*event)->handle);
        Renew(event);
    }

    bool Start(uint64_t instanceHandle, const ManagerHost& newHost) {
        handle = instanceHandle;
        host = newHost;
        {
            ScopedLock guard(threadLock);
            RenewStopping(&timerStopEvent);
            Renew(&dataEvent);
            RenewStopping(&dataExitEvent);
            Renew(&queueEvent);
            RenewStopping(&queueExitEvent);
            // Without one of its events a thread could neither be woken nor stopped: the manager
            // does not start at all.
            if (!timerStopEvent || !dataEvent || !dataExitEvent || !queueEvent || !queueExitEvent) {
                CloseAndClear(&dataThread);
                CloseAndClear(&queueThread);
                for (EventRef* event :
                     {&timerStopEvent, &dataEvent, &dataExitEvent, &queueEvent, &queueExitEvent})
                    CloseAndClear(event);
                started.store(0);
                return false;
            }
        }
        started.store(1);
        {
            ScopedLock guard(threadLock);
            // A Start without an Exit before it: the old threads were woken by their stop events.
            CloseAndClear(&dataThread);
            CloseAndClear(&queueThread);
            if (dataExitEvent)
                dataThread =
                    StartWithRetries(&Core::CheckReceivePortStatus, u"CStatusManager::StartDataQueue");
            if (queueExitEvent)
                queueThread =
                    StartWithRetries(&Core::StatusEventQueueProcess, u"CStatusManager::StartEventQueue");
        }
        if (host.hasBinding == nullptr || !host.hasBinding(host.context, handle))
            return true;
        if (host.registerService != nullptr) {
            for (uint32_t kind : callbackKinds)
                host.registerService(host.context, handle, kind, &CStatusManager::OnServiceEvent, this);
        }
        return true;
    }

    void Exit() {
        if (host.unregisterService != nullptr && host.hasBinding != nullptr &&
            host.hasBinding(host.context, handle)) {
            for (uint32_t kind : callbackKinds)
                host.unregisterService(host.context, handle, kind);
        }
        Handle data = kNullHandle, queue = kNullHandle, delivery = kNullHandle, timer = kNullHandle;
        {
            ScopedLock guard(threadLock);
            std::swap(data, dataThread);
            if (dataExitEvent)
                SetEvent(dataExitEvent->handle);
        }
        JoinOrAbandon(&data, kNullHandle, kStopWaitMs, u"--,,,CStatusManager::Exit,TerminateThread DataProc");
        {
            ScopedLock guard(threadLock);
            CloseAndClear(&dataExitEvent);
            CloseAndClear(&dataEvent);
            std::swap(queue, queueThread);
            if (queueExitEvent)
                SetEvent(queueExitEvent->handle);
        }
        JoinOrAbandon(&queue, kNullHandle, kStopWaitMs, u"--,,,CStatusManager::Exit,TerminateThread Event");
        {
            ScopedLock guard(threadLock);
            CloseAndClear(&queueExitEvent);
            CloseAndClear(&queueEvent);
            std::swap(delivery, deliveryThread);
        }
        JoinOrAbandon(&delivery, kNullHandle, kStopWaitMs,
                      u"--,,,CStatusManager::Exit,TerminateThread IOCtl");
        {
            ScopedLock guard(threadLock);
            std::swap(timer, timerThread);
            if (timerStopEvent)
                SetEvent(timerStopEvent->handle);
        }
        JoinOrAbandon(&timer, kNullHandle, kStopWaitMs, u"--,,,CStatusManager::Exit,TerminateThread PWOFF");
        {
            ScopedLock guard(threadLock);
            CloseAndClear(&timerStopEvent);
        }
        // Posts of threads that were abandoned above must not refill the tables.
        {
            ScopedLock guard(lock);
            ClearStatusData();
            started.store(0);
        }
    }

    static void CloseAndClear(EventRef* event) { event->reset(); }
    static void CloseAndClear(Handle* h) {
        if (*h != kNullHandle)
            CloseHandle(*h);
        *h = kNullHandle;
    }

    void ClearStatusData() {
        ScopedLock guard(lock);
        if (started.load()) {
            notifications.clear();
            statusQueue.Clear();
        }
        latestStatus.clear();
    }

    void IsAlive(Handle* slot, ThreadBody body, const QvxChar* aliveLine, const QvxChar* startName) {
        if (!started.load())
            return;
        ScopedLock guard(threadLock);
        if (*slot != kNullHandle) {
            uint32_t code = 0;
            if (GetExitCodeThread(*slot, &code) && code == kStillActive)
                return;
            WriteTrace(kTraceCategoryLibrary, aliveLine, code);
            CloseHandle(*slot);
            *slot = kNullHandle;
        }
        *slot = StartWithRetries(body, startName);
    }
    void IsDataThreadAlive() {
        IsAlive(&dataThread, &Core::CheckReceivePortStatus,
                u"--,,,CStatusManager::isDataThreadAlive,Code[%lu]", u"CStatusManager::StartDataQueue");
    }
    void IsEventThreadAlive() {
        IsAlive(&queueThread, &Core::StatusEventQueueProcess,
                u"--,,,CStatusManager::isEventThreadAlive,Code[%lu]", u"CStatusManager::StartEventQueue");
    }

    void OnServiceEvent(uint32_t code, uint32_t count, const uint32_t* values, uint32_t size,
                        const void* data) {
        if (!started.load())
            return;
        // A notice without room to be kept is dropped, like any allocation failure of the
        // managers: nothing is thrown into the service's thread.
        try {
            Notification record;
            record.code = code;
            if (values != nullptr && count != 0)
                record.values.assign(values, values + count);
            else if (data != nullptr && size != 0)
                record.data.assign(static_cast<const uint8_t*>(data),
                                   static_cast<const uint8_t*>(data) + size);
            ScopedLock guard(lock);
            Append(std::move(record));
        } catch (const std::bad_alloc&) {
            return;
        }
        IsDataThreadAlive();
        ScopedLock guard(threadLock);
        SetEvent(Of(dataEvent));
    }

    void Post(uint32_t code, const void* bytes, uint32_t length) {
        if (!started.load())
            return;
        std::unique_ptr<CStatusEventData> payload(CStatusEventData::Create(bytes, length));
        if (!payload)
            return;
        IsEventThreadAlive();
        ScopedLock guard(lock);
        if (!started.load())
            return;
        Enqueue(code, *payload);
        StoreLatest(code, std::move(payload));
    }

    void PostValue(uint32_t code, uint32_t value) {
        uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        Post(code, bytes, 4);
    }

    // A lock change of another client ([0, change], or a single relayed value) that still waits
    // for the data thread says nothing once a newer one is there; every Lock and Unlock of every
    // other client of the device sends one. Under the lock.
    static bool IsShortRelay(const Notification& record) {
        return record.code == kNoticeRelay && record.values.size() == 2;
    }
    void Append(Notification record) {
        if (IsShortRelay(record)) {
            for (auto it = notifications.begin(); it != notifications.end(); ++it) {
                if (IsShortRelay(*it)) {
                    notifications.erase(it);
                    break;  // at most one waits
                }
            }
        } else if (record.code == kNoticeRelay && notifications.size() >= kNotificationLimit) {
            return;
        }
        notifications.push_back(std::move(record));
    }

    // Under the lock. An event without room in the queue is dropped rather than thrown at the
    // poster, who may be in the middle of opening the port.
    void Enqueue(uint32_t code, const CStatusEventData& payload) {
        std::unique_ptr<CStatusEventData> copy(CStatusEventData::Copy(payload));
        if (!copy)
            return;
        try {
            statusQueue.Push(code, std::move(copy));
        } catch (const std::bad_alloc&) {
            return;
        }
        ScopedLock guard(threadLock);
        SetEvent(Of(queueEvent));
    }

    // Under the lock; the old latest value stays when the new one finds no room.
    void StoreLatest(uint32_t code, std::unique_ptr<CStatusEventData> payload) {
        try {
            latestStatus[code | kLatestKeyBit] = std::move(payload);
        } catch (const std::bad_alloc&) {
        }
    }

    void AddStatusEvent(uint32_t code, const uint8_t* bytes, uint32_t length) {
        std::unique_ptr<CStatusEventData> payload(CStatusEventData::Create(bytes, length));
        if (!payload)
            return;
        IsEventThreadAlive();
        ScopedLock guard(lock);
        if (started.load())
            Enqueue(code, *payload);
        StoreLatest(code, std::move(payload));
    }

    void DeliverStatusEvent(uint32_t code, const uint8_t* bytes, uint32_t length) {
        CStatusEventData payload(bytes, length);
        IsEventThreadAlive();
        ScopedLock guard(lock);
        if (started.load())
            Enqueue(code, payload);
    }

    uint32_t GetStatus(uint32_t code, void* output, uint64_t size, uint64_t* returned) {
        ScopedLock guard(lock);
        auto found = latestStatus.find(code);
        if (found == latestStatus.end() || !found->second)
            return CopyLatestEvent(false, nullptr, 0, output, size, returned);
        return CopyLatestEvent(true, found->second->Data(), found->second->Length(), output, size, returned);
    }

    // --- the data thread: notifications into status events ---

    void CheckReceivePortStatus() {
        EventRef exitEvent, wakeEvent;  // the thread's own until it returns (SharedEvent)
        {
            ScopedLock guard(threadLock);
            exitEvent = dataExitEvent;
            wakeEvent = dataEvent;
        }
        Handle events[2] = {Of(exitEvent), Of(wakeEvent)};
        while (WaitForEventPair(u"CStatusManager::CheckReceivePortStatus", 2, events) == kWaitObject0 + 1) {
            lock.Enter();
            if (notifications.empty()) {
                // Reset under the lock that every notification sets it under: the wait sleeps
                // until the next one, so a nap here would only hold that one back.
                ResetEvent(events[1]);
                lock.Leave();
                continue;
            }
            while (!notifications.empty()) {
                if (WaitForSingleObject(events[0], 0) == kWaitObject0)
                    break;
                // Taken out before it is handled: a newer lock change may replace a waiting one
                // meanwhile, never this one.
                Notification record = std::move(notifications.front());
                notifications.pop_front();
                lock.Leave();
                HandleNotification(record.code, record.values);
                lock.Enter();
                if (notifications.empty())
                    ResetEvent(events[1]);  // drained: wait for the next notification
            }
            lock.Leave();
        }
    }

    void HandleNotification(uint32_t code, const std::vector<uint32_t>& values) {
        const size_t count = values.size();
        switch (code) {
            case kNoticePower:
                if (count == 1)
                    PowerStatus(values[0]);
                break;
            case kNoticeStatusValue:
                if (count == 2)
                    PostValue(kStatusValue, values[1]);
                break;
            case kNoticeUnavailable:
                PostValue(kStatusReadiness, kReadinessUnavailable);
                break;
            case kNoticeCheckDue:
                if (host.triggerDeviceCheck != nullptr)
                    host.triggerDeviceCheck(host.context, handle);
                break;
            case kNoticeServiceState:
                if (count == 1 && values[0] == 0)
                    PostValue(kStatusServiceNotice, 3);
                break;
            case kNoticeConnection:
                if (count == 1)
                    PostValue(kStatusConnection, values[0] == 0 ? 2 : values[0] == 1 ? 1 : 0);
                break;
            case kNoticeNullSend:
                if (host.instanceExists != nullptr && host.instanceExists(host.context, handle) &&
                    host.nullSend != nullptr)
                    host.nullSend(host.context, handle, kNullSendTimeoutMs);
                break;
            case kNoticeRelay:
                if (count >= 2 && (values[0] == 0 || values[0] == 1)) {
                    std::vector<uint8_t> bytes;
                    for (size_t i = 1; i < count; ++i) {
                        for (int b = 0; b < 4; ++b)
                            bytes.push_back(uint8_t(values[i] >> (8 * b)));
                    }
                    Post(kStatusRelay, bytes.data(), uint32_t(bytes.size()));
                }
                break;
            default:
                break;
        }
    }

    void PowerStatus(uint32_t value) {
        uint32_t state = value <= 3 ? value : kUnknownPower;
        if (state == kPowerGoing) {
            ScopedLock guard(threadLock);
            if (timerThread == kNullHandle) {
                ResetEvent(Of(timerStopEvent));
                timerThread = StartBody(&Core::PowerOffTimer);
            }
        } else {
            Handle timer = kNullHandle;
            EventRef stop;
            {
                ScopedLock guard(threadLock);
                std::swap(timer, timerThread);
                stop = timerStopEvent;
            }
            JoinOrAbandon(&timer, Of(stop), kTimerStopWaitMs,
                          u"--,,,CStatusManager::PowerStatus,TerminateThread");
        }
        PostValue(kStatusPower, state);
        if (state != kPowerOff)
            return;
        bool found = host.instanceExists != nullptr && host.instanceExists(host.context, handle);
        uint32_t preparing = 0;
        if (found && (host.readNumberProperty == nullptr ||
                      !host.readNumberProperty(host.context, handle, u"/Port.Preparing", &preparing)))
            preparing = 0;
        if (found && preparing == kCheckRunning)
            return;
        IsEventThreadAlive();
        if (!found || host.markDeviceCheckDue == nullptr)
            return;
        CStatusManager* checkStatus = host.markDeviceCheckDue(host.context, handle);
        if (checkStatus != nullptr)
            checkStatus->PostStatusValue(kStatusReadiness, kReadinessUnavailable);
    }

    void PowerOffTimer() {
        EventRef stop;  // the thread's own until it returns (SharedEvent)
        {
            ScopedLock guard(threadLock);
            stop = timerStopEvent;
        }
        uint32_t timeout = kDefaultPowerOffMs;
        bool found = host.instanceExists != nullptr && host.instanceExists(host.context, handle);
        uint32_t configured = 0;
        if (found && host.readNumberProperty != nullptr &&
            host.readNumberProperty(host.context, handle, u"/Control.TimeoutPowerOff", &configured))
            timeout = configured;
        if (WaitForSingleObject(Of(stop), timeout) != kWaitTimeout)
            return;
        IsEventThreadAlive();
        PostValue(kStatusPower, kPowerOff);
    }

    // --- the status queue thread and its deliveries ---

    void StatusEventQueueProcess() {
        EventRef exitEvent, wakeEvent;  // the thread's own until it returns (SharedEvent)
        {
            ScopedLock guard(threadLock);
            exitEvent = queueExitEvent;
            wakeEvent = queueEvent;
        }
        Handle events[2] = {Of(exitEvent), Of(wakeEvent)};
        while (WaitForEventPair(u"CStatusManager::StatusEventQueueProcess", 2, events) == kWaitObject0 + 1) {
            lock.Enter();
            if (statusQueue.Empty()) {
                ResetEvent(events[1]);  // as in the data thread: no nap before the wait
                lock.Leave();
                continue;
            }
            for (;;) {
                if (WaitForSingleObject(events[0], 0) == kWaitObject0)
                    break;
                // The next event is chosen only once the previous delivery is over, so that news
                // posted meanwhile still go ahead of the notices that wait.
                lock.Leave();
                WaitForPreviousDelivery();
                lock.Enter();
                // Taken out before it is delivered: what waits behind it may be replaced by newer
                // posts meanwhile, never the event on its way.
                uint32_t code = 0;
                std::unique_ptr<CStatusEventData> local;
                if (!statusQueue.TakeNext(&code, &local)) {
                    ResetEvent(events[1]);  // drained: wait for the next post
                    break;
                }
                lock.Leave();
                // A queue thread that Exit gave up on must not deliver anything more once it wakes.
                if (WaitForSingleObject(events[0], 0) != kWaitTimeout) {
                    lock.Enter();
                    break;
                }
                StartDelivery(code, std::move(local));
                lock.Enter();
            }
            lock.Leave();
        }
    }

    void WaitForPreviousDelivery() {
        Handle previous = kNullHandle;
        {
            ScopedLock guard(threadLock);
            previous = deliveryThread;
        }
        if (previous == kNullHandle)
            return;
        for (;;) {
            uint32_t result = WaitForSingleObject(previous, kDeliveryStepMs);
            if (result == kWaitObject0)
                break;
            if (result == kWaitTimeout) {
                WriteTrace(kTraceCategoryLibrary,
                           u"--,,,CStatusManager::StatusEventQueueProcess,Event Notice Thread Timeout");
                continue;
            }
            WriteTrace(kTraceCategoryLibrary,
                       u"--,,,CStatusManager::StatusEventQueueProcess,WaitError[%08lx - %08lx]", result,
                       GetLastError());
            break;
        }
        ScopedLock guard(threadLock);
        if (deliveryThread == previous) {
            CloseHandle(previous);
            deliveryThread = kNullHandle;
        }
    }

    // The delivery owns the payload that the queue took out, so the queue thread does not wait
    // for it to be copied: that would only make the delivery wake the queue thread before it
    // dispatches, on the way to every callback.
    void StartDelivery(uint32_t code, std::unique_ptr<CStatusEventData> payload) {
        auto* delivery = new (std::nothrow) Delivery{shared_from_this(), code, std::move(payload)};
        if (delivery == nullptr)
            return;
        Handle thread = BeginThread(&Core::DeliveryProc, delivery);
        if (thread == kNullHandle) {
            delete delivery;
            return;
        }
        {
            ScopedLock guard(threadLock);
            if (deliveryThread != kNullHandle)
                CloseHandle(deliveryThread);
            deliveryThread = thread;
        }
    }

    static uint32_t DeliveryProc(void* argument) {
        std::unique_ptr<Delivery> own(static_cast<Delivery*>(argument));
        Core& core = *own->core;
        const CStatusEventData* payload = own->payload.get();
        if (payload != nullptr && core.host.dispatchEvent != nullptr)
            core.host.dispatchEvent(core.host.context, own->code, payload->Data(), payload->Length(),
                                    core.handle, nullptr);
        return 0;
    }
};

CStatusManager::CStatusManager() : core(std::make_shared<Core>()) {}

CStatusManager::~CStatusManager() {
    if (core->started.load())
        core->Exit();
    core->ClearStatusData();
}

bool CStatusManager::Start(uint64_t handle, const ManagerHost& host) {
    return core->Start(handle, host);
}
void CStatusManager::Exit() {
    core->Exit();
}

uint32_t CStatusManager::OnServiceEvent(uint32_t eventCode, uint32_t valueCount, const uint32_t* values,
                                        uint32_t dataSize, const void* data, void* context) {
    if (context == nullptr)
        return 0;
    // The service's thread calls in here: nothing may go back out into it (see OnReceiveData).
    try {
        std::shared_ptr<Core> self = static_cast<Core*>(context)->weak_from_this().lock();
        if (self)
            self->OnServiceEvent(eventCode, valueCount, values, dataSize, data);
    } catch (...) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,CStatusManager::OnServiceEvent,exception");
    }
    return 0;
}

void CStatusManager::AddStatusEvent(uint32_t code, const uint8_t* bytes, uint32_t length) {
    core->AddStatusEvent(code, bytes, length);
}
void CStatusManager::DeliverStatusEvent(uint32_t code, const uint8_t* bytes, uint32_t length) {
    core->DeliverStatusEvent(code, bytes, length);
}
uint32_t CStatusManager::GetStatus(uint32_t code, void* buffer, uint64_t size, uint64_t* returned) {
    return core->GetStatus(code, buffer, size, returned);
}
void CStatusManager::ClearStatusData() {
    core->ClearStatusData();
}
void CStatusManager::PostStatusValue(uint32_t code, uint32_t value) {
    core->PostValue(code, value);
}
bool CStatusManager::IsStarted() const {
    return core->started.load() != 0;
}
void* CStatusManager::ServiceContext() const {
    return core.get();
}
bool CStatusManager::HasPowerOffTimer() const {
    ScopedLock guard(core->threadLock);
    return core->timerThread != kNullHandle;
}

}  // namespace qvx
