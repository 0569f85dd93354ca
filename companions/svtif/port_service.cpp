/*
 * Turns handles into calls on devices that several clients can share. Open checks its arguments,
 * finds or starts the device of that name and adds a client to it; later calls such as Send look
 * the client up through FindClient and pass the work to its device, and the last client to leave
 * stops the device. openMutex_ covers starting and ending devices, mutex_ covers the maps and the
 * use count, and where both are held openMutex_ is taken first. Initialize has to come before
 * Open, and each success is matched by one Terminate.
 */
#include "port_service.h"

#include <new>

#include "platform/clock.h"
#include "platform/wide.h"
#include "quorvex/abi/svtif.h"

namespace svt {

namespace {

// Names live in buffers of 260 characters: 259 and more cannot be a name, and an unterminated
// one is never read past that.
constexpr size_t kNameLimit = 259;
constexpr uint32_t kOpenModeNormal = 1;
// CPortSettings::Read compares the mode with a literal 2 to pick the display's flow control value,
// so the two must stay equal.
constexpr uint32_t kOpenModeDisplay = 2;
constexpr uint32_t kPropertyScope = 3;
constexpr uint32_t kCancelSend = 3;
constexpr uint32_t kResetUnlocked = 2;
constexpr uint32_t kResetLocked = 3;
constexpr uint32_t kExtendConnection = 3;
constexpr uint32_t kExtendReopen = 4;
constexpr size_t kMaxNotifyValues = 64;

// 258 characters still pass, 259 do not. Empty text passes too, so Open tests the first character
// of the device name itself, while an empty client name is accepted.
bool IsName(const char16_t* text) {
    return text != nullptr && qvx::WideLengthBounded(text, kNameLimit) < kNameLimit;
}

}  // namespace

CPortService& CPortService::Instance() {
    // Never destroyed: device threads of a process that exits without SVT_Terminate may still be
    // running while static objects are torn down.
    static CPortService* service = new CPortService;
    return *service;
}

// Only the first user loads the store; later ones just raise the count. A failed load leaves the
// count at 0, so that caller owes no Terminate. Holding openMutex_ keeps this apart from the
// unload at the end of Terminate.
uint32_t CPortService::Initialize() {
    std::lock_guard<std::mutex> opening(openMutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    if (users_ > 0) {
        ++users_;
        return kOk;
    }
    if (!store_.Load())
        return kResultNotAvailable;
    users_ = 1;
    return kOk;
}

uint32_t CPortService::Terminate() {
    std::map<uint64_t, std::shared_ptr<CClient>> clients;
    {
        std::lock_guard<std::mutex> opening(openMutex_);
        std::lock_guard<std::mutex> guard(mutex_);
        if (users_ == 0)
            return kResultNotAvailable;
        // After two calls of Initialize the first Terminate goes from 2 to 1 and ends here with
        // every handle still open; the second reaches 0 and closes them.
        if (--users_ > 0)
            return kOk;
        // The clients move to a local map so that they can be closed with no lock held:
        // CloseClient takes both mutexes itself, and a std::mutex cannot be taken twice by one
        // thread. With the count at 0, FindClient already refuses new calls.
        clients.swap(clients_);
    }
    // The watcher works with the store and the callback table, so it stops before the store is
    // unloaded below.
    watcher_.Stop();
    callbacks_.Remove(kKindPortConfig, 0);
    for (auto& [handle, client] : clients)
        CloseClient(client);
    // The locks were free while the clients closed, so Initialize may have run and found the store
    // still loaded. The count is therefore tested again before unloading.
    std::lock_guard<std::mutex> opening(openMutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    // Unless a new user came meanwhile.
    if (users_ == 0)
        store_.Unload();
    return kOk;
}

// The shared pointer handed out keeps the client alive after mutex_ is released, even if another
// thread closes the handle during the call. An uninitialized service is reported before an unknown
// handle.
uint32_t CPortService::FindClient(uint64_t handle, std::shared_ptr<CClient>* client) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (users_ == 0)
        return kResultNotAvailable;
    auto found = clients_.find(handle);
    if (found == clients_.end())
        return kResultInvalidHandle;
    *client = found->second;
    return kOk;
}

uint32_t CPortService::RegisterCallback(uint32_t kind, uint64_t handle, SvtServiceCallback function,
                                        void* context) {
    if (function == nullptr || kind > kKindPortConfig)
        return kResultInvalidParameter;
    // Port configuration changes belong to no client, so they are registered under handle 0 and
    // need only an initialized service. The other kinds need a handle that is open now.
    if (kind == kKindPortConfig) {
        if (handle != 0)
            return kResultInvalidParameter;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (users_ == 0)
                return kResultNotAvailable;
        }
        if (!callbacks_.Add(kind, 0, function, context))
            return kResultOutOfMemory;
        return watcher_.Start() ? kOk : kResultOutOfMemory;
    }
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    return callbacks_.Add(kind, handle, function, context) ? kOk : kResultOutOfMemory;
}

// The handle is not looked up among the clients; the table alone decides. If it removes nothing,
// the caller gets kResultInvalidParameter and the watcher is left as it was.
uint32_t CPortService::UnRegisterCallback(uint32_t kind, uint64_t handle) {
    if (kind > kKindPortConfig || (kind == kKindPortConfig && handle != 0))
        return kResultInvalidParameter;
    if (!callbacks_.Remove(kind, handle))
        return kResultInvalidParameter;
    if (kind == kKindPortConfig)
        watcher_.Stop();
    return kOk;
}

// The caller holds openMutex_. mutex_ is released between the search and the insertion, so without
// the outer lock two opens of one name could each start a device. A device that is found keeps the
// settings it was started with, whatever openMode says, and *result is then not written, which is
// why Open presets it to kOk.
std::shared_ptr<CDevice> CPortService::FindOrStartDevice(const std::u16string& name, uint32_t openMode,
                                                         uint32_t* result) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = devices_.find(name);
        if (found != devices_.end())
            return found->second;
    }
    CPortSettings settings;
    *result = CPortSettings::Read(store_, name.c_str(), openMode, &settings);
    if (*result != kOk)
        return nullptr;
    // The device gets pointers to the service's own store and callback table, which last as long
    // as the process because the service is never destroyed.
    std::shared_ptr<CDevice> device(new (std::nothrow)
                                        CDevice(name, settings, openMode, &store_, &callbacks_));
    if (device == nullptr) {
        *result = kResultOutOfMemory;
        return nullptr;
    }
    if (!device->Start()) {
        *result = kResultOutOfMemory;
        return nullptr;
    }
    // The device runs now: a table that cannot take it must not leave it running unseen.
    try {
        std::lock_guard<std::mutex> guard(mutex_);
        devices_[name] = device;
    } catch (const std::bad_alloc&) {
        device->Stop();
        *result = kResultOutOfMemory;
        return nullptr;
    }
    return device;
}

// Called with openMutex_ held and mutex_ free, since it takes mutex_ itself. The entry is erased
// only if it is this very device, and Stop runs after mutex_ is released so that calls on other
// handles are not held up by it.
void CPortService::DropIfUnused(const std::shared_ptr<CDevice>& device) {
    if (device->ClientCount() > 0)
        return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = devices_.find(device->Name());
        if (found != devices_.end() && found->second == device)
            devices_.erase(found);
    }
    device->Stop();
}

uint32_t CPortService::Open(const char16_t* remoteAddress, const char16_t* deviceName,
                            const char16_t* clientName, uint32_t openMode, uint64_t* handle) {
    if (handle == nullptr || !IsName(deviceName) || deviceName[0] == 0 || !IsName(clientName))
        return kResultInvalidParameter;
    if (remoteAddress != nullptr && !IsName(remoteAddress))
        return kResultInvalidParameter;
    if (openMode != kOpenModeNormal && openMode != kOpenModeDisplay)
        return kResultInvalidParameter;
    // Ports of another machine's service are not offered: this service only drives devices
    // attached to, or reachable from, this machine.
    if (remoteAddress != nullptr && remoteAddress[0] != 0)
        return kResultNotAvailable;

    // Held until the end: otherwise the last client of a device just found could leave and stop it
    // before AddClient counts the new one.
    std::lock_guard<std::mutex> opening(openMutex_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (users_ == 0)
            return kResultNotAvailable;
    }
    uint32_t result = kOk;
    std::shared_ptr<CDevice> device = FindOrStartDevice(deviceName, openMode, &result);
    if (device == nullptr)
        return result;
    // Numbers only count up, so a closed handle is not given to a later client and a stale one is
    // answered with kResultInvalidHandle.
    uint64_t newHandle = nextHandle_.fetch_add(1);
    std::shared_ptr<CClient> client;
    try {
        client.reset(new (std::nothrow) CClient(newHandle, device, clientName, openMode));
        if (client == nullptr) {
            DropIfUnused(device);
            return kResultOutOfMemory;
        }
        // The device knows the client before the handle enters the map, so a handle that can be
        // found already belongs to its device.
        device->AddClient(newHandle);
        std::lock_guard<std::mutex> guard(mutex_);
        clients_[newHandle] = client;
    } catch (const std::bad_alloc&) {
        // The guard on mutex_ was released when the exception left the block, so DropIfUnused can
        // take it again. The client is taken off the device first, or its count would keep the
        // device running.
        device->RemoveClient(newHandle);
        DropIfUnused(device);
        return kResultOutOfMemory;
    }
    *handle = newHandle;
    return kOk;
}

// The handle must already be out of clients_, so that no new call can find it, and the caller must
// hold neither mutex. Sends end first, then the callbacks go, and only then does the client leave
// its device, which the sends still use.
void CPortService::CloseClient(const std::shared_ptr<CClient>& client) {
    client->CancelAllSends();
    // Cancelling only asks the sends to end; they are polled every 5 ms until the last one has
    // left.
    while (client->HasSends())
        qvx::Sleep(5);
    // Without any lock of the service: a callback that is running may itself call the service.
    callbacks_.RemoveHandle(client->Handle());
    const std::shared_ptr<CDevice>& device = client->Device();
    {
        // Leaving, testing the count and erasing the entry form one step against Open, which could
        // otherwise join a device that is about to stop. While other clients remain, the device
        // keeps running.
        std::lock_guard<std::mutex> opening(openMutex_);
        device->RemoveClient(client->Handle());
        if (device->ClientCount() > 0)
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = devices_.find(device->Name());
        if (found != devices_.end() && found->second == device)
            devices_.erase(found);
    }
    // A new Open of the same device meanwhile starts a device of its own.
    device->Stop();
}

uint32_t CPortService::Close(uint64_t handle) {
    std::shared_ptr<CClient> client;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Terminate closed every handle: closing one now finds it gone, whether or not the
        // service was initialized again since.
        auto found = clients_.find(handle);
        if (found == clients_.end())
            return kResultInvalidHandle;
        client = found->second;
        // Found and erased under one lock: when two threads close the same handle, one gets the
        // client and the other kResultInvalidHandle, so the client is closed once.
        clients_.erase(found);
    }
    CloseClient(client);
    return kOk;
}

uint32_t CPortService::Lock(uint64_t handle) {
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    return client->Device()->Lock(handle);
}

uint32_t CPortService::Unlock(uint64_t handle) {
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    // The device is told whether this client still has sends running and decides the result with
    // that.
    return client->Device()->Unlock(handle, client->HasSends());
}

uint32_t CPortService::Send(uint64_t handle, uint32_t operationId, uint32_t timeoutMs, uint32_t length,
                            const void* data, uint32_t* sent) {
    // Cleared before any check, so a failed call reports 0 bytes sent. Null data is accepted with
    // length 0, and such an empty send goes on to the device.
    if (sent != nullptr)
        *sent = 0;
    if (sent == nullptr || (data == nullptr && length != 0))
        return kResultInvalidParameter;
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    return client->Device()->Send(*client, operationId, timeoutMs, length, static_cast<const uint8_t*>(data),
                                  sent);
}

uint32_t CPortService::ExtendFunction(uint64_t handle, uint32_t category, uint32_t function) {
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    // The handle is checked first, so a bad handle is reported as such even with an unsupported
    // function. Only the pair of category 3 and function 4 does anything.
    if (category != kExtendConnection || function != kExtendReopen)
        return kResultUnsupported;
    client->Device()->Reopen();
    return kOk;
}

uint32_t CPortService::GetProperty(uint64_t handle, uint32_t id, uint64_t* value) {
    if (value == nullptr)
        return kResultInvalidParameter;
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    const std::shared_ptr<CDevice>& device = client->Device();
    switch (id) {
        // Both lock properties get the same answer, whether this very handle holds the lock. The
        // bypass value belongs to the client, while power, null send size and verdict are read
        // from the device and so are shared by its clients.
        case kPropLockHeld:
        case kPropLockConfirmed:
            *value = device->HoldsLock(handle) ? 1 : 0;
            return kOk;
        case kPropBypassReady:
            *value = client->BypassReady();
            return kOk;
        case kPropPower:
            *value = device->Power();
            return kOk;
        case kPropNullSendSize:
            *value = device->Settings().nullSendSize;
            return kOk;
        case kPropCheckVerdict:
            *value = device->Verdict();
            return kOk;
        default:
            return kResultInvalidParameter;
    }
}

uint32_t CPortService::SetProperty(uint64_t handle, uint32_t scope, uint32_t id, uint64_t value) {
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    if (scope != kPropertyScope)
        return kResultInvalidParameter;
    switch (id) {
        case kPropBypassReady:
            // The test is made on all 64 bits before the cast: 0x100000000 would become 0 as a
            // uint32_t and pass unnoticed.
            if (value > 1)
                return kResultInvalidParameter;
            client->SetBypassReady(uint32_t(value));
            return kOk;
        case kPropCheckVerdict:
            // Only 0 and 2 may be set; 1 is refused like any other value.
            if (value != 0 && value != 2)
                return kResultInvalidParameter;
            client->Device()->SetVerdict(handle, uint32_t(value));
            return kOk;
        default:  // the others are the service's own state
            return kResultInvalidParameter;
    }
}

uint32_t CPortService::GetCapability(uint64_t handle, uint32_t id, uint64_t* value) {
    if (value == nullptr)
        return kResultInvalidParameter;
    // The only question that can be asked without a client, and it is answered even before
    // Initialize. With a nonzero handle the same id ends as kResultUnsupported.
    if (handle == 0 && id == kCapPortConfigWatch) {
        *value = callbacks_.Has(kKindPortConfig, 0) || watcher_.Running() ? 1 : 0;
        return kOk;
    }
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    switch (id) {
        case kCapConnectionType:
            *value = client->Device()->Settings().connectionType;
            return kOk;
        // The length given to Send has 32 bits, so this is the largest one it can express.
        case kCapMaxSend:
            *value = 0xFFFFFFFFu;
            return kOk;
        default:
            return kResultUnsupported;
    }
}

uint32_t CPortService::CancelOperation(uint64_t handle, uint32_t operation, uint32_t operationId) {
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    if (operation != kCancelSend)
        return kResultUnsupported;
    // Nothing running with that id is not an error: the send may have ended just now.
    client->CancelSends(operationId);
    return kOk;
}

// The retry is started for any open handle; the lock only decides the result. A caller without it
// gets kResultNotLocked although the retry was requested.
uint32_t CPortService::ResumeSending(uint64_t handle) {
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    // This service never holds transfers back; what a sender can be waiting for is the
    // connection, so a lost one is tried again at once.
    client->Device()->RetryNow();
    return client->Device()->HoldsLock(handle) ? kOk : kResultNotLocked;
}

uint32_t CPortService::ResetDevice(uint64_t handle, uint32_t mode) {
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    const std::shared_ptr<CDevice>& device = client->Device();
    // The modes differ only in what they demand of the lock. When nobody holds it, mode 2 goes
    // ahead and mode 3 gives kResultNotLocked.
    if (mode == kResetLocked) {
        if (!device->HoldsLock(handle))
            return kResultNotLocked;
    } else if (mode == kResetUnlocked) {
        if (device->LockedByOther(handle))
            return kResultLockedByOther;
    } else {
        return kResultInvalidParameter;
    }
    device->Reopen();
    return kOk;
}

uint32_t CPortService::Notify(uint64_t handle, uint32_t count, const uint32_t* values) {
    // From 1 to 64 values are accepted. The limit is tested before the array is read.
    if (values == nullptr || count == 0 || count > kMaxNotifyValues)
        return kResultInvalidParameter;
    std::shared_ptr<CClient> client;
    if (uint32_t result = FindClient(handle, &client); result != kOk)
        return result;
    // The values are copied into a vector, so the caller's array is needed only until this call
    // returns.
    client->Device()->Relay(handle, std::vector<uint32_t>(values, values + count));
    return kOk;
}

}  // namespace svt
