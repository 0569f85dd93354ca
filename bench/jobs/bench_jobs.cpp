// Print jobs through the whole chain (library, service companion, qvx-emulator at unlimited
// speed) beside a plain socket to the same emulator, in one run:
//   throughput: one job of receipt data until the device confirmed it, beside writing the same
//     bytes on a socket followed by a process identifier request and waiting for its echo;
//   per page: from handing a page to the library to its confirmation, beside writing the page
//     and a process identifier request on the socket and waiting for the echo.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control/dispatcher_binding.h"
#include "device/send_event.h"
#include "emulator/emulator_process.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "interface/port_registration.h"
#include "interface/process_attach.h"
#include "interface/test_support.h"
#include "model/device_identify.h"
#include "quorvex/quorvex.h"
#include "service/svtif.h"

namespace {

using Clock = std::chrono::steady_clock;

// Goes through a floating-point duration, so fractions of a millisecond survive: 1,500,000 ns
// gives 1.5.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Counts confirmations across threads: the library calls Callback with this object's address as
// context, and main blocks in Wait. The counters only grow and are not reset between jobs, so
// every target passed to Wait is a running total.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t printed = 0;
    uint32_t pages = 0;
    static uint32_t Callback(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
        auto* self = reinterpret_cast<Events*>(context);
        uint32_t v[5];
        // Anything but a job event of exactly five 32-bit words (20 bytes) is ignored, so the
        // memcpy below cannot read past the data.
        if (kind != QVX_EVENT_JOB || size != sizeof v)
            return 0;
        std::memcpy(v, data, sizeof v);
        std::lock_guard<std::mutex> hold(self->mutex);
        if (v[0] == QVX_JOB_EVENT_PRINTED)
            ++self->printed;
        if (v[0] == QVX_JOB_EVENT_PAGE_PRINTED)
            ++self->pages;
        self->changed.notify_all();
        return 0;
    }
    // counter has to point at a member of this same object, because only its mutex guards the read
    // in the predicate. A target already reached returns at once; after 60 seconds without it the
    // result is false.
    bool Wait(uint32_t* counter, uint32_t target) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] { return *counter >= target; });
    }
};

// Text, a raster logo, a barcode and a QR code: one receipt of about 7 KB.
std::string Receipt(int n) {
    using namespace std::string_literals;
    // The s suffix matters wherever a literal holds a zero byte: a plain C string would end there
    // and cut the command short.
    std::string r = "\x1b@\x1b\x61\x01"s;
    r += "\x1d\x76\x30\x00\x30\x00\x78\x00"s;  // 384 x 120
    // 0x30 bytes per row are 48 * 8 = 384 dots and 0x78 is 120 rows, so the header announces
    // exactly the 5760 bytes pushed here. Changing one without the other would make the device
    // take later text as image data.
    for (int i = 0; i < 48 * 120; ++i)
        r.push_back(char(i * 31 + n));
    for (int line = 0; line < 20; ++line)
        r += std::to_string(line) + " x ARTICLE " + std::to_string(n * 100 + line) + "       1.95\n";
    // The length byte 0x0c covers the 12 bytes after it: the two of the {B prefix and ten digits.
    r += "\x1d\x6b\x49\x0c{B0001234567"s;
    const std::string qr = "https://example.invalid/r/" + std::to_string(n);
    // The length covers the three bytes 0x31 0x50 0x30 as well as the text. For n = 0 the text has
    // 27 characters, so the low byte is 30. The high byte is fixed at zero, which limits the text
    // to 252 characters.
    r += "\x1d\x28\x6b"s + char(qr.size() + 3) + '\0' + "\x31\x50\x30"s + qr;
    r += "\x1d\x28\x6b\x03\x00\x31\x51\x30\x1d\x56\x42\x00"s;
    return r;
}

// Packs the operation and the job number into the two words the ioctl takes as input, and hands
// back its result; no output is requested.
uint32_t JobControl(uint64_t handle, uint32_t operation, uint32_t job) {
    const uint32_t input[2] = {operation, job};
    return Qvx_Ioctl(handle, QVX_IOCTL_SEND_JOB, input, sizeof input, nullptr, 0, nullptr);
}

// Writes n as four base-92 digits, highest first, each shifted to the range 0x20 to 0x7B. 5000 is
// 54 * 92 + 32, which gives two spaces, then 0x56 and 0x40. Ids are distinct for n below 92^4 =
// 71,639,296.
Bytes IdOf(uint32_t n) {
    return {char(0x20 + (n / 92 / 92 / 92) % 92), char(0x20 + (n / 92 / 92) % 92), char(0x20 + (n / 92) % 92),
            char(0x20 + n % 92)};
}

// The request is sent behind the data in the same call, so its echo marks the point where the
// emulator has worked through the bytes before it. Returns false when sending fails or the echo is
// not found. Each call needs an n of its own, or an earlier echo could be taken for this one.
bool SocketRoundTrip(EmulatorProcess& emulator, const std::string& bytes, uint32_t n) {
    if (!emulator.Send(bytes + EmulatorProcess::ProcessIdRequest(IdOf(n))))
        return false;
    bool found = false;
    emulator.ReadUntil(EmulatorProcess::ProcessIdEcho(IdOf(n)), found, 60000);
    return found;
}

// Takes its own copy, so sorting leaves the caller's list in order. With an even count it picks
// the upper middle: of 50 values the 26th smallest. An empty list gives 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

// Only a failed setup step ends with exit code 1. A missing confirmation or echo in the throughput
// rounds is printed beside its figures, and the run goes on.
int main() {
    qvxtest::PrepareScratchEnvironment("benchjobs", nullptr);
    qvx::InstallDispatcherLink(qvx::DispatcherBinding());
    if (!qvx::ProcessAttach(nullptr)) {
        std::fprintf(stderr, "bench_jobs: the service companions did not load\n");
        return 1;
    }
    EmulatorProcess emulator;
    if (!emulator.Start({"--command-timeout-ms", "60000"})) {
        std::fprintf(stderr, "bench_jobs: qvx-emulator did not start\n");
        return 1;
    }
    const std::u16string device = qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()));
    qvxtest::SetPortNumber(device, u"/Port.Preparing", 1);
    qvx::CSVTIF verdict;
    verdict.OpenPort(u"", device.c_str(), 1, u"XRN");
    verdict.SetServiceProperty(6, 0);
    uint64_t handle = 0;
    // The lock is only tried once the open has succeeded and filled in the handle.
    if (Qvx_Open(qvxtest::LocalName(device).c_str(), &handle, QVX_CLIENT_DRIVER) != 0 ||
        Qvx_Lock(handle, 5000) != 0) {
        std::fprintf(stderr, "bench_jobs: the port did not open\n");
        return 1;
    }
    qvx::CDeviceIdentify* identify = qvx::FindInstance(handle)->GetHolder()->GetIdentify();
    // The empty u"" literal joins with the narrow path from the macro and makes the whole a
    // char16_t string.
    identify->SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
    identify->SelectModelByID(33, 0, nullptr);
    Events events;
    Qvx_RegisterCallback(handle, QVX_EVENT_JOB, Events::Callback, uint64_t(uintptr_t(&events)));
    // Polls at most 200 times with 10 ms between tries, about two seconds, and carries on even if
    // the port has not reported ready by then.
    for (int i = 0; i < 200; ++i) {
        uint32_t ready = 0;
        uint64_t returned = 0;
        if (Qvx_Ioctl(handle, QVX_IOCTL_GET_READINESS, nullptr, 0, &ready, 4, &returned) == 0 && ready == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The socket side of each comparison runs over this connection of its own, beside the one the
    // library holds.
    if (!emulator.ConnectDevice()) {
        std::fprintf(stderr, "bench_jobs: no second connection to the emulator\n");
        return 1;
    }

    // Throughput: 8 MB of receipts, in writes of one receipt each, one job.
    std::string data;
    // Whole receipts are appended until the text reaches 64 MiB, so it ends less than one receipt
    // above that.
    for (int n = 0; data.size() < (64u << 20); ++n)
        data += Receipt(n);
    std::vector<std::string> writes;
    // Cuts every 7000 bytes regardless of where a receipt ends; the last piece may be shorter.
    for (size_t at = 0; at < data.size(); at += 7000)
        writes.push_back(data.substr(at, 7000));
    std::printf("job throughput, %.1f MB of receipt data, emulator at unlimited speed\n", data.size() / 1e6);
    uint32_t job = 100;
    std::vector<double> ratios;
    for (int round = 0; round < 5; ++round) {
        const auto libraryStart = Clock::now();
        JobControl(handle, QVX_JOB_START, ++job);
        for (const std::string& w : writes)
            Qvx_SendReceive(handle, w.data(), w.size(), nullptr, 0, 0, nullptr, 0, nullptr);
        JobControl(handle, QVX_JOB_END, job);
        // The clock runs from before the job start to this confirmation, so queueing and transfer
        // both count. Round 0 waits for a total of one printed job, round 4 for five.
        const bool printed = events.Wait(&events.printed, uint32_t(round + 1));
        const double library = Ms(Clock::now() - libraryStart);
        const auto socketStart = Clock::now();
        const bool echoed = SocketRoundTrip(emulator, data, job);
        const double socket = Ms(Clock::now() - socketStart);
        // Bytes per millisecond divided by 1000 are MB/s: 67,000,000 bytes in 1000 ms print as
        // 67.0.
        std::printf(
            "  round %d: library job %8.1f ms (%7.1f MB/s)%s | plain socket %8.1f ms (%7.1f MB/s)%s | ratio "
            "%.2f\n",
            round + 1, library, data.size() / library / 1e3, printed ? "" : " NOT CONFIRMED", socket,
            data.size() / socket / 1e3, echoed ? "" : " NO ECHO", socket / library);
        // Above 1 the library was faster than the socket; 0.50 means it took twice as long.
        ratios.push_back(socket / library);
    }
    std::printf("  median ratio (plain socket time / library time): %.2f\n", Median(ratios));

    // One plain write of a quarter of the data (a synchronous write job, sent as one chunk).
    {
        const uint32_t bypass = 2;
        Qvx_Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &bypass, 4, nullptr, 0, nullptr);
        std::string quarter;
        for (int n = 0; quarter.size() < data.size() / 4; ++n)
            quarter += Receipt(n);
        const auto start = Clock::now();
        uint64_t written = 0;
        // Timed until the call returns, not until an event, and made with 60000 where the rounds
        // above pass 0.
        const uint32_t result =
            Qvx_SendReceive(handle, quarter.data(), quarter.size(), &written, 0, 60000, nullptr, 0, nullptr);
        const double library = Ms(Clock::now() - start);
        const auto socketStart = Clock::now();
        SocketRoundTrip(emulator, quarter, 7777);
        const double socket = Ms(Clock::now() - socketStart);
        std::printf(
            "one write of %.1f MB: library %.1f ms (result 0x%08x) | plain socket with echo %.1f ms\n",
            quarter.size() / 1e6, library, result, socket);
    }

    // Per page: one page handed over at a time, until its confirmation.
    std::printf("per page, from handing over the page (7 KB) to its confirmation\n");
    std::vector<double> library, socket;
    JobControl(handle, QVX_JOB_START, ++job);
    for (int page = 0; page < 50; ++page) {
        // The trailing 0x17 goes only to the library; the socket side sends the same receipt
        // followed by its process identifier request instead.
        const std::string bytes = Receipt(page) + "\x17";
        const auto start = Clock::now();
        Qvx_SendReceive(handle, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr, 0, nullptr);
        // Waiting for a total of page + 1 keeps a single page under way, so each time stands for
        // one page and not for a queue.
        events.Wait(&events.pages, uint32_t(page + 1));
        library.push_back(Ms(Clock::now() - start));
        const auto socketStart = Clock::now();
        // Ids 5000 to 5049 stay clear of 101 to 105 from the rounds and 7777 from the single
        // write.
        SocketRoundTrip(emulator, Receipt(page), 5000 + page);
        socket.push_back(Ms(Clock::now() - socketStart));
    }
    JobControl(handle, QVX_JOB_END, job);
    // Six is the five throughput jobs plus this page job.
    events.Wait(&events.printed, 6);
    std::printf(
        "  library: median %.3f ms, max %.3f ms | emulator echo round trip: median %.3f ms, max %.3f ms\n",
        Median(library), *std::max_element(library.begin(), library.end()), Median(socket),
        *std::max_element(socket.begin(), socket.end()));
    // Unregistering comes first, while the handle is still open, because the registered context is
    // the address of the local events object.
    Qvx_UnRegisterCallback(handle, QVX_EVENT_JOB, Events::Callback, uint64_t(uintptr_t(&events)));
    Qvx_Unlock(handle);
    Qvx_Close(handle);
    verdict.ClosePort();
    emulator.Quit();
    qvx::ProcessDetach(nullptr);
    return 0;
}
