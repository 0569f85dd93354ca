/*
 * Keeps two process-wide tables, each behind a lock of its own: a linked list that leads from a
 * handle to its port instance, and a fixed array of feature values keyed by port name. Lookups
 * hand out a shared pointer, so an instance can outlive its record while a caller still uses it.
 * Destroying an instance and refreshing connections happen after the list lock is released. The
 * feature array fills from the front without gaps, so a search can end at the first empty name.
 */
#include "interface/instance_registry.h"

#include <new>
#include <vector>

#include "interface/gate.h"
#include "interface/port_control.h"
#include "platform/sync.h"
#include "platform/wide.h"

namespace qvx {
namespace {

constexpr size_t kMaxRefreshedInstances = 999;

// Never destroyed: threads of handles still open when the process exits may still look up.
CriticalSection& RegistryLock() {
    static CriticalSection* lock = new CriticalSection;
    return *lock;
}

InstanceRecord* gHead = nullptr;
// Never lowered or reset: a handle value is not given out twice while the library stays loaded.
uint32_t gNextHandle = 1;

struct FeatureEntry {
    QvxChar portName[kMaxPath];
    uint32_t value;
};

// A lock of its own, so that a SelectFeature running while an Open reads the table never shows a
// half-written name.
CriticalSection& FeatureLock() {
    static CriticalSection* lock = new CriticalSection;
    return *lock;
}
FeatureEntry gFeatures[kFeatureTableSize];

}  // namespace

uint64_t RegisterInstance(std::shared_ptr<CPortControl> instance, const QvxChar* portName) {
    ScopedLock hold(RegistryLock());
    auto* record = new (std::nothrow) InstanceRecord;
    if (record == nullptr)
        return 0;
    record->handle = gNextHandle;
    record->instance = std::move(instance);
    WideCopy(record->portName, kMaxPath, portName);
    InstanceRecord** tail = &gHead;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = record;
    // Advanced only once the record is linked, so a failed allocation uses up no handle. Counting
    // starts at 1, which leaves 0 free to mean failure.
    gNextHandle = gNextHandle + 1;
    return record->handle;
}

void UnregisterInstance(uint64_t handle) {
    // Declared before the lock and so destroyed after it: if this was the last reference, the
    // instance's destructor, which stops its send engine, runs while other threads can use the
    // registry.
    std::shared_ptr<CPortControl> released;  // dropped outside the lock
    ScopedLock hold(RegistryLock());
    for (InstanceRecord** link = &gHead; *link != nullptr; link = &(*link)->next) {
        if ((*link)->handle == handle) {
            InstanceRecord* record = *link;
            *link = record->next;
            released = std::move(record->instance);
            delete record;
            return;
        }
    }
}

std::shared_ptr<CPortControl> FindInstance(uint64_t handle) {
    ScopedLock hold(RegistryLock());
    for (InstanceRecord* record = gHead; record != nullptr; record = record->next) {
        if (record->handle == handle)
            return record->instance;
    }
    return nullptr;
}

void RefreshInstancesOnPort(const QvxChar* portName) {
    if (portName == nullptr)
        return;
    std::vector<std::shared_ptr<CPortControl>> found;
    {
        ScopedLock hold(RegistryLock());
        for (InstanceRecord* record = gHead; record != nullptr && found.size() < kMaxRefreshedInstances;
             record = record->next) {
            // A substring is enough: "COM1" also picks up a port named "COM10".
            if (WideFind(record->portName, portName) != nullptr)
                found.push_back(record->instance);
        }
    }
    for (const auto& instance : found) {
        if (instance && instance->GetGate() != nullptr)
            instance->GetGate()->RefreshConnection();
    }
}

uint32_t RegisteredInstanceCount() {
    ScopedLock hold(RegistryLock());
    uint32_t count = 0;
    for (InstanceRecord* record = gHead; record != nullptr; record = record->next)
        ++count;
    return count;
}

// Another registration can take this value as soon as the lock is released, so it reserves
// nothing.
uint64_t PeekNextHandle() {
    ScopedLock hold(RegistryLock());
    return gNextHandle;
}

void StoreFeature(const QvxChar* portName, uint32_t value) {
    ScopedLock hold(FeatureLock());
    for (FeatureEntry& entry : gFeatures) {
        // An empty name ends the used part, so no later entry can hold this name. If all entries
        // carry other names, the value is dropped without a report.
        if (entry.portName[0] == 0 || WideCompare(entry.portName, portName) == 0) {
            WideCopy(entry.portName, kMaxPath, portName);
            entry.value = value;
            return;
        }
    }
}

uint32_t GetPortFeature(const QvxChar* portName) {
    if (portName == nullptr)
        return 0;
    ScopedLock hold(FeatureLock());
    for (const FeatureEntry& entry : gFeatures) {
        if (entry.portName[0] == 0)
            break;
        if (WideCompare(entry.portName, portName) == 0)
            return entry.value;
    }
    return 0;
}

void ClearFeatureTableForTest() {
    ScopedLock hold(FeatureLock());
    for (FeatureEntry& entry : gFeatures) {
        entry.portName[0] = 0;
        entry.value = 0;
    }
}

}  // namespace qvx
