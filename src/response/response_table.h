// The device's response formats: one row per shape that the device may send back, matched in
// table order against the front of the receive buffer.
#pragma once

#include <cstdint>

namespace qvx {

// Flags of a row.
constexpr uint32_t kStripModeMask = 0x0003;  // 1 drop the header, 2 drop the zero, 3 both
constexpr uint32_t kStripHeader = 0x0001;
constexpr uint32_t kStripTerminator = 0x0002;
constexpr uint32_t kFlagEmpty = 0x0004;
constexpr uint32_t kFlagStatusBits = 0x0008;
constexpr uint32_t kFlagNumber = 0x0010;
constexpr uint32_t kFlagText = 0x0020;
constexpr uint32_t kFlagList = 0x0040;
constexpr uint32_t kFlagCountedList = 0x0080;
constexpr uint32_t kFlagMultiBlock = 0x0100;
constexpr uint32_t kFlagAcknowledge = 0x1000;
constexpr uint32_t kFlagStatusResponse = 0x2000;

// Events of the parser beyond the rows' own codes.
constexpr uint32_t kEventRawVariantBit = 0x100;     // code + 0x100: the whole unconverted response
constexpr uint32_t kEventStatusResponse = 0x501FE;  // after a row with kFlagStatusResponse
constexpr uint32_t kEventOtherResponse = 0x501FF;   // after every other recognised response
constexpr uint32_t kEventUnknownByte = 0x501FC;     // one byte that matched no row in time
constexpr uint32_t kEventIncomplete = 0x501FD;      // everything stored when a response stalled

constexpr uint8_t kAckByte = 0x06;
constexpr uint8_t kBlockAckByte = 0x81;

struct ResponseDefinition {
    uint32_t eventCode;          // 0 ends the table
    uint32_t headerLength;       // 1 to 4 leading bytes compared
    uint32_t headerValue;        // leading bytes as a little-endian number
    uint32_t headerMask;         // (header & headerMask) == headerValue
    uint32_t fixedLength;        // 0: ends with the first zero byte; else total or uncounted part
    uint32_t lengthFieldOffset;  // offset of the little-endian length field
    uint32_t lengthFieldSize;    // 0 when there is no length field
    uint32_t flags;
};

// 109 rows followed by a terminating row whose eventCode is 0.
extern const ResponseDefinition ResponseTable[];
constexpr uint32_t kResponseTableRows = 109;

}  // namespace qvx
