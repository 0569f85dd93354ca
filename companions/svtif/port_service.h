// The service of this process: its handles, the devices they share, the registered callbacks,
// the port store it reads the settings from and the watcher of port configuration changes.
// Every entry point of the library goes through here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callback_table.h"
#include "client.h"
#include "device.h"
#include "port_store.h"
#include "port_watcher.h"

namespace svt {

class CPortService {
  public:
    static CPortService& Instance();
    virtual ~CPortService() = default;

    uint32_t Initialize();
    uint32_t Terminate();

    uint32_t RegisterCallback(uint32_t kind, uint64_t handle, SvtServiceCallback function, void* context);
    uint32_t UnRegisterCallback(uint32_t kind, uint64_t handle);
    uint32_t Open(const char16_t* remoteAddress, const char16_t* deviceName, const char16_t* clientName,
                  uint32_t openMode, uint64_t* handle);
    uint32_t Close(uint64_t handle);
    uint32_t Lock(uint64_t handle);
    uint32_t Unlock(uint64_t handle);
    uint32_t Send(uint64_t handle, uint32_t operationId, uint32_t timeoutMs, uint32_t length,
                  const void* data, uint32_t* sent);
    uint32_t ExtendFunction(uint64_t handle, uint32_t category, uint32_t function);
    uint32_t GetProperty(uint64_t handle, uint32_t id, uint64_t* value);
    uint32_t SetProperty(uint64_t handle, uint32_t scope, uint32_t id, uint64_t value);
    uint32_t GetCapability(uint64_t handle, uint32_t id, uint64_t* value);
    uint32_t CancelOperation(uint64_t handle, uint32_t operation, uint32_t operationId);
    uint32_t ResumeSending(uint64_t handle);
    uint32_t ResetDevice(uint64_t handle, uint32_t mode);
    uint32_t Notify(uint64_t handle, uint32_t count, const uint32_t* values);

  private:
    CPortService() = default;

    // The client of a handle, or kResultInvalidHandle / kResultNotAvailable.
    uint32_t FindClient(uint64_t handle, std::shared_ptr<CClient>* client);
    std::shared_ptr<CDevice> FindOrStartDevice(const std::u16string& name, uint32_t openMode,
                                               uint32_t* result);
    void CloseClient(const std::shared_ptr<CClient>& client);
    // An Open that failed after it found or started the device: a device left without clients
    // leaves the table and stops, as after the last Close.
    void DropIfUnused(const std::shared_ptr<CDevice>& device);

    std::mutex openMutex_;  // serializes Open, Close and Terminate (creating and ending devices)
    std::mutex mutex_;      // guards the maps and the use count
    uint32_t users_ = 0;
    std::atomic<uint64_t> nextHandle_{0x5A0001};
    std::map<uint64_t, std::shared_ptr<CClient>> clients_;
    std::map<std::u16string, std::shared_ptr<CDevice>> devices_;
    CCallbackTable callbacks_;
    CPortStore store_;
    CPortWatcher watcher_{&store_, &callbacks_};
};

}  // namespace svt
