#include "device/device_check.h"

#include <cstring>
#include <new>

#include "control/input_output_control.h"
#include "diag/thread_stop.h"
#include "diag/trace.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "response/response_manager.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

constexpr uint32_t kMaxQueued = 3;
constexpr uint32_t kOtherDataWaitMs = 5000;
// Every wait of a check ends on Exit, so the thread ends within the longest single call into the
// service; beyond this it is abandoned.
constexpr uint32_t kExitJoinMs = 15000;

constexpr uint32_t kEventPower = 0x60001;
constexpr uint32_t kEventStatusBack = 0x50001;
constexpr uint32_t kEventSerialPowerOff = 0x50014;
constexpr uint32_t kEventSerialPowerOn = 0x50015;
constexpr uint32_t kEventRelay = 0x10002;
constexpr uint32_t kEventConnection = 0x10003;
constexpr uint32_t kCodeNotify = 0x40010002;
constexpr uint32_t kNotifyNeedData = 100;
constexpr uint32_t kNotifyStatusData = 101;
constexpr uint32_t kStatusRecordValues = 10;
constexpr uint32_t kNoData = 0xFFFFFFFFu;

struct Registration {
    uint32_t kind;
    QvxCallback function;
};
const Registration kRegistrations[] = {
    {kEventPower, &CDeviceCheck::CheckTrigger},         {kEventSerialPowerOff, &CDeviceCheck::CheckTrigger},
    {kEventSerialPowerOn, &CDeviceCheck::CheckTrigger}, {kEventStatusBack, &CDeviceCheck::CheckTrigger},
    {kEventRelay, &CDeviceCheck::GetNotification},      {kEventConnection, &CDeviceCheck::ConnectionState},
};

std::atomic<CDeviceCheck::StopDecidedHook> gStopDecidedHook{nullptr};

CDeviceCheck* Self(uint64_t context) {
    return reinterpret_cast<CDeviceCheck*>(uintptr_t(context));
}

uint32_t FirstValue(const void* data, uint32_t size) {
    uint32_t value = 0;
    if (data != nullptr && size == 4)
        std::memcpy(&value, data, 4);
    return value;
}

}  // namespace

CDeviceCheck::CDeviceCheck()
    : otherDataEvent(CreateEvent(false)),
      compressionEvent(CreateEvent(false)),
      typeInfoEvent(CreateEvent(false)),
      exitEvent(CreateEvent(false)) {}

CDeviceCheck::~CDeviceCheck() {
    Exit();
    CloseHandle(otherDataEvent);
    CloseHandle(compressionEvent);
    CloseHandle(typeInfoEvent);
    CloseHandle(exitEvent);
}

bool CDeviceCheck::IsUsable() const {
    return otherDataEvent != kNullHandle && compressionEvent != kNullHandle && typeInfoEvent != kNullHandle &&
           exitEvent != kNullHandle;
}

void CDeviceCheck::Attach(CInstanceList* instance) {
    owner = instance;
    identify = instance != nullptr ? instance->GetIdentify() : nullptr;
}

bool CDeviceCheck::Initialize() {
    CInstanceList* holder = owner;
    if (holder == nullptr)
        return true;
    identify = holder->GetIdentify();
    exitRequested = 0;
    ResetEvent(exitEvent);
    return RegisterCallbacks(true);
}

// A delivery to these callbacks can outlast the check's Exit: UnRegisterCallback gives up waiting
// for one after 5000 ms, and the registry that Close stops abandons it after its grace, while the
// callback may still wait for the service or for stateLock. Each registration therefore holds the
// check (its owner), and each delivery holds the instance while it runs (CallbackInstance).
bool CDeviceCheck::RegisterCallbacks(bool add) {
    CInstanceList* holder = owner;
    CInputOutputControl* io = holder != nullptr ? holder->GetDispatcher() : nullptr;
    if (io == nullptr || callbacksRegistered.exchange(add) == add)
        return true;
    const uint64_t handle = holder->GetHandle();
    const uint64_t context = uint64_t(uintptr_t(this));
    if (add)
        callbackHandle = handle;
    const std::shared_ptr<void> self = weak_from_this().lock();
    size_t done = 0;
    try {
        for (const Registration& r : kRegistrations) {
            if (add)
                io->RegisterCallbackEx(handle, r.kind, r.function, context, 0, self);
            else
                io->UnRegisterCallback(handle, r.kind, r.function, context);
            ++done;
        }
    } catch (const std::bad_alloc&) {
        // Out of memory while registering: take back what was registered, so that no callback of
        // a check that is not used stays behind.
        if (add) {
            for (size_t i = 0; i < done; ++i)
                io->UnRegisterCallback(handle, kRegistrations[i].kind, kRegistrations[i].function, context);
            callbacksRegistered = false;
        }
        return false;
    }
    return true;
}

void CDeviceCheck::Exit() {
    RegisterCallbacks(false);
    {
        ScopedLock hold(queueLock);
        QueueCount = 0;
    }
    exitRequested = 1;
    SetEvent(exitEvent);
    // Nothing here allocates: out of memory, the threads are still joined.
    std::vector<CheckThread> retired;
    CheckThread current;
    {
        ScopedLock hold(startLock);
        retired.swap(retiredThreads);
        current = thread;
        thread = CheckThread();
        threadEnding = false;
    }
    StopThread(&current);
    for (CheckThread& running : retired)
        StopThread(&running);
    owner = nullptr;
}

void CDeviceCheck::StopThread(CheckThread* running) {
    if (running->handle == kNullHandle)
        return;
    if (running->id == GetCurrentThreadId()) {
        CloseHandle(running->handle);
        running->handle = kNullHandle;
        return;
    }
    JoinOrAbandon(&running->handle, kNullHandle, kExitJoinMs, u"--,,,CDeviceCheck::Exit,TerminateThread");
}

void CDeviceCheck::Adopt(std::shared_ptr<CDeviceCheck> check) {
    CDeviceCheck* raw = check.get();
    if (raw != nullptr)
        raw->gateReference = std::move(check);
}

void CDeviceCheck::Release(CDeviceCheck* check) {
    if (check == nullptr)
        return;
    check->Exit();
    // Moved out first: when this is the last reference, the check goes at the end of this scope,
    // not while its own member is being reset.
    std::shared_ptr<CDeviceCheck> last = std::move(check->gateReference);
}

// Under startLock: forgets the handles of threads that have ended, and moves the running one to
// the retired list once it has decided to end.
void CDeviceCheck::ReapThreads() {
    for (auto it = retiredThreads.begin(); it != retiredThreads.end();) {
        if (WaitForSingleObject(it->handle, 0) == kWaitObject0) {
            CloseHandle(it->handle);
            it = retiredThreads.erase(it);
        } else {
            ++it;
        }
    }
    if (thread.handle == kNullHandle)
        return;
    if (WaitForSingleObject(thread.handle, 0) == kWaitObject0) {
        CloseHandle(thread.handle);
    } else if (threadEnding) {
        retiredThreads.push_back(thread);
    } else {
        return;
    }
    thread = CheckThread();
    threadEnding = false;
}

bool CDeviceCheck::IsRunning() {
    ScopedLock hold(startLock);
    return thread.handle != kNullHandle && !threadEnding &&
           WaitForSingleObject(thread.handle, 0) != kWaitObject0;
}

void CDeviceCheck::MarkDue() {
    ScopedLock hold(stateLock);
    DeviceCheckFlag = 1;
}

// ---- requests and the queue ----

int32_t CDeviceCheck::RequestDeviceCheck(uint32_t flags, bool wait, bool force) {
    CInstanceList* holder = owner;
    if (holder == nullptr)
        return 0;
    std::shared_ptr<CPortControl> instance = FindInstance(holder->GetHandle());
    if (!instance)
        return 0;
    CPortInfo* info = holder->GetPortInfo();
    uint32_t initialized = 0;
    if (info == nullptr || info->GetNumberProperty(nullptr, u"Port.Initialize", &initialized) != 0)
        initialized = 0;
    CGate* gate = instance->GetGate();
    if (gate != nullptr && gate->IsMonitoringOff() && initialized != 0) {
        ScopedLock hold(startLock);
        QvxChar name[kMaxPath] = {};
        if (identify != nullptr && identify->GetSpoolerModelName(name) == 1 && name[0] != 0)
            identify->SelectModelByName(nullptr, name);
        ChangeStatus(kDeviceReady);
        QueueCount = 0;
        return 1;
    }
    Handle waitFor = kNullHandle;
    {
        ScopedLock hold(startLock);
        // Exit has joined (or is joining) the thread: a late request, from a callback whose
        // registration Exit could not take back, starts none that would outlive this object.
        if (Exiting())
            return 1;
        ReapThreads();
        if (thread.handle == kNullHandle) {
            checkFlags = flags;
            forceOnce = force ? 1 : 0;
            if (force)
                DeviceCheckFlag = 1;
            thread = StartThread(std::move(instance));
            if (thread.handle == kNullHandle) {
                WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]",
                           u"CDeviceCheck::RequestDeviceCheck", int(GetLastError()));
                // No run will publish a readiness: say not ready, and keep the check due so that
                // the next power-on or status event tries again.
                DeviceCheckFlag = 1;
                ChangeStatus(kDeviceNotReady);
            }
        } else {
            checkFlags |= flags;
            AddQueued(1);
        }
        waitFor = thread.handle;
    }
    // Outside startLock: the run itself takes it to decide whether to go on. A handle closed
    // meanwhile (the run ended and a later request replaced it) ends the wait at once.
    if (wait && waitFor != kNullHandle)
        WaitOrExit(waitFor, kInfinite);
    return 1;
}

void CDeviceCheck::AddQueued(uint32_t count) {
    ScopedLock hold(queueLock);
    QueueCount = QueueCount + count > kMaxQueued ? kMaxQueued : QueueCount + count;
}

// Under startLock, so that a request that sees this thread running either is counted before the
// decision or finds the thread's handle gone and starts a new one: no request is lost.
bool CDeviceCheck::TakeQueuedRun() {
    ScopedLock hold(queueLock);
    if (QueueCount == 0 || Exiting())
        return false;
    CInstanceList* holder = owner;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,IsNextDeviceCheck,Prepare Device Using,Queue,%d",
               holder != nullptr ? uint32_t(holder->GetHandle()) : 0u, int(QueueCount.load()));
    --QueueCount;
    return true;
}

void CDeviceCheck::SetStopDecidedHook(StopDecidedHook hook) {
    gStopDecidedHook = hook;
}

// What a check thread holds for its whole run: the check itself, its instance (and through it the
// holder, the managers and the gate) and the dispatcher. A thread that Exit abandoned in a slow
// service call thus never returns into freed memory.
// Members go in reverse order: the instance first (its last reference may end it there, which
// exits this check without waiting for this thread), then the dispatcher, then the check itself.
struct CDeviceCheck::ThreadStart {
    CDeviceCheck* self = nullptr;
    std::shared_ptr<CDeviceCheck> check;
    std::shared_ptr<CInputOutputControl> dispatcher;
    std::shared_ptr<CPortControl> instance;
};

// Under startLock.
CDeviceCheck::CheckThread CDeviceCheck::StartThread(std::shared_ptr<CPortControl> instance) {
    CheckThread started;
    ThreadStart* start = new (std::nothrow) ThreadStart;
    if (start == nullptr) {
        SetLastError(kErrorNotEnoughMemory);
        return started;
    }
    start->self = this;
    start->check = weak_from_this().lock();
    start->instance = std::move(instance);
    if (CInputOutputControl* io = Dispatcher())
        start->dispatcher = io->weak_from_this().lock();
    started.handle = BeginThread(&CDeviceCheck::IsNextDeviceCheck, start, &started.id);
    if (started.handle == kNullHandle)
        delete start;
    return started;
}

uint32_t CDeviceCheck::IsNextDeviceCheck(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    CDeviceCheck* self = start->self;
    for (;;) {
        if (!self->DeviceCheckThread())
            self->PublishRunFailure();
        ScopedLock hold(self->startLock);
        if (!self->TakeQueuedRun()) {
            // The decision to stop is taken under startLock: from here on a request treats this
            // thread as ended and starts a new one instead of queueing behind it.
            self->threadEnding = true;
            break;
        }
    }
    if (StopDecidedHook hook = gStopDecidedHook.load())
        hook(self);
    return 0;
}

bool CDeviceCheck::DeviceCheckThread() {
    ++runCount;
    try {
        RunCheck();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- readiness ----

// Out of memory in the middle of a run: it still ends in a published readiness, and the check stays
// due so that the next power-on or status event tries again.
void CDeviceCheck::PublishRunFailure() {
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,DeviceCheckThread,Prepare Device Using,End,Out of memory",
               uint32_t(PortHandle()));
    DeviceCheckFlag = 1;
    try {
        ChangeStatus(kDeviceNotReady);
    } catch (const std::bad_alloc&) {
        DeviceState = kDeviceNotReady;
    }
}

void CDeviceCheck::ChangeStatus(uint32_t state) {
    DeviceState = state;
    ScopedLock hold(stateLock);
    if (state == kDeviceReady)
        DeviceCheckFlag = 0;
    CInstanceList* holder = owner;
    CStatusManager* status = holder != nullptr ? holder->GetStatusManager() : nullptr;
    if (status == nullptr)
        return;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,ChangeStatus,DeviceState : %d.", uint32_t(holder->GetHandle()),
               int(state));
    // The property first: the send engine takes a job only while both it and the announced value
    // say ready, and a client told of readiness 1 may start one at once, in its callback. Announced
    // first, that start could come before the property is written and be refused as busy. A
    // readiness other than 1 then refuses starts from the moment it is written, before anyone is
    // told of it.
    if (CPortInfo* info = holder->GetPortInfo())
        info->SetNumberProperty(nullptr, u"/Port.Preparing", state);
    status->AddStatusEvent(kStatusReadiness, reinterpret_cast<const uint8_t*>(&state), 4);
}

// ---- helpers ----

std::shared_ptr<CPortControl> CDeviceCheck::Instance() {
    CInstanceList* holder = owner;
    return holder != nullptr ? FindInstance(holder->GetHandle()) : nullptr;
}

// By the handle the callbacks were registered for, not through the holder: a delivery that comes
// late may find the holder already freed. Once the instance has left the registry, null: such a
// delivery does nothing.
std::shared_ptr<CPortControl> CDeviceCheck::CallbackInstance() {
    const uint64_t handle = callbackHandle;
    return handle != 0 ? FindInstance(handle) : nullptr;
}

CInputOutputControl* CDeviceCheck::Dispatcher() {
    CInstanceList* holder = owner;
    return holder != nullptr ? holder->GetDispatcher() : nullptr;
}

CPortInfo* CDeviceCheck::Info() {
    CInstanceList* holder = owner;
    return holder != nullptr ? holder->GetPortInfo() : nullptr;
}

CSVTIF* CDeviceCheck::Binding() {
    CInstanceList* holder = owner;
    return holder != nullptr ? holder->GetBinding() : nullptr;
}

uint64_t CDeviceCheck::PortHandle() {
    CInstanceList* holder = owner;
    return holder != nullptr ? holder->GetHandle() : 0;
}

uint32_t CDeviceCheck::ReadPower() {
    CSVTIF* binding = Binding();
    uint64_t power = 0;
    if (binding != nullptr && gServiceApi.SVT_GetProperty != nullptr)
        binding->GetServiceProperty(kSvtPropertyPower, &power);
    return uint32_t(power);
}

bool CDeviceCheck::ReadPortType(QvxChar* type) {
    type[0] = 0;
    CPortInfo* info = Info();
    uint32_t size = kMaxPath;
    return info != nullptr && info->GetStringProperty(nullptr, u"/PortType", &size, type) == 0;
}

bool CDeviceCheck::PortTypeIs(const QvxChar* type) {
    QvxChar read[kMaxPath];
    return ReadPortType(read) && WideCompare(read, type) == 0;
}

bool CDeviceCheck::SleepOrExit(uint32_t ms, bool mandated) {
    const bool slept = WaitForSingleObject(exitEvent, ms) != kWaitObject0 && !Exiting();
    if (slept && mandated)
        NoteMandatedWait(ms);
    return slept;
}

void CDeviceCheck::MandatedSleep(uint32_t ms) {
    Sleep(ms);
    NoteMandatedWait(ms);
}

uint32_t CDeviceCheck::WaitOrExit(Handle handle, uint32_t ms) {
    Handle both[2] = {handle, exitEvent};
    const uint32_t result = WaitForMultipleObjects(2, both, false, ms);
    if (result == kWaitObject0)
        return kWaitObject0;
    if (result == kWaitTimeout) {
        // What was waited for did not come: the whole wait was the rules' to make.
        if (ms != kInfinite)
            NoteMandatedWait(ms);
        return kWaitTimeout;
    }
    return kWaitFailed;
}

uint32_t CDeviceCheck::ReadCachedValue(uint32_t code, void* value, uint32_t size, bool* present) {
    CInputOutputControl* io = Dispatcher();
    uint64_t returned = 0;
    const uint32_t result =
        io != nullptr ? io->Ioctl(PortHandle(), code, nullptr, 0, value, size, &returned) : QVX_E_NO_VALUE;
    *present = result != QVX_E_NO_VALUE && result != QVX_E_INVALID_HANDLE;
    return result;
}

uint32_t CDeviceCheck::LockThroughGate(uint32_t timeoutMs) {
    std::shared_ptr<CPortControl> instance = Instance();
    CGate* gate = instance ? instance->GetGate() : nullptr;
    return gate != nullptr ? gate->LockForCheck(timeoutMs) : QVX_E_NOT_AVAILABLE;
}

void CDeviceCheck::UnlockThroughGate() {
    std::shared_ptr<CPortControl> instance = Instance();
    if (CGate* gate = instance ? instance->GetGate() : nullptr)
        gate->Unlock();
}

bool CDeviceCheck::Relock(uint32_t timeoutMs, const QvxChar* okText, const QvxChar* failText,
                          const QvxChar* family, const QvxChar* model) {
    const uint32_t handle = uint32_t(PortHandle());
    bool all = true;
    while (releasedLocks > 0) {
        uint32_t result = QVX_E_NOT_AVAILABLE;
        for (int attempt = 1; attempt <= 10; ++attempt) {
            result = LockThroughGate(timeoutMs);
            if (result == 0) {
                WriteTrace(kTraceCategoryLibrary, okText, handle, family, model);
                break;
            }
            WriteTrace(kTraceCategoryLibrary, failText, handle, family, model, result, attempt);
            // Not cut short on exit: the application believes it holds this lock.
            MandatedSleep(1000);
        }
        if (result != 0) {
            all = false;
            break;
        }
        --releasedLocks;
    }
    if (!all) {
        // The application still believes it holds the lock: tell it that it does not.
        WriteTrace(kTraceCategoryLibrary,
                   u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],Lock lost,%d", handle, family,
                   model, int(releasedLocks));
        CInstanceList* holder = owner;
        if (CStatusManager* status = holder != nullptr ? holder->GetStatusManager() : nullptr) {
            const uint32_t lost = releasedLocks;
            status->AddStatusEvent(kStatusLockLost, reinterpret_cast<const uint8_t*>(&lost), 4);
        }
        releasedLocks = 0;
    }
    lockReleased = 0;
    return all;
}

// ---- the sharing of results ----

uint32_t CDeviceCheck::RequestStatusFromOtherInstance() {
    CInputOutputControl* io = Dispatcher();
    if (io == nullptr)
        return kDeviceUnavailable;
    ResetEvent(otherDataEvent);
    const uint32_t request[2] = {kNotifyNeedData, 0};
    io->Ioctl(PortHandle(), kCodeNotify, request, sizeof(request), nullptr, 0, nullptr);
    WaitOrExit(otherDataEvent, kOtherDataWaitMs);
    uint32_t status = 0;
    bool present = false;
    ReadCachedValue(0x40050001, &status, 4, &present);
    return present ? kDeviceReady : kDeviceUnavailable;
}

// Selects the model that another instance identified. The whole extended identifier decides:
// identifiers of 128 and above do not fit the identifier byte.
void CDeviceCheck::SelectModelFromProperties(bool writeIsTavon) {
    CPortInfo* info = Info();
    if (info == nullptr || identify == nullptr)
        return;
    uint32_t id = 0, id36 = 0;
    const bool idRead = info->GetNumberProperty(nullptr, u"/Id.DeviceID", &id) == 0;
    if (info->GetNumberProperty(nullptr, u"/Id.DeviceID36", &id36) != 0)
        id36 = 0;
    QvxChar name[kMaxPath] = {};
    uint32_t size = kMaxPath;
    if (info->GetStringProperty(nullptr, u"/Id.ModelName", &size, name) != 0)
        name[0] = 0;
    if (writeIsTavon)
        info->SetStringProperty(nullptr, u"/Id.IsTavon", name);
    if (!idRead)
        return;
    if (id == 1 || (id == 0 && id36 != 0))
        identify->SelectModelByID(1, id36, name);
    else
        identify->SelectModelByID(uint8_t(id), 0, name);
}

int32_t CDeviceCheck::UpdateStatusFromOtherCheck(uint32_t verdict, uint32_t preparing) {
    const uint32_t handle = uint32_t(PortHandle());
    if (Info() == nullptr) {
        ChangeStatus(kDeviceUnavailable);
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,UpdateStatusFromOtherCheck,Prepare Device Using,End,Fatal",
                   handle);
        return 1;
    }
    if (verdict != 0 || preparing != kDeviceReady)
        return 0;
    SelectModelFromProperties(true);
    UpdateTakenSensor();
    ChangeStatus(kDeviceReady);
    WriteTrace(kTraceCategoryLibrary,
               u"--,%X,,UpdateStatusFromOtherCheck,Prepare Device Using,End,apply other(%d) precheck", handle,
               1);
    return 1;
}

void CDeviceCheck::UpdateTakenSensor() {
    if (identify == nullptr)
        return;
    if (!identify->HasTakenSensor()) {
        identify->SetClearAsbByte4(0);
        return;
    }
    CPortInfo* info = Info();
    uint8_t type[kMaxPath] = {};
    uint32_t size = sizeof(type);
    QvxChar valueName[kMaxPath];
    const bool sensor =
        info != nullptr &&
        info->GetBinaryProperty(nullptr, u"/Id.TypeInformation", &size, type, valueName) == 0 && size == 3 &&
        (type[2] & 0x01) != 0;
    if (info != nullptr)
        info->SetNumberProperty(nullptr, u"/Id.TypeInformation.TakenSensor", sensor ? 1 : 0);
    // The model lists a sensor that this device does not report: its ASB byte is not to be read.
    identify->SetClearAsbByte4(sensor ? 0 : 1);
}

// ---- callbacks ----

uint32_t CDeviceCheck::CheckTrigger(uint64_t context, uint32_t event, const void* data, uint32_t size) {
    CDeviceCheck* self = Self(context);
    if (const std::shared_ptr<CPortControl> instance = self->CallbackInstance())
        self->OnCheckTrigger(event, static_cast<const uint8_t*>(data), size);
    return 0;
}

void CDeviceCheck::OnCheckTrigger(uint32_t event, const uint8_t* data, uint32_t size) {
    const uint32_t handle = uint32_t(PortHandle());
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,CheckTrigger,Prepare,%08x", handle, event);
    const uint32_t value = FirstValue(data, size);
    switch (event) {
        case kEventStatusBack:
            if (data != nullptr && StatusAllowsCheck(data, size)) {
                WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckPortPower,DeviceCheckFlag,%d,%d", handle, 0,
                           int(DeviceCheckFlag.load()));
                if (DeviceCheckFlag == 1)
                    RequestDeviceCheck(kCheckAll, false, false);
            }
            if (StatusReportsError(data, size) && PortTypeIs(u"COM"))
                DisablementCheck();
            break;
        case kEventSerialPowerOff:
            CheckPortPower(2);
            if (PortTypeIs(u"BT")) {
                CPortInfo* info = Info();
                uint32_t monitoring = 1;
                if (info != nullptr &&
                    info->GetNumberProperty(nullptr, u"Control.MonitoringStatus", &monitoring) == 0 &&
                    monitoring != 1)
                    break;
                CSVTIF* binding = Binding();
                if (binding != nullptr && binding->LockAndWaitReady(1000) == 0) {
                    binding->ReopenPort();
                    WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckTrigger,PortReopen for Bluetooth",
                               handle);
                    binding->UnlockWithRetry();
                }
            }
            break;
        case kEventSerialPowerOn:
            SetPowerOffOn();
            break;
        case kEventPower:
            CheckPortPower(value);
            break;
        default:
            break;
    }
    WriteTrace(kTraceCategoryLibrary, u"<-,%X,,CheckTrigger,Prepare,%08x", handle, event);
}

void CDeviceCheck::CheckPortPower(uint32_t value) {
    CInstanceList* holder = owner;
    if (holder == nullptr)
        return;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckPortPower,DeviceCheckFlag,%d,%d",
               uint32_t(holder->GetHandle()), int(value), int(DeviceCheckFlag.load()));
    if (value == 2) {
        uint32_t readiness = 0;
        bool present = false;
        ReadCachedValue(0x40040002, &readiness, 4, &present);
        if (present && readiness == kDeviceChecking)
            return;
        ScopedLock hold(stateLock);
        DisablementCheck();
        ChangeStatus(kDeviceUnavailable);
        // Reads of the latest status report no data until the device sends again.
        if (CResponseManager* response = holder->GetResponseManager())
            response->ClearLatestEvents();
        return;
    }
    if ((value == 0 || value == 1) && DeviceCheckFlag == 1)
        RequestDeviceCheck(kCheckAll, false, false);
}

void CDeviceCheck::DisablementCheck() {
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,DisablementCheck,Prepare", uint32_t(PortHandle()));
    DeviceCheckFlag = 1;
    if (CSVTIF* binding = Binding())
        binding->SetServiceProperty(kSvtPropertyCheckVerdict, 2);
}

void CDeviceCheck::SetPowerOffOn() {
    CInstanceList* holder = owner;
    CStatusManager* status = holder != nullptr ? holder->GetStatusManager() : nullptr;
    if (status == nullptr)
        return;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,SetPowerOffOn,Serial,PowerOnNotice",
               uint32_t(holder->GetHandle()));
    DisablementCheck();
    const uint32_t off = 2, on = 0;
    status->AddStatusEvent(kEventPower, reinterpret_cast<const uint8_t*>(&off), 4);
    status->AddStatusEvent(kEventPower, reinterpret_cast<const uint8_t*>(&on), 4);
}

uint32_t CDeviceCheck::ConnectionState(uint64_t context, uint32_t /*event*/, const void* data,
                                       uint32_t size) {
    CDeviceCheck* self = Self(context);
    if (const std::shared_ptr<CPortControl> instance = self->CallbackInstance())
        self->OnConnectionState(FirstValue(data, size));
    return 0;
}

void CDeviceCheck::OnConnectionState(uint32_t value) {
    CInstanceList* holder = owner;
    if (holder == nullptr)
        return;
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,ConnectionState,%08X", uint32_t(holder->GetHandle()), value);
    uint32_t power = 2;
    if (value == 1) {
        CSVTIF* binding = Binding();
        uint64_t read = 0;
        if (binding != nullptr && gServiceApi.SVT_GetProperty != nullptr &&
            binding->GetServiceProperty(kSvtPropertyPower, &read) == 0)
            power = read == 0 ? 0 : 2;
    } else if (value == 2) {
        DisablementCheck();
    } else {
        return;
    }
    if (CStatusManager* status = holder->GetStatusManager())
        status->AddStatusEvent(kEventPower, reinterpret_cast<const uint8_t*>(&power), 4);
}

uint32_t CDeviceCheck::RecoverACError(uint64_t context, uint32_t event, const void* data, uint32_t size) {
    if (event == kEventPower && size == 4 && FirstValue(data, size) == 0) {
        CDeviceCheck* self = Self(context);
        if (const std::shared_ptr<CPortControl> instance = self->CallbackInstance()) {
            WriteTrace(kTraceCategoryLibrary, u"--,,,RecoverACError,Prepare Device Using,Recover AC Error");
            self->RequestDeviceCheck(kCheckAll, false, false);
        }
    }
    return 0;
}

uint32_t CDeviceCheck::GetNotification(uint64_t context, uint32_t /*event*/, const void* data,
                                       uint32_t size) {
    CDeviceCheck* self = Self(context);
    if (const std::shared_ptr<CPortControl> instance = self->CallbackInstance())
        self->OnNotification(static_cast<const uint8_t*>(data), size);
    return 0;
}

void CDeviceCheck::OnNotification(const uint8_t* data, uint32_t size) {
    CInstanceList* holder = owner;
    if (holder == nullptr || data == nullptr)
        return;
    const uint32_t count = size / 4;
    if (count == 0)
        return;
    uint32_t values[kStatusRecordValues] = {};
    std::memcpy(values, data, 4 * (count < kStatusRecordValues ? count : kStatusRecordValues));
    const uint64_t handle = holder->GetHandle();
    if (count < 2) {
        CInputOutputControl* io = holder->GetDispatcher();
        if (clientKind != 1 || io == nullptr)
            return;
        if (values[0] == 1) {
            io->SetDeliveryMask(handle, 2);
            io->SetDeliveryMask(handle, 4);
            io->SetDeliveryMask(handle, 8);
        } else if (values[0] == 2 || values[0] == 3) {
            io->SetDeliveryMask(handle, 0x20000);
            io->SetDeliveryMask(handle, 0x40000);
            io->SetDeliveryMask(handle, 0x80000);
        }
        return;
    }
    if (values[0] == kNotifyNeedData) {
        WriteTrace(kTraceCategoryLibrary, u"--,%X,,GetNotification,Prepare Device Using,Need Data, Who wait",
                   uint32_t(handle));
        AnswerStatusRequest();
    } else if (values[0] == kNotifyStatusData) {
        WriteTrace(kTraceCategoryLibrary,
                   u"--,%X,,GetNotification,Prepare Device Using,Need Data, I received", uint32_t(handle));
        if (count == kStatusRecordValues)
            StoreOtherStatus(values);
    }
}

void CDeviceCheck::AnswerStatusRequest() {
    CInputOutputControl* io = Dispatcher();
    if (io == nullptr)
        return;
    uint32_t record[kStatusRecordValues];
    record[0] = kNotifyStatusData;
    struct Read {
        uint32_t code;
        uint32_t slot;
        uint32_t size;
    };
    const Read reads[] = {{0x40050001, 1, 4}, {0x400500f1, 2, 4}, {0x40040005, 3, 16},
                          {0x40050003, 7, 4}, {0x40050002, 8, 4}, {0x40050005, 9, 4}};
    for (const Read& r : reads) {
        uint8_t bytes[16] = {};
        bool present = false;
        const uint32_t result = ReadCachedValue(r.code, bytes, r.size, &present);
        if (result == QVX_E_NO_VALUE)
            std::memset(bytes, 0xFF, r.size);
        std::memcpy(&record[r.slot], bytes, r.size);
    }
    io->Ioctl(PortHandle(), kCodeNotify, record, sizeof(record), nullptr, 0, nullptr);
}

void CDeviceCheck::StoreOtherStatus(const uint32_t* values) {
    CInstanceList* holder = owner;
    CResponseManager* response = holder != nullptr ? holder->GetResponseManager() : nullptr;
    CStatusManager* status = holder != nullptr ? holder->GetStatusManager() : nullptr;
    auto bytes = [&](uint32_t slot) { return reinterpret_cast<const uint8_t*>(&values[slot]); };
    if (response != nullptr) {
        if (values[1] != kNoData)
            response->AddEvent(kEventStatusBack, bytes(1), 4);
        if (values[2] != kNoData)
            response->AddEvent(0x500f1, bytes(2), 4);
        if (values[7] != kNoData)
            response->AddEvent(0x50003, bytes(7), 2);
        if (values[8] != kNoData)
            response->AddEvent(0x50002, bytes(8), 2);
        if (values[9] != kNoData)
            response->AddEvent(0x50005, bytes(9), 2);
    }
    bool offlineState = false;
    for (uint32_t slot = 3; slot <= 6; ++slot)
        offlineState = offlineState || values[slot] != kNoData;
    if (status != nullptr && offlineState)
        status->AddStatusEvent(kStatusDeviceInfo, bytes(3), kOfflineItemCount);
    SetEvent(otherDataEvent);
}

}  // namespace qvx
