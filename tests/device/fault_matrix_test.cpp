// The faults of a real counter against a three-page job with reprint on: every fault at every
// moment of the job, each cell on a fresh emulated printer. The application here does what a
// point-of-sale program does: on job event 4 it clears the fault and restarts the job. For every
// cell the paper shows each page once and in order, except the page in progress at the stop, whose
// interrupted start may come before it is printed whole; the job events come in order; no sending
// thread is left behind; and the next job prints normally.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/print_job_fixture.h"

namespace {

struct Fault {
    const char* name;
    const char* action;   // the emulator's control line (also after "at ...")
    const char* recover;  // what clears it; null when it clears itself
    bool stops;           // the device reports it while a job prints, so the job stops
    bool warning;         // only a warning: it stops only a job that is to be reprinted
};

struct Moment {
    const char* name;
    const char* trigger;  // "at ..." prefix, null: before the job's data is printed
    bool completing;      // the stop comes while the job waits for its final confirmation
};

const Fault kFaults[] = {
    {"cover open", "cover open", "cover close", true, true},
    {"paper end", "paper end", "paper ok", true, true},
    {"cutter error", "cutter-error on", "cutter-error off", true, false},
    {"power off then on", "power off", "power on", true, false},
    {"connection dropped", "disconnect", nullptr, true, false},
    {"printer mute for 5 s", "mute on", "mute off", false, false},
};

// Page 3 has no page end of its own: the job's final confirmation ends it.
const std::vector<std::vector<std::string>> kPages = {
    {"PAGE 1 LINE A", "PAGE 1 LINE B"},
    {"PAGE 2 LINE A", "PAGE 2 LINE B"},
    {"PAGE 3 LINE A", "PAGE 3 LINE B"},
};

const Moment kMoments[] = {
    {"before the job", nullptr, false},
    // After the first line of page 1 (14 bytes with its line feed).
    {"in the middle of page 1", "at page 1 byte 14", false},
    {"between pages", "at page 1 end", false},
    // The last page goes out whole at once: the job already waits for its final confirmation.
    {"in the middle of the last page", "at page 3 byte 14", true},
    {"after the last byte, before its confirmation", "at page 3 end", true},
};

std::string JobData() {
    std::string data;
    for (size_t page = 0; page < kPages.size(); ++page) {
        for (const std::string& line : kPages[page])
            data += line + "\n";
        if (page + 1 < kPages.size())
            data += "\x17";
    }
    return data;
}

// Every page once and in order, but for one page whose start (some of its first lines, or all of
// them) may stand in front of it.
bool EachPageOnceInOrder(const std::vector<std::string>& text, int* repeatedPage) {
    for (size_t page = 0; page < kPages.size(); ++page) {
        for (size_t prefix = 0; prefix <= kPages[page].size(); ++prefix) {
            std::vector<std::string> expected;
            for (size_t p = 0; p < kPages.size(); ++p) {
                if (p == page)
                    expected.insert(expected.end(), kPages[p].begin(), kPages[p].begin() + long(prefix));
                expected.insert(expected.end(), kPages[p].begin(), kPages[p].end());
            }
            if (text == expected) {
                *repeatedPage = prefix == 0 ? 0 : int(page + 1);
                return true;
            }
        }
    }
    return false;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += "\n    " + line;
    return all;
}

// One cell: a fault, a moment, and whether the job is to be reprinted.
struct Cell {
    size_t fault;
    size_t moment;
    bool reprint;
};

// Every fault at every moment with reprint on; and, as a warning stops only a job that is to be
// reprinted, every fault in the middle of page 1 with reprint off.
std::vector<Cell> Cells() {
    std::vector<Cell> cells;
    for (size_t fault = 0; fault < std::size(kFaults); ++fault) {
        for (size_t moment = 0; moment < std::size(kMoments); ++moment)
            cells.push_back({fault, moment, true});
        cells.push_back({fault, 1, false});
    }
    return cells;
}

class FaultMatrixTest : public PrintJobFixture, public ::testing::WithParamInterface<Cell> {
  protected:
    std::vector<std::string> PrintedText() {
        std::vector<std::string> text;
        for (const std::string& line : emulator_.Paper())
            if (line.rfind("text ", 0) == 0)
                text.push_back(line.substr(5));
        return text;
    }
    bool WaitFired(int timeoutMs) { return emulator_.WaitStatus("triggers_fired", "1", timeoutMs); }
    void RunCell(const Fault& fault, const Moment& moment, bool reprint, uint32_t job);
};

void FaultMatrixTest::RunCell(const Fault& fault, const Moment& moment, bool reprint, uint32_t job) {
    const std::string cell =
        std::string(fault.name) + " " + moment.name + (reprint ? "" : " without reprint");
    StartEmulator({"--page-marks", "--speed", "40000"});
    const uint64_t handle = OpenLocked();
    // What the device check does on a fresh device: status back on.
    ASSERT_EQ(Send(handle, "\x1d\x61\xff"), 0u) << cell;
    if (moment.trigger == nullptr) {
        ASSERT_EQ(emulator_.Control(fault.action).rfind("ok", 0), 0u) << cell;
    } else {
        ASSERT_EQ(emulator_.Control(std::string(moment.trigger) + " " + fault.action).rfind("ok", 0), 0u)
            << cell;
    }
    // A fault before the job can set the device check going again (a dropped connection is
    // opened and checked anew): while it prepares the port a job start is refused as busy, and a
    // client tries again.
    uint32_t jobStart = QVX_E_SEND_BUSY;
    qvxtest::WaitUntil(
        [&] {
            jobStart = JobControl(handle, QVX_JOB_START, job);
            return jobStart != QVX_E_SEND_BUSY;
        },
        30000);
    ASSERT_EQ(jobStart, 0u) << cell;
    const std::shared_ptr<SendJob> record = Engine(handle).FindJob(job);
    ASSERT_TRUE(record) << cell;
    if (reprint) {
        ASSERT_EQ(JobControl(handle, QVX_JOB_ENABLE_REPRINT, 0, 4), 0u) << cell;
    }
    ASSERT_EQ(Send(handle, JobData()), 0u) << cell;
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, job), 0u) << cell;

    // The application: hold the fault until the job stops (a mute lasts its 5 s), then clear it
    // and restart the job if it stopped.
    if (moment.trigger != nullptr) {
        ASSERT_TRUE(WaitFired(20000)) << cell;
    }
    const auto firedAt = std::chrono::steady_clock::now();
    const int holdMs = fault.recover != nullptr && std::string(fault.action) == "mute on" ? 5000 : 3000;
    const bool stopped = events_.WaitFor(job, QVX_JOB_EVENT_STOPPED, holdMs);
    if (std::string(fault.action) == "mute on")
        std::this_thread::sleep_until(firedAt + std::chrono::milliseconds(holdMs));
    if (fault.recover != nullptr) {
        ASSERT_EQ(emulator_.Control(fault.recover).rfind("ok", 0), 0u) << cell;
    }
    if (stopped) {
        ASSERT_EQ(JobControl(handle, QVX_JOB_RESTART, job), 0u) << cell;
    }
    ASSERT_TRUE(events_.WaitFor(job, QVX_JOB_EVENT_PRINTED, 60000)) << cell << Join(PrintedText());

    // A fault the device reports while the job prints stops it; before the job nothing is sent
    // yet that it could report on.
    if (moment.trigger != nullptr) {
        EXPECT_EQ(stopped, fault.stops && (reprint || !fault.warning)) << cell;
    }
    std::vector<uint32_t> milestones;
    for (uint32_t code : events_.Codes(job))
        if (code != QVX_JOB_EVENT_PAGE_PRINTED)
            milestones.push_back(code);
    std::vector<uint32_t> expected = {QVX_JOB_EVENT_ACCEPTED};
    if (stopped && moment.completing)
        expected.push_back(QVX_JOB_EVENT_SENT);
    if (stopped)
        expected.push_back(QVX_JOB_EVENT_STOPPED);
    expected.push_back(QVX_JOB_EVENT_SENT);
    expected.push_back(QVX_JOB_EVENT_PRINTED);
    EXPECT_EQ(milestones, expected) << cell;
    int repeated = 0;
    EXPECT_TRUE(EachPageOnceInOrder(PrintedText(), &repeated)) << cell << Join(PrintedText());
    if (!stopped) {
        EXPECT_EQ(repeated, 0) << cell << Join(PrintedText());
    }

    // No sending thread is left behind and the engine is idle.
    CSendEvent& engine = Engine(handle);
    for (int i = 0; i < 500 && (engine.GetJobCount() != 0 || engine.GetState() != CSendEvent::kStateIdle);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(engine.GetJobCount(), 0u) << cell;
    EXPECT_EQ(engine.GetState(), CSendEvent::kStateIdle) << cell;
    EXPECT_EQ(WaitForSingleObject(record->thread, 5000), kWaitObject0) << cell;

    // The next job prints normally.
    ASSERT_EQ(emulator_.Control("reset-paper").rfind("ok", 0), 0u);
    uint32_t started = QVX_E_SEND_BUSY;
    for (int i = 0; i < 500 && started == QVX_E_SEND_BUSY; ++i) {
        started = JobControl(handle, QVX_JOB_START, job + 1);
        if (started == QVX_E_SEND_BUSY)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(started, 0u) << cell;
    ASSERT_EQ(Send(handle, "NEXT JOB\n"), 0u) << cell;
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, job + 1), 0u) << cell;
    ASSERT_TRUE(events_.WaitFor(job + 1, QVX_JOB_EVENT_PRINTED, 30000)) << cell;
    EXPECT_EQ(PrintedText(), std::vector<std::string>{"NEXT JOB"}) << cell;
}

TEST_P(FaultMatrixTest, EachPagePrintsOnceInOrder) {
    const Cell cell = GetParam();
    RunCell(kFaults[cell.fault], kMoments[cell.moment], cell.reprint,
            uint32_t(100 + 20 * cell.fault + 2 * cell.moment + (cell.reprint ? 0 : 10)));
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
    std::string name = std::string(kFaults[info.param.fault].name) + "_" + kMoments[info.param.moment].name +
                       (info.param.reprint ? "" : "_without_reprint");
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrixTest, ::testing::ValuesIn(Cells()), CellName);

}  // namespace
