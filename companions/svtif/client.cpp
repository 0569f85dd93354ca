#include "client.h"

#include <algorithm>
#include <new>

namespace svt {

// The send has taken the process's lock when it gets here: out of memory must come back as null,
// so that it gives the lock back, not as an exception that passes over that.
std::shared_ptr<SendOperation> CClient::BeginSend(uint32_t id) {
    try {
        std::shared_ptr<SendOperation> operation(new (std::nothrow) SendOperation);
        if (operation == nullptr)
            return nullptr;
        operation->id = id;
        std::lock_guard<std::mutex> guard(mutex_);
        sends_.push_back(operation);
        return operation;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CClient::EndSend(const std::shared_ptr<SendOperation>& operation) {
    std::lock_guard<std::mutex> guard(mutex_);
    sends_.erase(std::remove(sends_.begin(), sends_.end(), operation), sends_.end());
}

bool CClient::CancelSends(uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    bool found = false;
    for (const auto& operation : sends_) {
        if (operation->id == id) {
            operation->cancelled.store(true);
            found = true;
        }
    }
    return found;
}

void CClient::CancelAllSends() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& operation : sends_)
        operation->cancelled.store(true);
}

bool CClient::HasSends() {
    std::lock_guard<std::mutex> guard(mutex_);
    return !sends_.empty();
}

}  // namespace svt
