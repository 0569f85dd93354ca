// The nine exports. Each traces, finds what it needs in the process-wide state and forwards to the
// port instance or the dispatcher; the result codes of the inner layers are mapped here once.
#include <new>

#include "diag/trace.h"
#include "diag/version_report.h"
#include "interface/dispatcher_link.h"
#include "interface/dispatcher_slot.h"
#include "interface/export_barrier.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/library_state.h"
#include "interface/port_control.h"
#include "interface/process_attach.h"
#include "platform/wide.h"
#include "quorvex/quorvex.h"
#include "service/service_library.h"

using namespace qvx;

namespace {

constexpr uint32_t kTrace = kTraceCategoryLibrary;

uint32_t Low32(uint64_t value) {
    return uint32_t(value);
}
uint32_t Low32(const void* pointer) {
    return uint32_t(uintptr_t(pointer));
}

QvxResult FailOpen(const QvxChar* portName, uint32_t callerHandle, int32_t clientKind, uint32_t result) {
    WriteTrace(kTrace, u"<-,,%08x,Qvx_Open,%s,%X,%d", result, portName, callerHandle, clientKind);
    return result;
}

// A port name must fit a name buffer with its terminating zero and one character to spare
// (259 characters and more are refused); only that many characters are ever looked at.
bool IsOverLong(const QvxChar* portName) {
    return portName != nullptr && WideLengthBounded(portName, kMaxPath - 1) >= kMaxPath - 1;
}

uint32_t MapGateResult(uint32_t gateResult, uint32_t otherwise) {
    if (gateResult == 0)
        return 0;
    if (gateResult == kSvtLockedByOther)
        return QVX_E_PORT_IN_USE;
    return otherwise;
}

// The bodies of the nine exports; each runs inside the export's barrier below.

QvxResult Open(const QvxChar* portName, QvxHandle* handle, int32_t clientKind) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    WriteVersionReport(ModuleAnchor(), DispatcherUseCount() != 0);
    // Never read further than a name buffer holds: the name may not even be terminated.
    const bool overLong = IsOverLong(portName);
    QvxChar cut[kMaxPath] = {};
    if (overLong)
        WideCopy(cut, kMaxPath, portName);
    const QvxChar* traced = overLong ? cut : portName;
    if (handle == nullptr) {
        if (portName == nullptr) {
            WriteTrace(kTrace, u"->,,,Qvx_Open,NULL,NULL,%d", clientKind);
            WriteTrace(kTrace, u"<-,,%08x,Qvx_Open,NULL,NULL,%d", QVX_E_INVALID_PARAMETER, clientKind);
        } else {
            WriteTrace(kTrace, u"->,,,Qvx_Open,%s,NULL,%d", traced, clientKind);
            WriteTrace(kTrace, u"<-,,%08x,Qvx_Open,%s,NULL,%d", QVX_E_INVALID_PARAMETER, traced, clientKind);
        }
        return QVX_E_INVALID_PARAMETER;
    }
    const uint32_t callerHandle = Low32(*handle);
    if (overLong) {
        WriteTrace(kTrace, u"->,,,Qvx_Open,%s,%X,%d", cut, callerHandle, clientKind);
        WriteTrace(kTrace, u"<-,,%08x,Qvx_Open,%s,%X,%d", QVX_E_INVALID_PARAMETER, cut, callerHandle,
                   clientKind);
        return QVX_E_INVALID_PARAMETER;
    }
    if (portName == nullptr) {
        WriteTrace(kTrace, u"->,,,Qvx_Open,NULL,%X,%d", callerHandle, clientKind);
        WriteTrace(kTrace, u"<-,,%08x,Qvx_Open,NULL,%X,%d", QVX_E_FAILURE, callerHandle, clientKind);
        return QVX_E_FAILURE;
    }
    WriteTrace(kTrace, u"->,,,Qvx_Open,%s,%X,%d", portName, callerHandle, clientKind);

    std::shared_ptr<CInputOutputControl> dispatcher = AcquireDispatcherUse();
    if (!dispatcher)
        return FailOpen(portName, callerHandle, clientKind, QVX_E_FAILURE);
    // The shared count is allocated apart from the instance and may fail on its own: the
    // dispatcher use taken above is given back before the failure goes on to the barrier.
    std::shared_ptr<CPortControl> instance;
    try {
        instance.reset(new (std::nothrow) CPortControl);
    } catch (...) {
        ReleaseDispatcherUse();
        throw;
    }
    if (!instance) {
        ReleaseDispatcherUse();
        return FailOpen(portName, callerHandle, clientKind, QVX_E_NO_RESOURCES);
    }
    const uint64_t newHandle = RegisterInstance(instance, portName);
    if (newHandle == 0) {
        instance.reset();
        ReleaseDispatcherUse();
        return FailOpen(portName, callerHandle, clientKind, QVX_E_NO_RESOURCES);
    }

    uint32_t started = QVX_E_NOT_AVAILABLE;
    if (instance->GetHolder() == nullptr)
        instance->SetHolder(new (std::nothrow) CInstanceList);
    instance->SetHandle(newHandle);
    if (CInstanceList* holder = instance->GetHolder()) {
        holder->SetDispatcher(dispatcher.get());
        holder->SetHandle(newHandle);
        // An Open that throws, in the Start or in the trace line after it, fails: what the Start
        // did is undone before the instance goes, as the service may already call its managers,
        // and the caller gets no handle. The exception goes on to the barrier.
        try {
            started = instance->Start(portName, uint32_t(clientKind));
            if (started == 0)
                WriteTrace(kTrace, u"<-,%X,%08x,Qvx_Open,%s,%08x,%d", Low32(newHandle), 0u, portName,
                           Low32(newHandle), clientKind);
        } catch (...) {
            // The undo may run out of memory too, at the earliest in its trace lines, which come
            // after the registrations went: the service no longer calls what is destroyed.
            try {
                instance->UndoStart();
            } catch (...) {
            }
            UnregisterInstance(newHandle);
            instance.reset();
            ReleaseDispatcherUse();
            throw;
        }
    }
    if (started == 0) {
        *handle = newHandle;
        return QVX_OK;
    }
    UnregisterInstance(newHandle);
    instance.reset();
    ReleaseDispatcherUse();
    WriteTrace(kTrace, u"<-,,%08x,Qvx_Open,%s,%X,%d,<%08x>", QVX_E_FAILURE, portName, callerHandle,
               clientKind, started);
    return QVX_E_FAILURE;
}

QvxResult Close(QvxHandle handle) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    const uint32_t h = Low32(handle);
    WriteTrace(kTrace, u"->,%X,,Qvx_Close,%d", h, int(h));
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    if (!instance) {
        WriteTrace(kTrace, u"<-,%X,%08x,Qvx_Close,%d,", h, QVX_E_INVALID_PARAMETER, int(h));
        return QVX_E_INVALID_PARAMETER;
    }
    if (instance->Stop() != 0) {
        WriteTrace(kTrace, u"<-,%X,%08x,Qvx_Close,%d", h, QVX_E_FAILURE, int(h));
        return QVX_E_FAILURE;
    }
    UnregisterInstance(handle);
    instance.reset();
    ReleaseDispatcherUse();
    WriteTrace(kTrace, u"<-,%X,%08x,Qvx_Close,%d", h, 0u, int(h));
    return QVX_OK;
}

QvxResult Lock(QvxHandle handle, uint32_t timeoutMs) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    const uint32_t h = Low32(handle);
    WriteTrace(kTrace, u"->,%X,,Qvx_Lock,%d,%d", h, int(h), timeoutMs);
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    uint32_t result = QVX_E_INVALID_HANDLE;
    if (instance) {
        CGate* gate = instance->GetGate();
        result = instance->GetHolder() != nullptr && gate != nullptr
                     ? MapGateResult(gate->Lock(timeoutMs), QVX_E_LOCK_FAILED)
                     : QVX_E_LOCK_FAILED;
    }
    WriteTrace(kTrace, u"<-,%X,%08x,Qvx_Lock,%d,%d", h, result, int(h), timeoutMs);
    return result;
}

QvxResult Unlock(QvxHandle handle) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    const uint32_t h = Low32(handle);
    WriteTrace(kTrace, u"->,%X,,Qvx_Unlock,%d", h, int(h));
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    uint32_t result = QVX_E_INVALID_HANDLE;
    if (instance) {
        CGate* gate = instance->GetGate();
        result = instance->GetHolder() != nullptr && gate != nullptr
                     ? MapGateResult(gate->Unlock(), QVX_E_FAILURE)
                     : QVX_E_FAILURE;
    }
    WriteTrace(kTrace, u"<-,%X,%08x,Qvx_Unlock,%d", h, result, int(h));
    return result;
}

QvxResult SendReceive(QvxHandle handle, const void* sendBuffer, uint64_t sendLength, uint64_t* written,
                      uint32_t eventKind, uint32_t timeoutMs, void* receiveBuffer, uint64_t receiveSize,
                      uint64_t* received) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    const uint32_t h = Low32(handle);
    WriteTrace(kTrace, u"->,%X,,Qvx_SendReceive,%d,%x,%d,%x,%08x,%x,%x,%d,%x", h, int(h), Low32(sendBuffer),
               int(sendLength), Low32(written), eventKind, timeoutMs, Low32(receiveBuffer), int(receiveSize),
               Low32(received));
    std::shared_ptr<CInputOutputControl> dispatcher = CurrentDispatcher();
    const uint32_t result = dispatcher ? GetDispatcherLink().sendReceive(
                                             dispatcher.get(), handle, sendBuffer, sendLength, written,
                                             eventKind, timeoutMs, receiveBuffer, receiveSize, received)
                                       : QVX_E_INVALID_HANDLE;
    WriteTrace(kTrace, u"<-,%X,%08x,Qvx_SendReceive,%d,%x,%d,%x,%08x,%x,%x,%d,%x", h, result, int(h),
               Low32(sendBuffer), int(sendLength), Low32(written), eventKind, timeoutMs, Low32(receiveBuffer),
               int(receiveSize), Low32(received));
    return result;
}

QvxResult Ioctl(QvxHandle handle, uint32_t code, const void* input, uint64_t inputSize, void* output,
                uint64_t outputSize, uint64_t* returned) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    std::shared_ptr<CInputOutputControl> dispatcher = CurrentDispatcher();
    if (!dispatcher)
        return QVX_E_INVALID_HANDLE;
    return GetDispatcherLink().ioctl(dispatcher.get(), handle, code, input, inputSize, output, outputSize,
                                     returned);
}

QvxResult RegisterCallback(QvxHandle handle, uint32_t eventKind, QvxCallback function, uint64_t context) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    std::shared_ptr<CInputOutputControl> dispatcher = CurrentDispatcher();
    if (!dispatcher)
        return QVX_E_INVALID_HANDLE;
    const uint32_t h = Low32(handle);
    WriteTrace(kTrace, u"--,%X,,Qvx_RegisterCallback,%d,%08x,%x,%x", h, int(h), eventKind,
               Low32(reinterpret_cast<const void*>(function)), Low32(context));
    return GetDispatcherLink().registerCallback(dispatcher.get(), handle, eventKind, function, context);
}

QvxResult UnRegisterCallback(QvxHandle handle, uint32_t eventKind, QvxCallback function, uint64_t context) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    std::shared_ptr<CInputOutputControl> dispatcher = CurrentDispatcher();
    if (!dispatcher)
        return QVX_E_INVALID_HANDLE;
    const uint32_t h = Low32(handle);
    WriteTrace(kTrace, u"--,%X,,Qvx_UnRegisterCallback,%d,%08x,%x,%x", h, int(h), eventKind,
               Low32(reinterpret_cast<const void*>(function)), Low32(context));
    return GetDispatcherLink().unRegisterCallback(dispatcher.get(), handle, eventKind, function, context);
}

QvxResult SelectFeature(const QvxChar* portName, uint32_t value) {
    if (!IsLibraryUsable())
        return QVX_E_NOT_AVAILABLE;
    if (portName == nullptr)
        return QVX_E_FAILURE;
    if (IsOverLong(portName))
        return QVX_E_INVALID_PARAMETER;
    WriteTrace(kTrace, u"--,,,Qvx_SelectFeature,%s,%08x", portName, value);
    StoreFeature(portName, value);
    return QVX_OK;
}

}  // namespace

// The library's own code throws nothing, but the standard containers and shared pointers it uses
// may throw std::bad_alloc, and nothing may unwind through the C boundary: each export ends an
// exception here with a trace line and the result for "out of memory". Open answers 0x80000006,
// its result for an allocation that fails while the instance is made, the other exports
// 0x80000009, the library's result for memory that ran out inside it.
extern "C" {

QVX_API QvxResult Qvx_Open(const QvxChar* portName, QvxHandle* handle, int32_t clientKind) {
    return ExportBarrier(u"Qvx_Open", 0, QVX_E_NO_RESOURCES,
                         [&] { return Open(portName, handle, clientKind); });
}

QVX_API QvxResult Qvx_Close(QvxHandle handle) {
    return ExportBarrier(u"Qvx_Close", handle, QVX_E_INSUFFICIENT_BUFFER, [&] { return Close(handle); });
}

QVX_API QvxResult Qvx_Lock(QvxHandle handle, uint32_t timeoutMs) {
    return ExportBarrier(u"Qvx_Lock", handle, QVX_E_INSUFFICIENT_BUFFER,
                         [&] { return Lock(handle, timeoutMs); });
}

QVX_API QvxResult Qvx_Unlock(QvxHandle handle) {
    return ExportBarrier(u"Qvx_Unlock", handle, QVX_E_INSUFFICIENT_BUFFER, [&] { return Unlock(handle); });
}

QVX_API QvxResult Qvx_SendReceive(QvxHandle handle, const void* sendBuffer, uint64_t sendLength,
                                  uint64_t* written, uint32_t eventKind, uint32_t timeoutMs,
                                  void* receiveBuffer, uint64_t receiveSize, uint64_t* received) {
    return ExportBarrier(u"Qvx_SendReceive", handle, QVX_E_INSUFFICIENT_BUFFER, [&] {
        return SendReceive(handle, sendBuffer, sendLength, written, eventKind, timeoutMs, receiveBuffer,
                           receiveSize, received);
    });
}

QVX_API QvxResult Qvx_Ioctl(QvxHandle handle, uint32_t code, const void* input, uint64_t inputSize,
                            void* output, uint64_t outputSize, uint64_t* returned) {
    return ExportBarrier(u"Qvx_Ioctl", handle, QVX_E_INSUFFICIENT_BUFFER,
                         [&] { return Ioctl(handle, code, input, inputSize, output, outputSize, returned); });
}

QVX_API QvxResult Qvx_RegisterCallback(QvxHandle handle, uint32_t eventKind, QvxCallback function,
                                       uint64_t context) {
    return ExportBarrier(u"Qvx_RegisterCallback", handle, QVX_E_INSUFFICIENT_BUFFER,
                         [&] { return RegisterCallback(handle, eventKind, function, context); });
}

QVX_API QvxResult Qvx_UnRegisterCallback(QvxHandle handle, uint32_t eventKind, QvxCallback function,
                                         uint64_t context) {
    return ExportBarrier(u"Qvx_UnRegisterCallback", handle, QVX_E_INSUFFICIENT_BUFFER,
                         [&] { return UnRegisterCallback(handle, eventKind, function, context); });
}

QVX_API QvxResult Qvx_SelectFeature(const QvxChar* portName, uint32_t value) {
    return ExportBarrier(u"Qvx_SelectFeature", 0, QVX_E_INSUFFICIENT_BUFFER,
                         [&] { return SelectFeature(portName, value); });
}

}  // extern "C"
