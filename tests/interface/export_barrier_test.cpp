// Nothing thrown below an export crosses the C boundary: with every allocation of the calling
// thread throwing std::bad_alloc, each export answers a result code (the out-of-memory result of
// its barrier, or the code of a path that already copes with a failed allocation), and a
// barrier that caught writes its trace line.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <link.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "interface/dispatcher_slot.h"
#include "interface/instance_registry.h"
#include "interface/port_registration.h"
#include "interface/test_support.h"
#include "platform/clock.h"
#include "quorvex/quorvex.h"
#include "support/timing.h"

namespace {

// The nth throwing allocation of the calling thread from now on throws when armed (0: none); only
// that thread's, so that the library's own threads and the test framework are not disturbed, and
// only one, so that the barrier can still write its trace line. It counts every module of the
// process: the library, the standard library's own code and the companions it calls (on Windows,
// where each module has its own allocator, only this executable's), or, with tOwnCodeOnly, only
// the allocations of this executable's code, into which the library is linked: the companions
// answer an allocation that fails inside them with a result code of their own (their own tests
// fail each), which the library then handles as any other result. Allocations that do not throw
// (new (std::nothrow)) already give the library a null pointer to cope with; they are left alone.
thread_local uint64_t tFailingAllocation = 0;
thread_local bool tOwnCodeOnly = false;

#if !defined(_WIN32)
// The executable segment of this program, found before any test runs.
uintptr_t gOwnCodeBegin = 0;
uintptr_t gOwnCodeEnd = 0;
const bool gOwnCodeFound = [] {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
                    gOwnCodeBegin = info->dlpi_addr + segment.p_vaddr;
                    gOwnCodeEnd = gOwnCodeBegin + segment.p_memsz;
                }
            }
            return 1;  // the first object is the program itself
        },
        nullptr);
    return gOwnCodeEnd != 0;
}();
#endif

bool Counted(const void* caller) {
#if defined(_WIN32)
    (void)caller;
    return true;
#else
    const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    return !tOwnCodeOnly || (at >= gOwnCodeBegin && at < gOwnCodeEnd);
#endif
}

void* Allocate(size_t size, const void* caller) {
    if (tFailingAllocation != 0 && Counted(caller) && --tFailingAllocation == 0)
        throw std::bad_alloc();
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

}  // namespace

// These replace the program's allocation functions, so malloc and free are their own pair; GCC
// sees a free of what "new" returned once a replacement delete is inlined into its caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    return Allocate(size, __builtin_return_address(0));
}
void* operator new[](size_t size) {
    return Allocate(size, __builtin_return_address(0));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    std::free(memory);
}
// Called when a constructor run by new (std::nothrow) throws.
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

uint32_t Ignore(uint64_t, uint32_t, const void*, uint32_t) {
    return 0;
}

std::string TraceDir() {
    return std::filesystem::path(std::getenv("QUORVEX_TRACE_FILE")).parent_path().string();
}

// The handles of these tests are the driver's user interface, which runs no device check: a status
// monitor's Open would first ask the other clients of the device for their status, for ten rounds
// of five seconds when none answers, and these tests are about the exports' allocation failures.
constexpr int32_t kClientKind = QVX_CLIENT_DRIVER_UI;

struct ExportCase {
    const char* name;  // as it appears in the trace line
    // The barrier's result: 0x80000006 for Open (its result for an instance it cannot make),
    // 0x80000009 (out of memory inside the library) for the others.
    uint32_t barrierResult;
    // Calls the export with every allocation of this thread failing.
    uint32_t (*call)(uint64_t handle);
};

TEST(ExportBarrierTest, AllocationFailuresBecomeResultCodes) {
    qvxtest::TcpPeer peer;
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer.Port())));
    ASSERT_FALSE(device.empty());
    const std::u16string name = qvxtest::LocalName(device);
    static std::u16string openName;
    openName = name;
    uint64_t handle = 0;
    ASSERT_EQ(Qvx_Open(name.c_str(), &handle, kClientKind), 0u);
    // The trace sink allocates first in every export and answers its own failure: the one
    // allocation that fails must be the library's for the barrier to be reached.
    struct OwnCodeOnly {
        OwnCodeOnly() { tOwnCodeOnly = true; }
        ~OwnCodeOnly() { tOwnCodeOnly = false; }
    } ownCodeOnly;

    const ExportCase cases[] = {
        {"Qvx_Open", QVX_E_NO_RESOURCES,
         [](uint64_t) {
             uint64_t second = 0;
             return Qvx_Open(openName.c_str(), &second, kClientKind);
         }},
        {"Qvx_RegisterCallback", QVX_E_INSUFFICIENT_BUFFER,
         [](uint64_t h) { return Qvx_RegisterCallback(h, 0x50001, Ignore, 7); }},
        {"Qvx_UnRegisterCallback", QVX_E_INSUFFICIENT_BUFFER,
         [](uint64_t h) { return Qvx_UnRegisterCallback(h, 0x50001, Ignore, 7); }},
        {"Qvx_Lock", QVX_E_INSUFFICIENT_BUFFER, [](uint64_t h) { return Qvx_Lock(h, 1000); }},
        {"Qvx_Unlock", QVX_E_INSUFFICIENT_BUFFER, [](uint64_t h) { return Qvx_Unlock(h); }},
        {"Qvx_SendReceive", QVX_E_INSUFFICIENT_BUFFER,
         [](uint64_t h) {
             uint64_t written = 0;
             return Qvx_SendReceive(h, "x", 1, &written, 0, 1000, nullptr, 0, nullptr);
         }},
        {"Qvx_Ioctl", QVX_E_INSUFFICIENT_BUFFER,
         [](uint64_t h) {
             uint32_t value = 0;
             uint64_t returned = 0;
             return Qvx_Ioctl(h, QVX_IOCTL_GET_POWER, nullptr, 0, &value, 4, &returned);
         }},
        {"Qvx_SelectFeature", QVX_E_INSUFFICIENT_BUFFER,
         [](uint64_t) { return Qvx_SelectFeature(u"pipe://QK/KVRPRT998", 1); }},
        {"Qvx_Close", QVX_E_INSUFFICIENT_BUFFER, [](uint64_t h) { return Qvx_Close(h); }},
    };
    size_t thrown = 0;
    bool closeThrew = false;
    for (const ExportCase& c : cases) {
        uint32_t result = 0;
        bool escaped = false;
        tFailingAllocation = 1;
        try {
            result = c.call(handle);
        } catch (...) {
            escaped = true;
        }
        const bool threw = tFailingAllocation == 0;
        tFailingAllocation = 0;
        EXPECT_FALSE(escaped) << c.name;
        // The library catches nothing itself: a thrown allocation failure ends in the barrier.
        if (threw) {
            ++thrown;
            closeThrew = closeThrew || std::string(c.name) == "Qvx_Close";
            EXPECT_EQ(result, c.barrierResult) << c.name;
            EXPECT_TRUE(qvxtest::HasLineContaining(qvxtest::ReadTraceLines(TraceDir()),
                                                   std::string(c.name) + ",exception"))
                << c.name;
        }
    }
    EXPECT_GT(thrown, 0u) << "no export reached a throwing allocation";
    // Each failure came before the export changed anything: the handle still closes. (Where the
    // Close case allocated nothing that could throw, as on Windows, it closed the handle itself.)
    if (closeThrew)
        EXPECT_EQ(Qvx_Close(handle), 0u);
    else
        EXPECT_NE(Qvx_Close(handle), 0u);
}

// An Open that fails at any one allocation of its thread, before or after its port was opened and
// its managers registered with the service, leaves nothing behind: no instance, no use of the
// dispatcher (the process's last Close would otherwise never end it), and no registration through
// which the service's threads could still call into managers that are gone (the port's
// connection is closed). Every Open that
// succeeds in spite of the fault closes as usual.
TEST(ExportBarrierTest, AnOpenThatFailsAnywhereLeavesNothingBehind) {
    qvxtest::TcpPeer peer;
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer.Port())));
    ASSERT_FALSE(device.empty());
    const std::u16string name = qvxtest::LocalName(device);
    ASSERT_EQ(qvx::DispatcherUseCount(), 0u);

    constexpr uint64_t kMostPoints = 20000;
    uint64_t failedOpens = 0;
    uint64_t n = 1;
    for (; n <= kMostPoints; ++n) {
        uint64_t handle = 0;
        uint32_t result = 0;
        bool escaped = false;
        tFailingAllocation = n;
        try {
            result = Qvx_Open(name.c_str(), &handle, kClientKind);
        } catch (...) {
            escaped = true;
        }
        const bool fired = tFailingAllocation == 0;
        tFailingAllocation = 0;
        ASSERT_FALSE(escaped) << "allocation " << n;
        if (result == QVX_OK)
            EXPECT_EQ(Qvx_Close(handle), 0u) << "allocation " << n;
        else
            ++failedOpens;
        EXPECT_EQ(qvx::RegisteredInstanceCount(), 0u) << "allocation " << n << ", Open answered " << result;
        EXPECT_EQ(qvx::DispatcherUseCount(), 0u) << "allocation " << n << ", Open answered " << result;
        // The service closed the port, and with it every registration of the port's handle.
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return peer.Connections() == 0; }))
            << "allocation " << n << ", Open answered " << result << ": the port is still open";
        if (::testing::Test::HasFailure() || !fired)
            break;
    }
    EXPECT_LT(n, kMostPoints);
    EXPECT_GT(failedOpens, 0u);
    std::printf("%llu allocations, %llu failed Opens\n", static_cast<unsigned long long>(n - 1),
                static_cast<unsigned long long>(failedOpens));
}

}  // namespace
