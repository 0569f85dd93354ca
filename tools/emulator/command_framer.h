// Cuts the byte stream that arrives from the host into units the printer executes: runs of print
// data, single control bytes and complete commands with all their parameters and data. It works
// incrementally, so a command may arrive in any number of pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// kFactory: a factory mode command (the configured three-byte prefix, then six bytes).
enum class UnitKind { kText, kIgnored, kControl, kCommand, kFactory };

struct PrinterUnit {
    UnitKind kind = UnitKind::kIgnored;
    const uint8_t* bytes = nullptr;  // valid only during the callback
    size_t stored = 0;               // bytes available in 'bytes'
    uint64_t length = 0;             // the unit's full length (more than stored for huge data)
};

class CCommandFramer {
  public:
    using UnitSink = std::function<void(const PrinterUnit&)>;

    explicit CCommandFramer(UnitSink sink) : sink(std::move(sink)) {}
    virtual ~CCommandFramer() = default;

    // Three bytes that begin a factory mode command; recognised only when the first is a command
    // prefix byte (10h, 1Bh, 1Ch, 1Dh, 1Fh), so that print data is never taken for one.
    void SetFactoryPrefix(const std::string& prefix);
    static bool UsableFactoryPrefix(const std::string& prefix);

    void Feed(const uint8_t* data, size_t size);
    // True while a command has started but not all of its bytes have arrived.
    bool HasPending() const { return !pending.empty() || skipRemaining != 0; }
    // Gives up the command in progress (the host stopped in the middle of it).
    void Abandon();

    uint64_t UnknownCommands() const { return unknownCommands; }
    uint64_t AbandonedCommands() const { return abandonedCommands; }

    // Largest part of one command that is kept; the rest of a huge command is consumed unseen.
    static constexpr size_t kStoreLimit = 1 << 20;

  private:
    enum class Outcome { kComplete, kNeedMore, kKnownTotal, kUnknown };
    struct Framing {
        Outcome outcome;
        uint64_t length;  // complete or known total length, or bytes to skip when unknown
        UnitKind kind = UnitKind::kCommand;
    };

    Framing FrameCommand(const uint8_t* p, size_t n) const;
    static Framing FrameStandard(const uint8_t* p, size_t n);
    void FeedFresh(const uint8_t* data, size_t size);
    void Emit(UnitKind kind, const uint8_t* bytes, size_t stored, uint64_t length);
    void DropUnknownPending();

    UnitSink sink;
    std::vector<uint8_t> pending;
    uint64_t skipRemaining = 0;
    uint64_t pendingLength = 0;
    UnitKind pendingKind = UnitKind::kCommand;
    std::string factoryPrefix;
    uint64_t unknownCommands = 0;
    uint64_t abandonedCommands = 0;
};
