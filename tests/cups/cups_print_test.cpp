// Printing from any program: lp of a text file and of a PDF through a private CUPS scheduler
// (tests/cups/cups_print_fixture.sh), the system's filters, rastertoquorvex and the quorvex
// backend, through libQuorvex to the emulator. The fixture keeps a copy of each job's bytes as
// the backend got them, which the test reads back as the printer would (the images, the cuts and
// the page marks) and finds on the emulator's paper.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "emulator/emulator_process.h"

namespace {

using Data = std::vector<uint8_t>;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string RunCommand(const std::string& command, int* code) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *code = -1;
        return output;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, got);
    }
    const int status = pclose(pipe);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// A filled black rectangle on a PDF page, in points from the page's top left corner.
struct Box {
    double left, top, width, height;
    double grey = 0;  // PDF grey level: 0 black .. 1 white
};

// A PDF of pages width x height points, each with its boxes: offsets and all, as a program
// writes one.
std::string MakePdf(double width, double height, const std::vector<std::vector<Box>>& pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (size_t p = 0; p < pages.size(); ++p) {
        kids += std::to_string(3 + 2 * p) + " 0 R ";
    }
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    char number[64];
    for (size_t p = 0; p < pages.size(); ++p) {
        std::string content;
        for (const Box& box : pages[p]) {
            std::snprintf(number, sizeof(number), " %.2f g %.2f %.2f %.2f %.2f re f", box.grey, box.left,
                          height - box.top - box.height, box.width, box.height);
            content += number;
        }
        std::snprintf(number, sizeof(number), "%.2f %.2f", width, height);
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::string(number) +
                          "] /Contents " + std::to_string(4 + 2 * p) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        std::snprintf(number, sizeof(number), "%010zu 00000 n \n", offset);
        pdf += number;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// What the printer makes of a job's bytes: pages of dots, the cuts, and the paper log lines the
// emulator should have written for them.
struct PrintedPage {
    uint32_t widthBytes = 0;
    std::vector<Data> rows;
    bool cut = false;
    bool Dot(uint32_t x, uint32_t y) const {
        return y < rows.size() && x / 8 < widthBytes && (rows[y][x / 8] >> (7 - x % 8) & 1) != 0;
    }
};

struct PrintedJob {
    bool wellFormed = false;
    std::string problem;
    std::vector<PrintedPage> pages;
    std::vector<std::string> paperLog;
    int cuts = 0;
};

PrintedJob ReadJob(const std::string& bytes) {
    PrintedJob job;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    if (n < 2 || p[0] != 0x1B || p[1] != 0x40) {
        job.problem = "the job does not start with ESC @";
        return job;
    }
    PrintedPage page;
    size_t i = 2;
    while (i < n) {
        if (p[i] == 0x1D && i + 8 <= n && p[i + 1] == 0x76 && p[i + 2] == 0x30 && p[i + 3] == 0) {
            const uint32_t width = p[i + 4] | p[i + 5] << 8;
            const uint32_t lines = p[i + 6] | p[i + 7] << 8;
            if (i + 8 + static_cast<size_t>(width) * lines > n ||
                (page.widthBytes != 0 && width != page.widthBytes)) {
                job.problem = "an image that is cut short or changes width at " + std::to_string(i);
                return job;
            }
            page.widthBytes = width;
            for (uint32_t y = 0; y < lines; ++y) {
                page.rows.emplace_back(p + i + 8 + y * width, p + i + 8 + (y + 1) * width);
            }
            job.paperLog.push_back("image " + std::to_string(width * 8) + "x" + std::to_string(lines));
            i += 8 + static_cast<size_t>(width) * lines;
        } else if (p[i] == 0x1D && i + 4 <= n && p[i + 1] == 0x56 && p[i + 2] == 0x42 && p[i + 3] == 0) {
            page.cut = true;
            ++job.cuts;
            job.paperLog.push_back("cut partial");
            i += 4;
        } else if (p[i] == 0x17) {
            job.pages.push_back(page);
            page = PrintedPage();
            ++i;
        } else {
            job.problem = "unexpected byte " + std::to_string(p[i]) + " at " + std::to_string(i);
            return job;
        }
    }
    if (page.widthBytes != 0 || page.cut) {
        job.problem = "the last page has no page mark";
        return job;
    }
    job.wellFormed = true;
    return job;
}

// Black dots of the page inside [x0, x1) x [y0, y1).
int DotsIn(const PrintedPage& page, int x0, int y0, int x1, int y1) {
    int dots = 0;
    for (int y = std::max(y0, 0); y < y1; ++y) {
        for (int x = std::max(x0, 0); x < x1; ++x) {
            dots += page.Dot(x, y) ? 1 : 0;
        }
    }
    return dots;
}

int PointsToDots(double points) {
    return static_cast<int>(points * 203 / 72 + 0.5);
}

// The box is black on the page and nothing else is, within 3 dots of rounding at its edges.
void ExpectOnlyTheBox(const PrintedPage& page, const Box& box, const std::string& where) {
    const int x0 = PointsToDots(box.left), y0 = PointsToDots(box.top);
    const int x1 = PointsToDots(box.left + box.width), y1 = PointsToDots(box.top + box.height);
    const int inside = (x1 - x0 - 6) * (y1 - y0 - 6);
    EXPECT_EQ(DotsIn(page, x0 + 3, y0 + 3, x1 - 3, y1 - 3), inside) << where << ": the box is not all black";
    const int total =
        DotsIn(page, 0, 0, static_cast<int>(page.widthBytes * 8), static_cast<int>(page.rows.size()));
    EXPECT_EQ(total - DotsIn(page, x0 - 3, y0 - 3, x1 + 3, y1 + 3), 0) << where << ": ink outside the box";
}

class CupsPrinter {
  public:
    bool Start(std::string* skipReason) {
        char pattern[] = "/tmp/qvx-cups-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            *skipReason = "no scratch folder";
            return false;
        }
        dir = pattern;
        const std::string ppd = QVX_TEST_PPD_DIR;
        const std::string command = std::string(QVX_TEST_SOURCE_DIR) +
                                    "/tests/cups/cups_print_fixture.sh start " + dir + " " +
                                    QVX_TEST_CUPS_BACKEND + " " + QVX_TEST_BIN_DIR "/rastertoquorvex " + ppd +
                                    "/quorvex-receipt-80mm.ppd " + ppd + "/quorvex-receipt-58mm.ppd > " +
                                    dir + "/socket.txt 2> " + dir + "/fixture.err";
        const int status = std::system(command.c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        started = true;
        if (code == 77) {
            *skipReason = ReadFile(dir + "/fixture.err");
            return false;
        }
        EXPECT_EQ(code, 0) << ReadFile(dir + "/fixture.err");
        socket = ReadFile(dir + "/socket.txt");
        while (!socket.empty() && socket.back() == '\n') {
            socket.pop_back();
        }
        setenv("CUPS_SERVER", socket.c_str(), 1);
        return code == 0 && !socket.empty();
    }
    ~CupsPrinter() {
        if (started) {
            const std::string stop =
                std::string(QVX_TEST_SOURCE_DIR) + "/tests/cups/cups_print_fixture.sh stop " + dir;
            (void)std::system(stop.c_str());
            (void)std::system(("rm -rf " + dir).c_str());
        }
    }
    const std::string& Dir() const { return dir; }

    // lp; returns the job id, 0 when lp refused.
    int Print(const std::string& queue, const std::string& options, const std::string& file,
              std::string* said) {
        int code = 0;
        *said = RunCommand("lp -d " + queue + " " + options + " " + file, &code);
        const std::string marker = "request id is " + queue + "-";
        const size_t at = said->find(marker);
        return code == 0 && at != std::string::npos ? std::atoi(said->c_str() + at + marker.size()) : 0;
    }

    // The job's state once it has ended (completed 9, aborted 8, cancelled 7); 0 when it did not
    // end within the time.
    int WaitJobEnd(int id, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const int state = JobState(id);
            if (state >= IPP_JSTATE_CANCELED) {
                return state;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the scheduler's state
        }
        return 0;
    }

    std::string Log() const { return ReadFile(dir + "/log/error_log"); }

    // What the scheduler says of a queue: printer-state (3 idle, 4 processing, 5 stopped),
    // printer-state-message and printer-state-reasons.
    struct QueueState {
        int state = 0;
        std::string message;
        std::vector<std::string> reasons;
    };
    QueueState Queue(const std::string& queue) {
        QueueState result;
        http_t* http =
            httpConnect2(socket.c_str(), 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
        if (http == nullptr) {
            return result;
        }
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        const std::string uri = "ipp://localhost/printers/" + queue;
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        static const char* const wanted[] = {"printer-state", "printer-state-message",
                                             "printer-state-reasons"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                      wanted);
        ipp_t* response = cupsDoRequest(http, request, "/");
        if (ipp_attribute_t* attribute = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)) {
            result.state = ippGetInteger(attribute, 0);
        }
        if (ipp_attribute_t* attribute = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT)) {
            result.message = ippGetString(attribute, 0, nullptr);
        }
        if (ipp_attribute_t* attribute =
                ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) {
            for (int i = 0; i < ippGetCount(attribute); ++i) {
                result.reasons.push_back(ippGetString(attribute, i, nullptr));
            }
        }
        ippDelete(response);
        httpClose(http);
        return result;
    }

    // The queue's printer-state-reasons.
    std::vector<std::string> Reasons(const std::string& queue) { return Queue(queue).reasons; }

    // Until the queue's reasons hold (or, present false, no longer hold) reason.
    bool WaitReason(const std::string& queue, const std::string& reason, bool present, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> now = Reasons(queue);
            if ((std::find(now.begin(), now.end(), reason) != now.end()) == present) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the scheduler's state
        }
        return false;
    }

    int State(int id) { return JobState(id); }

  private:
    int JobState(int id) {
        http_t* http =
            httpConnect2(socket.c_str(), 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
        if (http == nullptr) {
            return 0;
        }
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
        int state = 0;
        for (int i = 0; i < count; ++i) {
            if (jobs[i].id == id) {
                state = jobs[i].state;
            }
        }
        cupsFreeJobs(count, jobs);
        httpClose(http);
        return state;
    }

    std::string dir;
    std::string socket;
    bool started = false;
};

// One printer and one scheduler for all cases: starting them is the slow part.
class CupsPrint : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        skipReason.clear();
        emulator = new EmulatorProcess();
        // About as fast as a receipt printer prints raster: a long job takes long enough to be
        // cancelled or interrupted in its middle.
        if (!emulator->Start({"--listen", "127.0.0.1:0", "--control", "127.0.0.1:0", "--speed", "200000"})) {
            skipReason = "the emulator did not start";
            return;
        }
        // The port store and the rest of the library's files in a folder of the suite's own, which
        // the scheduler hands to the backend; the emulator registered as the port KVRPRT001.
        char pattern[] = "/tmp/qvx-cups-lib-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            skipReason = "no scratch folder";
            return;
        }
        libraryDir = pattern;
        setenv("QUORVEX_PORT_STORE", (libraryDir + "/ports.db").c_str(), 1);
        setenv("QUORVEX_LOCK_DIR", (libraryDir + "/locks").c_str(), 1);
        setenv("QUORVEX_SETTINGS_DIR", (libraryDir + "/settings").c_str(), 1);
        setenv("QUORVEX_TRACE_FILE", (libraryDir + "/trace.log").c_str(), 1);
        int code = 0;
        const std::string port =
            RunCommand(std::string(QVX_TEST_BIN_DIR) + "/qvx-portsetup add-port --type NET --address " +
                           emulator->DeviceAddress(),
                       &code);
        if (code != 0 || port != "KVRPRT001\n") {
            ADD_FAILURE() << "the emulator's port was not registered: " << port;
            skipReason = "-";
            return;
        }
        printer = new CupsPrinter();
        if (!printer->Start(&skipReason) && skipReason.empty()) {
            skipReason = "-";  // started, but broken: the tests fail on it
        }
    }
    static void TearDownTestSuite() {
        delete printer;
        printer = nullptr;
        delete emulator;
        emulator = nullptr;
        if (!libraryDir.empty()) {
            (void)std::system(("rm -rf " + libraryDir).c_str());
        }
    }
    void SetUp() override {
        if (skipReason == "-") {
            FAIL() << "the CUPS fixture did not come up";
        }
        if (!skipReason.empty()) {
            GTEST_SKIP() << "CUPS cannot run here: " << skipReason;
        }
    }

    // Prints the file and waits until the job has ended and the emulator has printed all of it;
    // returns what the printer made of the job's bytes.
    PrintedJob PrintAndRead(const std::string& queue, const std::string& options, const std::string& file,
                            std::string* capture = nullptr) {
        EXPECT_EQ(emulator->Control("reset-paper"), "ok");
        std::string said;
        const int id = printer->Print(queue, options, file, &said);
        EXPECT_NE(id, 0) << "lp: " << said;
        if (id == 0) {
            return {};
        }
        const int state = printer->WaitJobEnd(id, 120000);
        EXPECT_EQ(state, IPP_JSTATE_COMPLETED) << "job " << id << " ended in state " << state << "\n"
                                               << printer->Log();
        int code = 0;
        const std::string completed = RunCommand("lpstat -W completed -o " + queue, &code);
        EXPECT_NE(completed.find(queue + "-" + std::to_string(id) + " "), std::string::npos)
            << "lpstat does not list the job as completed: " << completed;
        const std::string bytes = ReadFile(printer->Dir() + "/capture/job-" + std::to_string(id) + ".bin");
        if (capture != nullptr) {
            *capture = bytes;
        }
        PrintedJob job = ReadJob(bytes);
        EXPECT_TRUE(job.wellFormed) << job.problem;
        // The emulator's paper log agrees with the commands, and it knew every one of them.
        EXPECT_TRUE(WaitPaper(job.paperLog, 30000)) << "the paper does not show the job";
        EXPECT_EQ(emulator->Paper(), job.paperLog);
        EXPECT_EQ(emulator->StatusField("unknown_commands"), "0");
        EXPECT_EQ(emulator->StatusField("abandoned_commands"), "0");
        return job;
    }

    std::string Scratch(const std::string& name) const { return printer->Dir() + "/" + name; }

  public:
    static std::string Log() { return printer->Log(); }

  protected:
    // Until the paper shows exactly these lines (the printer prints what it has at its speed).
    static bool WaitPaper(const std::vector<std::string>& lines, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (emulator->Paper() == lines) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the printer's paper
        }
        return false;
    }

    static EmulatorProcess* emulator;
    static CupsPrinter* printer;
    static std::string skipReason;
    static std::string libraryDir;
};

EmulatorProcess* CupsPrint::emulator = nullptr;
CupsPrinter* CupsPrint::printer = nullptr;
std::string CupsPrint::skipReason;
std::string CupsPrint::libraryDir;

// Printable width of the queues' pages in points (576 and 384 dots at 203 dpi) and the default
// page length (297 mm).
constexpr double kWidth80 = 204.30;
constexpr double kWidth58 = 136.20;
constexpr double kLength = 841.89;

TEST_F(CupsPrint, TextFilePrintsAsRasterAndIsCut) {
    WriteFile(Scratch("receipt.txt"), "QUORVEX RECEIPT\nCOFFEE        2.50\nTOTAL         2.50\n");
    const PrintedJob job = PrintAndRead("Receipt80", "", Scratch("receipt.txt"));
    ASSERT_EQ(job.pages.size(), 1u);
    const PrintedPage& page = job.pages[0];
    EXPECT_EQ(page.widthBytes, 72u) << "576 dots on 80 mm paper";
    EXPECT_TRUE(page.cut);
    EXPECT_EQ(job.cuts, 1);
    // Three lines of text at 6 lines per inch: ink in the first half inch and the blank rest of the
    // 297 mm page left out.
    EXPECT_GT(DotsIn(page, 0, 0, 576, 102), 500) << "no text on the paper";
    EXPECT_LT(page.rows.size(), 150u) << "the blank end of the page was fed";
    ASSERT_FALSE(job.paperLog.empty());
    EXPECT_EQ(job.paperLog.front().rfind("image 576x", 0), 0u);
    EXPECT_EQ(job.paperLog.back(), "cut partial");
}

struct PdfCase {
    const char* name;
    const char* queue;
    double width;   // page width in points
    double length;  // page length in points
    const char* options;
    int cuts;          // cuts in the job
    bool cutEachPage;  // a cut at the end of every page
    bool wholeLength;  // every page as long as the page size
    size_t copies;     // collated copies of the two pages
};

void PrintTo(const PdfCase& c, std::ostream* os) {
    *os << c.name;
}

class CupsPrintPdf : public CupsPrint, public ::testing::WithParamInterface<PdfCase> {};

TEST_P(CupsPrintPdf, PagesComeOutDotForDotWithTheirCuts) {
    const PdfCase& c = GetParam();
    // Two pages, a box on each at a different place, so that order and position both show.
    const std::vector<std::vector<Box>> boxes = {{{36, 36, 72, 36}}, {{18, 108, 90, 54}}};
    const std::string file = Scratch(std::string(c.name) + ".pdf");
    WriteFile(file, MakePdf(c.width, c.length, boxes));
    const PrintedJob job = PrintAndRead(c.queue, c.options, file);
    const size_t pages = 2 * c.copies;
    ASSERT_EQ(job.pages.size(), pages);
    EXPECT_EQ(job.cuts, c.cuts);
    for (size_t p = 0; p < pages; ++p) {
        const PrintedPage& page = job.pages[p];
        const Box& box = boxes[p % 2][0];
        const std::string where = "page " + std::to_string(p + 1);
        EXPECT_EQ(page.widthBytes * 8, static_cast<uint32_t>(PointsToDots(c.width))) << where;
        ExpectOnlyTheBox(page, box, where);
        EXPECT_EQ(page.cut, c.cutEachPage || (p == pages - 1 && c.cuts > 0)) << where;
        if (c.wholeLength) {
            EXPECT_NEAR(static_cast<double>(page.rows.size()), c.length * 203 / 72, 2) << where;
        } else {
            // The receipt ends with its box.
            EXPECT_NEAR(static_cast<double>(page.rows.size()), (box.top + box.height) * 203 / 72, 3) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CupsPrintPdf,
    ::testing::Values(
        PdfCase{"Default80", "Receipt80", kWidth80, kLength, "", 1, false, false, 1},
        PdfCase{"CutEveryPage", "Receipt80", kWidth80, kLength, "-o QvxCut=PageEnd", 2, true, false, 1},
        PdfCase{"NoCut58", "Receipt58", kWidth58, kLength, "-o QvxCut=None", 0, false, false, 1},
        // A page of its own length (100 mm), fed whole.
        PdfCase{"CustomLengthWhole", "Receipt58", kWidth58, 283.46,
                "-o PageSize=Custom.136.20x283.46 -o QvxBlankEnd=Print", 1, false, true, 1},
        // Copies are made in front of the filter (the PPD's manual copies): one job,
        // one cut after the last copy.
        PdfCase{"TwoCopies", "Receipt80", kWidth80, kLength, "-n 2 -o collate=true", 1, false, false, 2}),
    [](const ::testing::TestParamInfo<PdfCase>& info) { return std::string(info.param.name); });

TEST_F(CupsPrint, GreyIsMadeWithDotsAsAsked) {
    // A box of 30 % grey (70 % ink) and one of 70 % grey (30 % ink): black and white only takes the
    // first as black and drops the second; the two dithers give each about its share of dots.
    const Box dark{18, 18, 72, 72, 0.3}, light{108, 18, 72, 72, 0.7};
    WriteFile(Scratch("grey.pdf"), MakePdf(kWidth80, kLength, {{dark, light}}));
    struct Expected {
        const char* option;
        double darkLow, darkHigh, lightLow, lightHigh;  // share of dots inside each box
    };
    for (const Expected& e :
         {Expected{"Threshold", 1.0, 1.0, 0.0, 0.0}, Expected{"Ordered", 0.5, 0.9, 0.1, 0.5},
          Expected{"Diffusion", 0.5, 0.9, 0.1, 0.5}}) {
        const PrintedJob job =
            PrintAndRead("Receipt80", std::string("-o QvxDither=") + e.option, Scratch("grey.pdf"));
        ASSERT_EQ(job.pages.size(), 1u) << e.option;
        for (const auto& [box, low, high] :
             {std::tuple{dark, e.darkLow, e.darkHigh}, std::tuple{light, e.lightLow, e.lightHigh}}) {
            // Inside the box, 3 dots off its edges.
            const int x0 = PointsToDots(box.left) + 3, y0 = PointsToDots(box.top) + 3;
            const int x1 = PointsToDots(box.left + box.width) - 3,
                      y1 = PointsToDots(box.top + box.height) - 3;
            const double share =
                static_cast<double>(DotsIn(job.pages[0], x0, y0, x1, y1)) / ((x1 - x0) * (y1 - y0));
            EXPECT_GE(share, low) << e.option << " grey " << box.grey;
            EXPECT_LE(share, high) << e.option << " grey " << box.grey;
        }
    }
}

// The lines of the paper log that each page of a job makes (the job as ReadJob read it).
std::vector<std::vector<std::string>> PageLines(const PrintedJob& job) {
    std::vector<std::vector<std::string>> pages(1);
    for (const std::string& line : job.paperLog) {
        pages.back().push_back(line);
        if (line == "cut partial") {
            pages.emplace_back();
        }
    }
    pages.pop_back();
    return pages;
}

TEST_F(CupsPrint, DiscoveryListsTheEmulatorsPort) {
    // The scheduler runs the backend without arguments and lists what it wrote.
    int code = 0;
    const std::string devices = RunCommand("lpinfo -v", &code);
    EXPECT_EQ(code, 0) << devices;
    EXPECT_NE(devices.find("direct quorvex://QK/KVRPRT001\n"), std::string::npos) << devices;
    const std::string listed = RunCommand("lpinfo -l -v --include-schemes quorvex", &code);
    EXPECT_NE(listed.find("info = Quorvex receipt printer KVRPRT001 (NET " + emulator->DeviceAddress() + ")"),
              std::string::npos)
        << listed;
}

// A loopback port that nothing listens on now, for a printer that is switched on later.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// A queue of a test's own on the 80 mm PPD, removed again at the end of the test.
class ExtraQueue {
  public:
    ExtraQueue(const std::string& name, const std::string& uri) : name_(name) {
        int code = 0;
        const std::string said = RunCommand(
            Lpadmin() + " -p " + name + " -E -v " + uri + " -P " QVX_TEST_PPD_DIR "/quorvex-receipt-80mm.ppd",
            &code);
        EXPECT_EQ(code, 0) << "lpadmin: " << said;
    }
    ~ExtraQueue() {
        int code = 0;
        RunCommand(Lpadmin() + " -x " + name_, &code);
    }
    ExtraQueue(const ExtraQueue&) = delete;
    ExtraQueue& operator=(const ExtraQueue&) = delete;
    static std::string Lpadmin() {
        return access("/usr/sbin/lpadmin", X_OK) == 0 ? "/usr/sbin/lpadmin" : "lpadmin";
    }

  private:
    std::string name_;
};

// Until a line of what the job's backend said (kept by the fixture) contains text.
bool BackendSaid(const std::string& said, const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadFile(said).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling what the backend wrote
    }
    return false;
}

TEST_F(CupsPrint, AQueueOnAPortThatIsNotRegisteredStopsAndKeepsTheJob) {
    ExtraQueue queue("Nowhere", "quorvex://QK/KVRPRT009");
    WriteFile(Scratch("kept.txt"), "KEPT RECEIPT\n");
    EXPECT_EQ(emulator->Control("reset-paper"), "ok");
    std::string lp;
    const int id = printer->Print("Nowhere", "", Scratch("kept.txt"), &lp);
    ASSERT_NE(id, 0) << lp;
    const std::string said = Scratch("capture/job-" + std::to_string(id) + ".err");
    ASSERT_TRUE(
        BackendSaid(said, "ERROR: the device URI quorvex://QK/KVRPRT009 names no registered port", 30000))
        << ReadFile(said) << printer->Log();
    // The queue is stopped with the cause for its administrator; the job waits in it.
    CupsPrinter::QueueState state;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           (state = printer->Queue("Nowhere")).state != IPP_PSTATE_STOPPED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the scheduler's state
    }
    EXPECT_EQ(state.state, IPP_PSTATE_STOPPED) << printer->Log();
    EXPECT_NE(state.message.find("names no registered port"), std::string::npos) << state.message;
    int code = 0;
    const std::string lpstat = RunCommand("lpstat -p Nowhere", &code);
    EXPECT_NE(lpstat.find("disabled"), std::string::npos) << lpstat;
    EXPECT_NE(lpstat.find("names no registered port"), std::string::npos) << lpstat;
    EXPECT_EQ(printer->State(id), IPP_JSTATE_PENDING) << "the job is not kept";
    EXPECT_TRUE(emulator->Paper().empty());
    // Mended: the queue on the port that is there, enabled again; the kept job prints.
    RunCommand(ExtraQueue::Lpadmin() + " -p Nowhere -v quorvex://QK/KVRPRT001", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(RunCommand("cupsenable Nowhere", &code), "");
    EXPECT_EQ(printer->WaitJobEnd(id, 60000), IPP_JSTATE_COMPLETED) << printer->Log();
    const PrintedJob job = ReadJob(ReadFile(Scratch("capture/job-" + std::to_string(id) + ".bin")));
    ASSERT_TRUE(job.wellFormed) << job.problem;
    EXPECT_TRUE(WaitPaper(job.paperLog, 30000)) << "the kept job is not on the paper";
}

TEST_F(CupsPrint, AJobForAnAbsentPrinterIsTriedAgainAndPrintsWhenItComesBack) {
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    int code = 0;
    std::string name =
        RunCommand(std::string(QVX_TEST_BIN_DIR) +
                       "/qvx-portsetup add-port --type NET --address 127.0.0.1:" + std::to_string(port),
                   &code);
    ASSERT_EQ(code, 0) << name;
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    ExtraQueue queue("Later", "quorvex://QK/" + name);
    WriteFile(Scratch("later.txt"), "LATER RECEIPT\n");
    std::string lp;
    const int id = printer->Print("Later", "", Scratch("later.txt"), &lp);
    ASSERT_NE(id, 0) << lp;
    const std::string said = Scratch("capture/job-" + std::to_string(id) + ".err");
    ASSERT_TRUE(BackendSaid(
        said, "does not answer: switched off or not connected; the job will be tried again", 30000))
        << ReadFile(said) << printer->Log();
    // Put back, not lost and not failed; the queue goes on.
    const int waiting = printer->State(id);
    EXPECT_TRUE(waiting == IPP_JSTATE_PENDING || waiting == IPP_JSTATE_HELD ||
                waiting == IPP_JSTATE_PROCESSING)
        << "job state " << waiting << "\n"
        << printer->Log();
    EXPECT_NE(printer->Queue("Later").state, IPP_PSTATE_STOPPED) << printer->Log();
    // The printer is switched on: the next try prints the job.
    EmulatorProcess later;
    ASSERT_TRUE(later.Start(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--control", "127.0.0.1:0", "--speed", "200000"}));
    EXPECT_EQ(printer->WaitJobEnd(id, 90000), IPP_JSTATE_COMPLETED) << ReadFile(said) << printer->Log();
    const PrintedJob job = ReadJob(ReadFile(Scratch("capture/job-" + std::to_string(id) + ".bin")));
    ASSERT_TRUE(job.wellFormed) << job.problem;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && later.Paper() != job.paperLog) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the printer's paper
    }
    EXPECT_EQ(later.Paper(), job.paperLog);
}

TEST_F(CupsPrint, CoverOpenedMidJobIsReportedAndThePageIsPrintedAgain) {
    // Three pages, a cut after each; the first print shows what each page puts on paper, the
    // second has the cover open in the middle of page 2.
    const std::vector<std::vector<Box>> boxes = {{{36, 18, 72, 36}}, {{18, 18, 90, 180}}, {{54, 18, 36, 36}}};
    WriteFile(Scratch("cover.pdf"), MakePdf(kWidth80, kLength, boxes));
    const PrintedJob job = PrintAndRead("Receipt80", "-o QvxCut=PageEnd", Scratch("cover.pdf"));
    const std::vector<std::vector<std::string>> pages = PageLines(job);
    ASSERT_EQ(pages.size(), 3u);
    ASSERT_GT(pages[1].size(), 2u) << "page 2 has a single image";
    EXPECT_EQ(emulator->Control("reset-paper"), "ok");
    // After the first image of page 2 (a fault fires at the end of the command it falls in).
    EXPECT_EQ(emulator->Control("at page 2 byte 100 cover open"), "ok");
    std::string said;
    const int id = printer->Print("Receipt80", "-o QvxCut=PageEnd", Scratch("cover.pdf"), &said);
    ASSERT_NE(id, 0) << said;
    EXPECT_TRUE(printer->WaitReason("Receipt80", "cover-open-report", true, 60000)) << printer->Log();
    // Where a person looks: lpstat's long listing names the reasons as the queue's alerts.
    int code = 0;
    const std::string lpstat = RunCommand("lpstat -l -p Receipt80", &code);
    const size_t alerts = lpstat.find("\tAlerts: ");
    const std::string line =
        alerts == std::string::npos ? "" : lpstat.substr(alerts, lpstat.find('\n', alerts) - alerts);
    EXPECT_NE(line.find("cover-open-report"), std::string::npos) << lpstat;
    EXPECT_EQ(emulator->Control("cover close"), "ok");
    EXPECT_TRUE(printer->WaitReason("Receipt80", "cover-open-report", false, 30000)) << printer->Log();
    EXPECT_EQ(printer->WaitJobEnd(id, 60000), IPP_JSTATE_COMPLETED) << printer->Log();
    // Page 1, what of page 2 came out before the cover opened, page 2 whole again, page 3.
    std::vector<std::string> tail = pages[1];
    tail.insert(tail.end(), pages[2].begin(), pages[2].end());
    std::vector<std::string> paper;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        paper = emulator->Paper();
        if (paper.size() > job.paperLog.size() && std::equal(tail.rbegin(), tail.rend(), paper.rbegin())) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the printer's paper
    }
    ASSERT_GT(paper.size(), job.paperLog.size()) << "nothing was printed again";
    // What came out of page 2 before the printer stopped (at most all of it, when the cover
    // opened before the page was confirmed) is printed again whole.
    const size_t partial = paper.size() - job.paperLog.size();
    EXPECT_LE(partial, pages[1].size()) << "more than page 2 was printed twice";
    std::vector<std::string> expected = pages[0];
    expected.insert(expected.end(), pages[1].begin(), pages[1].begin() + long(partial));
    expected.insert(expected.end(), pages[1].begin(), pages[1].end());
    expected.insert(expected.end(), pages[2].begin(), pages[2].end());
    EXPECT_EQ(paper, expected);
}

TEST_F(CupsPrint, CancelDuringAJobEndsItsBackendAndTheNextJobPrints) {
    // A job that the backend follows until it is on paper: only with page confirmation.
    WriteFile(Scratch("probe.txt"), "PROBE\n");
    PrintAndRead("Receipt80", "", Scratch("probe.txt"));
    // Ten pages of 297 mm, each fed whole, about nine seconds of printing.
    std::vector<std::vector<Box>> boxes(10, std::vector<Box>{{18, 18, 36, 36}});
    WriteFile(Scratch("long.pdf"), MakePdf(kWidth80, kLength, boxes));
    EXPECT_EQ(emulator->Control("reset-paper"), "ok");
    std::string lp;
    const int id =
        printer->Print("Receipt80", "-o QvxCut=PageEnd -o QvxBlankEnd=Print", Scratch("long.pdf"), &lp);
    ASSERT_NE(id, 0) << lp;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> paper;
    while (std::chrono::steady_clock::now() < deadline &&
           std::find(paper.begin(), paper.end(), "cut partial") == paper.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the printer's paper
        paper = emulator->Paper();
    }
    ASSERT_NE(std::find(paper.begin(), paper.end(), "cut partial"), paper.end()) << "the job did not start";
    int code = 0;
    EXPECT_EQ(RunCommand("cancel " + std::to_string(id), &code), "");
    EXPECT_EQ(printer->WaitJobEnd(id, 30000), IPP_JSTATE_CANCELED) << printer->Log();
    // The backend saw the cancel and ended by itself, after cancelling the job in the library.
    const std::string said = Scratch("capture/job-" + std::to_string(id) + ".err");
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < ended &&
           ReadFile(said).find("INFO: The job was cancelled") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling what the backend wrote
    }
    EXPECT_NE(ReadFile(said).find("INFO: The job was cancelled"), std::string::npos) << ReadFile(said);
    // The next job prints whole after whatever of the cancelled one the printer still had.
    WriteFile(Scratch("next.txt"), "NEXT RECEIPT\n");
    const int next = printer->Print("Receipt80", "", Scratch("next.txt"), &lp);
    ASSERT_NE(next, 0) << lp;
    EXPECT_EQ(printer->WaitJobEnd(next, 60000), IPP_JSTATE_COMPLETED) << printer->Log();
    const PrintedJob nextJob =
        ReadJob(ReadFile(printer->Dir() + "/capture/job-" + std::to_string(next) + ".bin"));
    ASSERT_TRUE(nextJob.wellFormed) << nextJob.problem;
    const auto printed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < printed) {
        paper = emulator->Paper();
        if (paper.size() >= nextJob.paperLog.size() &&
            std::equal(nextJob.paperLog.begin(), nextJob.paperLog.end(),
                       paper.end() - long(nextJob.paperLog.size()))) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the printer's paper
    }
    ASSERT_GE(paper.size(), nextJob.paperLog.size());
    EXPECT_TRUE(std::equal(nextJob.paperLog.begin(), nextJob.paperLog.end(),
                           paper.end() - long(nextJob.paperLog.size())))
        << "the next job is not on the paper after the cancelled one";
    EXPECT_LT(std::count(paper.begin(), paper.end(), "cut partial"), 11) << "the cancelled job printed whole";
    EXPECT_EQ(emulator->StatusField("abandoned_commands"), "0") << "a command was cut by the cancel";
}

}  // namespace
