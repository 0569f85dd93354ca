/*
 * Maps a device event to a send severity by switching on its kind and testing the payload bytes.
 * Status bytes and error codes go to two helpers, the other kinds are decided in the switch. An
 * unknown kind, or a payload too short for its test, yields kNone.
 */
#include "device/send_error_severity.h"

#include <cstring>

namespace qvx {
namespace {

// Copies with memcpy, so the payload needs no alignment; bytes missing from a short input stay
// zero.
uint32_t Value32(const uint8_t* bytes, uint32_t size) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, size < 4 ? size : 4);
    return value;
}

SendSeverity AutomaticStatus(const uint8_t* b, uint32_t size, bool paperEndFail) {
    if (size < 3)
        return SendSeverity::kNone;
    // Errors are tested first, so they win over warnings. With b[2] = 0x0C alone, paperEndFail
    // gives kError; without it the same bits fall through to kWarning below.
    if ((b[1] & 0x2C) != 0 || ((b[2] & 0x0C) != 0 && paperEndFail))
        return SendSeverity::kError;
    if ((b[0] & 0x68) != 0 || (b[1] & 0x43) != 0 || (b[2] & 0x0C) != 0)
        return SendSeverity::kWarning;
    return SendSeverity::kNone;
}

SendSeverity ErrorCode(uint8_t code) {
    if (code >= 0x20 && code <= 0x5F)
        return SendSeverity::kWarning;
    // 0x77 is still an error, 0x78 is kNone.
    if (code >= 0x60 && code <= 0x77)
        return SendSeverity::kError;
    return SendSeverity::kNone;
}

}  // namespace

SendSeverity ClassifySendTimeEvent(uint32_t kind, const void* data, uint32_t size, bool paperEndFail,
                                   bool writeJobRunning) {
    const auto* b = static_cast<const uint8_t*>(data);
    // A zero size makes the length checks below fail before b is read; 0x50014 and 0x50015 need no
    // payload.
    if (b == nullptr)
        size = 0;
    switch (kind) {
        case 0x10001:  // service notice: 3 is an error state of the device
            return size >= 4 && Value32(b, size) == 3 ? SendSeverity::kError : SendSeverity::kNone;
        case 0x60001:  // power: 2 is off
            return size >= 4 && Value32(b, size) == 2 ? SendSeverity::kError : SendSeverity::kNone;
        case 0x50001:
            return AutomaticStatus(b, size, paperEndFail);
        case 0x50002:
            return size >= 2 && ((b[0] & 0x2E) != 0 || (b[1] & 0x22) != 0) ? SendSeverity::kWarning
                                                                           : SendSeverity::kNone;
        case 0x50006:  // battery
            return size >= 2 && b[1] == '0' ? SendSeverity::kWarning : SendSeverity::kNone;
        case 0x50008:  // presenter
            // Here the clear bit is the warning, unlike the masks above.
            return size >= 2 && (b[1] & 0x01) == 0 ? SendSeverity::kWarning : SendSeverity::kNone;
        case 0x50014:  // the device reports a power off
            return SendSeverity::kError;
        case 0x50015:  // the device is back from a power off: what was sent before it is lost
            return writeJobRunning ? SendSeverity::kNone : SendSeverity::kError;
        case 0x50021:
            return size >= 1 ? ErrorCode(b[0]) : SendSeverity::kNone;
        case 0x50022:
            // Bits 6 and 7 are ignored: 0xC0 passes, 0x41 warns.
            for (uint32_t i = 0; i < size; ++i) {
                if ((b[i] & 0x3F) != 0)
                    return SendSeverity::kWarning;
            }
            return SendSeverity::kNone;
        default:
            return SendSeverity::kNone;
    }
}

}  // namespace qvx
