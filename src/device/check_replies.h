// The byte-level decisions of the device check: what a reply of the device means and what the
// check sends next. Pure functions over the reply bytes, so that they are tested (and fuzzed)
// without a device; every one checks the length it is given before it reads a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvx {

// The real-time status items of the offline-state record, in record order.
struct OfflineItem {
    uint8_t n;
    uint8_t a;
};
constexpr size_t kOfflineItemCount = 13;
extern const OfflineItem kOfflineItems[kOfflineItemCount];
// Items whose answer asks for a later retry of the whole check ((0,2) and (7,1)).
bool OfflineItemAsksRetry(size_t index);

// Automatic status bytes without an error (byte 1 & 2Ch) and not offline (byte 0 & 08h): a check
// that is due may run. size counts the bytes present.
bool StatusAllowsCheck(const uint8_t* status, uint32_t size);
// Automatic status bytes that report a device error (byte 1 & 2Ch).
bool StatusReportsError(const uint8_t* status, uint32_t size);

// The error status reply (DLE EOT 3): exactly one byte with a bit of 0Ch set (cutter or
// unrecoverable error).
bool ErrorStatusIsFatal(const uint8_t* reply, uint32_t size);

// The model identifier reply of DLE DC4 18 0 0: pairs (key, value); the value of the last pair
// whose key is '1', 0 when none (an odd last byte is no pair).
uint32_t ModelIdFromPairs(const uint8_t* reply, uint32_t size);
// The extended identifier reply of GS I 36 (item byte, then decimal text): the number of the text
// from its second character on; false when the reply is empty or holds no digit there.
bool ExtendedIdFromReply(const uint8_t* reply, uint32_t size, uint32_t* identifier);
// A reply text of 16-bit characters (UTF-16 payload) as a string, up to the first zero or the
// end of the reply, at most maxCharacters.
std::u16string ReplyText16(const uint8_t* reply, uint32_t size, size_t maxCharacters);

// Power-on notice replies. "Factory": the whole GS I 113 reply, byte 1 is the notice switch.
// "MSW": the whole memory switch 1 reply (37 21 c1..c8 00), byte 9 is the 8th character. True
// when that byte is present and is '0' (the device does not report its power-on).
bool PowerOnNoticeIsOff(bool factoryKind, const uint8_t* reply, uint32_t size);
// The memory-switch character at reply byte index is present and is '1'.
bool SwitchCharacterIsOne(const uint8_t* reply, uint32_t size, uint32_t index);

// Memory-switch needs: bit 1 power-on notice (switch 1, 8th), bit 2 busy condition (switch 1,
// 6th), bit 4 status notice (switch 8, 8th). Fills the two 8-character strings ('1' for what is
// needed, '2' = leave unchanged) and the 15-byte set command of one switch.
void BuildSwitchStrings(uint32_t needs, char switch1[9], char switch8[9]);
bool SwitchStringChangesSomething(const char text[9]);
void BuildSetSwitchCommand(uint8_t number, const char text[9], uint8_t command[15]);

// The factory record: the receiver keeps at most kFactoryRecordCapacity bytes (a longer record
// is refused, so that a cut record is never written back).
constexpr uint32_t kFactoryRecordCapacity = 80;
// 0x50063 (binary reply: from its 4th byte on, its end mark included) or 0x50013 (UTF-16 text:
// one byte a character, then a zero byte as the end mark). Returns false, leaving *length 0, when
// the reply is too short or longer than the area.
bool StoreFactoryRecord(uint32_t kind, const uint8_t* reply, uint32_t size,
                        uint8_t area[kFactoryRecordCapacity], uint32_t* length);
// The write-back of a stored record: data and pL of the write header (1D 28 43 pL 00 00 01 80 23
// 34). Length 1 gives the single byte 42h with pL 6; a longer record gives its first length-1
// bytes with 42h ORed into the first, pL = length + 4. False for length 0 or beyond the area.
bool BuildFactoryRecordWrite(const uint8_t* record, uint32_t length, uint8_t data[kFactoryRecordCapacity],
                             uint32_t* dataLength, uint8_t* pL);

// A customised value reply (two 32-bit numbers): true with the value when it is 8 bytes and the
// first number is n.
bool CustomizedValueFromReply(const uint8_t* reply, uint32_t size, uint32_t n, uint32_t* value);
// Whether the comma-separated number list holds n (leading-integer rule for each element).
bool NumberListContains(const std::u16string& list, uint32_t n);

// The 3-byte identifier prefix + identifier byte + 5-byte sequence of the factory mode commands.
void BuildFactoryModeCommand(const uint8_t prefix[3], uint8_t idByte, const uint8_t sequence[5],
                             uint8_t command[9]);
// A text of hexadecimal bytes separated by spaces ("1F 46 4D"): true when it holds exactly count
// bytes, each of one or two hex digits.
bool ParseHexBytes(const std::u16string& text, uint8_t* bytes, size_t count);

}  // namespace qvx
