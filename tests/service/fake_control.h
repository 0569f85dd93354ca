// Control blocks of the programmable service and port setup libraries that the binding tests load
// through the library's real loading code. A test reaches them through the exported functions
// FakeSvt_Control / FakePs_Control of the loaded module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct FakeSvtControl {
    std::atomic<uint32_t> busyCode{0x20000004u};

    std::atomic<uint32_t> initializeResult{0};
    std::atomic<uint32_t> initializeCalls{0};
    std::atomic<uint32_t> terminateCalls{0};

    std::atomic<uint32_t> openBusyAnswers{0};  // busy answers before the real one
    std::atomic<uint32_t> openResult{0};
    std::atomic<uint32_t> openCalls{0};
    std::atomic<uint64_t> openHandle{0x1234567890ull};

    std::atomic<uint32_t> closeResult{0};
    std::atomic<uint32_t> closeCalls{0};

    std::atomic<uint32_t> lockResult{0};
    std::atomic<uint32_t> lockCalls{0};
    std::atomic<uint32_t> unlockPendingAnswers{0};  // 0x8000000c answers before 0
    std::atomic<uint32_t> unlockCalls{0};

    std::atomic<uint32_t> propertyBusyAnswers{0};  // busy answers of Get/SetProperty before the real one
    std::atomic<uint32_t> getPropertyCalls{0};
    std::atomic<uint32_t> setPropertyCalls{0};
    std::atomic<uint64_t> lockConfirmedValue{1};  // what property 7 reads

    std::atomic<uint32_t> extendCalls{0};
    std::atomic<uint32_t> cancelCalls{0};

    std::mutex mutex;
    std::condition_variable changed;
    // Arguments seen, for checking argument order.
    std::u16string openRemote, openDevice, openClient;
    uint32_t openMode = 0;
    uint64_t lastHandle = 0;
    std::vector<uint32_t> lastArguments;  // of the last ExtendFunction / SetProperty / CancelOperation
    std::vector<uint32_t> runningSends;   // ids of SVT_Send calls that block now
    std::vector<uint32_t> cancelledIds;   // ids given to SVT_CancelOperation, in order
    uint32_t sendSentCount = 7;           // what a send reports as sent
};

// One scripted answer of SVT_EnumPortName: result and count written back; withNames copies the
// current port list (bounded by the count passed in) when a buffer was given.
struct FakeEnumAnswer {
    uint32_t result;
    uint32_t count;
    bool withNames;
};

struct FakePsValue {
    int type = 0;  // 1 number, 2 text, 3 bytes
    uint32_t number = 0;
    std::u16string text;
    std::vector<uint8_t> bytes;
};

struct FakePsControl {
    std::mutex mutex;
    uint32_t busyCode = 0x20000004u;
    uint32_t busyAnswers = 0;  // the next calls (of any value entry point) answer busy
    uint32_t calls = 0;        // calls of the value entry points
    // "remote|device|#n" for configuration value n, "remote|device|name" for custom values.
    std::map<std::u16string, FakePsValue> values;
    std::vector<std::u16string> accessedNames;  // custom value names in call order

    std::deque<FakeEnumAnswer> enumScript;  // empty: answer from the port list
    std::vector<std::u16string> ports{u"KVRPRT001", u"KVRPRT002"};
    std::vector<uint32_t> enumCountsIn;  // count passed in, per call
};
