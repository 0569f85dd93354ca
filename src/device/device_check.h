// The device check of one port lock gate: brings a receipt printer on the port into a known state
// ("Prepare Device Using" in the trace log) on a thread of its own — powered and online, model
// identified, device settings kept, device information read, automatic status back on — and
// publishes the outcome as the port's readiness ("/Port.Preparing" and status event 0x40002):
// 1 ready, 3 check running, 4 not ready, 5 unavailable.
//
// Instances that share a device share the result: a status-sharing client (kinds 1, 3, 4) asks
// the other clients of the device for their status data instead of checking the device itself.
//
// Every wait of the check also ends when Exit is called, so Close returns promptly at any point of
// a check. Locks: startLock (thread creation, flag merging) is never held while waiting;
// queueLock guards QueueCount only; stateLock guards readiness changes and the power-off reaction
// and is taken before the response manager's event lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/check_replies.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "quorvex/quorvex.h"

namespace qvx {

class CInstanceList;
class CDeviceIdentify;
class CInputOutputControl;
class CPortControl;
class CPortInfo;
class CSVTIF;
struct DeviceCheckRun;

// Step bits of checkFlags.
constexpr uint32_t kCheckOffline = 0x01;
constexpr uint32_t kCheckDeviceName = 0x02;
constexpr uint32_t kCheckDeviceSetting = 0x08;
constexpr uint32_t kCheckDeviceInfo = 0x10;
constexpr uint32_t kCheckEnableAsb = 0x20;
constexpr uint32_t kCheckAll = 0xFFFFFFFFu;

// Published readiness.
constexpr uint32_t kDeviceReady = 1;
constexpr uint32_t kDeviceChecking = 3;
constexpr uint32_t kDeviceNotReady = 4;
constexpr uint32_t kDeviceUnavailable = 5;

// Status event that tells a client its own port lock was given up for another instance's check
// and could not be taken back (4 bytes: the lock count lost).
constexpr uint32_t kStatusLockLost = 0x40003;

struct DeviceCheckLink;
// The gate's link bound to this class (installed with the dispatcher's link).
const DeviceCheckLink& DeviceCheckBinding();

// Shared ownership: the gate holds one reference (Adopt, Release) and every check thread holds
// another for its whole run, with its instance and the dispatcher, so a thread that Exit had to
// abandon finds all it uses alive until it returns. The registrations of its callbacks hold one
// too, and a delivery to them holds the instance while it runs, for the same reason.
class CDeviceCheck : public std::enable_shared_from_this<CDeviceCheck> {
  public:
    CDeviceCheck();
    // Exits first when that was not done; closes the events. May run on the check's own thread,
    // when that thread gave up the last reference.
    virtual ~CDeviceCheck();
    CDeviceCheck(const CDeviceCheck&) = delete;
    CDeviceCheck& operator=(const CDeviceCheck&) = delete;

    // False when an event of the check could not be made: such a check is not used.
    bool IsUsable() const;
    void Attach(CInstanceList* instance);
    // False when its callbacks could not be registered (out of memory): the check is not usable.
    bool Initialize();
    // Unregisters the callbacks, stops the queue and the running check and waits for its thread.
    // May be called more than once.
    void Exit();
    // The gate's reference: Adopt keeps the check alive, Release exits it and gives the reference
    // up (the check goes when its last thread has returned).
    static void Adopt(std::shared_ptr<CDeviceCheck> check);
    static void Release(CDeviceCheck* check);
    int32_t RequestDeviceCheck(uint32_t flags, bool wait, bool force);
    void ChangeStatus(uint32_t state);
    // A check is due when the port comes back (the gate's release, the status manager).
    void MarkDue();

    void SetClientKind(uint32_t kind) { clientKind = kind; }
    uint32_t GetDeviceState() const { return DeviceState; }
    uint32_t GetDeviceCheckFlag() const { return DeviceCheckFlag; }
    uint32_t GetQueueCount() const { return QueueCount; }
    uint32_t GetCheckFlags() const { return checkFlags; }
    // Runs of DeviceCheckThread so far (diagnostics and tests).
    uint32_t GetRunCount() const { return runCount; }
    // Milliseconds (of the library's clock) that this check has spent so far in the waits its rules
    // prescribe: fixed pauses, and reply or restart waits that ran out because the device did not
    // answer. Pauses of the check's own choosing are not counted, so the time a check takes beside
    // this figure shows what the implementation adds (benchmarks).
    uint64_t GetMandatedWaitMs() const { return mandatedWaitMs; }
    // Whether a check thread runs now.
    bool IsRunning();

    // Tests only: called on the check thread once it has decided to end, before it returns, so a
    // test can hold it in that gap. Null (the default) for none.
    using StopDecidedHook = void (*)(CDeviceCheck* check);
    static void SetStopDecidedHook(StopDecidedHook hook);

    // Callback entry points (context: the CDeviceCheck).
    static uint32_t CheckTrigger(uint64_t context, uint32_t event, const void* data, uint32_t size);
    static uint32_t GetNotification(uint64_t context, uint32_t event, const void* data, uint32_t size);
    static uint32_t ConnectionState(uint64_t context, uint32_t event, const void* data, uint32_t size);
    static uint32_t RecoverACError(uint64_t context, uint32_t event, const void* data, uint32_t size);

  private:
    friend struct DeviceCheckRun;

    // --- engine (device_check.cpp) ---
    struct ThreadStart;
    struct CheckThread {
        Handle handle = kNullHandle;
        uint32_t id = 0;
    };
    static uint32_t IsNextDeviceCheck(void* start);
    // Joins the thread, or abandons it when it does not end in time; only closes the handle when
    // called on that thread itself (its last reference to the check went there).
    static void StopThread(CheckThread* running);
    CheckThread StartThread(std::shared_ptr<CPortControl> instance);
    bool TakeQueuedRun();
    void ReapThreads();
    void AddQueued(uint32_t count);
    // False when the run ended by running out of memory.
    bool DeviceCheckThread();
    void PublishRunFailure();
    uint32_t RequestStatusFromOtherInstance();
    int32_t UpdateStatusFromOtherCheck(uint32_t verdict, uint32_t preparing);
    void SelectModelFromProperties(bool writeIsTavon);
    void UpdateTakenSensor();
    void CheckPortPower(uint32_t value);
    void DisablementCheck();
    void SetPowerOffOn();
    void OnCheckTrigger(uint32_t event, const uint8_t* data, uint32_t size);
    void OnNotification(const uint8_t* data, uint32_t size);
    void OnConnectionState(uint32_t value);
    void AnswerStatusRequest();
    void StoreOtherStatus(const uint32_t* values);
    bool RegisterCallbacks(bool add);

    // Helpers shared by the phases and the dialogues.
    std::shared_ptr<CPortControl> Instance();
    // What a delivery to the check's callbacks holds while it runs (see RegisterCallbacks).
    std::shared_ptr<CPortControl> CallbackInstance();
    CInputOutputControl* Dispatcher();
    CPortInfo* Info();
    CSVTIF* Binding();
    uint64_t PortHandle();
    uint32_t ReadPower();
    bool ReadPortType(QvxChar* type);
    bool PortTypeIs(const QvxChar* type);
    bool Exiting() const { return exitRequested != 0; }
    // Sleeps a pause that the check's rules prescribe (mandated) or one of its own choosing; false
    // when the check was told to exit meanwhile.
    bool SleepOrExit(uint32_t ms, bool mandated = true);
    // Sleeps a prescribed pause that does not end on exit (it is short, or must not be cut).
    void MandatedSleep(uint32_t ms);
    void NoteMandatedWait(uint32_t ms) { mandatedWaitMs += ms; }
    // Waits for handle; kWaitObject0 when it was signalled, kWaitTimeout, or kWaitFailed on exit.
    uint32_t WaitOrExit(Handle handle, uint32_t ms);
    uint32_t ReadCachedValue(uint32_t code, void* value, uint32_t size, bool* present);
    // Lock attempts of the check through the gate (no pause after a failed attempt).
    uint32_t LockThroughGate(uint32_t timeoutMs);
    void UnlockThroughGate();
    bool Relock(uint32_t timeoutMs, const QvxChar* okText, const QvxChar* failText, const QvxChar* family,
                const QvxChar* model);
    void RestoreBypass();

    // --- phases (device_check_run.cpp) ---
    void RunCheck();
    bool RunSetup(DeviceCheckRun& run);
    bool Prepare(DeviceCheckRun& run);
    bool PrepareShared(DeviceCheckRun& run);
    int PrepareOwn(DeviceCheckRun& run);
    void NeedInfoEnd(DeviceCheckRun& run, uint32_t state);
    void MainPhase(DeviceCheckRun& run);
    void FlushSendEngine();
    void IdentifyWithoutDevice(bool simpleCheck);
    void RunSteps(DeviceCheckRun& run);
    void RunNameStep(DeviceCheckRun& run);
    void FinishRun(DeviceCheckRun& run);
    void PublishSuccess(DeviceCheckRun& run);
    void TraceRun(const QvxChar* format, const DeviceCheckRun& run);

    // --- online state, model name, after-care (device_check_online.cpp) ---
  public:
    // Passes the bytes through the instance's send engine; the count sent (0 when exiting or
    // without the pieces it needs).
    uint32_t DeviceWrite(const void* bytes, uint32_t length, uint32_t firstWaitMs = 5000);
    // Writes the bytes and waits for the reply event (0: none) within timeoutMs, copying at most
    // capacity bytes of the reply; the reply length (0 when none came or on exit).
    uint32_t SendAndWait(const void* bytes, uint32_t length, uint32_t replyEvent, uint32_t timeoutMs,
                         void* reply, uint32_t capacity);
    uint32_t SelectQKforSerial();
    uint32_t CheckOffline(uint32_t* needAfterCare);
    uint32_t GetOfflineState(uint32_t useDatabase);
    uint32_t CheckDeviceName();
    uint32_t AfterCare();
    // --- settings, device information, status back (device_check_settings.cpp) ---
    uint32_t DeviceSetting();
    uint32_t WriteFactory();
    void WriteMSW(uint32_t needs);
    uint32_t GetDeviceInfo();
    uint32_t EnableASB();

  private:
    static uint32_t WaitOfflineCheck(uint64_t context, uint32_t event, const void* data, uint32_t size);
    uint32_t OfflineRecovery(const QvxChar* portType, uint32_t recoverSize, uint32_t nullTimeout);
    uint32_t OfflineLoop(const uint8_t* request, uint32_t requestLength, const QvxChar* portType,
                         uint32_t recoverSize, uint32_t nullTimeout);
    void IdentifyFromDevice();
    bool ModelHasNoOfflineCheck();
    void SendEnable(const QvxChar* element, const QvxChar* trace, const uint8_t* bytes, uint32_t length);
    bool ModelValueNonZero(const QvxChar* element, const QvxChar* attribute);
    uint32_t WaitForPowerOn(const uint8_t* command, uint32_t length);
    void ReadTwoStepInfo(const uint8_t* first, Handle event, QvxCallback receiver);
    void ReadCustomValue(uint8_t n, const QvxChar* trace, const QvxChar* property);
    static uint32_t FactoryRecordReceiver(uint64_t context, uint32_t event, const void* data, uint32_t size);
    static uint32_t PowerOnWaiter(uint64_t context, uint32_t event, const void* data, uint32_t size);
    static uint32_t TypeInfoReceiver(uint64_t context, uint32_t event, const void* data, uint32_t size);
    static uint32_t CompressionReceiver(uint64_t context, uint32_t event, const void* data, uint32_t size);

    std::atomic<CInstanceList*> owner{nullptr};
    std::atomic<uint32_t> DeviceState{kDeviceUnavailable};
    CheckThread thread;
    std::atomic<uint32_t> checkFlags{0};
    std::atomic<uint32_t> exitRequested{0};
    CInputOutputControl* dispatcher = nullptr;
    CDeviceIdentify* identify = nullptr;
    std::atomic<uint32_t> DeviceCheckFlag{1};
    std::atomic<uint32_t> forceOnce{0};
    std::atomic<uint32_t> clientKind{0};
    CriticalSection queueLock;
    CriticalSection startLock;
    std::atomic<uint32_t> offlineRetry{0};
    uint32_t deviceId = 0;
    uint32_t deviceId36 = 0;
    QvxChar modelName[kMaxPath] = {};
    Handle factoryEvents[2] = {kNullHandle, kNullHandle};
    uint8_t factoryRecord[kFactoryRecordCapacity] = {};
    std::atomic<uint32_t> factoryRecordLength{0};
    std::atomic<uint32_t> QueueCount{0};
    Handle otherDataEvent = kNullHandle;
    Handle compressionEvent = kNullHandle;
    uint32_t nameKnown = 0;
    Handle typeInfoEvent = kNullHandle;
    CriticalSection stateLock;
    std::atomic<uint32_t> lockReleased{0};

    // Set by Exit, reset by Initialize: ends every wait of the check at once.
    Handle exitEvent = kNullHandle;
    // The lock count given up by a status-sharing run, taken back at its end.
    uint32_t releasedLocks = 0;
    // Service property 1 as the application left it before the check switched it on.
    uint64_t savedBypass = 0;
    std::atomic<uint32_t> runCount{0};
    std::atomic<uint64_t> mandatedWaitMs{0};
    std::atomic<bool> callbacksRegistered{false};
    // The handle the callbacks were registered for.
    std::atomic<uint64_t> callbackHandle{0};
    // Set under startLock when the thread has decided to end: a request then starts a new thread
    // and keeps the old handle here until Exit or a later request joins it.
    bool threadEnding = false;
    std::vector<CheckThread> retiredThreads;
    // The gate's reference (see Adopt).
    std::shared_ptr<CDeviceCheck> gateReference;
};

}  // namespace qvx
