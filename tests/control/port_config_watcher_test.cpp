// The port configuration watcher with a stand-in for the service's subscription entry points and
// the real port store: who hears of which port, what is written, and when nothing is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/dispatcher_binding.h"
#include "control/input_output_control.h"
#include "control/port_config_status_manager.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "port/port_info.h"
#include "service/port_setup_library.h"
#include "service/service_library.h"
#include "support/settings_writer.h"

using namespace qvx;

namespace {

// The replaced entry points count their calls here and keep the callback and context handed to
// them, so that Fire can play the service. It is global because the entry points are plain
// function pointers, made from lambdas that capture nothing.
struct ServiceStandIn {
    std::atomic<int> registered{0};
    std::atomic<int> unregistered{0};
    std::atomic<int> initialized{0};
    std::atomic<int> terminated{0};
    std::atomic<ServiceCallback> callback{nullptr};
    std::atomic<void*> context{nullptr};
} gService;

// Guards gEvents, which Record fills from the watcher's queue thread while the test thread reads
// it.
std::mutex gMutex;
std::condition_variable gChanged;
std::vector<std::pair<uint64_t, std::u16string>> gEvents;

// The context is the handle given at registration in SetUp, so each stored pair tells which
// instance heard of which port. The size is in bytes and includes the closing zero: a text of 5
// characters comes as 12 bytes, and 12 / 2 - 1 = 5 is both the index of the zero and the length
// kept.
uint32_t Record(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    std::lock_guard<std::mutex> hold(gMutex);
    EXPECT_EQ(kind, kPortConfiguredEvent);
    const auto* text = static_cast<const char16_t*>(data);
    EXPECT_EQ(size % 2, 0u);
    EXPECT_EQ(text[size / 2 - 1], u'\0');
    gEvents.emplace_back(context, std::u16string(text, size / 2 - 1));
    gChanged.notify_all();
    return 0;
}

// A 0x70001 callback that keeps the queue thread until the test lets it go.
struct Holding {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
} gHolding;

uint32_t HoldUntilReleased(uint64_t, uint32_t, const void*, uint32_t) {
    std::unique_lock<std::mutex> hold(gHolding.mutex);
    gHolding.entered = true;
    gHolding.changed.notify_all();
    // The condition is tested under the mutex before each wait, so a release that comes before the
    // thread gets here is not lost.
    gHolding.changed.wait(hold, [] { return gHolding.released; });
    return 0;
}

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart. A folder left behind
        // under the same id is emptied first.
        folder = std::filesystem::temp_directory_path() / ("watcher-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // What the process had before is given back in TearDown: the tests after this one (in
        // whatever order the program registered them) keep their own store and library.
        savedEnvironment = {Saved("QUORVEX_PORT_STORE"), Saved("QUORVEX_SETTINGS_DIR")};
        libraryWasLoaded = gPortSetupApi.module != nullptr;
        // The library is unloaded before the variables change and loaded again after them, so that
        // the load finds the scratch store and settings already named in the environment.
        UnloadPortSetupLibrary();
        setenv("QUORVEX_PORT_STORE", (folder / "ports.db").string().c_str(), 1);
        setenv("QUORVEX_SETTINGS_DIR", Settings().c_str(), 1);
        qvxtest::RemoveSettingKey(Settings(), kGateKey);
        if (getenv("ProgramFiles") == nullptr)
            setenv("ProgramFiles", QVX_TEST_PROGRAM_FILES, 1);
        ASSERT_TRUE(LoadPortSetupLibrary());
        // The whole table is copied after the load, so one assignment in TearDown undoes the four
        // replacements below; the other entries keep the values they had.
        saved = gServiceApi;
        gServiceApi.SVT_Initialize = []() -> uint32_t {
            ++gService.initialized;
            return 0;
        };
        gServiceApi.SVT_Terminate = []() -> uint32_t {
            ++gService.terminated;
            return 0;
        };
        // Kind 3 with handle 0 is the one subscription the tests expect. The callback and context
        // are stored before the count goes up, so a count of 1 means that Fire has something to
        // call.
        gServiceApi.SVT_RegisterCallback = [](uint32_t kind, uint64_t handle, ServiceCallback callback,
                                              void* context) -> uint32_t {
            EXPECT_EQ(kind, 3u);
            EXPECT_EQ(handle, 0u);
            gService.callback = callback;
            gService.context = context;
            ++gService.registered;
            return 0;
        };
        gServiceApi.SVT_UnRegisterCallback = [](uint32_t kind, uint64_t handle) -> uint32_t {
            EXPECT_EQ(kind, 3u);
            EXPECT_EQ(handle, 0u);
            ++gService.unregistered;
            return 0;
        };
        // The handle serves twice, as the registration key and as the context, which is how Record
        // can name the instance.
        for (uint64_t handle : {1, 2})
            dispatcher.RegisterCallback(handle, kPortConfiguredEvent, Record, handle);
        gEvents.clear();
    }
    // The order matters: the setting key goes while the folder still exists, the library is
    // unloaded before its store is deleted, and the variables are back before the library is
    // loaded again for later tests.
    void TearDown() override {
        qvxtest::RemoveSettingKey(Settings(), kGateKey);
        gServiceApi = saved;
        UnloadPortSetupLibrary();
        std::filesystem::remove_all(folder);
        for (const auto& [name, value] : savedEnvironment) {
            // An empty optional means that the variable did not exist. It is then removed, not set
            // to an empty text, which a reader could tell apart.
            if (value.has_value())
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        if (libraryWasLoaded) {
            EXPECT_TRUE(LoadPortSetupLibrary());
        }
    }

    // The value is copied because a later setenv may invalidate what getenv returned. The name is
    // kept as a bare pointer, so it must outlive the fixture, as the string literals used here do.
    static std::pair<const char*, std::optional<std::string>> Saved(const char* name) {
        const char* value = getenv(name);
        return {name, value != nullptr ? std::optional<std::string>(value) : std::nullopt};
    }

    // Returns the bare name; properties and events use it with "QK/" in front. Type 0 writes no
    // property at all, so such a port starts without a device type. The count goes in as the
    // capacity of the name buffer.
    std::u16string AddPort(uint32_t deviceType) {
        QvxChar name[kMaxPath];
        uint32_t count = kMaxPath;
        EXPECT_EQ(gPortSetupApi.SVT_AddPort(nullptr, &count, name), 0u);
        if (deviceType != 0)
            info.SetNumberProperty((u"QK/" + std::u16string(name)).c_str(), u"Port.DeviceType", deviceType);
        return name;
    }
    // A port without the property reads as 0 here, and the tests rely on that to show that nothing
    // was written.
    uint32_t DeviceType(const std::u16string& port) {
        uint32_t value = 0;
        info.GetNumberProperty((u"QK/" + port).c_str(), u"Port.DeviceType", &value);
        return value;
    }
    // Calls the registered callback on the test's own thread, as the service would. The size is in
    // bytes with the closing zero, so a name of 4 characters is passed as 10.
    void Fire(uint32_t code, const std::u16string& port) {
        ServiceCallback callback = gService.callback;
        // A failed assertion leaves Fire but not the test that called it.
        ASSERT_NE(callback, nullptr);
        callback(code, 0, nullptr, uint32_t((port.size() + 1) * 2), port.c_str(), gService.context);
    }
    // Waits for count events in all; events are handled in order, so a later one that arrives
    // shows that the earlier ones were handled.
    std::vector<std::pair<uint64_t, std::u16string>> WaitForEvents(size_t count) {
        std::unique_lock<std::mutex> hold(gMutex);
        // After 10 seconds the events so far are returned anyway, so a missing event shows up as a
        // failed comparison and not as a hang.
        gChanged.wait_for(hold, std::chrono::seconds(10), [&] { return gEvents.size() >= count; });
        return gEvents;
    }
    // The key alone, or the key with one value; nothing else of an earlier case stays (on
    // Windows the key is the machine's registry, which outlives the scratch folder).
    void SetGate(const char* name, uint32_t value) {
        qvxtest::RemoveSettingKey(Settings(), kGateKey);
        qvxtest::CreateSettingKey(Settings(), kGateKey);
        if (name != nullptr)
            qvxtest::WriteSettingNumber(Settings(), kGateKey, name, value);
    }
    std::string Settings() const { return (folder / "settings").string(); }
    static constexpr const char* kGateKey =
        "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TAVON Port Handler Monitor";

    std::filesystem::path folder;
    std::vector<std::pair<const char*, std::optional<std::string>>> savedEnvironment;
    bool libraryWasLoaded = false;
    ServiceEntryPoints saved;
    // Built before SetUp and destroyed after TearDown. The tests therefore call Exit for their
    // instances themselves, while the replaced entry points are still in place to count it.
    CInputOutputControl dispatcher;
    CPortInfo info{nullptr};
};

using Events = std::vector<std::pair<uint64_t, std::u16string>>;

TEST_F(WatcherTest, EveryWaitingInstanceHearsOfAnAddedPortUntilItLeaves) {
    const std::u16string port = AddPort(4);
    CPortConfigStatusManager& watcher = dispatcher.GetStatusWatcher();
    watcher.Start(1, &dispatcher);
    // The second instance joins the subscription that the first one made, so the service sees a
    // single registration.
    watcher.Start(2, &dispatcher);
    EXPECT_EQ(gService.registered, 1);
    EXPECT_TRUE(watcher.IsSubscribed());

    Fire(kPortEventAdded, port);
    Events events = WaitForEvents(2);
    EXPECT_EQ(events, (Events{{1, u"QK/" + port}, {2, u"QK/" + port}}));
    EXPECT_EQ(DeviceType(port), 5u);  // the printer bit added, the third family kept

    // The instance that started the watcher leaves first; the other still hears.
    watcher.Exit(1);
    // The printer bit is already set by now, yet an added event is still passed on. The next test
    // expects an arrived event for a marked port to be dropped.
    Fire(kPortEventAdded, port);
    events = WaitForEvents(3);
    EXPECT_EQ(events.back(), (std::pair<uint64_t, std::u16string>{2, u"QK/" + port}));
    EXPECT_EQ(gService.unregistered, 0);

    watcher.Exit(2);
    // The last instance to leave ends the subscription, with one unregistration and one
    // termination.
    EXPECT_EQ(gService.unregistered, 1);
    EXPECT_EQ(gService.terminated, 1);
    EXPECT_FALSE(watcher.IsSubscribed());
    EXPECT_FALSE(watcher.IsWatching(2));
}

TEST_F(WatcherTest, EventsThatChangeNothingOrAreNotForPrintersAreDropped) {
    const std::u16string marked = AddPort(1), ignored = AddPort(0), plain = AddPort(0);
    info.SetNumberProperty((u"QK/" + ignored).c_str(), u"/Id.DeviceType", 1);
    CPortConfigStatusManager& watcher = dispatcher.GetStatusWatcher();
    watcher.Start(1, &dispatcher);
    Fire(kPortEventArrived, marked);  // already a printer port
    Fire(kPortEventAdded, ignored);   // kept out of the lists by its configuration value
    Fire(0x80000002, plain);          // not a port configuration event
    Fire(kPortEventArrived, plain);   // this one counts, and comes last
    // The event for the plain port is fired last and events keep their order, so once it is here
    // the three before it have been dealt with. One of them delivered by mistake would stand in
    // front of it and break the comparison.
    Events events = WaitForEvents(1);
    EXPECT_EQ(events, (Events{{1, u"QK/" + plain}}));
    EXPECT_EQ(DeviceType(plain), 1u);
    EXPECT_EQ(DeviceType(ignored), 0u);
    watcher.Exit(1);
}

TEST_F(WatcherTest, TheGateValuesSwitchTheWritesAndEventsOff) {
    const struct {
        const char* name;
        uint32_t value;
        bool handled;
    } cases[] = {
        {nullptr, 0, false},  // the key alone: both values count as 0
        {"Enable PnP Install", 0, false},
        {"Enable PnP Install 5", 1, true},
        {"Enable PnP Install", 1, true},
    };
    CPortConfigStatusManager& watcher = dispatcher.GetStatusWatcher();
    // The watcher starts once, before the first case, so the gate values have to take effect for
    // events that follow a change, without a restart.
    watcher.Start(1, &dispatcher);
    size_t delivered = 0;
    uint64_t handled = 0;
    for (const auto& gate : cases) {
        SetGate(gate.name, gate.value);
        // A new port for each case starts with device type 0, so a 1 read back can only come from
        // this case's event.
        const std::u16string port = AddPort(0);
        Fire(kPortEventAdded, port);
        ++handled;
        // A dropped event leaves no trace in gEvents, so the test waits for the handled count,
        // which has to include dropped events. The spin limit keeps a lost event from hanging the
        // test.
        for (int spins = 0; watcher.GetHandledCount() < handled && spins < 10000; ++spins)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(watcher.GetHandledCount(), handled);
        // Runs through 0, 0, 1, 2 over the four cases, since gEvents is not emptied between them.
        delivered += gate.handled ? 1 : 0;
        std::lock_guard<std::mutex> hold(gMutex);
        EXPECT_EQ(gEvents.size(), delivered) << (gate.name ? gate.name : "key only");
        EXPECT_EQ(DeviceType(port), gate.handled ? 1u : 0u) << (gate.name ? gate.name : "key only");
    }
    watcher.Exit(1);
}

// Made as a test makes its own, and as the library makes the process's (through its binding).
std::shared_ptr<CInputOutputControl> MadeShared() {
    return std::make_shared<CInputOutputControl>();
}
std::shared_ptr<CInputOutputControl> MadeByTheBinding() {
    return DispatcherBinding().create();
}

TEST_F(WatcherTest, AQueueThreadAbandonedInASlowCallbackKeepsTheDispatcherUntilItReturns) {
    struct ScaleGuard {
        // The destructor sets the scale back even when an assertion leaves the test early.
        ScaleGuard() { SetTimeScale(50); }  // the 5000 ms stop wait lasts 100 ms
        ~ScaleGuard() { SetTimeScale(1); }
    } scale;
    const struct {
        const char* name;
        std::shared_ptr<CInputOutputControl> (*make)();
    } makers[] = {{"make_shared", &MadeShared}, {"the library's binding", &MadeByTheBinding}};
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.name);
        {
            std::lock_guard<std::mutex> hold(gHolding.mutex);
            gHolding.entered = false;
            gHolding.released = false;
        }
        std::shared_ptr<CInputOutputControl> shared = maker.make();
        ASSERT_TRUE(shared);
        const std::weak_ptr<CInputOutputControl> alive = shared;
        // Instance 1 blocks the queue thread inside its callback, so instance 2 is still waiting
        // for its turn when both leave.
        shared->RegisterCallback(1, kPortConfiguredEvent, HoldUntilReleased, 1);
        shared->RegisterCallback(2, kPortConfiguredEvent, Record, 2);
        CPortConfigStatusManager& watcher = shared->GetStatusWatcher();
        watcher.Start(1, shared.get());
        watcher.Start(2, shared.get());
        Fire(kPortEventAdded, AddPort(0));
        {
            // The thread must be inside the callback before Exit is called. Otherwise it could
            // stop in time, and nothing would be abandoned.
            std::unique_lock<std::mutex> hold(gHolding.mutex);
            ASSERT_TRUE(
                gHolding.changed.wait_for(hold, std::chrono::seconds(10), [] { return gHolding.entered; }));
        }
        const uint32_t abandonedBefore = AbandonedThreadCount();
        const int unregisteredBefore = gService.unregistered;
        watcher.Exit(2);
        watcher.Exit(1);  // the last one gives up on the queue thread
        EXPECT_EQ(AbandonedThreadCount(), abandonedBefore + 1);
        EXPECT_EQ(gService.unregistered, unregisteredBefore + 1);

        shared.reset();  // what the last Close does
        // The test's own reference is gone, so the object can only be alive because the abandoned
        // thread still holds on to it.
        EXPECT_FALSE(alive.expired());
        {
            std::lock_guard<std::mutex> hold(gHolding.mutex);
            gHolding.released = true;
            gHolding.changed.notify_all();
        }
        for (int spins = 0; AbandonedThreadCount() > abandonedBefore && spins < 1000; ++spins)
            qvx::Sleep(10);
        EXPECT_EQ(AbandonedThreadCount(), abandonedBefore);
        // The abandoned thread must have dropped its reference by the time the count falls, or
        // this check would come too early.
        EXPECT_TRUE(alive.expired());
        std::lock_guard<std::mutex> hold(gMutex);
        EXPECT_TRUE(gEvents.empty());  // the other instance left before its turn came
    }
}

}  // namespace
