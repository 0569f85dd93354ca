// The status events of one port instance that wait for delivery, bounded whatever the traffic.
//
// Two kinds of event share the queue. Status news (power 0x60001, readiness 0x40002, connection
// 0x10003 and the others) come at the device's pace and are what every client waits for.
// Client notices (0x10002) come with every Lock and Unlock of every other client of the device,
// and a busy port makes thousands a second. So:
// - news go first: a notice is only delivered when no news waits; among themselves news keep
//   their posting order, and so do notices;
// - a notice that carries nothing new replaces the one still waiting: a lock change (a notice of
//   one value) replaces the waiting lock change, since only the latest lock state matters to its
//   receivers, and a notice replaces a waiting one with the same bytes;
// - the records that the device check exchanges (first value 100, a request for status data, and
//   101, the status data) are never dropped for room; when the notices reach their limit the
//   oldest other notice makes room (and, only when nothing but such records waits, the oldest);
// - news are dropped for room only when a later event of the same kind waits behind them, so the
//   latest state of every kind is always delivered.
// Not thread-safe: the status manager holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "response/status_event_data.h"

namespace qvx {

class CStatusEventQueue {
  public:
    static constexpr size_t kNewsLimit = 256;
    static constexpr size_t kNoticeLimit = 64;
    static constexpr uint32_t kNoticeCode = 0x10002;
    static constexpr uint32_t kRequestRecord = 100;
    static constexpr uint32_t kDataRecord = 101;

    CStatusEventQueue() = default;
    virtual ~CStatusEventQueue() = default;
    CStatusEventQueue(const CStatusEventQueue&) = delete;
    CStatusEventQueue& operator=(const CStatusEventQueue&) = delete;

    // Takes ownership of payload; null is ignored.
    void Push(uint32_t code, std::unique_ptr<CStatusEventData> payload);
    // The next event to deliver, removed from the queue. False when none waits.
    bool TakeNext(uint32_t* code, std::unique_ptr<CStatusEventData>* payload);
    bool Empty() const { return news_.empty() && notices_.empty(); }
    size_t Size() const { return news_.size() + notices_.size(); }
    void Clear();

  private:
    struct Entry {
        uint32_t code;
        std::unique_ptr<CStatusEventData> payload;
    };
    void PushNews(Entry entry);
    void PushNotice(Entry entry);

    std::list<Entry> news_;
    std::list<Entry> notices_;
};

}  // namespace qvx
