/*
 * Answers one read of a stored payload: it copies what fits and reports the full stored length, so
 * that a caller with a short buffer knows what size to bring.
 */
#include "response/latest_event_copy.h"

#include <algorithm>

#include "quorvex/quorvex.h"

namespace qvx {

uint32_t CopyLatestEvent(bool present, const uint8_t* data, uint64_t length, void* output, uint64_t size,
                         uint64_t* returned) {
    if (output == nullptr && returned == nullptr)
        return QVX_E_INVALID_PARAMETER;
    uint32_t result = 0;
    if (!present) {
        length = 0;
        result = QVX_E_NO_VALUE;
    } else if (length > size) {
        // A query with no buffer and size 0 also lands here when the payload has bytes; nothing is
        // copied.
        if (output != nullptr && size != 0)
            std::copy(data, data + size, static_cast<uint8_t*>(output));
        result = QVX_E_BUFFER_TOO_SMALL;
    } else if (output != nullptr) {
        if (length != 0)
            std::copy(data, data + length, static_cast<uint8_t*>(output));
    } else {
        result = QVX_E_INVALID_PARAMETER;
    }
    if (returned != nullptr)
        *returned = length;
    return result;
}

}  // namespace qvx
