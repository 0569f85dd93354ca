// The process-wide state behind the exports: handles, the registry, the feature table and the
// dispatcher's use count.
#include <gtest/gtest.h>

#include <string>

#include "control/dispatcher_host.h"
#include "control/input_output_control.h"
#include "interface/dispatcher_slot.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"

using namespace qvx;

TEST(InstanceRegistryTest, HandlesCountUpAndAreNeverReused) {
    auto first = std::make_shared<CPortControl>();
    auto second = std::make_shared<CPortControl>();
    const uint64_t a = RegisterInstance(first, u"pipe://QK/KVRPRT001");
    const uint64_t b = RegisterInstance(second, nullptr);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(FindInstance(a), first);
    EXPECT_EQ(FindInstance(b), second);
    UnregisterInstance(a);
    UnregisterInstance(b);
    UnregisterInstance(b);  // nothing left to remove
    EXPECT_EQ(FindInstance(a), nullptr);
    const uint64_t c = RegisterInstance(first, u"x");
    EXPECT_EQ(c, b + 1);
    UnregisterInstance(c);
    EXPECT_EQ(FindInstance(0), nullptr);
}

TEST(InstanceRegistryTest, FoundInstanceOutlivesItsRecord) {
    std::weak_ptr<CPortControl> watch;
    std::shared_ptr<CPortControl> found;
    {
        auto instance = std::make_shared<CPortControl>();
        watch = instance;
        const uint64_t handle = RegisterInstance(instance, u"n");
        found = FindInstance(handle);
        UnregisterInstance(handle);
    }
    EXPECT_FALSE(watch.expired());
    found.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(InstanceRegistryTest, RefreshSkipsInstancesWithoutGate) {
    const uint32_t registered = RegisteredInstanceCount();
    auto instance = std::make_shared<CPortControl>();
    const uint64_t handle = RegisterInstance(instance, u"pipe://QK/KVRPRT001");
    const long owners = instance.use_count();
    RefreshInstancesOnPort(u"KVRPRT001");
    RefreshInstancesOnPort(nullptr);
    // The instance was passed over and given back: still registered, still without a gate, and
    // no reference of the refresh is left on it.
    EXPECT_EQ(FindInstance(handle), instance);
    EXPECT_EQ(instance->GetGate(), nullptr);
    EXPECT_EQ(instance.use_count(), owners);
    EXPECT_EQ(RegisteredInstanceCount(), registered + 1);
    UnregisterInstance(handle);
    EXPECT_EQ(instance.use_count(), owners - 1);
}

TEST(FeatureTableTest, OverwritesByExactNameAndIgnoresTheEntryAfterTheLast) {
    ClearFeatureTableForTest();
    StoreFeature(u"pipe://QK/KVRPRT001", 1);
    StoreFeature(u"pipe://QK/KVRPRT001", 3);
    EXPECT_EQ(GetPortFeature(u"pipe://QK/KVRPRT001"), 3u);
    EXPECT_EQ(GetPortFeature(u"pipe://qk/KVRPRT001"), 0u);
    EXPECT_EQ(GetPortFeature(u"pipe://QK/KVRPRT00"), 0u);
    for (size_t i = 1; i < kFeatureTableSize; ++i) {
        const std::string digits = std::to_string(i);
        std::u16string name = u"port" + std::u16string(digits.begin(), digits.end());
        StoreFeature(name.c_str(), uint32_t(i));
    }
    EXPECT_EQ(GetPortFeature(u"port1023"), 1023u);
    StoreFeature(u"one too many", 1);
    EXPECT_EQ(GetPortFeature(u"one too many"), 0u);
    // A full table still takes new values for names it holds.
    StoreFeature(u"port5", 9);
    EXPECT_EQ(GetPortFeature(u"port5"), 9u);
    ClearFeatureTableForTest();
}

TEST(DispatcherSlotTest, FirstUseCreatesLastReleaseDestroys) {
    ASSERT_EQ(DispatcherUseCount(), 0u);
    EXPECT_EQ(CurrentDispatcher(), nullptr);
    std::weak_ptr<CInputOutputControl> first = AcquireDispatcherUse();
    EXPECT_EQ(AcquireDispatcherUse(), first.lock());
    EXPECT_EQ(DispatcherUseCount(), 2u);
    ReleaseDispatcherUse();
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(CurrentDispatcher(), first.lock());
    ReleaseDispatcherUse();
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(CurrentDispatcher(), nullptr);
    ReleaseDispatcherUse();  // nothing to give back
    EXPECT_EQ(DispatcherUseCount(), 0u);
    std::weak_ptr<CInputOutputControl> second = AcquireDispatcherUse();
    EXPECT_FALSE(second.expired());
    ReleaseDispatcherUse();
}

// The dispatcher's own users take their references through weak_from_this (the configuration
// watcher, the managers' host, the device check's threads): the process's dispatcher must be
// found shared through itself, or those references hold nothing and a thread abandoned at the
// last Close returns into a destroyed dispatcher.
TEST(DispatcherSlotTest, TheProcessDispatcherIsFoundSharedThroughItself) {
    ASSERT_EQ(DispatcherUseCount(), 0u);
    std::shared_ptr<CInputOutputControl> dispatcher = AcquireDispatcherUse();
    ASSERT_TRUE(dispatcher);
    std::shared_ptr<CInputOutputControl> itself = dispatcher->weak_from_this().lock();
    ManagerHost host = MakeDispatcherHost(dispatcher.get());
    const std::weak_ptr<CInputOutputControl> watch = dispatcher;
    ReleaseDispatcherUse();
    EXPECT_EQ(itself, dispatcher);
    EXPECT_EQ(host.keepAlive, dispatcher) << "the managers' host holds the dispatcher";
    dispatcher.reset();
    itself.reset();
    EXPECT_FALSE(watch.expired()) << "the host alone keeps it after the last use went";
    host.keepAlive.reset();
    EXPECT_TRUE(watch.expired());
}
