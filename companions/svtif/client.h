// One handle returned by SVT_Open: a client of a device, with its own sends in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace svt {

class CDevice;

// One running SVT_Send; SVT_CancelOperation sets cancelled.
struct SendOperation {
    uint32_t id = 0;
    std::atomic<bool> cancelled{false};
};

class CClient {
  public:
    CClient(uint64_t handle, std::shared_ptr<CDevice> device, std::u16string name, uint32_t openMode)
        : handle_(handle), device_(std::move(device)), name_(std::move(name)), openMode_(openMode) {}
    virtual ~CClient() = default;
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    uint64_t Handle() const { return handle_; }
    const std::shared_ptr<CDevice>& Device() const { return device_; }
    uint32_t OpenMode() const { return openMode_; }

    uint32_t BypassReady() const { return bypassReady_.load(); }
    void SetBypassReady(uint32_t value) { bypassReady_.store(value); }

    // Null when out of memory.
    std::shared_ptr<SendOperation> BeginSend(uint32_t id);
    void EndSend(const std::shared_ptr<SendOperation>& operation);
    // Cancels every running send with that id; true when there was one.
    bool CancelSends(uint32_t id);
    void CancelAllSends();
    bool HasSends();

  private:
    const uint64_t handle_;
    const std::shared_ptr<CDevice> device_;
    const std::u16string name_;
    const uint32_t openMode_;
    std::atomic<uint32_t> bypassReady_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<SendOperation>> sends_;
};

}  // namespace svt
