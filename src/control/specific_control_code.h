// Device-specific and port configuration control codes. What exists here so far: the result
// translation, the acknowledgement switch of SendAckByte, the codes that are accepted without
// effect, the notification of the other clients, the device resets and the re-open (each reset
// followed by a forced device check), the readiness bypass, the port refresh and the
// single-property reads and writes. Every other code routed here answers 0x80000002 (component
// not available) until its handler exists.
#pragma once

#include <cstdint>
#include <map>

#include "platform/sync.h"

namespace qvx {

class CInputOutputControl;

class CSpecificControlCode {
  public:
    CSpecificControlCode() = default;
    virtual ~CSpecificControlCode();
    CSpecificControlCode(const CSpecificControlCode&) = delete;
    CSpecificControlCode& operator=(const CSpecificControlCode&) = delete;

    static uint32_t MapServiceResult(uint32_t serviceResult);
    uint32_t IsAckEnabled(uint64_t handle);

    // The three entries of the device-specific codes and the port configuration process; each takes
    // every Ioctl argument.
    uint32_t QueryAndSwitch(uint64_t handle, uint32_t code, const void* input, uint64_t inputSize,
                            void* output, uint64_t outputSize, uint64_t* returned);
    uint32_t DeviceCode(uint64_t handle, uint32_t code, const void* input, uint64_t inputSize, void* output,
                        uint64_t outputSize, uint64_t* returned);
    uint32_t SendJobCode(uint64_t handle, uint32_t code, const void* input, uint64_t inputSize, void* output,
                         uint64_t outputSize, uint64_t* returned);
    uint32_t PortConfigrationProcess(uint64_t handle, uint32_t code, const void* input, uint64_t inputSize,
                                     void* output, uint64_t outputSize, uint64_t* returned);

  private:
    CriticalSection lock_;
    std::map<uint64_t, uint32_t> ackSwitches_;
};

}  // namespace qvx
