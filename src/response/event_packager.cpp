/*
 * Strips the header from each block of a reply, gathers the contents in one pending payload and
 * posts it when a block arrives without the more-blocks bit. PackageEvent picks the decoding by
 * code, appends through AddBlockBytes and ends in Finish, FinishNumberList or FinishTransfer,
 * which pass the result to Post and leave nothing pending. All codes share that one pending
 * payload, so blocks of different replies must not be interleaved. The lock is held throughout,
 * even while the sink's post runs. The transfer record is not cleared between transfers: its text
 * fields keep their values until another information text overwrites them.
 */
#include "response/event_packager.h"

#include <cstring>
#include <new>
#include <vector>

namespace qvx {

namespace {

constexpr uint32_t kFlagOffset = 2;
constexpr uint8_t kMoreBlocks = 0x01;
constexpr uint8_t kInformationText = 0x02;
constexpr uint32_t kPortReadiness = 0x40002;

bool IsTextBlockCode(uint32_t code) {
    switch (code) {
        case 0x5001A:
        case 0x50053:
        case 0x50055:
        case 0x50063:
        case 0x50064:
        case 0x5006A:
        case 0x50074:
        case 0x50075:
        case 0x500A5:
            return true;
        default:
            return false;
    }
}

uint32_t TwentyCode(uint32_t code) {
    // Keeps the low 16 bits: 0x5001A becomes 0x2001A.
    return (code & 0xFFFF) | 0x20000;
}

bool IsDigit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

int HexDigit(uint8_t byte) {
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10;
    if (byte >= 'a' && byte <= 'f')
        return byte - 'a' + 10;
    return -1;
}

// Reads an optional minus sign and decimal digits from text[*at]; 0 when there are no digits.
int32_t ReadNumber(const uint8_t* text, uint32_t length, uint32_t* at) {
    bool negative = false;
    if (*at < length && text[*at] == 0x2D) {
        negative = true;
        ++*at;
    }
    // Unsigned, so an overlong run of digits wraps instead of overflowing a signed value. For
    // "-12" the result is 0u - 12 = 0xFFFFFFF4, which converts to -12.
    uint32_t value = 0;
    while (*at < length && IsDigit(text[*at])) {
        value = value * 10 + (text[*at] - '0');
        ++*at;
    }
    return int32_t(negative ? 0u - value : value);
}

uint8_t ReadChar(const uint8_t* text, uint32_t length, uint32_t* at) {
    uint8_t value = *at < length ? text[*at] : 0;
    // Advances even past the end; since each read checks the position first, the remaining fields
    // of a cut-off text become 0.
    ++*at;
    return value;
}

void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

}  // namespace

CEventPackager::CEventPackager() = default;

CEventPackager::~CEventPackager() {
    delete current;
}

bool CEventPackager::IsPackagedCode(uint32_t code) {
    switch (code) {
        case 0x5001A:
        case 0x5001B:
        case 0x50044:
        case 0x50047:
        case 0x50049:
        case 0x5004A:
        case 0x5004B:
        case 0x50053:
        case 0x50055:
        case 0x50063:
        case 0x50064:
        case 0x5006A:
        case 0x50074:
        case 0x50075:
        case 0x50093:
        case 0x500A5:
            return true;
        default:
            return false;
    }
}

TransferRecord CEventPackager::Record() const {
    ScopedLock guard(lock);
    return *record;
}

bool CEventPackager::IsAssembling() const {
    ScopedLock guard(lock);
    return current != nullptr;
}

void CEventPackager::PackageEvent(uint32_t code, const uint8_t* bytes, uint32_t length) {
    ScopedLock guard(lock);
    if (bytes == nullptr)
        length = 0;
    if (code == kPortReadiness) {
        if (length == 4) {
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
                value |= uint32_t(bytes[i]) << (8 * i);
            // Values 4 and 5 drop a half-assembled reply; other values leave it pending. The port
            // event itself is not posted.
            if (value == 4 || value == 5)
                Discard();
        }
        return;
    }
    if (code == 0x5004B) {
        // This code is complete in one message: it replaces whatever was pending and is posted
        // whole, header included.
        Discard();
        Post(0x2004B, CEventData::Create(bytes, length));
        return;
    }
    bool textBlocks = IsTextBlockCode(code);
    bool numberBlocks = code == 0x50044 || code == 0x50047;
    bool transfer = code == 0x50049 || code == 0x5004A;
    if (!textBlocks && !numberBlocks && !transfer && code != 0x5001B)
        return;

    // A reply too short to carry its flag byte adds nothing and ends the assembly.
    uint8_t flags = length > kFlagOffset ? bytes[kFlagOffset] : 0;
    if (textBlocks || numberBlocks) {
        // The three header bytes and the last byte are left out: a block of 10 bytes adds the 6 at
        // indexes 3 to 8.
        if (length > 3)
            AddBlockBytes(bytes + 3, length - 4);
        else
            AddBlockBytes(nullptr, 0);
    } else if (code == 0x5001B) {
        // Here the last byte belongs to the content, so a block of 10 bytes adds 7.
        AddBlockBytes(length > 3 ? bytes + 3 : nullptr, length > 3 ? length - 3 : 0);
    } else {
        uint32_t start = code == 0x50049 ? 3 : 5;
        const uint8_t* text = length > start ? bytes + start : nullptr;
        uint32_t textLength = length > start ? length - start : 0;
        if (flags & kInformationText) {
            // 0x50049 carries its terminating zero; the record's text stops before it.
            if (code == 0x50049 && textLength > 0)
                --textLength;
            // Information text changes only the record and adds nothing to the pending data; the
            // record goes out with the transfer's last block.
            UpdateRecord(text, textLength);
        } else if (code == 0x50049) {
            // 0x50049 carries its data as hexadecimal text, 0x5004A as raw bytes.
            AddHexData(text, textLength);
        } else {
            AddBlockBytes(text, textLength);
        }
    }
    if (flags & kMoreBlocks)
        return;
    if (transfer)
        FinishTransfer();
    else if (numberBlocks)
        FinishNumberList(TwentyCode(code));
    else
        Finish(TwentyCode(code));
}

void CEventPackager::AddBlockBytes(const uint8_t* bytes, uint32_t length) {
    // The first block creates the payload even when it has no content, so IsAssembling is true
    // from then on.
    if (current == nullptr) {
        current = CEventData::Create(bytes, length);
        return;
    }
    current->Append(bytes, length);
}

void CEventPackager::AddHexData(const uint8_t* text, uint32_t length) {
    uint32_t end = 0;
    while (end < length && text[end] != 0)
        ++end;
    // Two digits make one byte and an odd last digit stands alone: "4A6" gives 0x4A, 0x06. "1G"
    // gives 0x01 and "G1" gives 0x00.
    std::vector<uint8_t> decoded;
    decoded.reserve(end / 2 + 1);
    for (uint32_t i = 0; i < end; i += 2) {
        // Like a bounded strtoul over the pair: the valid leading part counts, 0 when none.
        uint32_t value = 0;
        for (uint32_t j = i; j < i + 2 && j < end; ++j) {
            int digit = HexDigit(text[j]);
            if (digit < 0)
                break;
            value = value * 16 + uint32_t(digit);
        }
        decoded.push_back(uint8_t(value));
    }
    AddBlockBytes(decoded.data(), uint32_t(decoded.size()));
}

void CEventPackager::UpdateRecord(const uint8_t* text, uint32_t length) {
    if (length == 0)
        return;
    uint32_t at = 1;
    // Each bare ++at steps over one separator without checking which byte it is. "F12,AB,-3,4"
    // gives fNumber1 12, fChar1 'A', fChar2 'B', fNumber2 -3 and fNumber3 4.
    if (text[0] == 0x46) {
        record->fNumber1 = ReadNumber(text, length, &at);
        ++at;
        record->fChar1 = ReadChar(text, length, &at);
        record->fChar2 = ReadChar(text, length, &at);
        ++at;
        record->fNumber2 = ReadNumber(text, length, &at);
        ++at;
        record->fNumber3 = ReadNumber(text, length, &at);
    } else if (text[0] == 0x53) {
        // Indexed: the record is packed, so its fields cannot be bound to aligned references.
        for (size_t i = 0; i < 7; ++i) {
            record->sNumber[i] = ReadNumber(text, length, &at);
            ++at;
        }
    }
}

void CEventPackager::Finish(uint32_t eventCode) {
    CEventData* payload = current != nullptr ? current : CEventData::Create(nullptr, 0);
    // Ownership moves to Post, so the pointer is cleared without a delete and the next block
    // starts a new payload.
    current = nullptr;
    Post(eventCode, payload);
}

void CEventPackager::FinishNumberList(uint32_t eventCode) {
    const uint8_t* text = current != nullptr ? current->Data() : nullptr;
    uint32_t length = current != nullptr ? current->Length() : 0;
    std::vector<uint8_t> numbers;
    uint32_t at = 0;
    // The text "12,-1" becomes the bytes 0C 00 00 00 FF FF FF FF. An empty entry counts as 0
    // ("1,,2" gives 1, 0, 2), while a trailing separator adds nothing. Stepping over one byte each
    // round also ends the loop on text without digits.
    while (at < length) {
        uint8_t out[4];
        PutU32(out, uint32_t(ReadNumber(text, length, &at)));
        numbers.insert(numbers.end(), out, out + 4);
        ++at;  // the separator
    }
    delete current;
    current = nullptr;
    Post(eventCode, CEventData::Create(numbers.data(), uint32_t(numbers.size())));
}

void CEventPackager::FinishTransfer() {
    uint32_t dataLength = current != nullptr ? current->Length() : 0;
    // Set before the record is copied, because clients read it from the payload's head. With 10
    // data bytes the payload is 46 + 10 = 56 bytes long.
    record->dataLength = dataLength;
    CEventData* payload = CEventData::Allocate(uint32_t(sizeof(TransferRecord)) + dataLength);
    if (payload != nullptr) {
        std::memcpy(payload->Data(), record, sizeof(TransferRecord));
        if (dataLength != 0)
            std::memcpy(payload->Data() + sizeof(TransferRecord), current->Data(), dataLength);
    }
    delete current;
    current = nullptr;
    Post(kEventTransfer, payload);
}

void CEventPackager::Discard() {
    delete current;
    current = nullptr;
}

// Takes over the payload in every case: it is deleted when no sink is set, otherwise the sink owns
// it. A null payload posts nothing.
void CEventPackager::Post(uint32_t eventCode, CEventData* payload) {
    if (payload == nullptr)
        return;
    if (manager.post == nullptr) {
        delete payload;
        return;
    }
    manager.post(manager.context, eventCode, payload);
}

}  // namespace qvx
