/*
 * Turns a model's status report settings into one run of command bytes for the device.
 * ReadAsbSelection fills an AsbSelection from the model values, BuildAsbTransfer appends the
 * stored commands of the selected rows, and the two trace lookups give the log text that belongs
 * to each part. They share the row number as an index into kRows, so the table must stay in the
 * order of AsbRowIndex. Nothing is kept between calls.
 */
#include "device/asb_transfer.h"

#include "platform/types.h"

namespace qvx {
namespace {

struct AsbRow {
    const char16_t* value;
    const char16_t* trace;
    // The length field tells how many of these bytes count: shorter commands are padded with
    // zeros, and a zero can also be part of a command. The longest rows fill all 8.
    uint8_t bytes[8];
    uint32_t length;
    const char16_t* sendEngineTrace;
};

const AsbRow kRows[kAsbRowCount] = {
    {u"BaseASB",
     u"--,%X,,EnableASB,Check,Enable ASB",
     {0x1D, 0x61, 0xFF},
     3,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable ASB"},
    {u"InkASB",
     u"--,%X,,EnableASB,Check,Enable InkASB",
     {0x1D, 0x6A, 0xFF},
     3,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable InkASB"},
    {u"BatteryASB",
     u"--,%X,,EnableASB,Check,Enable BatteryASB",
     {0x10, 0x14, 0x07, 0x05},
     4,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable BatteryASB"},
    {u"ExtASB",
     u"--,%X,,EnableASB,Check,Enable ExtASB",
     {0x1C, 0x28, 0x65, 0x02, 0x00, 0x33, 0xFF},
     7,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable ExtASB"},
    {u"OfflineResponse",
     u"--,%X,,EnableASB,Check,Enable OL",
     {0x1D, 0x28, 0x48, 0x03, 0x00, 0x31, 0x30, 0x32},
     8,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable OL"},
    {u"PresenterASB",
     u"--,%X,,EnableASB,Check,Enable Present",
     {0x1C, 0x28, 0x7A, 0x03, 0x00, 0x04, 0x31, 0x01},
     8,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable Present"},
    {u"PrintAndFeed",
     u"--,%X,,EnableASB,Check,Enable PAndF",
     {0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x02},
     7,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable PAndF"},
    {u"EndActionFeel",
     u"--,%X,,EnableASB,Check,Enable EAF",
     {0x1D, 0x28, 0x58, 0x03, 0x00, 0x70, 0x30, 0x30},
     8,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable EAF"},
    {u"BatchASB",
     u"--,%X,,EnableASB,Check,Enable DLE20",
     {0x10, 0x14, 0x14, 0x00, 0x00, 0x01, 0x08},
     7,
     u"--,%X,,CSendEvent::EnableASB,Check,Enable DLE20"},
};

const char16_t kCustomTrace[] = u"--,%X,,EnableASB,Check,Enable ASBCustom";
const char16_t kCustomSendEngineTrace[] = u"--,%X,,CSendEvent::EnableASB,Check,Enable ASBCustom";

// A non-empty number other than 0 (leading-integer rule, as the model database reads numbers).
bool IsNonZeroNumber(const QvxChar* text) {
    size_t i = 0;
    while (text[i] == u' ' || text[i] == u'\t')
        ++i;
    if (text[i] == u'+' || text[i] == u'-')
        ++i;
    bool nonZero = false;
    // Looks only for a digit other than 0 and builds no value, so a long number cannot overflow. "
    // 007x" is true, while "-0", "+" and "0x1" are false.
    for (; text[i] >= u'0' && text[i] <= u'9'; ++i)
        nonZero = nonZero || text[i] != u'0';
    return nonZero;
}

}  // namespace

const char16_t* AsbTraceLine(uint32_t row) {
    // Each index past the table gets the customisation line, so the lookup cannot read beyond
    // kRows.
    return row < kAsbRowCount ? kRows[row].trace : kCustomTrace;
}

const char16_t* AsbSendEngineTraceLine(uint32_t row) {
    return row < kAsbRowCount ? kRows[row].sendEngineTrace : kCustomSendEngineTrace;
}

// Both vectors are appended to and not cleared, so a caller that reuses one must empty it first.
void BuildAsbTransfer(const AsbSelection& selection, bool withBattery, std::vector<uint8_t>* transfer,
                      std::vector<uint32_t>* included) {
    const uint32_t pairs = selection.pairs.count;
    if (pairs != 0) {
        // Counts the 0x61 byte and two bytes for each pair. Three pairs give 7, sent low byte
        // first as 07 00.
        const uint32_t pL = 2 * pairs + 1;
        const uint8_t head[6] = {0x1D, 0x28, 0x42, uint8_t(pL), uint8_t(pL >> 8), 0x61};
        transfer->insert(transfer->end(), head, head + 6);
        for (uint32_t i = 0; i < pairs; ++i) {
            transfer->push_back(selection.pairs.a[i]);
            transfer->push_back(selection.pairs.b[i]);
        }
        if (included != nullptr)
            included->push_back(kAsbRowCount);
    }
    for (uint32_t row = 0; row < kAsbRowCount; ++row) {
        if (!selection.rows[row] || (row == kAsbBattery && !withBattery))
            continue;
        transfer->insert(transfer->end(), kRows[row].bytes, kRows[row].bytes + kRows[row].length);
        if (included != nullptr)
            included->push_back(row);
    }
}

AsbSelection ReadAsbSelection(CDeviceIdentify& identify) {
    AsbSelection selection;
    for (uint32_t row = 0; row < kAsbRowCount; ++row) {
        QvxChar value[kMaxPath] = {};
        selection.rows[row] =
            identify.GetModelValue(u"EnableASB", kRows[row].value, value) == 1 && IsNonZeroNumber(value);
    }
    // Room for the 6 header bytes and the largest pair list. The command bytes themselves are not
    // used here; BuildAsbTransfer makes its own from the pairs.
    uint8_t command[6 + 2 * kMaxBitCustomizePairs];
    uint32_t size = sizeof(command);
    // Clearing the count on failure makes BuildAsbTransfer skip the customisation, whatever the
    // failed call left in the list.
    if (identify.GetBitCustomizeCommand(command, &size, &selection.pairs) != 1)
        selection.pairs.count = 0;
    return selection;
}

}  // namespace qvx
