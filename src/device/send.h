// CSend: the low-level sender of a send engine. Every send resumes the service's sending first,
// then hands the bytes to the service with the send mode of the next send, which goes back to 0
// afterwards.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvx {

class CSVTIF;

class CSend {
  public:
    static constexpr uint32_t kModeNormal = 0;
    static constexpr uint32_t kModeRecovery = 5;  // the recovery sends of the send-time checks

    CSend() = default;
    virtual ~CSend() = default;
    CSend(const CSend&) = delete;
    CSend& operator=(const CSend&) = delete;

    // Not owned; null while the engine has no binding.
    void SetService(CSVTIF* service) { service_.store(service); }
    CSVTIF* GetService() const { return service_.load(); }
    void SetSendMode(uint32_t mode) { sendMode_.store(mode); }

    // SVT_ResumeSending, then SVT_Send of length bytes; count (may be null) receives the bytes
    // the service accepted. 0x80000002 when the service has no send function.
    uint32_t Send(uint32_t jobId, const void* data, uint32_t timeoutMs, uint32_t length, uint32_t* count);
    // SVT_ResumeSending when the service offers it; its result, else 0.
    uint32_t Resume();

  private:
    std::atomic<CSVTIF*> service_{nullptr};
    std::atomic<uint32_t> sendMode_{kModeNormal};
};

}  // namespace qvx
