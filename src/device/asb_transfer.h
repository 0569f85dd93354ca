// The automatic status back transfer of a model: which status reports the device is asked to send
// by itself, as one transfer of concatenated commands. Built for the device check and, without the
// battery row, for the send engine's own enabling, so that both ask the device the same way.
#pragma once

#include <cstdint>
#include <vector>

#include "model/device_identify.h"

namespace qvx {

enum AsbRowIndex : uint32_t {
    kAsbBase,
    kAsbInk,
    kAsbBattery,
    kAsbExt,
    kAsbOfflineResponse,
    kAsbPresenter,
    kAsbPrintAndFeed,
    kAsbEndActionFeel,
    kAsbBatch,
    kAsbRowCount
};

// What the model asks for: one flag per row and the customisation pairs (count 0: none).
struct AsbSelection {
    bool rows[kAsbRowCount] = {};
    BitCustomizePairList pairs;
};

// The trace line of each part ("--,%X,,EnableASB,Check,Enable ASB" and the others); index
// kAsbRowCount is the customisation's.
const char16_t* AsbTraceLine(uint32_t row);
// The same lines as the send engine writes them ("--,%X,,CSendEvent::EnableASB,Check,Enable ASB").
const char16_t* AsbSendEngineTraceLine(uint32_t row);

// Appends the transfer in its fixed order: customisation first, then the rows. withBattery
// false leaves the battery row out. included receives the indices of the parts appended (the
// customisation as kAsbRowCount), in order; it may be null.
void BuildAsbTransfer(const AsbSelection& selection, bool withBattery, std::vector<uint8_t>* transfer,
                      std::vector<uint32_t>* included);

// Reads the selection of the model selected in identify ("EnableASB" values that are non-empty
// numbers other than 0, and "BitCustomize"/"Value").
AsbSelection ReadAsbSelection(CDeviceIdentify& identify);

}  // namespace qvx
