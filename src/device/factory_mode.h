// The factory mode commands of the device settings step. Their bytes are fixed by the device, not
// by the library, so they are settings ("SOFTWARE\TAVON\Quorvex\FactoryMode": "Prefix" 3 bytes,
// "EnterSequence" and "LeaveSequence" 5 bytes each, as hex bytes separated by spaces); the
// emulator reads the same values. A value that is missing or malformed keeps its default.
#pragma once

#include <cstdint>

namespace qvx {

struct FactoryModeSequences {
    uint8_t prefix[3];
    uint8_t enter[5];
    uint8_t leave[5];
};

FactoryModeSequences DefaultFactoryModeSequences();
FactoryModeSequences ReadFactoryModeSequences();

}  // namespace qvx
