// CAnalyseCommand: cuts outgoing print data into units at printer command boundaries.
//
// A unit is one byte of print data, one single-byte control command, or one whole multi-byte
// command with all its parameters and data. The analyser is a pure step: it holds no lock,
// allocates nothing and looks at each byte once. A command that does not end inside the bytes
// given keeps its state, so the next call continues it with the following bytes, and the
// analyser knows how many bytes the command still needs (the owed count): the send engine uses
// that count to complete a command that a job left unfinished.
#pragma once

#include <cstdint>

namespace qvx {

class CAnalyseCommand {
  public:
    // Results of Analyse.
    static constexpr int kUnitDelimited = 0;  // a unit ended, or a continued command got more bytes
    static constexpr int kNothingDone = 1;    // bytes, count or an output missing
    static constexpr int kUnfinished = 2;     // every byte given belongs to an unfinished unit
    static constexpr int kUnrecognised = 3;   // an unknown command; its bytes form a unit of their own
    // Unit types.
    static constexpr uint32_t kTypePlain = 0;
    static constexpr uint32_t kTypeSheetWait = 1;  // ESC c 0 m that makes the device wait for a sheet
    static constexpr uint32_t kTypePageEnd = 2;    // ETB (17h): not sent, a page mark instead
    // Marker values of the owed count while the total length of a command is not known yet.
    static constexpr uint32_t kOwedLoneDle = 9;
    static constexpr uint32_t kOwedDleParameter = 8;
    static constexpr uint32_t kOwedParameter = 0x10000;

    CAnalyseCommand() { Reset(); }
    virtual ~CAnalyseCommand() = default;

    // One unit from the start of bytes. type receives the unit's type, consumed the number of
    // the given bytes that belong to it, next where the following unit starts (null when the
    // bytes are used up). A unit that began in an earlier call counts only this call's bytes.
    int Analyse(const uint8_t* bytes, uint32_t count, uint32_t* type, uint32_t* consumed,
                const uint8_t** next);
    // Whole units from the start of bytes until one of type 1 or 2 ends (it is included) or the
    // bytes end: what the send engine turns into one chunk. Returns the bytes consumed; type
    // receives the type of the unit that ended the run, 0 when the bytes ran out first.
    uint32_t CutChunk(const uint8_t* bytes, uint32_t count, uint32_t* type);
    void Reset();

    // Bytes the command in progress still needs (or a marker value); 0 when none is in progress.
    uint32_t GetOwed() const { return prefix == -1 ? 0 : owed; }
    bool InCommand() const { return prefix != -1; }
    // The prefix and command byte of the command in progress, -1 when not yet known.
    int GetPrefix() const { return prefix; }
    int GetCommandByte() const;

    static bool IsPrefixByte(uint8_t byte);
    static bool IsControlByte(uint8_t byte);

  private:
    struct Cursor;
    int RunRule(Cursor& at);
    int Unfinished(Cursor& at);
    int Complete(Cursor& at);
    int Unrecognised(Cursor& at);
    int PassData(Cursor& at, uint64_t length);
    int ToNul(Cursor& at);
    bool ReadParam(Cursor& at, int slot);
    bool ReadSelector(Cursor& at);

    static constexpr uint16_t kUnread = 0xFFFF;

    int16_t prefix;
    int16_t commandIndex;
    uint16_t selector;
    uint32_t owed;
    uint32_t continuing;
    // ESC &: y, the current character code, the last character code, the current width x.
    uint16_t charParams[4];
    // Data bytes still to pass inside the current element of ESC & or FS q. 64 bits: one FS q
    // image may hold up to 65535 x 65535 x 8 bytes.
    uint64_t remaining;
    uint16_t params[14];
    // FS q: images still to come; GS C ;: semicolons still to pass.
    uint32_t elementsLeft;
};

}  // namespace qvx
