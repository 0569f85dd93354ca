// The printer itself: executes the units of the command stream, keeps the paper, its status and its
// settings, and produces every byte the device sends back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_framer.h"
#include "customer_display.h"
#include "factory_settings.h"
#include "model_catalog.h"
#include "paper_log.h"

enum class PaperState { kOk, kNearEnd, kEnd };

class CPrinterDevice {
  public:
    struct Hooks {
        // Sends bytes to the host of a session; false when they were dropped (device muted, or the
        // session's connection gone).
        std::function<bool(int session, const std::string&)> send;
        // The device restarts (end of the user setting mode).
        std::function<void()> restart;
        // A trigger came due: carry out its action. True when the action is carried out only
        // after the device call returns (power, connection): the printer halts until Resume().
        std::function<bool(int action)> fire;
    };

    // When a trigger fires, counted in page data bytes (see PageMarks) from the moment it is set.
    enum class TriggerPoint {
        kByte,      // after 'byte' bytes of page data
        kPageByte,  // after 'byte' bytes of page 'page' (page 1: the one being printed when set)
        kPageEnd,   // when page 'page' ends, before its page-end request is answered
    };

    CPrinterDevice(const EmulatedModel& model, CPaperLog& paper, uint64_t bytesPerSecond, Hooks hooks,
                   FactoryCommands factory = {});
    virtual ~CPrinterDevice() = default;

    // Each host connection is a session of its own: its own command parser, its own status back
    // enables; replies go to the session whose request they answer.
    void OpenSession(int session);
    void CloseSession(int session);
    void Receive(int session, const uint8_t* data, size_t size, int64_t nowUs);
    // Prints what the speed allows up to now.
    void Step(int64_t nowUs);
    // Microseconds until the print engine has something to do, or -1.
    int64_t NextWakeUs(int64_t nowUs) const;
    // True while the receive buffer is full: the host must wait (flow control).
    bool ReceiveBufferFull() const { return queuedBytes >= kReceiveBufferLimit; }
    // Drops a command whose rest has not arrived for that long.
    void AbandonStaleCommands(int64_t nowUs, int64_t timeoutUs);
    // Microseconds until the first command in progress becomes stale, or -1 when none is in
    // progress: the loop must wake then, whatever else happens, or the time-out would only be
    // noticed at the next unrelated wake-up.
    int64_t NextAbandonUs(int64_t nowUs, int64_t timeoutUs) const;
    // Host connections with a command whose rest has not arrived yet.
    uint64_t PendingCommands() const;

    // Power-on state: buffers empty, no sessions, settings kept.
    void Reset();

    // A trigger; a byte offset beyond its page fires when that page ends. The action runs once.
    void AddTrigger(TriggerPoint point, uint64_t page, uint64_t byte, int action);
    void ClearTriggers() { triggers.clear(); }
    uint64_t TriggersPending() const { return triggers.size(); }
    uint64_t TriggersFired() const { return triggersFired; }
    void Resume();

    // The customer display behind ESC = 2.
    CCustomerDisplay& Display() { return display; }
    bool DisplaySelected() const { return displaySelected; }

    // Replies otherwise constant: the buffer clear's answer 37 <byte> 00 (25h or 24h), the two
    // data bytes of the ink status and the text of the battery status.
    void SetClearResponse(uint8_t byte) { clearResponse = byte; }
    void SetInk(uint8_t first, uint8_t second);
    void SetBattery(const std::string& text);

    // Faults. Each change of state is reported through the enabled status back.
    void SetCoverOpen(bool open);
    void SetMechanicalError(bool on);
    void SetUnrecoverableError(bool on);
    bool MechanicalError() const { return mechanicalError; }
    bool UnrecoverableError() const { return unrecoverableError; }
    void SetPaper(PaperState state);
    void SetOfflineSwitch(bool on);
    void SetCutterError(bool on);

    bool Offline() const;
    bool CoverOpen() const { return coverOpen; }
    PaperState Paper() const { return paper; }
    bool OfflineSwitch() const { return offlineSwitch; }
    bool CutterError() const { return cutterError; }
    // Names of the status back kinds and reports enabled by any session, comma-separated.
    std::string EnabledReports() const;
    bool UserSettingMode() const { return userSettingMode; }
    bool FactoryMode() const { return factoryMode; }

    // The factory record the factory mode reads and writes; its first byte's bit 1 (02h) keeps the
    // power-on notice on for models whose notice is of the "Factory" kind.
    const std::string& FactoryRecord() const { return factoryRecord; }
    void SetFactoryRecord(const std::string& record) { factoryRecord = record; }
    // The record read answers 37 70 30 record 00, or with the text form 5F record 00.
    void SetFactoryRecordAsText(bool text) { factoryRecordAsText = text; }
    bool FactoryRecordAsText() const { return factoryRecordAsText; }

    // The power-on notice: kept in the factory record ("Factory" kind) or in memory switch 1,
    // 8th character ("MSW" kind). Models of neither kind have none: false.
    bool HasPowerOnNotice() const;
    bool PowerOnNotice() const;
    bool SetPowerOnNotice(bool on);

    // GS I 33: answered with the text while switched on. Model() gives back the model's own.
    void SetTypeInformation(bool on, const std::string& text);
    void ResetTypeInformation();
    bool TypeInformationOn() const { return typeInfoOn; }
    const std::string& TypeInformation() const { return typeInfo; }

    // Pages: a page ends where a process identifier request (GS ( H 6 0 48 48 d1..d4) or a paper
    // status request GS r 1 is carried out after page data (anything that waits while printing is
    // stopped) was printed since the last page end. With marks on, each page end writes
    // "page N pid D1D2D3D4" (or "page N status") to the paper log, after ending a pending line.
    void SetPageMarks(bool on) { pageMarks = on; }
    bool PageMarks() const { return pageMarks; }
    // Numbering of the marks starts again at 1 (the paper log was emptied).
    void RestartPageNumbers() { pageNumber = 0; }
    uint64_t PagesPrinted() const { return pagesDone; }

    // ESC c 0 m with bit 2 or 3 of m set selects a sheet: the printer waits for one to be inserted,
    // and everything buffered waits with it.
    bool WaitingForSheet() const { return sheetWaiting; }
    bool SheetInserted() const { return sheetInserted; }
    void InsertSheet();

    // Requests received, by kind (counted on arrival, answered or not); every kind is present.
    const std::map<std::string, uint64_t>& Asked() const { return asked; }

    uint64_t BytesReceived() const { return bytesReceived; }
    uint64_t BytesPrinted() const { return bytesPrinted; }
    uint64_t RequestsAnswered() const { return requestsAnswered; }
    uint64_t RequestsUnanswered() const { return requestsUnanswered; }
    uint64_t UnknownCommands() const {
        return unknownCommands + CountOverSessions(&CCommandFramer::UnknownCommands);
    }
    uint64_t AbandonedCommands() const {
        return abandonedCommands + CountOverSessions(&CCommandFramer::AbandonedCommands);
    }
    uint64_t QueuedBytes() const { return queuedBytes; }
    const std::string& MemorySwitch(int number) const { return memorySwitches.at(number); }

    static constexpr uint64_t kReceiveBufferLimit = 1 << 20;

  private:
    struct QueuedUnit {
        int session;
        UnitKind kind;
        std::vector<uint8_t> bytes;
        uint64_t length;
        bool needsPrinting = false;  // a trigger stopped printing in front of it: waits for printing
    };
    struct Trigger {
        TriggerPoint point;
        uint64_t page;
        uint64_t byte;
        int action;
        uint64_t startPages;  // pages ended when it was set
        uint64_t startData;   // page data printed when it was set
    };
    // What one host connection has switched on, and what it was last told.
    struct HostSession {
        HostSession(int id, CCommandFramer::UnitSink sink) : id(id), framer(std::move(sink)) {}
        void SwitchEverythingOff();
        int id;
        CCommandFramer framer;
        int64_t lastReceiveUs = 0;
        uint8_t basicAsbMask = 0;
        bool inkAsb = false;
        bool extendedAsb = false;
        bool offlineResponse = false;
        bool presenterAsb = false;
        bool batteryAsb = false;
        bool printAndFeed = false;
        bool endAction = false;
        bool batchAsb = false;
        std::vector<uint8_t> bitCustomisation;
        std::map<int, std::string> lastSent;
    };

    void OnUnit(int session, const PrinterUnit& unit);
    void Run(int session, UnitKind kind, const uint8_t* bytes, size_t stored, uint64_t length);
    uint64_t CountOverSessions(uint64_t (CCommandFramer::*count)() const) const;
    // The session whose unit is being executed, or null when it has gone.
    HostSession* Current();
    void StatusChanged(HostSession& session);
    bool CanPrint() const { return !Offline() && !restarting && !sheetWaiting && !halted; }
    bool CanRunUnit(const QueuedUnit& unit) const;
    // Runs the front unit, or its front part up to a trigger; false when a trigger stopped it.
    bool RunFront(uint64_t* ran = nullptr);
    // Fires the triggers due before the unit; allowed is cut to where the next one falls inside it.
    bool BeforeUnit(QueuedUnit& unit, uint64_t& allowed);
    bool IsPageEnd(UnitKind kind, const uint8_t* p, size_t n) const;
    void Select(uint8_t n);
    void EndPage(const std::string& mark);
    void SelectPaper(uint8_t m);
    // Status, information and setting commands also run while printing is stopped; they still wait
    // behind whatever is in front of them.
    bool CanRun(UnitKind kind, const uint8_t* bytes, size_t size) const;
    static bool PutsSomethingOnPaper(UnitKind kind, const uint8_t* bytes, size_t size);
    void Execute(UnitKind kind, const uint8_t* bytes, size_t stored, uint64_t length);
    void ExecuteRealTime(const uint8_t* p, size_t n);
    void ExecuteControl(uint8_t byte);
    void ExecuteEsc(const uint8_t* p, size_t n);
    void ExecuteFs(const uint8_t* p, size_t n);
    void ExecuteGs(const uint8_t* p, size_t n);
    void ExecuteGsParen(const uint8_t* p, size_t n);
    void ExecuteUserSetting(const uint8_t* data, size_t size);
    void ExecuteFactory(const uint8_t* p, size_t n);
    void ExecuteFactoryRecord(const uint8_t* data, size_t size);
    void CountRequest(UnitKind kind, const uint8_t* p, size_t n);
    const char* RequestKind(UnitKind kind, const uint8_t* p, size_t n) const;
    void AnswerModelInfo(uint8_t n);
    void AnswerRealTimeStatus(uint8_t n, uint8_t a);

    void Answer(const std::string& bytes);
    void Unanswered() { ++requestsUnanswered; }
    void StatusChanged();
    void ClearBuffers();
    void FlushLine();
    void PrintLine(const std::string& line);

    std::string BasicStatusBlock() const;
    std::string InkStatusBlock() const;
    std::string ExtendedStatusBlock() const;
    std::string OfflineResponseBlock() const;
    std::string PresenterStatusBlock() const;
    std::string BatteryStatusBlock() const;
    bool KnowsRealTimeStatus(uint8_t n, uint8_t a) const;

    const EmulatedModel& model;
    CPaperLog& paperLog;
    uint64_t bytesPerSecond;
    Hooks hooks;
    std::map<int, std::unique_ptr<HostSession>> sessions;
    int currentSession = -1;
    uint64_t unknownCommands = 0;    // of sessions that have ended
    uint64_t abandonedCommands = 0;  // likewise

    // Print engine.
    std::deque<QueuedUnit> queue;
    uint64_t queuedBytes = 0;
    uint64_t frontPrinted = 0;
    double credit = 0;
    int64_t lastStepUs = 0;
    std::string line;
    bool selected = true;
    bool restarting = false;
    int bitImageWidth = 0;
    int bitImageHeight = 0;
    int graphicsWidth = 0;
    int graphicsHeight = 0;
    std::map<uint8_t, std::string> symbolData;

    // Triggers, the display, replies set by control.
    std::vector<Trigger> triggers;
    uint64_t triggersFired = 0;
    bool halted = false;
    CCustomerDisplay display;
    bool displaySelected = false;
    uint8_t clearResponse = 0x25;
    uint8_t inkFirst = 0x40;
    uint8_t inkSecond = 0x40;
    std::string battery = "13";
    int64_t receiveNowUs = 0;
    bool mechanicalError = false;
    bool unrecoverableError = false;
    uint64_t dataTotal = 0;
    uint64_t pageStartData = 0;

    // Pages and the sheet.
    bool pageMarks = false;
    uint64_t pageNumber = 0;
    uint64_t pagesDone = 0;
    uint64_t pageData = 0;
    bool sheetWaiting = false;
    bool sheetInserted = false;

    // Status.
    bool coverOpen = false;
    PaperState paper = PaperState::kOk;
    bool offlineSwitch = false;
    bool cutterError = false;

    // Settings kept across restarts.
    FactoryCommands factory;
    bool factoryMode = false;
    std::string factoryRecord;
    bool factoryRecordAsText = false;
    bool typeInfoOn = false;
    std::string typeInfo;
    std::map<std::string, uint64_t> asked;
    bool userSettingMode = false;
    std::map<int, std::string> memorySwitches;
    std::map<int, long> customValues;

    uint64_t bytesReceived = 0;
    uint64_t bytesPrinted = 0;
    uint64_t requestsAnswered = 0;
    uint64_t requestsUnanswered = 0;
};
