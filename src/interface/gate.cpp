/*
 * Opens, locks and gives back the service port of one instance. Open opens the port and runs
 * AfterOpen, which starts the managers and the device check; with monitoring off it opens nothing
 * and leaves the gate released. The first Lock on a released gate then opens the port and leaves
 * AfterOpen to a separate thread, while Unlock, on the last lock, hands the port back if
 * monitoring is still off. state_ and lockCount_ carry this between the calls. Lock and Unlock run
 * under gateLock_, and afterOpenLock_ guards the thread handle. Close stops the check, joins that
 * thread and only then releases the port.
 */
#include "interface/gate.h"

#include <algorithm>

#include "diag/trace.h"
#include "interface/device_check_link.h"
#include "interface/dispatcher_link.h"
#include "interface/instance_list.h"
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

constexpr uint32_t kFirstReconnectDelayMs = 3000;
constexpr uint32_t kReconnectDelayStepMs = 2000;
constexpr uint32_t kLongestReconnectDelayMs = 9000;
constexpr uint32_t kMaxPowerWaitMs = 2000;
constexpr uint32_t kPowerPollMs = 500;
constexpr uint32_t kMaxFailedLockPauseMs = 2000;
constexpr uint32_t kReleaseEventsWaitMs = 1000;

constexpr uint32_t kEventReadiness = 0x40002;
constexpr uint32_t kEventPower = 0x60001;
constexpr uint32_t kEventAutoStatus = 0x50001;
constexpr uint32_t kEventStatusBytes = 0x50002;

// Readiness values travel as the payload of kEventReadiness, and kReadinessCheckRunning is also
// written to the port property "/Port.Preparing".
constexpr uint32_t kReadinessReady = 1;
constexpr uint32_t kReadinessCheckRunning = 3;
constexpr uint32_t kReadinessNotReady = 4;
constexpr uint32_t kReadinessUnavailable = 5;

// Indexed by client kind, so the order matters; OpenServicePort's bound of 5 must follow the
// length of this array.
const QvxChar* const kClientNames[] = {u"XRN", u"Vigilo", u"XRN.UI", u"XRN.Pixlo", u"XRN.VJ"};

// The callback context is the event handle itself, as GiveBackPort registers it, so the event must
// stay open until the callback is unregistered.
uint32_t SignalEventCallback(uint64_t context, uint32_t /*kind*/, const void* /*data*/, uint32_t /*size*/) {
    SetEvent(Handle(context));
    return 0;
}

// Sends the value as its four raw bytes; without a status manager the news is dropped.
void PostStatus(CInstanceList* holder, uint32_t code, uint32_t value) {
    if (CStatusManager* status = holder->GetStatusManager())
        status->AddStatusEvent(code, reinterpret_cast<const uint8_t*>(&value), sizeof(value));
}

// Returns 0 when the service offers no property call, and WaitForPowerOn takes 0 as powered on.
// The binding must not be null.
uint32_t ReadPowerState(CSVTIF* binding) {
    uint64_t power = 0;
    if (gServiceApi.SVT_GetProperty != nullptr)
        binding->GetServiceProperty(kSvtPropertyPower, &power);
    return uint32_t(power);
}

}  // namespace

CGate::CGate() = default;

CGate::~CGate() {
    // AfterOpen on the re-open thread uses deviceCheck_, so the thread has to end before the check
    // is destroyed.
    JoinAfterOpenThread();
    DestroyDeviceCheck(deviceCheck_);
}

void CGate::Attach(CInstanceList* holder) {
    holder_ = holder;
    // A second Attach keeps the check that exists. If creation fails here, AfterOpen tries again
    // for client kinds other than 2.
    if (deviceCheck_ == nullptr)
        deviceCheck_ = CreateDeviceCheck(holder);
    if (deviceCheck_ != nullptr) {
        // Called for its side effect: the holder creates the identification now, before the check
        // is attached to it.
        holder->GetIdentify();
        AttachDeviceCheck(deviceCheck_, holder);
    }
}

void CGate::SetRemoteAddress(const QvxChar* remoteAddress) {
    WideCopy(remoteAddress_, kMaxPath, remoteAddress);
}

// Checks the requested family against the registered device type, stores the address, names and
// client kind that later re-opens reuse, then opens the port. A failure after the service port was
// opened closes it again, so the caller has nothing to undo.
uint32_t CGate::Open(const QvxChar* remoteAddress, const QvxChar* deviceName, uint32_t familyType,
                     uint32_t clientKind) {
    CPortInfo* info = holder_ != nullptr ? holder_->GetPortInfo() : nullptr;
    if (info == nullptr)
        return QVX_E_NOT_AVAILABLE;
    uint32_t deviceType = 0;
    uint32_t registering = 0;
    const uint32_t deviceTypeRead = info->GetNumberProperty(nullptr, u"Port.DeviceType", &deviceType);
    const uint32_t registeringRead = info->GetNumberProperty(nullptr, u"Port.XRN5Registering", &registering);
    // The device type is a bit mask: type 3 accepts family 1 or 2, type 2 refuses family 2's
    // neighbour 1 unless the exception below applies. A type that cannot be read refuses nobody.
    if (deviceTypeRead == 0 && (deviceType & familyType) == 0) {
        if (familyType != 1)
            return QVX_E_INVALID_PARAMETER;
        // A printer may still open a port registered for another family while its registration
        // is under way, and always on USB.
        uint32_t connection = 0;
        const uint32_t connectionRead = info->GetNumberProperty(nullptr, nullptr, &connection);
        // Refuses only when both properties were read, the connection is not 3 and no registration
        // is under way; a failed read counts in the caller's favour.
        if (!(connectionRead != 0 || connection == 3 || registeringRead != 0 || registering != 0))
            return QVX_E_INVALID_PARAMETER;
    }
    openMode_ = 1;
    uint32_t kind = clientKind;
    // Family 2 opens in mode 2, and its unspecified client kind 0 becomes 4, which selects the
    // last entry of kClientNames.
    if (familyType == 2) {
        openMode_ = 2;
        if (kind == 0)
            kind = 4;
    }
    // A null address keeps the one stored earlier, for example through SetRemoteAddress.
    if (remoteAddress != nullptr)
        WideCopy(remoteAddress_, kMaxPath, remoteAddress);
    WideCopy(deviceName_, kMaxPath, deviceName);
    clientKind_ = kind;
    // Success without a service port: the released state makes the first Lock open it through
    // ReopenForLock.
    if (IsMonitoringOff()) {
        state_ = kStateReleased;
        AnnounceReleased();
        return 0;
    }
    const uint32_t result = OpenServicePort();
    if (result != 0)
        return result;
    // Managers that could not start would leave an open port whose replies and status reach
    // nobody: the Open fails instead, and the port goes back to the service.
    const uint32_t started = AfterOpen();
    if (started != 0) {
        if (CSVTIF* binding = holder_->GetBinding())
            binding->ClosePort();
        state_ = kStateClosed;
    }
    return started;
}

uint32_t CGate::OpenServicePort() {
    if (holder_ == nullptr)
        return QVX_E_NOT_AVAILABLE;
    CSVTIF* binding = holder_->GetBinding();
    if (binding == nullptr)
        return QVX_E_NOT_AVAILABLE;
    // The corrected kind is stored back, not just used as an index, because AfterOpen decides on
    // the same field.
    if (clientKind_ >= 5)
        clientKind_ = 0;
    return binding->OpenPort(remoteAddress_, deviceName_, openMode_, kClientNames[clientKind_]);
}

// Brings an open service port into use: managers first, then the initial readiness and power news,
// then the device check. Runs in the caller's thread for Open and RefreshConnection, and normally
// on the re-open thread for Lock. Returns 0 or QVX_E_INSUFFICIENT_BUFFER; closing the service port
// after a failure is left to the caller.
uint32_t CGate::AfterOpen() {
    CInstanceList* holder = holder_;
    if (holder == nullptr)
        return 0;
    const bool forceCheck = clientKind_ == 0 || clientKind_ == 1 || clientKind_ == 3;
    if (clientKind_ != 2 && deviceCheck_ == nullptr) {
        deviceCheck_ = CreateDeviceCheck(holder);
        // A port whose check could not be made would never publish its readiness.
        if (deviceCheck_ == nullptr && DeviceCheckInstalled())
            return QVX_E_INSUFFICIENT_BUFFER;
    }
    const uint64_t handle = holder->GetHandle();
    CInputOutputControl* dispatcher = holder->GetDispatcher();
    const ManagerHost host =
        dispatcher != nullptr ? GetDispatcherLink().managerHost(dispatcher) : ManagerHost();
    CResponseManager* response = holder->GetResponseManager();
    CStatusManager* status = holder->GetStatusManager();
    // Both managers are started before either result is looked at, so one failure leads to Exit on
    // both and neither stays registered alone.
    const bool responseStarted = response == nullptr || response->Start(handle, host);
    const bool statusStarted = status == nullptr || status->Start(handle, host);
    if (!responseStarted || !statusStarted) {
        if (response != nullptr)
            response->Exit();
        if (status != nullptr)
            status->Exit();
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    CPortInfo* info = holder->GetPortInfo();
    CSVTIF* binding = holder->GetBinding();
    uint32_t initialize = 0;
    // An unreadable property counts as 0, whatever the failed read may have left in the variable.
    if (info == nullptr || info->GetNumberProperty(nullptr, u"Port.Initialize", &initialize) != 0)
        initialize = 0;
    // A port opened directly, not by a Lock on a released gate, publishes a starting readiness.
    // Only client kind 0 can start as ready or not ready; the other kinds begin as unavailable.
    if (state_ != kStateReleased) {
        uint32_t readiness = kReadinessUnavailable;
        if (clientKind_ == 0) {
            uint64_t verdict = 0;
            if (binding != nullptr && gServiceApi.SVT_GetProperty != nullptr)
                binding->GetServiceProperty(kSvtPropertyCheckVerdict, &verdict);
            uint32_t preparing = 0;
            if (info != nullptr)
                info->GetNumberProperty(nullptr, u"/Port.Preparing", &preparing);
            // Ready needs both a zero verdict and a preparing value of 1. A verdict of 0 with
            // preparing 3 gives not ready, as does a preparing value that could not be read.
            readiness = verdict == 0 && preparing == 1 ? kReadinessReady : kReadinessNotReady;
        }
        PostStatus(holder, kEventReadiness, readiness);
    } else if (initialize == 0 && info != nullptr) {
        info->SetNumberProperty(nullptr, u"/Port.Preparing", kReadinessCheckRunning);
    }
    const uint32_t power = binding != nullptr ? ReadPowerState(binding) : 0;
    // Power values 0, 1 and 3 pass unchanged and anything else is reported as 2, so a raw 7
    // becomes 2.
    PostStatus(holder, kEventPower, power == 0 || power == 1 || power == 3 ? power : 2);
    // The state must be open before the check is requested: LockForCheck goes through LockHeld,
    // which refuses a closed gate and would open the port a second time on a released one.
    state_ = kStateOpen;
    if (clientKind_ == 2)
        return 0;
    if (deviceCheck_ == nullptr)
        return 0;
    if (!InitializeDeviceCheck(deviceCheck_, clientKind_)) {
        // As for managers that cannot start: an open port whose readiness nobody would publish.
        if (response != nullptr)
            response->Exit();
        if (status != nullptr)
            status->Exit();
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    if (CDeviceIdentify* identify = holder->GetIdentify())
        identify->SetClientKind(clientKind_);
    // Kinds 1 and 3 force a check and wait for it, kind 0 forces one without waiting, and kind 4
    // does neither. With kinds 1 and 3 this call can therefore take as long as the check run.
    RequestDeviceCheck(0xFFFFFFFFu, clientKind_ == 1 || clientKind_ == 3, forceCheck);
    return 0;
}

// Stops the managers while the port is still open, then closes it. When ClosePort fails the state
// is left as it was, although the managers have already exited.
uint32_t CGate::ReleasePort() {
    if (holder_ == nullptr)
        return QVX_E_NOT_AVAILABLE;
    CSVTIF* binding = holder_->GetBinding();
    if (binding == nullptr)
        return QVX_E_NOT_AVAILABLE;
    if (CResponseManager* response = holder_->GetResponseManager())
        response->Exit();
    if (CStatusManager* status = holder_->GetStatusManager())
        status->Exit();
    const uint32_t result = binding->ClosePort();
    if (result == 0)
        state_ = kStateReleased;
    return result;
}

// Monitoring counts as off only when the instance follows the setting and the property was read as
// 0. A missing holder, port information or property means on, which keeps the port open.
bool CGate::IsMonitoringOff() {
    CPortInfo* info = holder_ != nullptr ? holder_->GetPortInfo() : nullptr;
    if (info == nullptr || followMonitoring_ == 0)
        return false;
    uint32_t monitoring = 1;
    return info->GetNumberProperty(nullptr, u"Control.MonitoringStatus", &monitoring) == 0 && monitoring == 0;
}

// Makes an unopened or released port look idle: ready, power 0 and zeroed status bytes. The device
// check is marked as due so that the results from before the release are not relied on.
void CGate::AnnounceReleased() {
    if (holder_ == nullptr)
        return;
    PostStatus(holder_, kEventReadiness, kReadinessReady);
    PostStatus(holder_, kEventPower, 0);
    if (CResponseManager* response = holder_->GetResponseManager()) {
        const uint8_t zeros[4] = {};
        response->AddEvent(kEventStatusBytes, zeros, 2);
        response->AddEvent(kEventAutoStatus, zeros, 4);
    }
    MarkDeviceCheckDue(deviceCheck_);
}

bool CGate::IsPortType(const QvxChar* text) {
    CPortInfo* info = holder_ != nullptr ? holder_->GetPortInfo() : nullptr;
    if (info == nullptr)
        return false;
    QvxChar portType[kMaxPath] = {};
    uint32_t size = kMaxPath;
    return info->GetStringProperty(nullptr, u"/PortType", &size, portType) == 0 &&
           WideCompare(portType, text) == 0;
}

// Computes how long a network device may take to answer, from the port's ping settings. With the
// defaults this is max(1, 3) * (1000 + 1000) * 3 + 500 = 18500 ms. Each setting that cannot be
// read keeps its default.
uint32_t CGate::NetworkPowerWait() {
    CPortInfo* info = holder_->GetPortInfo();
    uint32_t timeoutPing = 1000, pingInterval = 1000, countPing = 3, wiredOff = 1, wirelessOff = 3;
    // Reads into a local first, so a failed read cannot disturb the default.
    auto read = [info](const QvxChar* key, uint32_t* value) {
        uint32_t read = 0;
        if (info != nullptr && info->GetNumberProperty(nullptr, key, &read) == 0)
            *value = read;
    };
    read(u"/TimeoutPing", &timeoutPing);
    read(u"/TCP_PING_INTERVAL", &pingInterval);
    read(u"/CountPing", &countPing);
    read(u"/CountWiredtOff", &wiredOff);
    read(u"/CountWirelessOff", &wirelessOff);
    return std::max(wiredOff, wirelessOff) * (pingInterval + timeoutPing) * countPing + 500;
}

// The service port was opened again for a Lock; the device behind it must have power before the
// lock is worth taking.
uint32_t CGate::WaitForPowerOn(uint32_t timeout) {
    CSVTIF* binding = holder_->GetBinding();
    if (clientKind_ == 2 || gServiceApi.SVT_GetProperty == nullptr || ReadPowerState(binding) == 0)
        return 0;
    // Other ports wait at most kMaxPowerWaitMs, even for a longer Lock timeout. Network ports
    // replace this by their own figure, which can exceed the caller's timeout.
    uint32_t wait = std::min(timeout, kMaxPowerWaitMs);
    if (IsPortType(u"NET") || IsPortType(u"DHCP"))
        wait = NetworkPowerWait();
    WriteTrace(kTraceCategoryLibrary, u"--,,,CGate::Lock,Power status is not ON after SVT_Open (timeout:%d)",
               wait);
    while (wait != 0) {
        Sleep(kPowerPollMs);
        if (ReadPowerState(binding) == 0) {
            WriteTrace(kTraceCategoryLibrary, u"--,,,CGate::Lock,Power status changes to ON");
            return 0;
        }
        // Ends the loop before the unsigned subtraction can wrap. A wait of 2000 gives four polls,
        // after 500, 1000, 1500 and 2000 ms; a wait of 700 gives two and so lasts 1000 ms.
        if (wait < kPowerPollMs + 1)
            break;
        wait -= kPowerPollMs;
    }
    WriteTrace(kTraceCategoryLibrary, u"--,,,CGate::Lock,Power status didn't change to ON");
    // The gate is still in the released state, so closing the port here lets the next Lock start
    // again with a fresh open.
    binding->ClosePort();
    return QVX_E_NO_RESOURCES;
}

uint32_t CGate::ReopenForLock(uint32_t timeout) {
    const uint32_t result = OpenServicePort();
    if (result != 0) {
        if (IsPortType(u"BT")) {
            // Successive failures on a BT port sleep 3000, 5000, 7000 and then 9000 ms each time,
            // until an open succeeds and resets the delay. The sleep comes on top of the Lock
            // timeout and is spent with the gate lock held.
            Sleep(reconnectDelay_);
            if (reconnectDelay_ < kLongestReconnectDelayMs)
                reconnectDelay_ += kReconnectDelayStepMs;
        }
        return result;
    }
    reconnectDelay_ = kFirstReconnectDelayMs;
    return WaitForPowerOn(timeout);
}

uint32_t CGate::Lock(uint32_t timeout) {
    ScopedLock gate(gateLock_);
    return LockHeld(timeout, true);
}

uint32_t CGate::LockForCheck(uint32_t timeout) {
    // Trying instead of waiting also prevents a deadlock: Unlock holds gateLock_ while it joins
    // AfterOpen, and AfterOpen may be waiting for the very check that calls here.
    if (!gateLock_.TryEnter())
        return kSvtLockedByOther;
    const uint32_t result = LockHeld(timeout, false);
    gateLock_.Leave();
    return result;
}

// Opens the port first if the gate is released, takes the service lock and counts it. The caller
// must hold gateLock_. Of the locks counted, only the first after a re-open starts AfterOpen.
uint32_t CGate::LockHeld(uint32_t timeout, bool pauseAfterFailure) {
    if (holder_ == nullptr)
        return QVX_E_NOT_AVAILABLE;
    // Reports success without taking or counting a lock; Unlock answers the same state with 0, so
    // the pair stays balanced.
    if (state_ == kStateAwaitingConfiguration)
        return 0;
    CSVTIF* binding = holder_->GetBinding();
    if (binding == nullptr)
        return QVX_E_NOT_AVAILABLE;
    if (state_ == kStateClosed)
        return QVX_E_INVALID_HANDLE;
    ScopedLock open(openLock_);
    // With a lock already counted the port is open even if the state still says released, because
    // AfterOpen has not finished yet; opening it again would be wrong.
    if (lockCount_ == 0 && state_ == kStateReleased) {
        const uint32_t reopened = ReopenForLock(timeout);
        if (reopened != 0)
            return reopened;
    }
    const uint64_t start = GetCurrentTimeMs();
    const uint32_t result = binding->LockAndWaitReady(timeout);
    if (result == 0) {
        ++lockCount_;
    } else {
        // The managers may already listen to the port (state 1): give it back through ReleasePort
        // so that they unregister from the closed port and start afresh when it is opened again.
        if (lockCount_ == 0 && IsMonitoringOff()) {
            if (state_ == kStateOpen)
                ReleasePort();
            else if (binding->ClosePort() == 0)
                state_ = kStateReleased;
        }
        const uint64_t elapsed = GetCurrentTimeMs() - start;
        uint32_t pause = kMaxFailedLockPauseMs;
        // Spends what is left of the timeout, at most 2000 ms, so a caller that retries at once
        // does not spin. A timeout of 3000 that fails after 1800 ms pauses 1200 ms; one of 5000
        // that fails after 1000 ms pauses 2000 ms.
        if (elapsed < timeout)
            pause = uint32_t(std::min<uint64_t>(timeout - elapsed, kMaxFailedLockPauseMs));
        else if (elapsed == timeout)
            pause = 0;
        if (pause != 0 && pauseAfterFailure)
            Sleep(pause);
    }
    // True just for the first lock after a re-open. A second Lock that arrives before AfterOpen
    // has finished sees a count of 2 and starts nothing.
    if (state_ == kStateReleased && result == 0 && lockCount_ == 1) {
        CPortInfo* info = holder_->GetPortInfo();
        uint32_t initialize = 0;
        // Marks the check as running before the thread starts, so the property is already set when
        // Lock returns. A port with a nonzero Port.Initialize is left alone.
        if (info != nullptr &&
            !(info->GetNumberProperty(nullptr, u"Port.Initialize", &initialize) == 0 && initialize != 0))
            info->SetNumberProperty(nullptr, u"/Port.Preparing", kReadinessCheckRunning);
        StartAfterOpenThread();
    }
    return result;
}

uint32_t CGate::AfterOpenThread(void* gate) {
    static_cast<CGate*>(gate)->AfterOpen();
    return 0;
}

// The re-open's AfterOpen runs on a thread of its own so that Lock returns at once; the gate keeps
// its handle and joins it before it closes or is destroyed, so the thread never outlives the gate.
void CGate::StartAfterOpenThread() {
    ScopedLock hold(afterOpenLock_);
    // An earlier thread is waited for before its handle is replaced, so two AfterOpen runs started
    // here never overlap and no handle is lost.
    if (afterOpenThread_ != kNullHandle) {
        WaitForSingleObject(afterOpenThread_, kInfinite);
        CloseHandle(afterOpenThread_);
    }
    afterOpenThread_ = BeginThread(AfterOpenThread, this);
    if (afterOpenThread_ == kNullHandle) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]", u"CGate::AfterOpen",
                   GetLastError());
        // Without a thread the work is done in place: Lock returns later, but the managers and the
        // check still start.
        AfterOpen();
    }
}

void CGate::JoinAfterOpenThread() {
    ScopedLock hold(afterOpenLock_);
    if (afterOpenThread_ == kNullHandle)
        return;
    WaitForSingleObject(afterOpenThread_, kInfinite);
    CloseHandle(afterOpenThread_);
    afterOpenThread_ = kNullHandle;
}

// Returns true at once when no re-open thread is kept. The handle is read under the lock, but the
// wait happens outside it.
bool CGate::WaitForReopen(uint32_t timeoutMs) {
    Handle thread;
    {
        ScopedLock hold(afterOpenLock_);
        thread = afterOpenThread_;
    }
    return thread == kNullHandle || WaitForSingleObject(thread, timeoutMs) == kWaitObject0;
}

uint32_t CGate::Unlock() {
    bool released = false;
    uint32_t result = 0;
    {
        ScopedLock gate(gateLock_);
        if (holder_ == nullptr)
            return QVX_E_NOT_AVAILABLE;
        // Matches LockHeld, which took no lock in this state.
        if (state_ == kStateAwaitingConfiguration)
            return 0;
        CSVTIF* binding = holder_->GetBinding();
        if (binding == nullptr)
            return QVX_E_NOT_AVAILABLE;
        // A Lock that re-opened the port returns before its AfterOpen has run; the lock it took is
        // held all the same, so let the port finish opening instead of refusing to give it back.
        if (state_ == kStateReleased && lockCount_ > 0)
            JoinAfterOpenThread();
        // The state is read again after the join, since a successful AfterOpen has changed it from
        // released to open.
        if (state_ == kStateClosed || state_ == kStateReleased)
            return QVX_E_INVALID_HANDLE;
        ScopedLock release(releaseLock_);
        result = binding->UnlockWithRetry();
        // A failed unlock keeps its count, and the test for zero stops the unsigned counter from
        // wrapping.
        if (result == 0 && lockCount_ > 0)
            --lockCount_;
        if (lockCount_ == 0 && IsMonitoringOff()) {
            // The result of handing back the port replaces that of the unlock, so the caller
            // learns whether the release worked.
            result = GiveBackPort();
            released = true;
        }
    }
    // Outside the gate's locks: the callbacks that learn of the idle port may call Lock or Unlock.
    if (released)
        AnnounceIdlePort();
    return result;
}

// The last lock is given back while monitoring is off: let the power and status news of the port
// arrive first, then hand the port back.
uint32_t CGate::GiveBackPort() {
    const DispatcherLink& link = GetDispatcherLink();
    CInputOutputControl* dispatcher = holder_->GetDispatcher();
    const uint64_t handle = holder_->GetHandle();
    // One event for power and one for automatic status; the wait ends when both have arrived or
    // after kReleaseEventsWaitMs, and the port is released either way.
    Handle events[2] = {CreateEvent(false), CreateEvent(false)};
    if (dispatcher != nullptr) {
        link.registerCallback(dispatcher, handle, kEventPower, SignalEventCallback, events[0]);
        link.registerCallback(dispatcher, handle, kEventAutoStatus, SignalEventCallback, events[1]);
    }
    WaitForMultipleObjects(2, events, true, kReleaseEventsWaitMs);
    if (dispatcher != nullptr) {
        // Unregistering must come before CloseHandle, or a late callback could signal a closed
        // handle. The arguments repeat those of the registration.
        link.unRegisterCallback(dispatcher, handle, kEventPower, SignalEventCallback, events[0]);
        link.unRegisterCallback(dispatcher, handle, kEventAutoStatus, SignalEventCallback, events[1]);
    }
    CloseHandle(events[0]);
    CloseHandle(events[1]);
    return ReleasePort();
}

// Tells the handle's callbacks that the port is idle and resets what the managers keep.
void CGate::AnnounceIdlePort() {
    // Dispatches straight to the callbacks because ReleasePort has already told the managers to
    // exit. AnnounceReleased then resets the stored values with the same idle figures.
    if (CInputOutputControl* dispatcher = holder_->GetDispatcher()) {
        const uint64_t handle = holder_->GetHandle();
        const uint32_t ready = kReadinessReady;
        const uint32_t zero = 0;
        const DispatcherLink& link = GetDispatcherLink();
        link.dispatchEvent(dispatcher, kEventReadiness, &ready, 4, handle);
        link.dispatchEvent(dispatcher, kEventPower, &zero, 4, handle);
        link.dispatchEvent(dispatcher, kEventAutoStatus, &zero, 4, handle);
        link.dispatchEvent(dispatcher, kEventStatusBytes, &zero, 2, handle);
    }
    AnnounceReleased();
}

void CGate::StopDeviceCheck() {
    ExitDeviceCheck(deviceCheck_);
}

uint32_t CGate::Close() {
    // The check first: a re-open's AfterOpen may wait for a whole check run (client kinds 1 and
    // 3), and the check ends its waits as soon as it is told to exit. A check that this AfterOpen
    // started meanwhile finds its owner gone and does nothing; the second Exit joins anything left.
    ExitDeviceCheck(deviceCheck_);
    JoinAfterOpenThread();
    ExitDeviceCheck(deviceCheck_);
    uint32_t result = 0;
    if (state_ == kStateOpen)
        result = ReleasePort();
    // The check is destroyed even when ReleasePort failed. The state then stays open, so a further
    // Close tries the release again and finds no check.
    DestroyDeviceCheck(deviceCheck_);
    deviceCheck_ = nullptr;
    if (state_ == kStateAwaitingConfiguration && holder_ != nullptr) {
        if (CInputOutputControl* dispatcher = holder_->GetDispatcher())
            GetDispatcherLink().stopWatchingConfiguration(dispatcher, holder_->GetHandle());
    }
    if (result == 0)
        state_ = kStateClosed;
    return result;
}

// Renews an open connection, then, for an instance that follows monitoring, brings the port in
// line with the current setting: released when off, opened when on.
void CGate::RefreshConnection() {
    if (holder_ == nullptr)
        return;
    if (state_ == kStateOpen) {
        CSVTIF* binding = holder_->GetBinding();
        if (binding != nullptr && gServiceApi.SVT_ExtendFunction != nullptr)
            binding->ReopenPort();
    }
    if (followMonitoring_ != 1)
        return;
    CPortInfo* info = holder_->GetPortInfo();
    uint32_t monitoring = 1;
    if (info != nullptr && info->GetNumberProperty(nullptr, u"Control.MonitoringStatus", &monitoring) == 0 &&
        monitoring == 0) {
        // While locks are held the port stays open; the Unlock that brings the count to zero hands
        // it back.
        if (state_ == kStateOpen && lockCount_ == 0) {
            // Announced before the release, while the managers are still running.
            AnnounceReleased();
            ReleasePort();
        }
    } else if (state_ == kStateReleased) {
        if (OpenServicePort() != 0) {
            if (info != nullptr)
                info->SetNumberProperty(nullptr, u"Control.MonitoringStatus", 1);
        } else if (AfterOpen() != 0) {
            // The managers could not start: the port goes back, the gate stays released.
            if (CSVTIF* binding = holder_->GetBinding())
                binding->ClosePort();
        }
    }
}

// Returns 0 when there is no device check, as for client kind 2 without an attached one.
int32_t CGate::RequestDeviceCheck(uint32_t flags, bool wait, bool force) {
    return deviceCheck_ != nullptr ? RequestDeviceCheckOn(deviceCheck_, flags, wait, force) : 0;
}

}  // namespace qvx
