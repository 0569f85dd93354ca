/*
 * Turns an event's kind and raw bytes into one line of text. DescribeEvent picks the wording by
 * kind: numeric payloads go through Value32 and a word table, status blocks through
 * DescribeAutoStatus, and the rest is mostly shown by Hex. Other code depends on the wording: the
 * tool's JSON status cuts readiness and power texts after ": ", and the demo searches the
 * automatic status for phrases such as "cover open".
 */
#include "event_text.h"

#include <cstdio>
#include <cstring>

#include "quorvex/quorvex.h"

namespace {

// Assembles the value with the lowest byte first, whatever the byte order of the host: 03 00 00 00
// gives 3. A payload shorter than 4 bytes is filled up with zeros, so 03 alone gives 3 as well,
// and bytes after the fourth are ignored.
uint32_t Value32(const void* data, uint32_t size) {
    uint8_t b[4] = {0, 0, 0, 0};
    std::memcpy(b, data, size < 4 ? size : 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

const char* ReadinessWord(uint32_t v) {
    switch (v) {
        case 1:
            return "ready";
        case 3:
            return "device check running";
        case 4:
            return "not ready";
        case 5:
            return "unavailable";
        default:
            return "unknown";
    }
}

const char* PowerWord(uint32_t v) {
    switch (v) {
        case 0:
        case 1:
            return "on";
        case 2:
            return "off";
        case 3:
            return "going away";
        default:
            return "unknown";
    }
}

}  // namespace

// Shows at most maxBytes bytes, with " ..." after them when some were left out; a payload of
// exactly maxBytes gets no dots.
std::string Hex(const void* data, uint32_t size, uint32_t maxBytes) {
    std::string text;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < size && i < maxBytes; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        if (!text.empty())
            text += ' ';
        text += two;
    }
    if (size > maxBytes)
        text += " ...";
    return text;
}

std::string DescribeAutoStatus(const uint8_t* b, uint32_t size) {
    if (size < 4)
        return "short block " + Hex(b, size);
    // Each entry names a byte of the block and the bits to test in it. The two paper masks cover
    // two bits each, and either bit is enough. The block 20 00 03 00 matches 0x20 in byte 0 and
    // 0x03 in byte 2, which gives "cover open, paper near end"; the words follow the order of this
    // table.
    struct Bit {
        int byte;
        uint8_t mask;
        const char* word;
    } bits[] = {
        {0, 0x08, "offline"},           {0, 0x20, "cover open"},     {0, 0x40, "feed button pressed"},
        {1, 0x04, "mechanical error"},  {1, 0x08, "cutter error"},   {1, 0x20, "unrecoverable error"},
        {1, 0x40, "recoverable error"}, {2, 0x03, "paper near end"}, {2, 0x0C, "paper end"},
    };
    std::string words;
    for (const Bit& bit : bits) {
        if ((b[bit.byte] & bit.mask) != 0)
            words += std::string(words.empty() ? "" : ", ") + bit.word;
    }
    // Given only when no bit of the table is set, so a pressed feed button alone also replaces
    // this text.
    return words.empty() ? "online, no fault" : words;
}

std::string DescribeEvent(uint32_t kind, const void* data, uint32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    switch (kind) {
        case QVX_EVENT_READINESS:
            return std::string("readiness: ") + ReadinessWord(Value32(data, size));
        case QVX_EVENT_MODEL_NAME: {
            std::string name;
            // The name is read as 16-bit characters, low byte first, up to a zero pair or the end
            // of the data; i + 1 < size keeps an odd last byte from being read as half a pair.
            // Characters outside ASCII become '?'.
            for (uint32_t i = 0; i + 1 < size && (bytes[i] != 0 || bytes[i + 1] != 0); i += 2)
                name.push_back(bytes[i + 1] == 0 && bytes[i] < 0x80 ? char(bytes[i]) : '?');
            return "model identified: " + name;
        }
        case QVX_EVENT_LOCK_LOST:
            return "port lock lost to another client's device check";
        case QVX_EVENT_POWER:
            return std::string("power: ") + PowerWord(Value32(data, size));
        case QVX_EVENT_AUTO_STATUS:
            return "automatic status: " + DescribeAutoStatus(bytes, size);
        case QVX_EVENT_STATUS_AS_RECEIVED:
            return "automatic status as received: " + Hex(data, size);
        case QVX_EVENT_RECEIVED_BYTES:
            return "received: " + Hex(data, size);
        case QVX_EVENT_STATUS_RESPONSE:
            return "status response: " + Hex(data, size);
        case QVX_EVENT_OTHER_RESPONSE:
            return "response: " + Hex(data, size);
        case QVX_EVENT_UNKNOWN_BYTE:
            return "unrecognised byte: " + Hex(data, size);
        case QVX_EVENT_INCOMPLETE:
            return "incomplete response: " + Hex(data, size);
        case QVX_EVENT_CONNECTION: {
            uint32_t v = Value32(data, size);
            return std::string("connection: ") + (v == 1 ? "connected" : v == 2 ? "disconnected" : "other");
        }
        case QVX_EVENT_SERVICE_NOTICE:
            return "service notice: " + Hex(data, size);
        case QVX_EVENT_CLIENT_NOTICE:
            return "notice from another client: " + Hex(data, size);
        default: {
            // Kinds without words of their own keep their number, so they can still be told apart
            // in the output.
            char head[32];
            std::snprintf(head, sizeof head, "event 0x%05x: ", kind);
            return head + Hex(data, size);
        }
    }
}
