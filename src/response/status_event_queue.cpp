#include "response/status_event_queue.h"

#include <cstring>
#include <utility>

namespace qvx {
namespace {

uint32_t FirstValue(const CStatusEventData& payload) {
    uint32_t value = 0;
    if (payload.Length() >= 4)
        std::memcpy(&value, payload.Data(), 4);  // values are little-endian, as is every host here
    return value;
}

// A lock change, or a single relayed value: one 32-bit value.
bool IsLockChange(const CStatusEventData& payload) {
    return payload.Length() < 8;
}

bool IsCheckRecord(const CStatusEventData& payload) {
    if (IsLockChange(payload))
        return false;
    const uint32_t first = FirstValue(payload);
    return first == CStatusEventQueue::kRequestRecord || first == CStatusEventQueue::kDataRecord;
}

bool SameBytes(const CStatusEventData& a, const CStatusEventData& b) {
    return a.Length() == b.Length() && (a.Length() == 0 || std::memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

// Whether a waiting notice says nothing that the newer one does not say too.
bool Supersedes(const CStatusEventData& newer, const CStatusEventData& waiting) {
    return (IsLockChange(newer) && IsLockChange(waiting)) || SameBytes(newer, waiting);
}

}  // namespace

void CStatusEventQueue::Push(uint32_t code, std::unique_ptr<CStatusEventData> payload) {
    if (!payload)
        return;
    Entry entry{code, std::move(payload)};
    if (code == kNoticeCode)
        PushNotice(std::move(entry));
    else
        PushNews(std::move(entry));
}

void CStatusEventQueue::PushNews(Entry entry) {
    if (news_.size() >= kNewsLimit) {
        // The oldest event that a later one of its kind makes stale.
        for (auto it = news_.begin(); it != news_.end(); ++it) {
            bool stale = entry.code == it->code;
            for (auto later = std::next(it); !stale && later != news_.end(); ++later)
                stale = later->code == it->code;
            if (stale) {
                news_.erase(it);
                break;
            }
        }
    }
    news_.push_back(std::move(entry));
}

void CStatusEventQueue::PushNotice(Entry entry) {
    for (auto it = notices_.begin(); it != notices_.end(); ++it) {
        if (Supersedes(*entry.payload, *it->payload)) {
            notices_.erase(it);
            break;  // at most one can wait: every push removes the one it supersedes
        }
    }
    if (notices_.size() >= kNoticeLimit) {
        auto victim = notices_.begin();
        for (auto it = notices_.begin(); it != notices_.end(); ++it) {
            if (!IsCheckRecord(*it->payload)) {
                victim = it;
                break;
            }
        }
        notices_.erase(victim);
    }
    notices_.push_back(std::move(entry));
}

bool CStatusEventQueue::TakeNext(uint32_t* code, std::unique_ptr<CStatusEventData>* payload) {
    std::list<Entry>& from = !news_.empty() ? news_ : notices_;
    if (from.empty())
        return false;
    *code = from.front().code;
    *payload = std::move(from.front().payload);
    from.pop_front();
    return true;
}

void CStatusEventQueue::Clear() {
    news_.clear();
    notices_.clear();
}

}  // namespace qvx
