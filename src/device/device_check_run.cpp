// One run of the device check: setup, the preparation loop (until the port lock is held or the
// result of another instance was taken over) and the main phase with its steps in order.
#include <cstring>

#include "control/input_output_control.h"
#include "device/device_check.h"
#include "device/send_event.h"
#include "diag/trace.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/port_control.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

// Runs one check of the printer behind a port, from the first look at the port name to the
// published state. RunCheck passes a single DeviceCheckRun through RunSetup, Prepare and
// MainPhase; the first two can end the run by returning false. Prepare settles who does the check:
// this instance, which then holds the port lock, or another one whose state is taken over. With
// the lock held, MainPhase lets RunSteps question the device and hands over to FinishRun, which
// cleans up, switches on status back, unlocks and publishes the outcome. A failed run on a powered
// device queues the next one.
constexpr uint32_t kNoSuchValue = 0x20000009u;
constexpr uint32_t kSharingRounds = 10;
constexpr uint32_t kLockRetryMs = 1000;
constexpr uint32_t kRetryPauseMs = 10000;
// After a run that failed while the device stayed powered: the port lock is free this long before
// the next run takes it again, so that other clients of the port get their turn, and a failure
// that lasts (a silent device, a model database that cannot be read) does not become a loop of
// checks as fast as the device answers.
constexpr uint32_t kFailedRunPauseMs = 5000;
constexpr uint32_t kEventModelName = 0x40001;
const uint8_t kBufferClear[10] = {0x10, 0x14, 0x08, 0x01, 0x03, 0x14, 0x01, 0x06, 0x02, 0x08};

}  // namespace

// What the stages of one run hand on to each other. It lives on the stack of RunCheck, so nothing
// in it survives into the next run; what must survive is kept in members of CDeviceCheck.
struct DeviceCheckRun {
    uint32_t handle = 0;
    QvxChar family[8] = {};
    QvxChar model[kMaxPath] = {};
    QvxChar portType[kMaxPath] = {};
    bool force = false;
    // 1 while no step has failed, 0 after a failure. An exit request leaves it at 1, so a result
    // of 1 alone does not prove that the steps were carried out.
    uint32_t result = 1;
    // Starts as an error so that an exit before the first lock attempt is not taken for a held
    // lock.
    uint32_t lockResult = QVX_E_SERVICE_FAILED;
    uint32_t loop = 0;
    // The "/Port.Preparing" value found before MainPhase overwrites it; FinishRun puts it back
    // when the run is cut short by an exit.
    uint32_t savedPreparing = 0;
    // CheckOffline gets a pointer to this and can switch off the clean-up that FinishRun does
    // after an error.
    uint32_t needAfterCare = 1;
    uint32_t errorSeen = 0;
};

// The arguments go out in a fixed order: handle, family, model, result. A format may stop early,
// as those without the closing %d do, but must not change the order.
void CDeviceCheck::TraceRun(const QvxChar* format, const DeviceCheckRun& run) {
    WriteTrace(kTraceCategoryLibrary, format, run.handle, run.family, run.model, int(run.result));
}

void CDeviceCheck::RunCheck() {
    DeviceCheckRun run;
    if (!RunSetup(run) || !Prepare(run))
        return;
    MainPhase(run);
}

// Collects what the run needs. Two kinds of false leave here: missing parts make the device
// unavailable, while a port that does not name a printer is reported ready because there is
// nothing to check.
bool CDeviceCheck::RunSetup(DeviceCheckRun& run) {
    // One copy of the pointer for the whole method, so that the null test and the later uses see
    // the same value.
    CInstanceList* holder = owner;
    if (holder == nullptr) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,DeviceCheckThread,Prepare Device Using,End,Fatal");
        return false;
    }
    run.handle = uint32_t(holder->GetHandle());
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,DeviceCheckThread,Prepare Device Using,Start", run.handle);
    // Reads and clears the request in one step: it forces this run alone, and a request made just
    // afterwards is kept for the next one.
    run.force = forceOnce.exchange(0) != 0;
    dispatcher = holder->GetDispatcher();
    CPortInfo* info = holder->GetPortInfo();
    if (dispatcher == nullptr || !Instance() || info == nullptr || holder->GetBinding() == nullptr) {
        ChangeStatus(kDeviceUnavailable);
        WriteTrace(kTraceCategoryLibrary, u"<-,%X,,DeviceCheckThread,Prepare Device Using,End,Fatal",
                   run.handle);
        return false;
    }
    QvxChar remote[kMaxPath] = {};
    uint32_t family = kFamilyNone;
    const QvxChar* name = info->GetPortName();
    if (name == nullptr || name[0] == 0 || ParsePortName(name, remote, run.model, &family) != 0 ||
        family != kFamilyPrinter) {
        ChangeStatus(kDeviceReady);
        WriteTrace(kTraceCategoryLibrary, u"<-,%X,,DeviceCheckThread,Prepare Device Using,End,not need",
                   run.handle);
        return false;
    }
    WideCopy(run.family, 8, u"QK");
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s]",
               run.handle, run.family, run.model);
    ReadPortType(run.portType);
    // FinishRun chooses its pause by this flag, so a value left by an earlier run must not reach
    // it.
    offlineRetry = 0;
    return true;
}

// True: go on with the main phase; false: the run has ended.
bool CDeviceCheck::Prepare(DeviceCheckRun& run) {
    // Each round looks at exit and power first, because both can change during the pauses. The
    // one-second pause at the bottom belongs to the instance that checks for itself; a sharing
    // instance is limited by kSharingRounds instead.
    for (;;) {
        if (Exiting()) {
            if (run.lockResult == 0)
                return true;
            TraceRun(u"<-,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,%d", run);
            return false;
        }
        const uint32_t power = ReadPower();
        // Power 1 is let through here although RunSteps wants 0: the run may still reach the main
        // phase, where the steps then end it with result 0.
        if (power != 0 && power != 1) {
            ChangeStatus(kDeviceUnavailable);
            if (lockReleased == 1)
                Relock(2000, u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,power off,Lock",
                       u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,power off,Lock "
                       u"failed(%X:Count=%d)",
                       run.family, run.model);
            TraceRun(u"<-,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,power off", run);
            return false;
        }
        if (clientKind != 0) {
            if (!PrepareShared(run))
                return false;
            continue;
        }
        const int own = PrepareOwn(run);
        if (own < 0)
            return false;
        if (own > 0)
            return true;
        SleepOrExit(kLockRetryMs);
    }
}

// One round of a status-sharing instance; false when the run has ended.
bool CDeviceCheck::PrepareShared(DeviceCheckRun& run) {
    const uint32_t state = RequestStatusFromOtherInstance();
    ChangeStatus(state);
    if (state == kDeviceReady) {
        // Cleared on a ready state; a run that ends because its rounds are used up leaves the
        // count as it is.
        QueueCount = 0;
        NeedInfoEnd(run, state);
        return false;
    }
    if (run.loop >= kSharingRounds || Exiting()) {
        NeedInfoEnd(run, state);
        return false;
    }
    ++run.loop;
    WriteTrace(kTraceCategoryLibrary,
               u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],CheckLoop=%d", run.handle,
               run.family, run.model, int(run.loop));
    // Once the locks are given up, the lock count is normally 0 and the pause further down is not
    // reached, so a network port gets its three seconds here.
    if (lockReleased == 1 && WideCompare(run.portType, u"NET") == 0)
        SleepOrExit(3000);
    std::shared_ptr<CPortControl> instance = Instance();
    CGate* gate = instance ? instance->GetGate() : nullptr;
    if (gate != nullptr && gate->GetLockCount() > 0) {
        // Give the port up so that another instance can check the device; taken back at the end.
        lockReleased = 1;
        // The lock can be held several times over, so it is released until the count is 0. Each
        // successful Unlock is counted: two of them add 2 to releasedLocks. A failing Unlock ends
        // the loop instead of spinning on it.
        while (gate->GetLockCount() > 0 && gate->Unlock() == 0)
            ++releasedLocks;
        WriteTrace(kTraceCategoryLibrary,
                   u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],Unlock", run.handle,
                   run.family, run.model);
        SleepOrExit(3000);
    }
    return true;
}

// Common end of a sharing run, with or without a ready state. This instance has not questioned the
// device, so the model comes from the port's properties. Locks given up in PrepareShared are taken
// back last.
void CDeviceCheck::NeedInfoEnd(DeviceCheckRun& run, uint32_t state) {
    SelectModelFromProperties(false);
    UpdateTakenSensor();
    if (lockReleased == 1)
        Relock(0, u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],NeedInfoEnd,Lock",
               u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],NeedInfoEnd,Lock "
               u"failed(%X:Count=%d)",
               run.family, run.model);
    WriteTrace(kTraceCategoryLibrary,
               u"<-,%X,,DeviceCheckThread,Prepare Device Using,End,Sts(%d),NeedInfoEnd,%d", run.handle,
               int(state), int(run.loop));
}

// One round of the printer driver's own check: 1 the lock is held, 0 try again in a second,
// -1 the run has ended.
int CDeviceCheck::PrepareOwn(DeviceCheckRun& run) {
    std::shared_ptr<CPortControl> instance = Instance();
    CSVTIF* binding = Binding();
    CPortInfo* info = Info();
    if (!instance || binding == nullptr || info == nullptr) {
        run.lockResult = QVX_E_NOT_AVAILABLE;
        return 0;
    }
    if (instance->GetSendEngine().GetState() != CSendEvent::kStateIdle)
        return 0;
    // Stays 0 when the service library does not offer SVT_GetProperty, so the rest of the round
    // works without a verdict.
    uint64_t verdict = 0;
    if (gServiceApi.SVT_GetProperty != nullptr)
        binding->GetServiceProperty(kSvtPropertyCheckVerdict, &verdict);
    uint32_t preparing = 0;
    const uint32_t read = info->GetNumberProperty(nullptr, u"/Port.Preparing", &preparing);
    // A property that does not exist counts as 0 and the round goes on. With other errors the
    // value is unknown, and the round is repeated rather than decided on a guess.
    if (read != 0) {
        preparing = 0;
        if (read != kNoSuchValue)
            return 0;
    }
    run.savedPreparing = preparing;
    if (!run.force) {
        if (UpdateStatusFromOtherCheck(uint32_t(verdict), preparing) != 0) {
            TraceRun(u"<-,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,from other check", run);
            return -1;
        }
        run.lockResult = LockThroughGate(0);
        return run.lockResult == 0 ? 1 : 0;
    }
    SelectModelFromProperties(false);
    UpdateTakenSensor();
    // Forced, but no verdict is noted and the port is marked ready: the state is asked for afresh,
    // and if it is ready no check of our own is needed.
    if (verdict == 0 && preparing == kDeviceReady) {
        const uint32_t state = RequestStatusFromOtherInstance();
        ChangeStatus(state);
        if (state == kDeviceReady) {
            QueueCount = 0;
            UpdateTakenSensor();
            WriteTrace(kTraceCategoryLibrary,
                       u"<-,%X,,DeviceCheckThread,Prepare Device Using,End,Force,NeedInfoEnd", run.handle);
            return -1;
        }
    }
    run.lockResult = LockThroughGate(0);
    if (run.lockResult == 0)
        return 1;
    // Prepare comes here with clientKind 0, so the kind is asked from the model object anew. If it
    // is not 0, the other instance's state is accepted and the run ends; otherwise the lock is
    // tried again in a second.
    if (identify != nullptr && identify->GetClientKind() != 0) {
        ChangeStatus(RequestStatusFromOtherInstance());
        QueueCount = 0;
        UpdateTakenSensor();
        WriteTrace(kTraceCategoryLibrary,
                   u"<-,%X,,DeviceCheckThread,Prepare Device Using,End,Force,LockFailed,NeedInfoEnd",
                   run.handle);
        return -1;
    }
    return 0;
}

// Has no early return: an exit request skips the writes and steps, yet FinishRun is still reached
// and gives the port lock back. Keep it so when adding steps.
void CDeviceCheck::MainPhase(DeviceCheckRun& run) {
    ChangeStatus(kDeviceNotReady);
    std::shared_ptr<CPortControl> instance = Instance();
    // There is no time limit here; a sender that stays busy holds the check until an exit is
    // requested.
    while (instance && instance->GetSendEngine().GetState() != CSendEvent::kStateIdle && !Exiting())
        SleepOrExit(1000);
    // Read again because Prepare may have waited for a long time since RunSetup read it.
    ReadPortType(run.portType);
    QvxChar simple[kMaxPath] = {};
    const bool simpleCheck =
        identify != nullptr &&
        identify->GetModelValue(u"InitializeSupport", u"SimpleCheckSupport", simple) == 1 &&
        WideCompare(simple, u"1") == 0;
    // A port that has been initialized before gets the short check if it is Bluetooth or the model
    // allows it: without the name, setting and information flags, RunSteps passes over those
    // steps.
    if (instance && instance->GetInitializePending() == 0 &&
        (WideCompare(run.portType, u"BT") == 0 || simpleCheck))
        checkFlags = kCheckOffline | kCheckEnableAsb;
    CSVTIF* binding = Binding();
    if (binding != nullptr && gServiceApi.SVT_ResumeSending != nullptr)
        gServiceApi.SVT_ResumeSending(binding->GetPortHandle());
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],main.",
               run.handle, run.family, run.model);
    // Written directly and not through ChangeStatus, so DeviceState still says not ready at this
    // point. FinishRun has to publish a state at the end even if no step changed it.
    if (CPortInfo* info = Info())
        info->SetNumberProperty(nullptr, u"/Port.Preparing", kDeviceChecking);
    if (!Exiting()) {
        const uint8_t zeros[4] = {};
        DeviceWrite(zeros, 4);
    }
    if (!Exiting()) {
        SelectQKforSerial();
        if (WideCompare(run.portType, u"COM") == 0)
            SleepOrExit(500);
        // Result 0 keeps RunSteps from questioning the device at all. errorSeen stays 0, so
        // FinishRun does no after-care either.
        if (ReadPower() == 3) {
            ChangeStatus(kDeviceUnavailable);
            run.result = 0;
        }
    }
    // Holds for the steps; FinishRun sets 0x10000 in its place before status back is switched on.
    if (CInputOutputControl* io = Dispatcher())
        io->SetDeliveryMask(PortHandle(), 1);
    IdentifyWithoutDevice(simpleCheck);
    RunSteps(run);
    FinishRun(run);
}

// Tries to settle the model from names already known, which saves RunSteps the name query. The
// spooler must supply a name even when modelName is then preferred.
void CDeviceCheck::IdentifyWithoutDevice(bool /*simpleCheck*/) {
    nameKnown = 0;
    QvxChar spooler[kMaxPath] = {};
    if (identify == nullptr || identify->GetSpoolerModelName(spooler) != 1)
        return;
    const QvxChar* name = modelName[0] != 0 ? modelName : spooler;
    uint32_t id = 0;
    if (name[0] == 0 || identify->SelectModelByName(&id, name) != 1)
        return;
    QvxChar simple[kMaxPath] = {};
    // Asked again after SelectModelByName, since the answer has to be that of the model just
    // selected.
    if (identify->GetModelValue(u"InitializeSupport", u"SimpleCheckSupport", simple) != 1 ||
        WideCompare(simple, u"1") != 0)
        return;
    // Small numbers go into deviceId itself, larger ones into deviceId36 with deviceId fixed at 1:
    // 32 gives 32 and 0, 200 gives 1 and 200.
    if (id < 128) {
        deviceId = id;
        deviceId36 = 0;
    } else {
        deviceId = 1;
        deviceId36 = id;
    }
    nameKnown = 1;
}

// The steps build on each other, so the first failure stops the rest. A failed step sets
// errorSeen, which asks FinishRun for after-care; a missing power state or the cached status bit
// sets just the result.
void CDeviceCheck::RunSteps(DeviceCheckRun& run) {
    auto going = [&] { return run.result == 1 && !Exiting(); };
    if (going() && (checkFlags & kCheckOffline) != 0) {
        run.result = CheckOffline(&run.needAfterCare);
        if (run.result == 0) {
            run.errorSeen = 1;
            ChangeStatus(kDeviceUnavailable);
        }
    }
    if (going() && ReadPower() != 0)
        run.result = 0;
    uint8_t extended[4] = {};
    bool present = false;
    // Bit 0x10 in the first cached byte fails the run before the name is queried: 0x12 does so,
    // 0x02 does not. No state is set here; FinishRun publishes one.
    ReadCachedValue(0x40050003, extended, 2, &present);
    if (present && (extended[0] & 0x10) != 0)
        run.result = 0;
    else if (going() && (checkFlags & kCheckDeviceName) != 0 && nameKnown == 0)
        RunNameStep(run);
    if (!going())
        return;
    ChangeStatus(kDeviceChecking);
    if (going() && (checkFlags & kCheckDeviceSetting) != 0 && DeviceSetting() == 0) {
        run.result = 0;
        run.errorSeen = 1;
        ChangeStatus(kDeviceNotReady);
    }
    if (going() && (checkFlags & kCheckDeviceInfo) != 0 && GetDeviceInfo() == 0) {
        run.result = 0;
        run.errorSeen = 1;
        ChangeStatus(kDeviceNotReady);
    }
}

// Result 2 of CheckDeviceName gets one more try, provided AfterCare succeeds. If it is still 2 the
// device is not ready; results other than 1, 2 and 3 make it unavailable.
void CDeviceCheck::RunNameStep(DeviceCheckRun& run) {
    uint32_t r = CheckDeviceName();
    if (r == 2 && AfterCare() != 0)
        r = CheckDeviceName();
    if (r == 1)
        return;
    // Set for the generic entry too: its result stays 1, but FinishRun then does the after-care
    // before status back.
    run.errorSeen = 1;
    if (r == 3) {
        // The generic entry: settings and device information are skipped, status back still runs.
        checkFlags = kCheckEnableAsb;
    } else if (r == 2) {
        run.result = 0;
        ChangeStatus(kDeviceNotReady);
    } else {
        run.result = 0;
        ChangeStatus(kDeviceUnavailable);
    }
}

// The order matters: clean-up and status back need the port lock, while publishing and the pauses
// come after the unlock so that they do not hold up other clients.
void CDeviceCheck::FinishRun(DeviceCheckRun& run) {
    UpdateTakenSensor();
    if (run.needAfterCare == 1 && run.errorSeen == 1 && !Exiting())
        AfterCare();
    CSVTIF* binding = Binding();
    // Removes the verdict that PrepareOwn reads, so that the next run does not decide by an old
    // one.
    if (!Exiting() && binding != nullptr)
        binding->SetServiceProperty(kSvtPropertyCheckVerdict, 0);
    if (CInputOutputControl* io = Dispatcher())
        io->SetDeliveryMask(PortHandle(), 0x10000);
    if (run.result == 1 && (checkFlags & kCheckEnableAsb) != 0 && !Exiting()) {
        if (WideCompare(run.portType, u"BT") == 0) {
            WriteTrace(kTraceCategoryLibrary, u"--,%X,,CheckOffline,Check,BufferClear Recover", run.handle);
            SendAndWait(kBufferClear, sizeof(kBufferClear), 0, 5000, nullptr, 0);
        }
        // Lowered before the command goes out, so that a check falling due during the transfer is
        // not wiped afterwards. A failed transfer raises it again.
        DeviceCheckFlag = 0;
        run.result = EnableASB();
        if (run.result == 0) {
            ChangeStatus(kDeviceNotReady);
            DeviceCheckFlag = 1;
        }
    }
    UnlockThroughGate();
    WriteTrace(kTraceCategoryLibrary, u"<-,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],main.",
               run.handle, run.family, run.model);
    if (Exiting()) {
        if (run.savedPreparing != 0) {
            if (CPortInfo* info = Info())
                info->SetNumberProperty(nullptr, u"/Port.Preparing", run.savedPreparing);
        }
        TraceRun(u"<-,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,%d", run);
        return;
    }
    const uint32_t power = ReadPower();
    // Power is read again because it may have gone during the steps. Result 1 with power 1, for
    // example, is no success: the run publishes a state and ends without queuing another.
    if (power == 0 && run.result == 1) {
        PublishSuccess(run);
        return;
    }
    // "/Port.Preparing" was set to 3 directly when the main phase began: whatever the power state
    // (also one that the steps do not count as on), the run ends with its readiness published, and
    // before any pause.
    if (power != 2)
        ChangeStatus(DeviceState == kDeviceChecking ? kDeviceNotReady : DeviceState.load());
    if (power == 2) {
        // The power-off event found the check running and left it alone, and status back may have
        // cleared the due flag already: the next power-on must find the check due.
        DisablementCheck();
        ChangeStatus(kDeviceUnavailable);
        TraceRun(u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],Mid,power off", run);
    } else if (power == 0) {
        // The lock is free during either pause: ten seconds if offlineRetry is set, otherwise
        // five. The next run is queued afterwards.
        if (offlineRetry == 1) {
            if (SleepOrExit(kRetryPauseMs))
                AddQueued(1);
        } else {
            SleepOrExit(kFailedRunPauseMs, false);
        }
        TraceRun(u"--,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],Retry", run);
        AddQueued(1);
    }
    TraceRun(u"<-,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,%d", run);
}

// Identity properties are written before readiness, so that a client reacting to the ready state
// finds them. Without a model name the name properties keep their values and no name event is
// sent.
void CDeviceCheck::PublishSuccess(DeviceCheckRun& run) {
    CPortInfo* info = Info();
    QvxChar name[kMaxPath] = {};
    uint32_t size = kMaxPath;
    const bool named =
        identify != nullptr && identify->GetModelName(name, &size, nullptr) == 1 && name[0] != 0;
    if (info != nullptr) {
        info->SetNumberProperty(nullptr, u"/Id.DeviceID", deviceId);
        info->SetNumberProperty(nullptr, u"/Id.DeviceID36", deviceId36);
        if (named) {
            info->SetStringProperty(nullptr, u"/Id.ModelName", name);
            info->SetStringProperty(nullptr, u"/Id.IsTavon", name);
        }
        QvxChar interrupt[kMaxPath] = {};
        // Set to 1 for models that have it and otherwise left alone, not reset to 0.
        if (identify != nullptr && identify->GetModelValue(u"InterruptPrinting", u"Value", interrupt) == 1 &&
            WideCompare(interrupt, u"1") == 0)
            info->SetNumberProperty(nullptr, u"/InterruptPrinting", 1);
    }
    QueueCount = 0;
    // The port's state first, then readiness 1: a client told of it may read "Port.Initialize"
    // or open the port again at once, and must find it initialized.
    if (std::shared_ptr<CPortControl> instance = Instance())
        instance->SetInitializePending(0);
    if (info != nullptr)
        info->SetNumberProperty(nullptr, u"Port.Initialize", 1);
    ChangeStatus(kDeviceReady);
    if (named) {
        MandatedSleep(1);
        // Through the status queue: the check never waits for the application's callbacks,
        // which may call Lock or Close on this very port.
        CInstanceList* holder = owner;
        // The size is in bytes and includes the terminator: a name of six characters gives (6 + 1)
        // * 2 = 14.
        if (CStatusManager* status = holder != nullptr ? holder->GetStatusManager() : nullptr)
            status->DeliverStatusEvent(kEventModelName, reinterpret_cast<const uint8_t*>(name),
                                       uint32_t((WideLength(name) + 1) * sizeof(QvxChar)));
    }
    TraceRun(u"<-,%X,,DeviceCheckThread,Prepare Device Using,at [%s : %s],End,%d", run);
}

}  // namespace qvx
