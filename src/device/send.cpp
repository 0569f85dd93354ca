/*
 * Forwards bytes to the bound service, resuming the port first, and reports a count of zero when
 * there is nothing to send through.
 */
#include "device/send.h"

#include "quorvex/quorvex.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {

uint32_t CSend::Resume() {
    CSVTIF* service = service_.load();
    if (service == nullptr || gServiceApi.SVT_ResumeSending == nullptr)
        return 0;
    return gServiceApi.SVT_ResumeSending(service->GetPortHandle());
}

uint32_t CSend::Send(uint32_t jobId, const void* data, uint32_t timeoutMs, uint32_t length, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    CSVTIF* service = service_.load();
    if (service == nullptr || gServiceApi.SVT_Send == nullptr)
        return QVX_E_NOT_AVAILABLE;
    Resume();
    // The exchange reads and resets the mode in one step, so a recovery mode serves a single send.
    const uint32_t mode = sendMode_.exchange(kModeNormal);
    return service->SendData(mode, jobId, timeoutMs, length, data, count);
}

}  // namespace qvx
