/*
 * Turns port configuration events from the service library into kPortConfiguredEvent deliveries to
 * the handles that asked to watch. The service's callback only copies an event into a queue; one
 * queue thread takes the items out, drops ports that need no action, records the printer bit in
 * the port's Port.DeviceType and calls the dispatcher for the watching handles. The first Start
 * creates the thread and subscribes, and the last Exit unsubscribes and stops it. The shared state
 * sits in a reference-counted Core, so it can outlive the manager. Where both locks are needed,
 * lifecycle is taken before lock.
 */
#include "control/port_config_status_manager.h"

#include <algorithm>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "control/input_output_control.h"
#include "diag/thread_stop.h"
#include "diag/trace.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "quorvex/quorvex.h"
#include "service/busy_retry.h"
#include "service/port_setup_library.h"
#include "service/service_library.h"

namespace qvx {

const char16_t kPrintMonitorKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TAVON Port Handler Monitor";

namespace {

// With the 100 ms sleep after each failure, ten failed attempts hold up the caller, and the
// lifecycle lock, for about one second.
constexpr uint32_t kStartAttempts = 10;
constexpr uint32_t kStartRetrySleepMs = 100;
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kEmptyQueueSleepMs = 10;
constexpr uint32_t kPortConfigIdDeviceType = 2;
constexpr uint32_t kPrinterBit = 1;

// Owns copies of what the service passed in, because the item is handled after the service's call
// has returned. OnPortConfigEvent fills either values or data, not both, and values win when both
// are given.
struct PortEventItem {
    uint32_t code = 0;
    uint32_t count = 0;
    std::vector<uint32_t> values;
    std::vector<uint8_t> data;
};

// The events of one queue thread. Shared with the thread, so a thread that outlives its stop
// (ended by force) still waits on open handles.
struct RunEvents {
    Handle queue = kNullHandle;
    // Polled between items and between deliveries, then waited on again by the outer loop, so one
    // stop signal has to hold through several waits.
    Handle stop = kNullHandle;
    RunEvents() : queue(CreateEvent(false)), stop(CreateEvent(false)) {}
    ~RunEvents() {
        if (queue != kNullHandle)
            CloseHandle(queue);
        if (stop != kNullHandle)
            CloseHandle(stop);
    }
    // A copy would close the same two handles a second time in its destructor.
    RunEvents(const RunEvents&) = delete;
    RunEvents& operator=(const RunEvents&) = delete;
};

// False for a null handle and also when the exit code can't be read, so an unreadable thread
// counts as ended.
bool IsRunning(Handle thread) {
    uint32_t code = 0;
    return thread != kNullHandle && GetExitCodeThread(thread, &code) && code == kStillActive;
}

// The port name of an event's data block: UTF-16 up to its zero, never past the block.
std::u16string PortNameOf(const PortEventItem& item) {
    // Integer division drops an odd trailing byte: 7 bytes give 3 characters. Ten bytes holding
    // four characters and a zero give 5 characters, cut to 4 below. The copy goes byte by byte
    // because the block need not be aligned for characters.
    const size_t characters = item.data.size() / sizeof(QvxChar);
    std::u16string name(characters, 0);
    if (characters > 0)
        std::copy_n(item.data.data(), characters * sizeof(QvxChar), reinterpret_cast<uint8_t*>(name.data()));
    const size_t zero = name.find(u'\0');
    if (zero != std::u16string::npos)
        name.resize(zero);
    return name;
}

// A missing key means enabled, but a key that exists without either value means disabled, since a
// failed read counts as 0. Only the exact value 1 enables.
bool PnpInstallEnabled() {
    if (!RegKeyExists(kPrintMonitorKey))
        return true;
    uint32_t enabled = 0, enabled5 = 0;
    if (!RegReadDword(kPrintMonitorKey, u"Enable PnP Install", &enabled))
        enabled = 0;
    if (!RegReadDword(kPrintMonitorKey, u"Enable PnP Install 5", &enabled5))
        enabled5 = 0;
    return enabled == 1 || enabled5 == 1;
}

}  // namespace

struct CPortConfigStatusManager::Core : std::enable_shared_from_this<CPortConfigStatusManager::Core> {
    struct ThreadArgument {
        std::shared_ptr<Core> core;
        std::shared_ptr<RunEvents> events;
    };

    CriticalSection lifecycle;  // Start and Exit; never held while waiting for the thread
    CriticalSection lock;       // everything below
    // Set once the first Start has created the thread and subscribed. Until then OnPortConfigEvent
    // doesn't try to restart a missing thread.
    uint32_t started = 0;
    uint32_t users = 0;
    bool subscribed = false;
    CInputOutputControl* dispatcher = nullptr;
    // The dispatcher's owner, when it is shared (it is in the library): a delivery holds it, so a
    // queue thread abandoned in a slow callback never returns into a dispatcher that the last Close
    // has let go of. Empty for a dispatcher that nobody shares (a test's own).
    std::weak_ptr<CInputOutputControl> dispatcherOwner;
    // Tells an expired owner from one that never existed: the weak pointer locks to null in both
    // cases, but only the first must stop a delivery.
    bool dispatcherShared = false;
    std::shared_ptr<RunEvents> events;
    Handle queueThread = kNullHandle;
    // Lets WaitForEnd notice that it is running on the queue thread itself, which must not wait
    // for its own end.
    uint32_t queueThreadId = 0;
    std::list<PortEventItem> queue;
    std::vector<uint64_t> clients;
    // Counts the items taken through HandleItem, including those it filtered out without a
    // delivery.
    uint64_t handled = 0;

    static uint32_t ThreadMain(void* argument) {
        // Takes over the argument allocated by StartReceiveQueueProc; its references keep Core and
        // the events alive until the loop returns.
        std::unique_ptr<ThreadArgument> own(static_cast<ThreadArgument*>(argument));
        own->core->CheckReceivePortStatus(*own->events);
        return 0;
    }

    // Starts the queue thread for the current events; called with lifecycle held, not lock.
    void StartReceiveQueueProc() {
        std::shared_ptr<RunEvents> run;
        {
            // The lock covers only the check and the copy of events, so callbacks and queries
            // aren't held up while thread creation is retried.
            ScopedLock hold(lock);
            if (queueThread != kNullHandle) {
                WriteTrace(kTraceCategoryLibrary, u"--,,,StartReceiveQueueProc,[%p]",
                           reinterpret_cast<void*>(queueThread));
                return;
            }
            run = events;
        }
        if (!run)
            return;
        for (uint32_t attempt = 0; attempt < kStartAttempts; ++attempt) {
            auto* argument = new (std::nothrow) ThreadArgument{shared_from_this(), run};
            uint32_t threadId = 0;
            Handle thread =
                argument != nullptr ? BeginThread(&Core::ThreadMain, argument, &threadId) : kNullHandle;
            if (thread != kNullHandle) {
                // The new thread may already be delivering. A callback that closes the last
                // instance then blocks in Exit on lifecycle until the handle and id are stored
                // here.
                ScopedLock hold(lock);
                queueThread = thread;
                queueThreadId = threadId;
                return;
            }
            // Reached only when no thread was created; after a success the argument belongs to the
            // thread. If every attempt fails, queueThread stays null and a later event tries
            // again.
            delete argument;
            WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]",
                       u"CPortConfigStatusManager::StartReceiveQueueProc", int(GetLastError()));
            Sleep(kStartRetrySleepMs);
        }
    }

    void CheckReceivePortStatus(RunEvents& run) {
        // The loop goes on only for index 1, so the queue event must stay second. A stop, or any
        // other wait result, ends the thread.
        const Handle waits[2] = {run.stop, run.queue};
        while (WaitForEventPair(u"CPortConfigStatusManager::CheckReceivePortStatus", 2, waits) ==
               kWaitObject0 + 1) {
            bool empty = false;
            {
                // The producer pushes and signals under this same lock. Testing and resetting
                // inside it means the reset can't wipe out the signal of an item added in between.
                ScopedLock hold(lock);
                empty = queue.empty();
                if (empty)
                    ResetEvent(run.queue);
            }
            if (empty) {
                Sleep(kEmptyQueueSleepMs);
                continue;
            }
            for (;;) {
                // Checked before each item, so a stop leaves the rest of the queue unhandled and
                // the outer wait then ends the thread.
                if (WaitForSingleObject(run.stop, 0) == kWaitObject0)
                    break;
                PortEventItem item;
                {
                    ScopedLock hold(lock);
                    if (queue.empty())
                        break;
                    item = std::move(queue.front());
                    queue.pop_front();
                }
                // Runs without the lock, because it can end in user callbacks that call Start or
                // Exit, and the service must be able to queue meanwhile.
                HandleItem(item, run);
                ScopedLock hold(lock);
                ++handled;
            }
        }
    }

    void HandleItem(const PortEventItem& item, RunEvents& run) {
        const std::u16string port = PortNameOf(item);
        WriteTrace(kTraceCategoryLibrary, u"--,,,CheckReceivePortStatus,Callback,%08x,%s", item.code,
                   port.c_str());
        if (item.code != kPortEventAdded && item.code != kPortEventArrived)
            return;
        if (gPortSetupApi.SVT_GetPortConfigNumber != nullptr) {
            // Stays 0 when the query fails, and the port is then treated as having no configured
            // device type. A non-zero value leaves the port untouched and tells nobody.
            uint32_t value = 0;
            CallWithBusyRetry([&] {
                // Read again on each attempt, so an entry cleared during the retries gives an
                // error instead of a call through null.
                auto get = gPortSetupApi.SVT_GetPortConfigNumber;
                return get != nullptr ? get(nullptr, port.c_str(), kPortConfigIdDeviceType, &value)
                                      : QVX_E_NOT_AVAILABLE;
            });
            if (value != 0)
                return;
        }
        if (!PnpInstallEnabled()) {
            WriteTrace(kTraceCategoryLibrary, u"--,,,PortPowerEvent,PnP disabled");
            return;
        }
        // Used both as the place of the property and as the text delivered to the callbacks.
        const std::u16string location = u"QK/" + port;
        CPortInfo info(nullptr);
        uint32_t deviceType = 0;
        if (info.GetNumberProperty(location.c_str(), u"Port.DeviceType", &deviceType) != 0)
            deviceType = 0;
        // Only the printer bit is added: a port registered for other families keeps them.
        if (item.code == kPortEventArrived && (deviceType & kPrinterBit) != 0)
            return;
        // A stored 4 becomes 5. With 5 already stored, an arrived event has returned above without
        // a delivery, while an added event writes 5 again and still delivers.
        info.SetNumberProperty(location.c_str(), u"Port.DeviceType", deviceType | kPrinterBit);
        Deliver(location, run);
    }

    void Deliver(const std::u16string& location, RunEvents& run) {
        std::vector<uint64_t> handles;
        CInputOutputControl* target = nullptr;
        std::shared_ptr<CInputOutputControl> keep;
        {
            // Clients and dispatcher are copied together so the dispatch loop can run unlocked;
            // keep then holds a shared dispatcher alive until the loop is done.
            ScopedLock hold(lock);
            handles = clients;
            target = dispatcher;
            keep = dispatcherOwner.lock();
            if (dispatcherShared && !keep)
                target = nullptr;  // on its way out
        }
        if (target == nullptr)
            return;
        // Size in bytes including the terminating zero: a location of 5 characters gives (5 + 1) *
        // 2 = 12.
        const uint32_t size = uint32_t((location.size() + 1) * sizeof(QvxChar));
        for (uint64_t handle : handles) {
            // Told to stop while an earlier callback ran: the instances left, nobody else is told.
            if (WaitForSingleObject(run.stop, 0) == kWaitObject0)
                return;
            target->DispatchEvent(kPortConfiguredEvent, location.c_str(), size, handle, nullptr);
        }
    }

    void Subscribe() {
        // A successful InitializeService is paired with one TerminateService, either just below
        // when the entry is missing or later in Unsubscribe.
        if (InitializeService() != 0)
            return;
        if (gServiceApi.SVT_RegisterCallback == nullptr) {
            TerminateService();
            return;
        }
        // The context is a plain pointer that holds no reference, so Core has to stay alive for as
        // long as the service may use it.
        gServiceApi.SVT_RegisterCallback(kSvtCallbackPortConfig, 0,
                                         &CPortConfigStatusManager::OnPortConfigEvent, this);
        ScopedLock hold(lock);
        subscribed = true;
    }

    void Unsubscribe() {
        {
            ScopedLock hold(lock);
            if (!subscribed)
                return;
            subscribed = false;
        }
        auto unregister = gServiceApi.SVT_UnRegisterCallback;
        // The service is terminated only after it confirmed the removal with 0. Otherwise it stays
        // initialised, and a reference that is never released keeps Core in memory.
        if (unregister != nullptr && unregister(kSvtCallbackPortConfig, 0) == 0) {
            TerminateService();
        } else {
            // The service may still call back: the state it is given must stay alive.
            new (std::nothrow) std::shared_ptr<Core>(shared_from_this());
        }
    }

    struct StoppingThread {
        Handle thread = kNullHandle;
        uint32_t threadId = 0;
        std::shared_ptr<RunEvents> events;
    };

    // Takes the queue thread out and tells it to stop; the queued items go with it.
    StoppingThread TakeQueueThread() {
        StoppingThread stopping;
        ScopedLock hold(lock);
        // Leaves queueThread and events null. The next Start can therefore build a fresh pair
        // while the old thread is still ending, and events that arrive in between are dropped.
        std::swap(stopping.thread, queueThread);
        std::swap(stopping.events, events);
        stopping.threadId = queueThreadId;
        queue.clear();
        if (stopping.events)
            SetEvent(stopping.events->stop);
        return stopping;
    }

    // The thread was told to stop when it was taken out. An abandoned one holds its own
    // references to the watcher's state, its events and, while it delivers, the dispatcher.
    static void WaitForEnd(StoppingThread* stopping) {
        if (stopping->thread == kNullHandle)
            return;
        // A waiting instance closed from one of its own 0x70001 callbacks: the queue thread
        // itself runs this and ends when the delivery returns.
        if (stopping->threadId == GetCurrentThreadId()) {
            // Closing the handle doesn't end the thread; it only gives up this reference to it.
            CloseHandle(stopping->thread);
            stopping->thread = kNullHandle;
            return;
        }
        JoinOrAbandon(&stopping->thread, kNullHandle, kStopWaitMs,
                      u"--,,,CPortConfigStatusManager::Exit,TerminateThread");
    }
};

CPortConfigStatusManager::CPortConfigStatusManager() : core_(std::make_shared<Core>()) {}

CPortConfigStatusManager::~CPortConfigStatusManager() {
    bool running = false;
    {
        ScopedLock hold(core_->lock);
        running = core_->started != 0;
        // Zeroing the count makes Exit take its last-user path even when, say, three users are
        // still registered.
        if (running)
            core_->users = 0;
    }
    if (running)
        Exit(0);
}

void CPortConfigStatusManager::Start(uint64_t handle, CInputOutputControl* dispatcher) {
    Core& core = *core_;
    // Held to the end, so a second Start waits until the first has finished the setup, and no Exit
    // can tear it down halfway.
    ScopedLock serial(core.lifecycle);
    bool first = false;
    {
        ScopedLock hold(core.lock);
        first = core.users == 0;
        if (first) {
            core.clients.clear();
            core.dispatcher = dispatcher;
            core.dispatcherOwner.reset();
            core.dispatcherShared = false;
            if (dispatcher != nullptr) {
                // Expired at once for a dispatcher that no shared pointer owns, which leaves
                // dispatcherShared false and the plain pointer in use.
                core.dispatcherOwner = dispatcher->weak_from_this();
                core.dispatcherShared = !core.dispatcherOwner.expired();
            }
            auto run = std::shared_ptr<RunEvents>(new (std::nothrow) RunEvents);
            // If an event could not be created, events stays null: no thread is started and
            // OnPortConfigEvent drops what it receives.
            if (run && run->queue != kNullHandle && run->stop != kNullHandle)
                core.events = run;
        }
    }
    if (first) {
        core.StartReceiveQueueProc();
        core.Subscribe();
        ScopedLock hold(core.lock);
        core.started = 1;
    }
    ScopedLock hold(core.lock);
    core.clients.push_back(handle);
    ++core.users;
}

void CPortConfigStatusManager::Exit(uint64_t handle) {
    Core& core = *core_;
    Core::StoppingThread stopping;
    {
        ScopedLock serial(core.lifecycle);
        bool last = false;
        {
            ScopedLock hold(core.lock);
            // With two users the count only drops to one and the thread keeps running; with one,
            // or zero from the destructor, everything is taken down.
            last = core.users <= 1;
        }
        if (last) {
            // Called without lock, which OnPortConfigEvent needs: an unregister that waits for a
            // running callback would otherwise block for good. Unsubscribing first also stops new
            // events before the queue is cleared.
            core.Unsubscribe();
            stopping = core.TakeQueueThread();
        }
        ScopedLock hold(core.lock);
        if (last) {
            core.dispatcher = nullptr;
            core.dispatcherOwner.reset();
            core.dispatcherShared = false;
            core.started = 0;
        }
        if (handle != 0)
            core.clients.erase(std::remove(core.clients.begin(), core.clients.end(), handle),
                               core.clients.end());
        // The destructor arrives here with zero users, and an unguarded decrement would wrap the
        // unsigned count.
        if (core.users > 0)
            --core.users;
    }
    // Outside both locks: the thread may be delivering to a callback that opens or closes
    // another waiting instance.
    Core::WaitForEnd(&stopping);
}

bool CPortConfigStatusManager::IsWatching(uint64_t handle) {
    ScopedLock hold(core_->lock);
    return std::find(core_->clients.begin(), core_->clients.end(), handle) != core_->clients.end();
}

uint64_t CPortConfigStatusManager::GetHandledCount() {
    ScopedLock hold(core_->lock);
    return core_->handled;
}

bool CPortConfigStatusManager::IsSubscribed() {
    ScopedLock hold(core_->lock);
    return core_->subscribed;
}

uint32_t CPortConfigStatusManager::OnPortConfigEvent(uint32_t code, uint32_t count, const uint32_t* values,
                                                     uint32_t size, const void* data, void* context) {
    // Runs on the service's call, so it only tries lifecycle and never waits for it: Exit holds
    // that lock while it unregisters this very callback. Every path returns 0, even when the event
    // is dropped for lack of memory.
    Core* core = static_cast<Core*>(context);
    PortEventItem item;
    item.code = code;
    item.count = count;
    try {
        if (values != nullptr && count != 0)
            item.values.assign(values, values + count);
        else if (data != nullptr && size != 0)
            item.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // A queue thread that ended is started again; Start and Exit do it themselves while they run.
    if (core->lifecycle.TryEnter()) {
        bool restart = false;
        {
            ScopedLock hold(core->lock);
            if (core->started != 0 && core->queueThread != kNullHandle && !IsRunning(core->queueThread)) {
                uint32_t exitCode = 0;
                GetExitCodeThread(core->queueThread, &exitCode);
                WriteTrace(kTraceCategoryLibrary, u"--,,,CPortConfigStatusManager::isAlive,Code[%lu]",
                           static_cast<unsigned long>(exitCode));
                // StartReceiveQueueProc returns early while queueThread is set, so the dead
                // thread's handle must be closed and cleared first.
                CloseHandle(core->queueThread);
                core->queueThread = kNullHandle;
            }
            // Also true when the first Start could not create a thread at all, so each later event
            // gives it another chance.
            restart = core->started != 0 && core->queueThread == kNullHandle;
        }
        if (restart)
            core->StartReceiveQueueProc();
        core->lifecycle.Leave();
    }
    ScopedLock hold(core->lock);
    // Null after the last Exit, when no thread is left to read the queue.
    if (!core->events)
        return 0;
    try {
        core->queue.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    SetEvent(core->events->queue);
    return 0;
}

}  // namespace qvx
