// The process-wide state behind the exports: the instance registry (handle to port instance), the
// handle counter and the feature table.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace qvx {

class CPortControl;

// Registry records share ownership of their instance with the callers that found it, so that an
// instance found by one thread is not destroyed under it by a Close on another; the instance's
// components are still given up by its Stop.
struct InstanceRecord {
    uint64_t handle = 0;
    std::shared_ptr<CPortControl> instance;
    QvxChar portName[kMaxPath] = {};
    InstanceRecord* next = nullptr;
};

// The new handle, or 0 when no record could be allocated.
uint64_t RegisterInstance(std::shared_ptr<CPortControl> instance, const QvxChar* portName);
void UnregisterInstance(uint64_t handle);
std::shared_ptr<CPortControl> FindInstance(uint64_t handle);
// Lets the gate of every instance whose port name contains portName re-evaluate its connection.
void RefreshInstancesOnPort(const QvxChar* portName);
// Number of registered handles (for diagnostics and tests).
uint32_t RegisteredInstanceCount();
// The value that the next registration will take as its handle.
uint64_t PeekNextHandle();

constexpr size_t kFeatureTableSize = 1024;
// Stores feature bits for a port name (first free entry or the entry of the same name).
void StoreFeature(const QvxChar* portName, uint32_t value);
uint32_t GetPortFeature(const QvxChar* portName);
// Empties the feature table (for tests that need a fresh process state).
void ClearFeatureTableForTest();

}  // namespace qvx
