// Reader of the model database file: every stored byte is the negation modulo 256 of one
// character code, so decoding gives one character (0 to 255) per byte.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

// Bigger files are refused: a model database is a few hundred kilobytes, and a file of
// gigabytes would need three times its size in memory while every query of the port waits.
constexpr uint64_t kMaxModelDatabaseBytes = 64ull * 1024 * 1024;

class CEncrypt {
  public:
    CEncrypt() = default;
    virtual ~CEncrypt();
    CEncrypt(const CEncrypt&) = delete;
    CEncrypt& operator=(const CEncrypt&) = delete;

    void SetPath(const QvxChar* fullPath);
    const QvxChar* GetPath() const { return path; }

    // Reads the whole file and decodes it. False when it cannot be opened or read, is larger
    // than kMaxModelDatabaseBytes, or memory runs out; the buffers are then empty.
    bool Load();
    // The decoded text, zero-terminated, and its length up to the first zero character.
    const QvxChar* GetText() const { return text; }
    uint32_t GetTextLength() const { return textLength; }

    // The codec itself, shared with the database tool.
    static uint8_t EncodeByte(uint8_t plain) { return static_cast<uint8_t>(256 - plain); }
    static QvxChar DecodeByte(uint8_t stored) {
        return static_cast<QvxChar>(static_cast<uint8_t>(256 - stored));
    }

  private:
    void Release();

    uint8_t* raw = nullptr;
    QvxChar* text = nullptr;
    QvxChar path[kMaxPath] = {};
    uint32_t rawSize = 0;
    uint32_t textLength = 0;
};

}  // namespace qvx
