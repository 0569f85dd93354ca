// The busy retry of every call into the two outside service libraries: while the answer is one of
// the two busy codes, wait 1 ms and call again, ten calls at most; the last answer is returned.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "service/service_library.h"

namespace qvx {

constexpr int kBusyRetryCalls = 10;
constexpr uint32_t kBusyRetryDelayMs = 1;

inline bool IsServiceBusy(uint32_t result) {
    return result == kSvtBusy || result == kSvtBusyAlt;
}

// call() makes one call and returns its result. It should read the entry-point pointer itself
// every time, so that a table cleared in between is noticed rather than jumped through.
template <typename Call>
uint32_t CallWithBusyRetry(Call&& call) {
    uint32_t result = call();
    for (int calls = 1; calls < kBusyRetryCalls && IsServiceBusy(result); ++calls) {
        Sleep(kBusyRetryDelayMs);
        result = call();
    }
    return result;
}

}  // namespace qvx
