// A manager host that records what the managers hand to the rest of the instance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/sync.h"
#include "platform/wide.h"
#include "response/manager_host.h"
#include "response/recorder.h"

namespace qvx::test {

// The callbacks are static and get the object back through the context pointer, so a TestHost must
// outlive every thread that may still call it. They may run on the manager's threads while a test
// reads the results, hence the atomics and the mutex.
class TestHost {
  public:
    TestHost() {
        host.context = this;
        host.dispatchEvent = &Dispatch;
        host.sendAckByte = &Ack;
        host.customizeStatus = &Customize;
        host.registerService = &Register;
        host.unregisterService = &Unregister;
        host.hasBinding = [](void*, uint64_t) { return true; };
        host.triggerDeviceCheck = [](void* c, uint64_t) { static_cast<TestHost*>(c)->triggered++; };
        host.nullSend = [](void* c, uint64_t, uint32_t timeout) {
            static_cast<TestHost*>(c)->nullSendTimeout = timeout;
        };
        host.readNumberProperty = &ReadNumber;
        host.instanceExists = [](void*, uint64_t) { return true; };
        host.markDeviceCheckDue = [](void* c, uint64_t) {
            TestHost* self = static_cast<TestHost*>(c);
            self->checkDue++;
            return self->checkStatus;
        };
    }

    // Deliveries of this kind wait until Release (the first one also announces that it started).
    // Blocking again starts over: the next such delivery waits for the next Release.
    void BlockKind(uint32_t kind) {
        // A delivery held by an earlier block must have left its wait by now, because clearing
        // released would hold it again.
        std::lock_guard<std::mutex> guard(mutex);
        blockedKind = kind;
        blockedEntered = false;
        released = false;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(mutex);
        // released stays true and blockedKind stays set, so later deliveries of that kind pass
        // without waiting until BlockKind is called again.
        released = true;
        changed.notify_all();
    }
    bool WaitBlocked(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> guard(mutex);
        // The flag is tested before waiting, so a delivery that blocked before this call counts as
        // well. A time-out returns false.
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return blockedEntered; });
    }
    void SetProperty(const std::u16string& key, uint32_t value) {
        std::lock_guard<std::mutex> guard(mutex);
        properties[key] = value;
    }

    // Records an event only after any block has ended, so a held delivery is not yet in events.
    // The done event is set last: whoever waits for it finds the entry already recorded.
    static void Dispatch(void* c, uint32_t kind, const void* data, uint32_t size, uint64_t handle,
                         Handle* done) {
        TestHost* self = static_cast<TestHost*>(c);
        self->lastHandle = handle;
        if (kind == self->blockedKind.load()) {
            std::unique_lock<std::mutex> guard(self->mutex);
            self->blockedEntered = true;
            self->changed.notify_all();
            // The wait gives up the mutex, so Release and the property calls can still run while a
            // delivery is held.
            self->changed.wait(guard, [&] { return self->released; });
        }
        self->events.Add(kind, data, size);
        if (done != nullptr && *done != kNullHandle)
            SetEvent(*done);
    }
    static void Ack(void* c, uint64_t, uint8_t byte) {
        static_cast<TestHost*>(c)->acks.Add(kAckKind, &byte, 1);
    }
    // A result of 0 leaves both outputs untouched. Otherwise the top byte is cleared in place
    // before the XOR, so both outputs show it: 0x12345678 with customizeXor 0xFF gives received
    // 0x00345678 and customised 0x00345687.
    static uint32_t Customize(void* c, uint64_t, uint32_t* received, uint32_t* customised) {
        TestHost* self = static_cast<TestHost*>(c);
        if (self->customizeResult == 0)
            return 0;
        if (self->clearFourthByte)
            *received &= 0x00FFFFFF;
        *customised = *received ^ self->customizeXor;
        return self->customizeResult;
    }
    // Keeps only the context for each kind, and a second registration of a kind replaces the
    // first. The callback is dropped.
    static void Register(void* c, uint64_t, uint32_t kind, ServiceCallback, void* context) {
        TestHost* self = static_cast<TestHost*>(c);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->registered[kind] = context;
    }
    static void Unregister(void* c, uint64_t, uint32_t kind) {
        TestHost* self = static_cast<TestHost*>(c);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->registered.erase(kind);
        // Counts calls, including one for a kind that was not registered.
        self->unregistered++;
    }
    // A key that no test has set returns false and leaves value as it was, which is how tests
    // reach a manager's default.
    static bool ReadNumber(void* c, uint64_t, const QvxChar* key, uint32_t* value) {
        TestHost* self = static_cast<TestHost*>(c);
        std::lock_guard<std::mutex> guard(self->mutex);
        auto found = self->properties.find(key);
        if (found == self->properties.end())
            return false;
        *value = found->second;
        return true;
    }

    ManagerHost host;
    Recorder events;
    Recorder acks;
    std::atomic<uint32_t> customizeResult{0};
    std::atomic<bool> clearFourthByte{false};
    uint32_t customizeXor = 0;
    // Atomic because Dispatch compares it before taking the mutex.
    std::atomic<uint32_t> blockedKind{0};
    std::atomic<uint64_t> lastHandle{0};
    std::atomic<int> triggered{0};
    std::atomic<uint32_t> nullSendTimeout{0};
    std::atomic<int> checkDue{0};
    std::atomic<int> unregistered{0};
    CStatusManager* checkStatus = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool blockedEntered = false;
    bool released = false;
    std::map<uint32_t, void*> registered;
    std::map<std::u16string, uint32_t> properties;
};

}  // namespace qvx::test
