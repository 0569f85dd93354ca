/*
 * Plays the printer: host bytes enter through Receive, the session's framer cuts them into units
 * and OnUnit sorts them. Real-time commands run at once, while other units wait in one queue
 * shared by the sessions. Step takes units from its front at the pace of bytesPerSecond; RunFront
 * lets BeforeUnit fire triggers and then has Execute write the paper log or answer through
 * hooks.send to the session in currentSession. Changes such as an open cover go through
 * StatusChanged to the sessions that switched reports on. OpenSession has to come before Receive,
 * which ignores an unknown session.
 */
#include "printer_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

std::string Bytes(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Two bytes, low byte first: 2Ch 01h gives 44 + 256 = 300.
uint64_t Word(const uint8_t* p) {
    return p[0] + 256u * p[1];
}

// Keys of the status kinds in lastSent.
enum StatusKind { kBasic, kInk, kExtended, kOfflineResponse, kPresenter, kBattery };

// Symbologies have two numberings: 0 to 6 and 65 to 71 share one table, so 2 and 67 both give
// EAN13. An unlisted number gives null, and ExecuteGs then writes TYPE with the number.
const char* BarcodeName(uint8_t m) {
    static const char* const kNames[] = {"UPC-A", "UPC-E", "EAN13", "EAN8", "CODE39", "ITF", "CODABAR"};
    if (m <= 6) {
        return kNames[m];
    }
    if (m >= 65 && m <= 71) {
        return kNames[m - 65];
    }
    switch (m) {
        case 72:
            return "CODE93";
        case 73:
            return "CODE128";
        case 74:
            return "GS1-128";
        case 75:
            return "GS1-OMNI";
        case 76:
            return "GS1-TRUNCATED";
        case 77:
            return "GS1-LIMITED";
        case 78:
            return "GS1-EXPANDED";
        case 79:
            return "CODE128-AUTO";
        default:
            return nullptr;
    }
}

// Every kind of request that status counts, so that the status always lists all of them.
const char* const kRequestKinds[] = {
    "real_time_status",
    "status_request",
    "active_response",
    "buffer_clear",
    "identifier_query",
    "name_query",
    "recovery",
    "asb_switch",
    "bit_customize",
    "identifier",
    "type",
    "version",
    "type_information",
    "extended_identifier",
    "name",
    "font",
    "compression",
    "resolution",
    "device_specific",
    "power_on_notice",
    "other_information",
    "memory_switch_read",
    "memory_switch_write",
    "customize_read",
    "customize_write",
    "user_setting_enter",
    "user_setting_leave",
    "factory_enter",
    "factory_leave",
    "factory_other",
    "factory_read",
    "factory_write",
    "process_identifier",
    "paper_status",
    "select",
};

// Items 1 to 3 can be asked for as a number or as the ASCII digit, so 01h and 31h count together.
// The names returned here also stand in kRequestKinds, which gives them a counter from the start.
const char* InformationKind(uint8_t n) {
    switch (n) {
        case 1:
        case 0x31:
            return "identifier";
        case 2:
        case 0x32:
            return "type";
        case 3:
        case 0x33:
            return "version";
        case 33:
            return "type_information";
        case 36:
            return "extended_identifier";
        case 67:
            return "name";
        case 69:
            return "font";
        case 96:
            return "compression";
        case 110:
            return "resolution";
        case 112:
            return "device_specific";
        case 113:
            return "power_on_notice";
        default:
            return "other_information";
    }
}

const char* RealTimeKind(const uint8_t* p, size_t n) {
    if (p[1] == 0x04) {
        return "real_time_status";
    }
    if (p[1] == 0x05) {
        return "recovery";
    }
    // Both p[2] and p[3] are read below, so a unit shorter than four bytes is given function 0,
    // which has no kind.
    switch (n >= 4 ? p[2] : 0) {
        case 0x06:
            return "active_response";
        case 0x07:
            // With 05h the command can also switch battery reports on in ExecuteRealTime, hence
            // the different kind.
            return p[3] == 0x05 ? "asb_switch" : "status_request";
        case 0x08:
            return "buffer_clear";
        case 0x12:
            return n >= 5 && p[4] == 0x03 ? "name_query" : "identifier_query";
        case 0x14:
            return "asb_switch";
        default:
            return nullptr;
    }
}

// Judged by the function byte alone: a memory switch write counts as asked even when the device
// ignores it outside the user setting mode.
const char* UserSettingKind(uint8_t function) {
    switch (function) {
        case 0x01:
            return "user_setting_enter";
        case 0x02:
            return "user_setting_leave";
        case 0x03:
            return "memory_switch_write";
        case 0x04:
            return "memory_switch_read";
        case 0x05:
            return "customize_write";
        case 0x06:
            return "customize_read";
        default:
            return nullptr;
    }
}

// GS ( fn pL pH data...
const char* GsParenKind(const uint8_t* p, size_t n) {
    // Five header bytes and at least one data byte; below that data[0] would lie past the end of
    // the unit.
    if (n < 6) {
        return nullptr;
    }
    const uint8_t* data = p + 5;
    switch (p[2]) {
        case 0x45:
            return UserSettingKind(data[0]);
        case 0x48:
            return data[0] == 0x30 ? "process_identifier" : data[0] == 0x31 ? "asb_switch" : nullptr;
        case 0x42:
            return "bit_customize";
        case 0x58:
            return "asb_switch";
        case 0x4C:
            return n >= 7 && data[0] == 0x30 && data[1] == 0x02 ? "asb_switch" : nullptr;
        case 0x43:
            return n >= 7 && data[0] == 0x00 ? (data[1] == 0x02 ? "factory_read" : "factory_write") : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

CPrinterDevice::CPrinterDevice(const EmulatedModel& model, CPaperLog& paper, uint64_t bytesPerSecond,
                               Hooks hooks, FactoryCommands factory)
    : model(model),
      paperLog(paper),
      bytesPerSecond(bytesPerSecond),
      hooks(std::move(hooks)),
      factory(std::move(factory)) {
    // Counters start at 0 so that kinds not yet asked for appear in the map as well.
    for (const char* kind : kRequestKinds) {
        asked[kind] = 0;
    }
    ResetTypeInformation();
    // The factory record of a model whose power-on notice lives there starts with the notice on,
    // unless the model file gives the record (FactoryRecord Data="hex bytes").
    const std::string record = model.Value("FactoryRecord", "Data");
    // The expected count comes from the length: "42 30 30" has 8 characters, and (8 + 1) / 3 is 3
    // bytes. A record containing a zero byte is refused too, because the reply to a record query
    // ends at the first zero.
    if (record.empty() || !CFactorySettings::ParseHexBytes(record, (record.size() + 1) / 3, factoryRecord) ||
        factoryRecord.find('\0') != std::string::npos) {
        // B is 42h: bit 1 is the notice and bit 6 keeps the byte from being zero.
        factoryRecord = "B000";
    }
    // Memory switches start as the model file gives them (MemorySwitch n1..n8, eight characters
    // "0" or "1"), all off otherwise.
    for (int number = 1; number <= 8; ++number) {
        std::string value = model.Value("MemorySwitch", "n" + std::to_string(number));
        if (value.size() != 8 || value.find_first_not_of("01") != std::string::npos) {
            value = "00000000";
        }
        memorySwitches[number] = value;
    }
    // Customised values the model can report start at 0 until the host writes them.
    std::string list = model.Value("GetInfo", "CustomizeValue");
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        long number =
            LeadingNumber(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // A query names its value with one byte, so numbers outside 1 to 255 are dropped:
        // "5,116,300" gives entries for 5 and 116. An empty list passes once with number 0 and
        // adds nothing.
        if (number > 0 && number < 256) {
            customValues[static_cast<int>(number)] = 0;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

// ---- receiving and the print engine ---------------------------------------------------------

void CPrinterDevice::HostSession::SwitchEverythingOff() {
    basicAsbMask = 0;
    inkAsb = extendedAsb = offlineResponse = presenterAsb = batteryAsb = false;
    printAndFeed = endAction = batchAsb = false;
    bitCustomisation.clear();
    // With nothing remembered, a report that is switched on again sends its current block even if
    // the status is the same as before.
    lastSent.clear();
}

// A session has its own framer, so a command cut in half by one host cannot mix with bytes from
// another. The callback carries the session number, which is how an answer finds its way back to
// the host that asked.
void CPrinterDevice::OpenSession(int session) {
    sessions[session] = std::make_unique<HostSession>(
        session, [this, session](const PrinterUnit& unit) { OnUnit(session, unit); });
    sessions[session]->framer.SetFactoryPrefix(factory.prefix);
}

void CPrinterDevice::CloseSession(int session) {
    auto it = sessions.find(session);
    if (it == sessions.end()) {
        return;
    }
    // Abandon comes before the counters are read, so that whatever it adds to them is kept; after
    // erase they are gone. Units the session has already queued stay in the queue and still run.
    it->second->framer.Abandon();
    unknownCommands += it->second->framer.UnknownCommands();
    abandonedCommands += it->second->framer.AbandonedCommands();
    sessions.erase(it);
}

// Sums over the open sessions; CloseSession adds the counts of ended ones to the device's own
// counters.
uint64_t CPrinterDevice::CountOverSessions(uint64_t (CCommandFramer::*count)() const) const {
    uint64_t total = 0;
    for (const auto& [id, session] : sessions) {
        total += (session->framer.*count)();
    }
    return total;
}

CPrinterDevice::HostSession* CPrinterDevice::Current() {
    // Null between units, when currentSession is -1, and for a queued unit whose session has
    // closed in the meantime.
    auto it = sessions.find(currentSession);
    return it == sessions.end() ? nullptr : it->second.get();
}

void CPrinterDevice::Receive(int session, const uint8_t* data, size_t size, int64_t nowUs) {
    auto it = sessions.find(session);
    if (it == sessions.end()) {
        return;
    }
    bytesReceived += size;
    it->second->lastReceiveUs = nowUs;
    // OnUnit is called from within Feed and has no time of its own; it passes this value to Step.
    receiveNowUs = nowUs;
    // An idle printer earns no credit: time starts to count with the bytes that end the idle
    // period.
    if (queue.empty()) {
        lastStepUs = nowUs;
    }
    it->second->framer.Feed(data, size);
}

void CPrinterDevice::AbandonStaleCommands(int64_t nowUs, int64_t timeoutUs) {
    for (auto& [id, session] : sessions) {
        // The limit runs from the last bytes of the session, not from the start of the command, so
        // a slow but steady transfer is not cut off.
        if (session->framer.HasPending() && nowUs - session->lastReceiveUs > timeoutUs) {
            session->framer.Abandon();
        }
    }
}

int64_t CPrinterDevice::NextAbandonUs(int64_t nowUs, int64_t timeoutUs) const {
    int64_t next = -1;
    for (const auto& [id, session] : sessions) {
        if (session->framer.HasPending()) {
            // The extra 1 matches the strict comparison in AbandonStaleCommands: with bytes at
            // 1000, a timeout of 2000 and now 2500, the command is stale from 3001, so the wait is
            // 501. The result is a delay, or -1 when no session has half a command.
            const int64_t due = std::max<int64_t>(0, session->lastReceiveUs + timeoutUs + 1 - nowUs);
            next = next < 0 ? due : std::min(next, due);
        }
    }
    return next;
}

uint64_t CPrinterDevice::PendingCommands() const {
    return static_cast<uint64_t>(std::count_if(sessions.begin(), sessions.end(), [](const auto& entry) {
        return entry.second->framer.HasPending();
    }));
}

void CPrinterDevice::Run(int session, UnitKind kind, const uint8_t* bytes, size_t stored, uint64_t length) {
    // Answers and switches made during Execute go to this session; outside it -1 names none.
    currentSession = session;
    Execute(kind, bytes, stored, length);
    currentSession = -1;
}

const char* CPrinterDevice::RequestKind(UnitKind kind, const uint8_t* p, size_t n) const {
    if (kind == UnitKind::kFactory) {
        // Three prefix bytes, the identifier and five sequence bytes make nine; a shorter unit
        // matches neither sequence and ends up as factory_other.
        const std::string sequence(reinterpret_cast<const char*>(p) + 4, n >= 9 ? 5 : 0);
        return sequence == factory.enter   ? "factory_enter"
               : sequence == factory.leave ? "factory_leave"
                                           : "factory_other";
    }
    if (kind != UnitKind::kCommand || n < 3) {
        return nullptr;
    }
    switch (p[0]) {
        case 0x10:
            return RealTimeKind(p, n);
        case 0x1B:
            return p[1] == 0x3D ? "select" : nullptr;
        case 0x1C:
            return p[1] == 0x28 && n >= 6 && (p[2] == 0x65 || p[2] == 0x7A) ? "asb_switch" : nullptr;
        case 0x1D:
            switch (p[1]) {
                case 0x49:
                    return InformationKind(p[2]);
                case 0x61:
                case 0x6A:
                    return "asb_switch";
                case 0x72:
                    return "paper_status";
                case 0x28:
                    return GsParenKind(p, n);
                default:
                    return nullptr;
            }
        default:
            return nullptr;
    }
}

void CPrinterDevice::CountRequest(UnitKind kind, const uint8_t* p, size_t n) {
    if (const char* name = RequestKind(kind, p, n)) {
        ++asked[name];
    }
}

void CPrinterDevice::OnUnit(int session, const PrinterUnit& unit) {
    // Counted on arrival, so a request shows up even if the queue is cleared before it runs.
    CountRequest(unit.kind, unit.bytes, unit.stored);
    // Real-time commands act when they arrive, ahead of everything waiting to be printed.
    if (unit.kind == UnitKind::kCommand && unit.bytes[0] == 0x10) {
        currentSession = session;
        ExecuteRealTime(unit.bytes, unit.stored);
        currentSession = -1;
        return;
    }
    // Text arriving in small pieces is joined, as long as it comes from the same session with
    // nothing in between. The size is tested before the append, so a joined unit can pass 4096 by
    // its last piece.
    if (unit.kind == UnitKind::kText && !queue.empty() && queue.back().kind == UnitKind::kText &&
        queue.back().session == session && queue.back().bytes.size() < 4096) {
        queue.back().bytes.insert(queue.back().bytes.end(), unit.bytes, unit.bytes + unit.stored);
        queue.back().length += unit.length;
    } else {
        queue.push_back(QueuedUnit{session, unit.kind,
                                   std::vector<uint8_t>(unit.bytes, unit.bytes + unit.stored), unit.length});
    }
    queuedBytes += unit.length;
    // Without a speed limit, and for what runs while printing is stopped, nothing waits for time.
    if (bytesPerSecond == 0 || !CanPrint()) {
        Step(receiveNowUs);
    }
}

// Decides what may run while printing is stopped, what counts towards a page and where byte
// triggers apply. Unknown ESC, FS and GS commands count as printing, so they wait for a printer
// that can print.
bool CPrinterDevice::PutsSomethingOnPaper(UnitKind kind, const uint8_t* p, size_t n) {
    switch (kind) {
        case UnitKind::kIgnored:
        case UnitKind::kFactory:
            return false;
        case UnitKind::kText:
            return true;
        case UnitKind::kControl:
            return p[0] != 0x17 && p[0] != 0x18;
        case UnitKind::kCommand:
            break;
    }
    // Two-byte commands such as ESC @ end here, which also keeps p[2] below within the unit.
    if (n < 3) {
        return true;
    }
    switch (p[0]) {
        case 0x1B:
            return p[1] != 0x3D;
        case 0x1C:
            return !(p[1] == 0x28 && (p[2] == 0x65 || p[2] == 0x7A));
        case 0x1D:
            switch (p[1]) {
                case 0x49:
                case 0x72:
                case 0x61:
                case 0x6A:
                    return false;
                case 0x28:
                    if (p[2] == 0x45 || p[2] == 0x48 || p[2] == 0x42 || p[2] == 0x58 || p[2] == 0x43) {
                        return false;
                    }
                    return !(p[2] == 0x4C && n >= 7 && p[5] == 0x30 && p[6] == 0x02);
                default:
                    return true;
            }
        default:
            return false;  // display commands
    }
}

bool CPrinterDevice::CanRun(UnitKind kind, const uint8_t* bytes, size_t size) const {
    // These three hold back everything, queries included. When CanPrint alone is false, commands
    // that print nothing still run, so a host can ask a stopped printer for its state.
    if (restarting || sheetWaiting || halted) {
        return false;
    }
    // What goes to the display (or nowhere) while the printer is deselected prints nothing.
    return CanPrint() || !selected || !PutsSomethingOnPaper(kind, bytes, size);
}

bool CPrinterDevice::CanRunUnit(const QueuedUnit& unit) const {
    // Set by BeforeUnit for a unit at which a trigger stopped the printer; it then waits even if
    // it prints nothing.
    if (unit.needsPrinting && !CanPrint()) {
        return false;
    }
    return CanRun(unit.kind, unit.bytes.data(), unit.bytes.size());
}

bool CPrinterDevice::RunFront(uint64_t* ran) {
    QueuedUnit& front = queue.front();
    uint64_t allowed = front.length;
    if (!BeforeUnit(front, allowed)) {
        return false;
    }
    if (allowed < front.length) {
        // A trigger falls inside this text: print up to it, keep the rest in front.
        const size_t part = static_cast<size_t>(allowed);
        // Only text is cut, since BeforeUnit lowers allowed for that kind alone; a text of 100
        // bytes with allowed 30 runs 30 and leaves 70.
        std::vector<uint8_t> bytes(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(part));
        front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(part));
        front.length -= allowed;
        queuedBytes -= allowed;
        // Bytes Step has paid for in advance are already in bytesPrinted. With allowed 30 and
        // frontPrinted 10, 20 are added and frontPrinted drops to 0.
        const uint64_t done = std::min(frontPrinted, allowed);
        bytesPrinted += allowed - done;
        frontPrinted -= done;
        Run(front.session, UnitKind::kText, bytes.data(), bytes.size(), allowed);
        if (ran != nullptr) {
            *ran = allowed;
        }
        return true;
    }
    if (ran != nullptr) {
        *ran = front.length;
    }
    // The unit leaves the queue before it runs, so the queue and its counters already exclude it
    // when its execution calls a hook.
    QueuedUnit unit = std::move(front);
    queue.pop_front();
    queuedBytes -= unit.length;
    bytesPrinted += unit.length - frontPrinted;
    frontPrinted = 0;
    Run(unit.session, unit.kind, unit.bytes.data(), unit.bytes.size(), unit.length);
    return true;
}

void CPrinterDevice::Step(int64_t nowUs) {
    if (!queue.empty() && !CanPrint()) {
        // Stopped: only the commands that print nothing go on, up to the first that would print.
        while (!queue.empty() && CanRunUnit(queue.front()) && RunFront()) {
        }
    }
    if (queue.empty() || !CanPrint()) {
        // Time spent idle or stopped earns nothing; otherwise a long stop would be followed by a
        // burst far above the set speed.
        lastStepUs = nowUs;
        credit = 0;
        return;
    }
    if (bytesPerSecond != 0) {
        // Credit is the number of bytes the elapsed time allows: 20000 microseconds at 1000 bytes
        // per second give 20.
        credit += static_cast<double>(nowUs - lastStepUs) * static_cast<double>(bytesPerSecond) / 1e6;
    }
    lastStepUs = nowUs;
    while (!queue.empty() && CanPrint()) {
        QueuedUnit& front = queue.front();
        const uint64_t owed = front.length - frontPrinted;
        // A unit runs once its bytes are paid for. With 300 owed and a credit of 120.7, 120 go to
        // frontPrinted and 0.7 stays for the next step, so no fraction is lost.
        if (bytesPerSecond != 0 && credit < static_cast<double>(owed)) {
            const uint64_t part = static_cast<uint64_t>(credit);
            frontPrinted += part;
            bytesPrinted += part;
            credit -= static_cast<double>(part);
            break;
        }
        uint64_t ran = 0;
        // A trigger has stopped the printer; the front unit stays for later.
        if (!RunFront(&ran)) {
            break;
        }
        if (bytesPerSecond != 0) {
            // A unit cut at a trigger costs only what was printed of it.
            credit -= static_cast<double>(std::min(owed, ran));
        }
    }
    if (queue.empty()) {
        credit = 0;
    }
}

// Tells the caller when to call Step again: 0 at once, -1 when no timer helps, otherwise a delay
// in microseconds.
int64_t CPrinterDevice::NextWakeUs(int64_t) const {
    if (!queue.empty() && !CanPrint() && CanRunUnit(queue.front())) {
        return 0;
    }
    if (queue.empty() || !CanPrint()) {
        return -1;
    }
    if (bytesPerSecond == 0) {
        return 0;
    }
    const double owed = static_cast<double>(queue.front().length - frontPrinted) - credit;
    const double us = owed * 1e6 / static_cast<double>(bytesPerSecond);
    // 100 bytes owed at 1000 per second would be 100000 microseconds and are cut to 50000, so
    // progress shows in between; the lower bound of 1000 avoids a run of very short waits.
    return std::max<int64_t>(1000, std::min<int64_t>(static_cast<int64_t>(us), 50000));
}

// Drops the waiting units and the text line not yet logged. The framers are left alone, because a
// real-time command can call this while its own bytes are still being fed.
void CPrinterDevice::ClearBuffers() {
    queue.clear();
    queuedBytes = 0;
    frontPrinted = 0;
    credit = 0;
    line.clear();
}

// Clears what belongs to the current run. Sessions stay open but have to switch their reports on
// again. Faults, cover and paper, memory switches, customised values, the factory record and
// triggers are kept.
void CPrinterDevice::Reset() {
    for (auto& [id, session] : sessions) {
        session->framer.Abandon();
        session->SwitchEverythingOff();
    }
    ClearBuffers();
    selected = true;
    displaySelected = false;
    display.Reset();
    halted = false;
    userSettingMode = false;
    factoryMode = false;
    sheetWaiting = false;
    sheetInserted = false;
    pageData = 0;
    restarting = false;
    symbolData.clear();
}

// ---- status -------------------------------------------------------------------------------------

bool CPrinterDevice::Offline() const {
    // Of the paper states, kEnd alone counts: a state other than kOk shows in the sensor bits but
    // does not by itself take the printer offline.
    return coverOpen || paper == PaperState::kEnd || offlineSwitch || cutterError || mechanicalError ||
           unrecoverableError;
}

// This and the setters after it store the new state first and then call StatusChanged, which
// builds its blocks from it. Setting a value that is already there sends nothing new, as the block
// equals the last one sent.
void CPrinterDevice::SetCoverOpen(bool open) {
    coverOpen = open;
    StatusChanged();
}

void CPrinterDevice::SetPaper(PaperState state) {
    paper = state;
    StatusChanged();
}

void CPrinterDevice::SetOfflineSwitch(bool on) {
    offlineSwitch = on;
    StatusChanged();
}

void CPrinterDevice::SetCutterError(bool on) {
    cutterError = on;
    StatusChanged();
}

void CPrinterDevice::SetMechanicalError(bool on) {
    mechanicalError = on;
    StatusChanged();
}

void CPrinterDevice::SetUnrecoverableError(bool on) {
    unrecoverableError = on;
    StatusChanged();
}

void CPrinterDevice::SetInk(uint8_t first, uint8_t second) {
    // Bit 6 is always set in the data bytes, so that neither can end the reply early.
    inkFirst = static_cast<uint8_t>(first | 0x40);
    inkSecond = static_cast<uint8_t>(second | 0x40);
    StatusChanged();
}

void CPrinterDevice::SetBattery(const std::string& text) {
    battery = text;
    StatusChanged();
}

std::string CPrinterDevice::BasicStatusBlock() const {
    // Fixed bits: bit 4 of the first byte set; bits 0, 1 and 7 of the first byte and bits 4 and 7 of
    // the others clear.
    uint8_t b0 = 0x10;
    // An open cover sets both bits: 10h + 08h + 20h gives 38h as the first byte.
    if (Offline()) {
        b0 |= 0x08;
    }
    if (coverOpen) {
        b0 |= 0x20;
    }
    const uint8_t b1 = static_cast<uint8_t>((mechanicalError ? 0x04 : 0x00) | (cutterError ? 0x08 : 0x00) |
                                            (unrecoverableError ? 0x20 : 0x00));
    uint8_t b2 = 0;
    // The end of paper sets both pairs, giving 0Fh; a state other than kOk and kEnd gives 03h.
    if (paper != PaperState::kOk) {
        b2 |= 0x03;
    }
    if (paper == PaperState::kEnd) {
        b2 |= 0x0C;
    }
    return Bytes({b0, b1, b2, 0x00});
}

// The other status kinds end with a zero byte, so their data bytes keep bit 6 set and are never zero.
std::string CPrinterDevice::InkStatusBlock() const {
    return Bytes({0x35, inkFirst, inkSecond, 0x00});
}

std::string CPrinterDevice::ExtendedStatusBlock() const {
    return Bytes({0x39, 0x40, 0x40, 0x00});
}

std::string CPrinterDevice::OfflineResponseBlock() const {
    // Open cover and paper end together give 4Ch, and the reply is 37 23 4C 41 00.
    uint8_t b0 = 0x40;
    if (offlineSwitch) {
        b0 |= 0x01;
    }
    if (coverOpen) {
        b0 |= 0x04;
    }
    if (paper == PaperState::kEnd) {
        b0 |= 0x08;
    }
    if (cutterError) {
        b0 |= 0x20;
    }
    const uint8_t b1 = paper != PaperState::kOk ? 0x41 : 0x40;
    return Bytes({0x37, 0x23, b0, b1, 0x00});
}

std::string CPrinterDevice::PresenterStatusBlock() const {
    return Bytes({0x37, 0x45, 0x00});
}

std::string CPrinterDevice::BatteryStatusBlock() const {
    // The zero is appended as a string of length one, since a literal would end in front of it.
    return "\x37\x4E" + battery + std::string(1, '\0');
}

std::string CPrinterDevice::EnabledReports() const {
    std::string names;
    auto add = [&names](bool on, const char* name) {
        if (on) {
            names += names.empty() ? "" : ",";
            names += name;
        }
    };
    auto any = [this](auto test) {
        for (const auto& [id, session] : sessions) {
            if (test(*session)) {
                return true;
            }
        }
        return false;
    };
    add(any([](const HostSession& s) { return s.basicAsbMask != 0; }), "asb");
    add(any([](const HostSession& s) { return s.inkAsb; }), "ink");
    add(any([](const HostSession& s) { return s.extendedAsb; }), "extended");
    add(any([](const HostSession& s) { return s.offlineResponse; }), "offline-response");
    add(any([](const HostSession& s) { return s.presenterAsb; }), "presenter");
    add(any([](const HostSession& s) { return s.batteryAsb; }), "battery");
    add(any([](const HostSession& s) { return s.printAndFeed; }), "print-and-feed");
    add(any([](const HostSession& s) { return s.endAction; }), "end-action");
    add(any([](const HostSession& s) { return s.batchAsb; }), "batch");
    add(any([](const HostSession& s) { return !s.bitCustomisation.empty(); }), "bit-customisation");
    return names;
}

void CPrinterDevice::StatusChanged() {
    for (auto& [id, session] : sessions) {
        StatusChanged(*session);
    }
}

void CPrinterDevice::StatusChanged(HostSession& session) {
    // Sends to one session the kinds it has switched on and whose block differs from the last one
    // it got. For the basic status the mask counts as on or off: with a nonzero mask, a change
    // anywhere in the block is reported.
    struct Kind {
        StatusKind key;
        bool enabled;
        std::string block;
    };
    const Kind kinds[] = {
        {kBasic, session.basicAsbMask != 0, BasicStatusBlock()},
        {kInk, session.inkAsb, InkStatusBlock()},
        {kExtended, session.extendedAsb, ExtendedStatusBlock()},
        {kOfflineResponse, session.offlineResponse, OfflineResponseBlock()},
        {kPresenter, session.presenterAsb, PresenterStatusBlock()},
        {kBattery, session.batteryAsb, BatteryStatusBlock()},
    };
    for (const auto& kind : kinds) {
        if (!kind.enabled) {
            continue;
        }
        auto last = session.lastSent.find(kind.key);
        if (last == session.lastSent.end() || last->second != kind.block) {
            session.lastSent[kind.key] = kind.block;
            hooks.send(session.id, kind.block);
        }
    }
}

void CPrinterDevice::Answer(const std::string& bytes) {
    // Goes to the session whose unit is running and counts when send reports success.
    if (hooks.send(currentSession, bytes)) {
        ++requestsAnswered;
    }
}

bool CPrinterDevice::KnowsRealTimeStatus(uint8_t n, uint8_t a) const {
    // Items 0, 7 and 8 take a second number: n 7 with a 1 looks up "n7a1", while n 2 looks up
    // "n2". An entry in the model file decides, even against the rule below.
    const std::string key = (n == 0 || n == 7 || n == 8) ? "n" + std::to_string(n) + "a" + std::to_string(a)
                                                         : "n" + std::to_string(n);
    if (model.Has("OfflineCommand_DLEEOT", key)) {
        return model.Enabled("OfflineCommand_DLEEOT", key);
    }
    // The library asks for items the model file does not mention; answering them keeps its device
    // check from waiting for each in vain.
    return n <= 8;
}

void CPrinterDevice::AnswerRealTimeStatus(uint8_t n, uint8_t a) {
    if (!KnowsRealTimeStatus(n, a)) {
        Unanswered();
        return;
    }
    // Fixed bits of the one-byte real-time status: bit 1 and bit 4 set, bits 0 and 7 clear.
    uint8_t status = 0x12;
    switch (n) {
        case 1:
            if (Offline()) {
                status |= 0x08;
            }
            break;
        case 2:
            if (coverOpen) {
                status |= 0x04;
            }
            if (paper == PaperState::kEnd) {
                status |= 0x20;
            }
            if (cutterError || mechanicalError || unrecoverableError) {
                status |= 0x40;
            }
            break;
        case 3:
            if (mechanicalError) {
                status |= 0x04;
            }
            if (cutterError) {
                status |= 0x08;
            }
            if (unrecoverableError) {
                status |= 0x20;
            }
            break;
        // At the end of paper both groups are set: 12h, 0Ch and 60h make 7Eh.
        case 4:
            if (paper != PaperState::kOk) {
                status |= 0x0C;
            }
            if (paper == PaperState::kEnd) {
                status |= 0x60;
            }
            break;
        // The other items are answered with the fixed bits alone, 12h.
        default:
            break;
    }
    Answer(std::string(1, static_cast<char>(status)));
}

// ---- real-time commands --------------------------------------------------------------------------

void CPrinterDevice::ExecuteRealTime(const uint8_t* p, size_t n) {
    if (p[1] == 0x04) {
        AnswerRealTimeStatus(p[2], n > 3 ? p[3] : 0);
        return;
    }
    if (p[1] == 0x05) {
        // Real-time recovery: 2 also clears what is waiting to be printed. Faults whose cause is still
        // there (an open cover, a jammed cutter) stay.
        if (p[2] == 2) {
            ClearBuffers();
        }
        return;
    }
    // DLE DC4 fn ...
    static const uint8_t kClearSequence[] = {0x01, 0x03, 0x14, 0x01, 0x06, 0x02, 0x08};
    const uint8_t fn = p[2];
    switch (fn) {
        case 0x06:
            // Active response: "0" when the device can print now.
            if (std::memcmp(p + 5, kClearSequence, sizeof kClearSequence) == 0) {
                // Sent past the queue, so a host gets the answer even while printing is stopped.
                Answer(Bytes({0x37, 0x5C, static_cast<uint8_t>(CanPrint() ? 0x30 : 0x31), 0x00}));
            }
            return;
        case 0x07:
            switch (p[3]) {
                case 0x01:
                    // Supported unless the model file has the entry and turns it off; the ink
                    // request below works the other way round and needs an entry that turns it on.
                    if (model.Has("OfflineCommand_DLEDC4", "fn7m1") &&
                        !model.Enabled("OfflineCommand_DLEDC4", "fn7m1")) {
                        Unanswered();
                    } else {
                        Answer(BasicStatusBlock());
                    }
                    return;
                case 0x02:
                    Answer(ExtendedStatusBlock());
                    return;
                case 0x03:
                    if (model.Enabled("GetInfo", "RealTimeInkStatus") ||
                        model.Enabled("EnableASB", "InkASB")) {
                        Answer(InkStatusBlock());
                    } else {
                        Unanswered();
                    }
                    return;
                case 0x04:
                    Answer(OfflineResponseBlock());
                    return;
                case 0x05:
                    if (model.Enabled("EnableASB", "BatteryASB")) {
                        if (HostSession* session = Current()) {
                            session->batteryAsb = true;
                            // The answer below already carries this block; remembering it keeps
                            // StatusChanged from sending it a second time.
                            session->lastSent[kBattery] = BatteryStatusBlock();
                        }
                        Answer(BatteryStatusBlock());
                    } else {
                        Unanswered();
                    }
                    return;
                default:
                    Unanswered();
                    return;
            }
        case 0x08:
            // Without the full sequence nothing is cleared and no answer goes out.
            if (std::memcmp(p + 3, kClearSequence, sizeof kClearSequence) == 0) {
                ClearBuffers();
                Answer(Bytes({0x37, clearResponse, 0x00}));
            }
            return;
        // The key 3 in the name reply is a separate literal, because written together it would
        // become part of the hex escape in front of it.
        case 0x12:
            if (p[3] == 0x00 && p[4] == 0x00) {
                // Pairs of key and value; key "1" carries the identifier byte.
                Answer(Bytes({0x37, 0x4C, 0x31, model.IdByte(), 0x00}));
            } else if (p[3] == 0x00 && p[4] == 0x03) {
                // The name follows a one-character key.
                Answer(std::string("\x37\x4D") + "3" + model.ReportedName() + std::string(1, '\0'));
            } else {
                Unanswered();
            }
            return;
        case 0x14:
            // Batch status back: everything at once now.
            if (HostSession* session = Current()) {
                session->batchAsb = true;
            }
            Answer(BasicStatusBlock());
            return;
        default:
            // Drawer pulse, power-off and buzzer requests need no answer.
            return;
    }
}

// ---- buffered commands ---------------------------------------------------------------------------

void CPrinterDevice::PrintLine(const std::string& text) {
    paperLog.Add(text);
}

void CPrinterDevice::FlushLine() {
    // Called before a feed, cut or image is logged, so that text waiting in line appears ahead of
    // it. An empty line logs nothing here, unlike a line feed.
    if (!line.empty()) {
        PrintLine("text " + CPaperLog::Escape(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        line.clear();
    }
}

void CPrinterDevice::Execute(UnitKind kind, const uint8_t* p, size_t n, uint64_t length) {
    // Handled before everything else, since a deselected printer must still be able to take the
    // command that selects it again.
    if (kind == UnitKind::kCommand && n >= 3 && p[0] == 0x1B && p[1] == 0x3D) {
        Select(p[2]);
        return;
    }
    // Not an alternative to printing: with both selected, a unit goes to the display and the
    // printer.
    if (displaySelected) {
        display.Execute(kind, p, n);
    }
    if (!selected) {
        return;  // a deselected printer ignores everything except the selection itself
    }
    // Counted before the unit runs and in full length; units sent while the printer is deselected
    // returned above and count for no page.
    if (PutsSomethingOnPaper(kind, p, n)) {
        pageData += length;
        dataTotal += length;
    }
    switch (kind) {
        case UnitKind::kText:
            line.append(reinterpret_cast<const char*>(p), n);
            // Text without a line feed is logged in pieces, so the line buffer cannot grow without
            // limit.
            if (line.size() >= 4096) {
                FlushLine();
            }
            return;
        case UnitKind::kIgnored:
            return;
        case UnitKind::kControl:
            ExecuteControl(p[0]);
            return;
        case UnitKind::kFactory:
            ExecuteFactory(p, n);
            return;
        case UnitKind::kCommand:
            break;
    }
    switch (p[0]) {
        case 0x1B:
            ExecuteEsc(p, n);
            break;
        case 0x1C:
            ExecuteFs(p, n);
            break;
        case 0x1D:
            ExecuteGs(p, n);
            break;
        default:
            break;  // US: display commands, nothing to print
    }
}

void CPrinterDevice::ExecuteControl(uint8_t byte) {
    switch (byte) {
        case 0x0A:
            // A line feed on an empty line is still recorded, hence the bare "text".
            PrintLine(line.empty()
                          ? "text"
                          : "text " + CPaperLog::Escape(reinterpret_cast<const uint8_t*>(line.data()),
                                                        line.size()));
            line.clear();
            break;
        case 0x09:
            line.push_back('\t');
            break;
        case 0x0C:
            FlushLine();
            break;
        case 0x18:
            line.clear();
            break;
        default:
            break;  // CR, BS, VT, ETB, RS: nothing on the paper
    }
}

void CPrinterDevice::ExecuteEsc(const uint8_t* p, size_t n) {
    switch (p[1]) {
        case 0x40:  // ESC @: initialise
            // Drops the line not yet logged; status reports and counters are untouched.
            line.clear();
            break;
        case 0x63:  // ESC c n m: paper selection; n = 30h chooses roll or sheet
            if (p[2] == 0x30) {
                SelectPaper(p[3]);
            }
            break;
        case 0x64:  // ESC d n: print and feed n lines
            FlushLine();
            PrintLine("feed " + std::to_string(p[2]));
            break;
        case 0x4A:  // ESC J n: print and feed
            FlushLine();
            break;
        case 0x69:
            FlushLine();
            PrintLine("cut full");
            break;
        case 0x6D:
            FlushLine();
            PrintLine("cut partial");
            break;
        case 0x2A: {  // ESC * m nL nH: bit image
            if (n < 5) {
                break;
            }
            const uint8_t m = p[2];
            // Height in dots by mode, 8 when not listed: 1B 2A 21 2C 01 is logged as "image
            // 300x24".
            const int height = (m == 0x20 || m == 0x21)   ? 24
                               : (m == 0x10 || m == 0x11) ? 16
                               : (m == 0x50 || m == 0x51) ? 48
                                                          : 8;
            FlushLine();
            PrintLine("image " + std::to_string(Word(p + 3)) + "x" + std::to_string(height));
            break;
        }
        default:
            break;
    }
}

void CPrinterDevice::ExecuteFs(const uint8_t* p, size_t n) {
    if (p[1] == 0x70 && n >= 4) {  // FS p n m: stored logo
        FlushLine();
        PrintLine("image nv" + std::to_string(p[2]));
        return;
    }
    if (p[1] != 0x28 || n < 6) {
        return;
    }
    const uint8_t function = p[2];
    HostSession* session = Current();
    if (session == nullptr) {
        return;
    }
    if (function == 0x65 && p[5] == 0x33) {  // FS ( e: extended status back
        session->extendedAsb = n > 6 && p[6] != 0;
        // With the last block forgotten, StatusChanged sends the current one at once, so the host
        // learns the state when it switches the report on. The GS a and GS j switches follow the
        // same steps.
        session->lastSent.erase(kExtended);
        StatusChanged(*session);
    } else if (function == 0x7A) {  // FS ( z: presenter status back
        session->presenterAsb = true;
        session->lastSent.erase(kPresenter);
        StatusChanged(*session);
    }
}

void CPrinterDevice::ExecuteGs(const uint8_t* p, size_t n) {
    switch (p[1]) {
        case 0x28:
            ExecuteGsParen(p, n);
            break;
        case 0x38:  // GS 8 L: graphics with a long length, laid out as GS ( L two bytes later
            // Notes the size only; the image line is written when GS ( L with 02h or 32h asks for
            // printing.
            if (p[2] == 0x4C && n >= 17 && p[7] == 0x30 && p[8] == 0x70) {
                graphicsWidth = static_cast<int>(Word(p + 13));
                graphicsHeight = static_cast<int>(Word(p + 15));
            }
            break;
        case 0x49:
            AnswerModelInfo(p[2]);
            break;
        case 0x72:  // GS r n: paper sensor or drawer status, a one-byte reply with bit 4 clear
            if (p[2] == 1 || p[2] == 0x31) {
                // The query comes through the queue, so reaching it means the data before it has
                // been printed; it closes the page before the answer goes out.
                EndPage("status");
                uint8_t status = 0;
                if (paper != PaperState::kOk) {
                    status |= 0x03;
                }
                if (paper == PaperState::kEnd) {
                    status |= 0x0C;
                }
                Answer(std::string(1, static_cast<char>(status)));
            } else if (p[2] == 2 || p[2] == 0x32) {
                Answer(std::string(1, '\0'));
            } else {
                Unanswered();
            }
            break;
        case 0x61:  // GS a n: automatic status back
            if (HostSession* session = Current()) {
                session->basicAsbMask = p[2];
                session->lastSent.erase(kBasic);
                StatusChanged(*session);
            }
            break;
        case 0x6A:  // GS j n: ink status back
            if (HostSession* session = Current()) {
                session->inkAsb = p[2] != 0;
                session->lastSent.erase(kInk);
                StatusChanged(*session);
            }
            break;
        case 0x56: {  // GS V m [n]: cut
            FlushLine();
            const uint8_t m = p[2];
            // Odd values cut partially and even ones fully, apart from the letter forms: 1 and 31h
            // are partial and 0 is full, but 41h is full and 42h partial.
            const bool partial = (m & 1) != 0 && m != 0x41 && m != 0x61 && m != 0x67;
            PrintLine(partial || m == 0x42 || m == 0x62 || m == 0x68 ? "cut partial" : "cut full");
            break;
        }
        case 0x76:  // GS v 0: raster image
        case 0x51:  // GS Q 0: variable raster image
            if (n >= 8) {
                FlushLine();
                // The width is given in bytes of eight dots: 48 bytes and 200 lines become "image
                // 384x200".
                PrintLine("image " + std::to_string(Word(p + 4) * 8) + "x" + std::to_string(Word(p + 6)));
            }
            break;
        case 0x2A:  // GS * x y: defines the downloaded image
            // Kept after printing, so GS / can print the same image again; a new definition
            // replaces it.
            bitImageWidth = p[2] * 8;
            bitImageHeight = p[3] * 8;
            break;
        case 0x2F:  // GS / m: prints it
            if (bitImageWidth != 0) {
                FlushLine();
                PrintLine("image " + std::to_string(bitImageWidth) + "x" + std::to_string(bitImageHeight));
            }
            break;
        case 0x6B: {  // GS k: barcode
            const uint8_t m = p[2];
            const char* name = BarcodeName(m);
            std::string type = name != nullptr ? name : "TYPE" + std::to_string(m);
            std::string data;
            // From 41h up a length byte precedes the data and is limited to what the unit holds.
            // Below that the data ends with a zero: 1D 6B 02, thirteen digits and 00 make n 17,
            // and n - 4 gives the thirteen.
            if (m >= 0x41) {
                const size_t size = std::min<size_t>(p[3], n - 4);
                data = CPaperLog::Escape(p + 4, size);
            } else {
                data = CPaperLog::Escape(p + 3, n - 4);  // without the terminating zero
            }
            FlushLine();
            PrintLine("barcode " + type + " " + data);
            break;
        }
        default:
            break;
    }
}

void CPrinterDevice::ExecuteGsParen(const uint8_t* p, size_t n) {
    if (n < 5) {
        return;
    }
    const uint8_t function = p[2];
    const uint8_t* data = p + 5;
    const size_t size = n - 5;
    switch (function) {
        case 0x45:  // GS ( E: user setting commands
            ExecuteUserSetting(data, size);
            break;
        case 0x43:  // GS ( C: the factory record
            ExecuteFactoryRecord(data, size);
            break;
        case 0x48:  // GS ( H
            if (size == 6 && data[0] == 0x30 && data[1] == 0x30) {
                // Process identifier: echoed once everything before it has been printed.
                bool printable = true;
                // A zero among the four bytes would end the reply early, so such an identifier
                // gets no answer.
                for (int i = 2; i < 6; ++i) {
                    printable = printable && data[i] != 0;
                }
                if (printable) {
                    // The page closes before the echo, so a host that has the echo can already
                    // find the page mark in the log when marks are on.
                    EndPage("pid " + CPaperLog::Hex(data + 2, 4));
                    Answer(std::string("\x37\x22", 2) +
                           std::string(reinterpret_cast<const char*>(data + 2), 4) + std::string(1, '\0'));
                }
            } else if (size >= 1 && data[0] == 0x31) {
                if (HostSession* session = Current()) {
                    // The third byte selects: '0' switches the offline response off.
                    session->offlineResponse = size < 3 || data[2] != 0x30;
                    session->lastSent.erase(kOfflineResponse);
                    StatusChanged(*session);
                }
            }
            break;
        case 0x42:  // GS ( B: status back bit customisation
            if (HostSession* session = Current(); session != nullptr && size >= 1 && data[0] == 0x61) {
                session->bitCustomisation.assign(data + 1, data + size);
            }
            break;
        case 0x4C:  // GS ( L: graphics
            if (size >= 2 && data[0] == 0x30) {
                // Ten bytes are needed for the height at data[8] and data[9]; the size waits here
                // until the print function.
                if (data[1] == 0x70 && size >= 10) {
                    graphicsWidth = static_cast<int>(Word(data + 6));
                    graphicsHeight = static_cast<int>(Word(data + 8));
                } else if (data[1] == 0x02 || data[1] == 0x32) {
                    if (HostSession* session = Current(); session != nullptr && data[1] == 0x02) {
                        session->printAndFeed = true;
                    }
                    if (graphicsWidth != 0) {
                        FlushLine();
                        PrintLine("image " + std::to_string(graphicsWidth) + "x" +
                                  std::to_string(graphicsHeight));
                        // Cleared so that a second print request without new graphics prints
                        // nothing.
                        graphicsWidth = graphicsHeight = 0;
                    }
                }
            }
            break;
        case 0x58:  // GS ( X: end-action reports
            if (HostSession* session = Current()) {
                session->endAction = true;
            }
            break;
        case 0x6B:  // GS ( k: two-dimensional symbols
            // Function 50h stores the data under the symbol type and 51h prints it: 31 50 30 ABC
            // followed by 31 51 logs "qrcode ABC". The data stays, so it can be printed again; a
            // type with nothing stored prints nothing.
            if (size >= 3 && data[1] == 0x50 && data[2] == 0x30) {
                symbolData[data[0]] = CPaperLog::Escape(data + 3, size - 3);
            } else if (size >= 2 && data[1] == 0x51) {
                auto stored = symbolData.find(data[0]);
                if (stored != symbolData.end()) {
                    FlushLine();
                    PrintLine(std::string(data[0] == 0x31   ? "qrcode "
                                          : data[0] == 0x30 ? "pdf417 "
                                                            : "symbol ") +
                              stored->second);
                }
            }
            break;
        default:
            break;
    }
}

void CPrinterDevice::ExecuteUserSetting(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    switch (data[0]) {
        case 0x01:  // "IN": enter the user setting mode
            if (size == 3 && data[1] == 'I' && data[2] == 'N') {
                userSettingMode = true;
            }
            break;
        case 0x02:  // "OUT": leave it; the device restarts with the new settings
            if (size == 4 && data[1] == 'O' && data[2] == 'U' && data[3] == 'T' && userSettingMode) {
                userSettingMode = false;
                // Set before the hook is called: from now on CanRun holds the queue back until
                // Reset.
                restarting = true;
                hooks.restart();
            }
            break;
        case 0x03:  // memory switch m: eight characters, "2" keeps a bit as it is
            // Function, number and eight characters make 10. Sending 22222221 for a switch holding
            // 00000000 gives 00000001.
            if (userSettingMode && size == 10 && memorySwitches.count(data[1]) != 0) {
                std::string& value = memorySwitches[data[1]];
                for (int i = 0; i < 8; ++i) {
                    if (data[2 + i] == '0' || data[2 + i] == '1') {
                        value[i] = static_cast<char>(data[2 + i]);
                    }
                }
            }
            break;
        case 0x04:  // memory switch query
            // Reading does not need the user setting mode, unlike writing.
            if (size == 2 && memorySwitches.count(data[1]) != 0) {
                Answer("\x37\x21" + memorySwitches[data[1]] + std::string(1, '\0'));
            } else {
                Unanswered();
            }
            break;
        case 0x05:  // customised values: groups of a, nL, nH
            if (userSettingMode) {
                // A group cut short at the end is ignored, as are numbers the model does not list.
                // 05 2C 01 sets value 5 to 300.
                for (size_t i = 1; i + 3 <= size; i += 3) {
                    if (customValues.count(data[i]) != 0) {
                        customValues[data[i]] = static_cast<long>(Word(data + i + 1));
                    }
                }
            }
            break;
        case 0x06:  // customised value query: the number and its value, separated by 1Fh
            if (size == 2 && customValues.count(data[1]) != 0) {
                // For value 5 at 300 this is 37 27, "5", 1F, "300", 00.
                Answer("\x37\x27" + std::to_string(data[1]) + "\x1F" + std::to_string(customValues[data[1]]) +
                       std::string(1, '\0'));
            } else {
                Unanswered();
            }
            break;
        default:
            break;
    }
}

// An item the model does not have leaves the switch by break and reaches Unanswered at the end;
// answered items return.
void CPrinterDevice::AnswerModelInfo(uint8_t n) {
    auto oneByte = [this](uint8_t value) { Answer(std::string(1, static_cast<char>(value))); };
    // Information items: a header, text, a terminating zero. The "=" kind starts its text with the
    // number of the item asked for.
    auto item = [this, n](const std::string& text) {
        // Item 36 of a model with identifier 300 is "=", "$" (36), "300" and a zero byte.
        Answer(std::string(1, '\x3D') + static_cast<char>(n) + text + std::string(1, '\0'));
    };
    auto text = [this](const std::string& value) { Answer("\x5F" + value + std::string(1, '\0')); };
    switch (n) {
        case 1:
        case 0x31:
            oneByte(model.IdByte());
            return;
        case 2:
        case 0x32:
            oneByte(0x02);  // type: autocutter fitted
            return;
        case 3:
        case 0x33:
            oneByte(0x20);  // firmware version byte
            return;
        case 33:
            if (typeInfoOn) {
                item(typeInfo);
                return;
            }
            break;
        case 36:
            // Carries the full identifier, where item 1 can only say 1 for identifiers from 128
            // up.
            item(std::to_string(model.ModelId()));
            return;
        case 65:
            text("1.00 EMU");
            return;
        case 66:
            text("QUORVEX");
            return;
        case 67:
            text(model.ReportedName());
            return;
        case 68:
            text("EMU00000001");
            return;
        case 69:
            if (model.Enabled("GetInfo", "MultiFont")) {
                text("ANK");
                return;
            }
            break;
        case 96:
            if (model.Enabled("GetInfo", "DeflateSupport")) {
                item("1");
                return;
            }
            break;
        case 110:
            if (model.Enabled("GetInfo", "Resolution")) {
                item("203");
                return;
            }
            break;
        case 112:
            if (model.Enabled("GetInfo", "Type112")) {
                text("EMULATED");
                return;
            }
            break;
        case 113:
            // A notice kept in a memory switch is read with the memory switch query instead, so
            // those models give no answer here.
            if (model.Value("PowerOnNotice", "Type") == "Factory") {
                text(PowerOnNotice() ? "1" : "0");
                return;
            }
            break;
        default:
            break;
    }
    Unanswered();
}

// ---- factory mode ---------------------------------------------------------------------------------

void CPrinterDevice::ExecuteFactory(const uint8_t* p, size_t n) {
    // The identifier byte sits at p[3], after the three prefix bytes, so the sequence starts at
    // offset 4.
    const std::string sequence(reinterpret_cast<const char*>(p) + 4, n >= 9 ? 5 : 0);
    // The device takes the command only with its own identifier byte and a sequence it knows.
    if (n != 9 || p[3] != model.IdByte() || (sequence != factory.enter && sequence != factory.leave)) {
        ++unknownCommands;
        return;
    }
    if (sequence == factory.enter) {
        factoryMode = true;
    } else if (factoryMode) {
        // Leaving restarts the device, which then works with the record written in the mode.
        factoryMode = false;
        restarting = true;
        hooks.restart();
    }
}

void CPrinterDevice::ExecuteFactoryRecord(const uint8_t* data, size_t size) {
    static const uint8_t kRecord[] = {0x80, 0x23, 0x34};
    // Layout: 00h, the function, the three bytes of kRecord, then for a write the new record. At
    // least five bytes are needed before the comparison.
    if (size < 5 || data[0] != 0x00 || std::memcmp(data + 2, kRecord, sizeof kRecord) != 0) {
        return;
    }
    if (data[1] == 0x02 && size == 5) {
        if (!factoryMode) {
            Unanswered();
            return;
        }
        // A reply ends at its zero byte, so the record is given up to its first one.
        const std::string record = factoryRecord.substr(0, factoryRecord.find('\0'));
        // The flag picks the header of the reply, 5Fh or 37h 70h 30h; the record and the closing
        // zero are the same.
        Answer(factoryRecordAsText ? "\x5F" + record + std::string(1, '\0')
                                   : std::string("\x37\x70\x30") + record + std::string(1, '\0'));
    } else if (data[1] == 0x01 && factoryMode) {
        // Replaces the whole record, also with an empty one; outside the factory mode the write is
        // ignored without an answer.
        factoryRecord.assign(reinterpret_cast<const char*>(data) + 5, size - 5);
    }
}

bool CPrinterDevice::HasPowerOnNotice() const {
    const std::string kind = model.Value("PowerOnNotice", "Type");
    return kind == "Factory" || kind == "MSW";
}

bool CPrinterDevice::PowerOnNotice() const {
    const std::string kind = model.Value("PowerOnNotice", "Type");
    if (kind == "Factory") {
        // In the default record the first character B, 42h, has the bit set; @, 40h, has not.
        return !factoryRecord.empty() && (factoryRecord[0] & 0x02) != 0;
    }
    // The notice is the last of the eight characters; the constructor fills switches 1 to 8, so
    // at(1) finds its entry.
    return kind == "MSW" && memorySwitches.at(1)[7] == '1';
}

// False means the model file names no place for the notice, and nothing is changed.
bool CPrinterDevice::SetPowerOnNotice(bool on) {
    const std::string kind = model.Value("PowerOnNotice", "Type");
    if (kind == "Factory") {
        if (factoryRecord.empty()) {
            factoryRecord = "@";
        }
        // Bit 6 keeps the first byte from becoming zero, which would end the record's reply.
        factoryRecord[0] =
            static_cast<char>(on ? factoryRecord[0] | 0x02 : (factoryRecord[0] & ~0x02) | 0x40);
        return true;
    }
    if (kind == "MSW") {
        memorySwitches[1][7] = on ? '1' : '0';
        return true;
    }
    return false;
}

// Holds until it is set again or ResetTypeInformation is called; Reset does not touch it.
void CPrinterDevice::SetTypeInformation(bool on, const std::string& text) {
    typeInfoOn = on;
    typeInfo = text;
}

// A Text attribute switches the item on by being present, even without TypeInfo in GetInfo.
void CPrinterDevice::ResetTypeInformation() {
    // The model file may give the text (TypeInformation Text=".."); otherwise the third character
    // reports the paper-taken sensor the model is listed with.
    typeInfoOn = model.Enabled("GetInfo", "TypeInfo") || model.Has("TypeInformation", "Text");
    typeInfo = model.Has("TypeInformation", "Text")      ? model.Value("TypeInformation", "Text")
               : model.Enabled("GetInfo", "TakenSensor") ? "021"
                                                         : "020";
}

// ---- pages and the sheet ------------------------------------------------------------------------------

void CPrinterDevice::EndPage(const std::string& mark) {
    if (pageData == 0) {
        return;  // nothing printed since the last page end: no page
    }
    // dataTotal goes on across pages; pageStartData marks where the next page begins for triggers
    // that count bytes within a page.
    pageData = 0;
    pageStartData = dataTotal;
    ++pagesDone;
    ++pageNumber;
    if (pageMarks) {
        // Text still waiting in line belongs to the page that ends and has to come before its
        // mark.
        FlushLine();
        PrintLine("page " + std::to_string(pageNumber) + " " + mark);
    }
}

void CPrinterDevice::SelectPaper(uint8_t m) {
    // Bits 2 and 3 stand for the sheet: 01h selects the roll, 04h the sheet.
    if ((m & 0x0C) == 0) {
        if (sheetInserted) {
            FlushLine();
            PrintLine("sheet ejected");
            sheetInserted = false;
        }
        return;
    }
    // A sheet that is already in is used without waiting. sheetWaiting stops the queue through
    // CanRun until InsertSheet or Reset clears it.
    if (!sheetInserted) {
        FlushLine();
        PrintLine("sheet wait");
        sheetWaiting = true;
    }
}

void CPrinterDevice::InsertSheet() {
    if (sheetInserted) {
        return;
    }
    // Also works when nothing waits: the next sheet selection then finds the sheet in place.
    sheetInserted = true;
    sheetWaiting = false;
    PrintLine("sheet inserted");
}

// ---- selection and triggers ----------------------------------------------------------------------------

void CPrinterDevice::Select(uint8_t n) {
    // ESC = n: bit 0 the printer, bit 1 the customer display behind it.
    const bool wasDisplay = displaySelected;
    selected = (n & 1) != 0;
    displaySelected = (n & 2) != 0;
    // The snapshot is taken when the display stops being selected, so it covers what was sent up
    // to then.
    if (wasDisplay && !displaySelected) {
        display.Snapshot();
    }
}

// Has to name the commands for which ExecuteGs and ExecuteGsParen call EndPage, since BeforeUnit
// uses it to fire page end triggers before the page is closed. Five header bytes and six of data
// make the 11.
bool CPrinterDevice::IsPageEnd(UnitKind kind, const uint8_t* p, size_t n) const {
    if (kind != UnitKind::kCommand || n < 3 || p[0] != 0x1D) {
        return false;
    }
    if (p[1] == 0x72) {
        return p[2] == 1 || p[2] == 0x31;
    }
    return p[1] == 0x28 && p[2] == 0x48 && n == 11 && p[5] == 0x30 && p[6] == 0x30;
}

// Stores the current page and byte counts, so page and byte are counted from the moment the
// trigger is set and not from power-on.
void CPrinterDevice::AddTrigger(TriggerPoint point, uint64_t page, uint64_t byte, int action) {
    triggers.push_back(Trigger{point, page, byte, action, pagesDone, dataTotal});
}

void CPrinterDevice::Resume() {
    // Nothing runs here; the queue goes on with the next Step.
    halted = false;
}

// Checks the triggers against the unit about to run. It lets the unit pass, lowers allowed so that
// a text stops exactly at a trigger, or returns false when a trigger has stopped the printer in
// front of the unit.
bool CPrinterDevice::BeforeUnit(QueuedUnit& unit, uint64_t& allowed) {
    if (triggers.empty() || !selected) {
        return true;
    }
    const uint8_t* p = unit.bytes.data();
    const size_t n = unit.bytes.size();
    const bool data = PutsSomethingOnPaper(unit.kind, p, n);
    // Without data since the last page end, EndPage would not count a page either.
    const bool pageEnd = pageData > 0 && IsPageEnd(unit.kind, p, n);
    bool fired = false;
    for (size_t i = 0; i < triggers.size();) {
        const Trigger t = triggers[i];
        // pagesDone - startPages + 1 is the page in progress, counted from when the trigger was
        // set: set at 5 pages done, a trigger for page 2 matches once 6 are done.
        const bool inPage = t.point == TriggerPoint::kByte || pagesDone - t.startPages + 1 == t.page;
        // A byte trigger inside a page that turns out shorter than its byte fires at the end of
        // that page.
        bool due = pageEnd && inPage && t.point != TriggerPoint::kByte;
        if (data && inPage && t.point != TriggerPoint::kPageEnd) {
            // On page 1 bytes count from when the trigger was set, on later pages from the start
            // of the page: page 3, byte 100 and a start of 5000 give the target 5100.
            const uint64_t start =
                t.point == TriggerPoint::kPageByte && t.page > 1 ? pageStartData : t.startData;
            const uint64_t target = start + t.byte;
            if (dataTotal >= target) {
                due = true;
            } else if (unit.kind == UnitKind::kText && dataTotal + allowed > target) {
                // At 5080 with a target of 5100, 20 bytes of the text may still run; the rest
                // comes back here and finds the target reached. With several triggers the nearest
                // one wins. Commands are not cut, so a target inside one is noticed at the next
                // unit that prints.
                allowed = target - dataTotal;
            }
        }
        if (!due) {
            ++i;
            continue;
        }
        // Erased first, so it fires once even if the hook adds triggers. i stays, as the next
        // trigger has moved into its place.
        triggers.erase(triggers.begin() + static_cast<ptrdiff_t>(i));
        ++triggersFired;
        fired = true;
        if (hooks.fire && hooks.fire(t.action)) {
            halted = true;
        }
    }
    // The unit at which printing stopped is held back even if it prints nothing, so a status query
    // at that point is answered after printing goes on.
    if (fired && !CanPrint()) {
        unit.needsPrinting = true;
        allowed = unit.length;
        return false;
    }
    return true;
}
