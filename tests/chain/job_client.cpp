// A small client of the library, built for Linux and for Windows from this one file: it loads
// the library as an application does (on Windows Quorvex.dll by its plain export names, on Linux
// libQuorvex.so by the Qvx_* names), opens a port on qvx-emulator, waits for readiness 1, prints
// and closes. With "job" it also prints an asynchronous job of three pages with page confirmation;
// the emulator opens its cover in the middle of the second page, and the client restarts the job
// after closing the cover, which must reprint that page.
//
//   job_client LIBRARY PORT_NAME EMULATOR_CONTROL_HOST:PORT print|job TEXT
//
// Every step prints one line "step: ..." on standard output; the exit code is 0 when every step
// of the chosen mode did what it must.
#if defined(_WIN32)
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/quorvex.h"

namespace {

struct Api {
    decltype(&Qvx_Open) open = nullptr;
    decltype(&Qvx_Close) close = nullptr;
    decltype(&Qvx_Lock) lock = nullptr;
    decltype(&Qvx_Unlock) unlock = nullptr;
    decltype(&Qvx_SendReceive) sendReceive = nullptr;
    decltype(&Qvx_Ioctl) ioctl = nullptr;
    decltype(&Qvx_RegisterCallback) registerCallback = nullptr;
    decltype(&Qvx_UnRegisterCallback) unregisterCallback = nullptr;
};

template <typename F>
bool Find(void* library, const char* name, F* function) {
#if defined(_WIN32)
    // The plain names: what applications of the package link against.
    *function =
        reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
#else
    std::string qualified = std::string("Qvx_") + name;
    *function = reinterpret_cast<F>(dlsym(library, qualified.c_str()));
#endif
    if (*function == nullptr)
        std::printf("load: %s missing\n", name);
    return *function != nullptr;
}

bool Load(const char* path, Api* api) {
#if defined(_WIN32)
    std::wstring wide(path, path + std::strlen(path));
    void* library = LoadLibraryW(wide.c_str());
#else
    void* library = dlopen(path, RTLD_NOW);
#endif
    if (library == nullptr) {
        std::printf("load: %s cannot be loaded\n", path);
        return false;
    }
    return Find(library, "Open", &api->open) && Find(library, "Close", &api->close) &&
           Find(library, "Lock", &api->lock) && Find(library, "Unlock", &api->unlock) &&
           Find(library, "SendReceive", &api->sendReceive) && Find(library, "Ioctl", &api->ioctl) &&
           Find(library, "RegisterCallback", &api->registerCallback) &&
           Find(library, "UnRegisterCallback", &api->unregisterCallback);
}

// The emulator's control connection: one line out, one line back.
class Control {
  public:
    bool Connect(const std::string& address) {
#if defined(_WIN32)
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        size_t colon = address.rfind(':');
        if (colon == std::string::npos)
            return false;
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        return connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    std::string Command(const std::string& line) {
        std::string out = line + "\n";
        send(socket_, out.data(), int(out.size()), 0);
        std::string answer;
        char c = 0;
        while (recv(socket_, &c, 1, 0) == 1 && c != '\n')
            answer.push_back(c);
        return answer;
    }

  private:
#if defined(_WIN32)
    SOCKET socket_ = INVALID_SOCKET;
#else
    int socket_ = -1;
#endif
};

// Every buffer handed to the library lives at one fixed address on both systems, so that the
// traces of the two clients (which print buffer addresses) can be compared line by line.
struct Buffers {
    uint32_t value;
    uint32_t jobInput[2];
    uint64_t returned;
    uint64_t written;
    uint64_t received;
    char16_t portName[128];
    char data[4096];
};
constexpr uintptr_t kBuffersAddress = 0x20000000;

Buffers* MapBuffers() {
#if defined(_WIN32)
    void* at = VirtualAlloc(reinterpret_cast<void*>(kBuffersAddress), sizeof(Buffers),
                            MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void* at = mmap(reinterpret_cast<void*>(kBuffersAddress), sizeof(Buffers), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == MAP_FAILED)
        at = nullptr;
#endif
    if (at != reinterpret_cast<void*>(kBuffersAddress))
        return nullptr;
    return new (at) Buffers{};
}

Buffers* buffers = nullptr;

// What the callbacks saw.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t readiness = 0;
    std::vector<std::vector<uint32_t>> jobRecords;  // the five values of each job event
} events;

QvxResult OnEvent(uint64_t, uint32_t kind, const void* data, uint32_t size) {
    if (kind == QVX_EVENT_READINESS && size >= 4) {
        std::lock_guard<std::mutex> guard(events.mutex);
        std::memcpy(&events.readiness, data, 4);
        events.changed.notify_all();
        return 0;
    }
    if (kind != QVX_EVENT_JOB || size < 20)
        return 0;
    std::vector<uint32_t> record(5);
    std::memcpy(record.data(), data, 20);
    std::printf("event: job %u code %u (%u %u)\n", record[1], record[0], record[3], record[4]);
    std::lock_guard<std::mutex> guard(events.mutex);
    events.jobRecords.push_back(record);
    events.changed.notify_all();
    return 0;
}

bool WaitJobEvent(uint32_t code, int seconds) {
    std::unique_lock<std::mutex> guard(events.mutex);
    return events.changed.wait_for(guard, std::chrono::seconds(seconds), [&] {
        for (const auto& r : events.jobRecords) {
            if (r[0] == code)
                return true;
        }
        return false;
    });
}

bool Step(const char* name, QvxResult result, QvxResult expected = QVX_OK) {
    std::printf("%s: 0x%08x%s\n", name, unsigned(result), result == expected ? "" : " (failed)");
    return result == expected;
}

uint32_t Readiness(const Api& api, QvxHandle handle) {
    buffers->value = 0;
    if (api.ioctl(handle, QVX_IOCTL_GET_READINESS, nullptr, 0, &buffers->value, 4, &buffers->returned) !=
        QVX_OK)
        return 0;
    return buffers->value;
}

// Readiness 1 as the readiness events report it, within the time; the last value read.
uint32_t WaitReady(const Api& api, QvxHandle handle, int seconds) {
    {
        std::unique_lock<std::mutex> guard(events.mutex);
        events.changed.wait_for(guard, std::chrono::seconds(seconds), [] { return events.readiness == 1; });
    }
    return Readiness(api, handle);
}

QvxResult JobControl(const Api& api, QvxHandle handle, uint32_t operation, uint32_t job) {
    buffers->jobInput[0] = operation;
    buffers->jobInput[1] = job;
    return api.ioctl(handle, QVX_IOCTL_SEND_JOB, buffers->jobInput, 8, nullptr, 0, &buffers->returned);
}

QvxResult Send(const Api& api, QvxHandle handle, const std::string& bytes) {
    if (bytes.size() > sizeof buffers->data)
        return QVX_E_INVALID_PARAMETER;
    std::memcpy(buffers->data, bytes.data(), bytes.size());
    return api.sendReceive(handle, buffers->data, bytes.size(), &buffers->written, 0, 10000, nullptr, 0,
                           &buffers->received);
}

// What the job client sees of the job, in order: the job events (code and value [3]) and its own
// restart between them (code 0).
std::vector<std::pair<uint32_t, uint32_t>> JobTimeline() {
    std::lock_guard<std::mutex> guard(events.mutex);
    std::vector<std::pair<uint32_t, uint32_t>> timeline;
    for (const auto& r : events.jobRecords)
        timeline.emplace_back(r[0], r[3]);
    return timeline;
}

void MarkRestart() {
    std::lock_guard<std::mutex> guard(events.mutex);
    events.jobRecords.push_back({0, 0, 0, 0, 0});
}

// The job events by the rule of a job that a device error stopped once and that was restarted:
// page 1 confirmed before the stop, event 4 before the restart and only there, page 2 confirmed
// after the stop, then 2 (every byte sent) and 3 (printed) after the restart, each once. Page 2's
// confirmation may come before the restart: the printer prints what it holds of the page once
// the cover closes, and the job's thread may see the confirmation before it sees the restart.
// Event 1 answers the job's end, which the client asks for before the cover can open; a thread of
// the client that the system holds back that long may still see it after event 4, which the
// library allows as well.
bool JobEventsByTheRule(const std::vector<std::pair<uint32_t, uint32_t>>& timeline) {
    std::vector<std::pair<uint32_t, uint32_t>> withoutAccepted;
    size_t accepted = 0;
    bool sentSeen = false;
    bool acceptedBeforeSent = false;
    for (const auto& event : timeline) {
        if (event.first == QVX_JOB_EVENT_ACCEPTED) {
            ++accepted;
            acceptedBeforeSent = !sentSeen;
            continue;
        }
        sentSeen = sentSeen || event.first == QVX_JOB_EVENT_SENT;
        withoutAccepted.push_back(event);
    }
    const std::pair<uint32_t, uint32_t> page1 = {QVX_JOB_EVENT_PAGE_PRINTED, 1};
    const std::pair<uint32_t, uint32_t> page2 = {QVX_JOB_EVENT_PAGE_PRINTED, 2};
    const std::pair<uint32_t, uint32_t> stopped = {QVX_JOB_EVENT_STOPPED, 0};
    const std::pair<uint32_t, uint32_t> restart = {0, 0};
    const std::pair<uint32_t, uint32_t> sent = {QVX_JOB_EVENT_SENT, 1};
    const std::pair<uint32_t, uint32_t> printed = {QVX_JOB_EVENT_PRINTED, 0};
    const std::vector<std::pair<uint32_t, uint32_t>> restartFirst = {page1, stopped, restart,
                                                                     page2, sent,    printed};
    const std::vector<std::pair<uint32_t, uint32_t>> pageFirst = {page1,   stopped, page2,
                                                                  restart, sent,    printed};
    return accepted == 1 && acceptedBeforeSent &&
           (withoutAccepted == restartFirst || withoutAccepted == pageFirst);
}

// The asynchronous job of three pages, each ended by a page end that the device confirms (the
// last one by the job's own confirmation). The emulator opens its cover after the first line of
// page 2 has printed: the job stops with page 1 confirmed, and after the cover is closed the
// restart prints page 2 again from its start, then page 3.
bool PrintJob(const Api& api, QvxHandle handle, Control& control, const std::string& text) {
    const uint32_t job = 7;
    const std::string cut = std::string("\x1d\x56\x00", 3);
    const std::string pageEnd(1, char(QVX_PAGE_END));
    const std::string page2FirstLine = text + " PAGE 2 FIRST HALF\n";
    // The trigger counts the bytes that page 2 prints: it fires after its first line.
    std::printf(
        "emulator cover opens after page 2 line 1: %s\n",
        control.Command("at page 2 byte " + std::to_string(page2FirstLine.size()) + " cover open").c_str());
    // Readiness 1 was announced and no other client shares the printer: the start is taken.
    if (!Step("job start", JobControl(api, handle, QVX_JOB_START, job)))
        return false;
    bool ok = true;
    ok &= Step("job reprint", JobControl(api, handle, QVX_JOB_ENABLE_REPRINT, job));
    ok &= Step("page 1", Send(api, handle, text + " PAGE 1\n" + cut + pageEnd));
    ok &= Step("page 2", Send(api, handle, page2FirstLine + text + " PAGE 2 SECOND HALF\n" + cut + pageEnd));
    ok &= Step("page 3", Send(api, handle, text + " PAGE 3\n" + cut));
    ok &= Step("job end", JobControl(api, handle, QVX_JOB_END, job));
    const bool stopped = WaitJobEvent(QVX_JOB_EVENT_STOPPED, 20);
    std::printf("job stopped by the cover: %s\n", stopped ? "yes" : "no (failed)");
    std::printf("emulator cover close: %s\n", control.Command("cover close").c_str());
    MarkRestart();
    ok &= stopped && Step("job restart", JobControl(api, handle, QVX_JOB_RESTART, job));
    const bool printed = WaitJobEvent(QVX_JOB_EVENT_PRINTED, 30);
    std::printf("job printed and confirmed: %s\n", printed ? "yes" : "no (failed)");
    const bool byTheRule = JobEventsByTheRule(JobTimeline());
    std::printf("job events by the rule: %s\n", byTheRule ? "yes" : "no (failed)");
    return ok && printed && byTheRule;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 6 || (std::strcmp(argv[4], "print") != 0 && std::strcmp(argv[4], "job") != 0)) {
        std::fprintf(stderr, "usage: job_client LIBRARY PORT_NAME CONTROL_HOST:PORT print|job TEXT\n");
        return 2;
    }
    const bool job = std::strcmp(argv[4], "job") == 0;
    const std::string text = argv[5];
    buffers = MapBuffers();
    if (buffers == nullptr) {
        std::printf("buffers: the fixed address is taken\n");
        return 1;
    }
    Api api;
    if (!Load(argv[1], &api))
        return 1;
    // The one address of this client that differs between the systems: the chain replaces it in
    // the trace.
    std::printf("callback: %08x\n", unsigned(reinterpret_cast<uintptr_t>(&OnEvent)));
    // A write names its job after the writing thread: the thread's id differs too.
#if defined(_WIN32)
    std::printf("thread: %lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
#else
    std::printf("thread: %ld\n", static_cast<long>(gettid()));
#endif
    Control control;
    if (!control.Connect(argv[3])) {
        std::printf("control: cannot connect to %s\n", argv[3]);
        return 1;
    }
    for (size_t i = 0; argv[2][i] != 0 && i + 1 < sizeof buffers->portName / 2; ++i)
        buffers->portName[i] = char16_t(static_cast<unsigned char>(argv[2][i]));
    QvxHandle handle = 0;
    if (!Step("open", api.open(buffers->portName, &handle, QVX_CLIENT_DRIVER)))
        return 1;
    // The device check brings the port to readiness 1; its events arrive within seconds.
    bool ok = Step("register readiness", api.registerCallback(handle, QVX_EVENT_READINESS, OnEvent, 1));
    ok &= Step("register job events", api.registerCallback(handle, QVX_EVENT_JOB, OnEvent, 2));
    const uint32_t readiness = WaitReady(api, handle, 10);
    std::printf("readiness: %u%s\n", unsigned(readiness), readiness == 1 ? "" : " (not ready)");
    if (readiness != 1 && !job) {
        // The plain print needs no readiness: it sends as the status tools do.
        buffers->value = 2;
        ok &= Step("bypass", api.ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &buffers->value, 4, nullptr, 0,
                                       &buffers->returned));
    }
    ok &= Step("lock", api.lock(handle, 5000));
    // The job is tried whatever the readiness, to show what the library answers.
    if (job)
        ok &= PrintJob(api, handle, control, text) && readiness == 1;
    else
        ok &= Step("send", Send(api, handle, text + "\n"));
    ok &= Step("unlock", api.unlock(handle));
    ok &= Step("unregister", api.unregisterCallback(handle, QVX_EVENT_JOB, OnEvent, 2));
    ok &= Step("close", api.close(handle));
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
