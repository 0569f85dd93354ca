// A thread-safe record of what a component handed out (events and acknowledgement bytes), in the
// order it happened, with a bounded wait for a number of entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qvx::test {

struct Entry {
    uint32_t kind;  // event kind, or kAckKind for an acknowledgement byte
    std::vector<uint8_t> bytes;
    bool operator==(const Entry&) const = default;
};

constexpr uint32_t kAckKind = 0xACC;

inline std::vector<uint8_t> U32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
inline std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        auto b = U32(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}
inline std::vector<uint8_t> Chars16(std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> out;
    for (uint16_t v : values) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}
inline std::vector<uint8_t> Bytes(const std::string& text, bool withZero = false) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if (withZero)
        out.push_back(0);
    return out;
}
inline std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Recorder {
  public:
    void Add(uint32_t kind, const void* data, uint32_t size) {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        entries_.push_back({kind, std::vector<uint8_t>(p, p + (p != nullptr ? size : 0))});
        changed_.notify_all();
    }
    // True when at least count entries arrived within timeoutMs (real milliseconds).
    bool WaitFor(size_t count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return entries_.size() >= count; });
    }
    // True when an entry of this kind arrived within timeoutMs.
    bool WaitForKind(uint32_t kind, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Entry& e : entries_)
                if (e.kind == kind)
                    return true;
            return false;
        });
    }
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }
    std::vector<Entry> OfKinds(std::initializer_list<uint32_t> kinds) {
        std::vector<Entry> out;
        for (const Entry& e : Entries())
            for (uint32_t k : kinds)
                if (e.kind == k)
                    out.push_back(e);
        return out;
    }
    size_t Size() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

}  // namespace qvx::test

// Readable failures: kind in hex and the bytes.
#include <ostream>
namespace qvx::test {
inline std::ostream& operator<<(std::ostream& out, const Entry& e) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%05X:", e.kind);
    out << buf;
    for (uint8_t b : e.bytes) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        out << buf;
    }
    return out;
}
}  // namespace qvx::test
