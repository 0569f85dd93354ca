// Waits of Windows: the wake is an event; sockets (the connection's, the peer's) signal events of
// their own through WSAEventSelect. A file handle (COM port, device file) has no readiness to
// wait for: the wait ends after one slice and the caller reads what is there.
// Winsock 2 before everything else: windows.h alone would bring the old Winsock.
#include <winsock2.h>

#include <windows.h>

#include <mutex>

#include "connection.h"
#include "io_wait.h"

namespace svt {

namespace {

constexpr int kFilePollRealMs = 20;

HANDLE AsHandle(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// Ties the socket's read and close events to event. Done before every wait: a new socket may
// have the number of an old one, and the system records what is already waiting at once.
void Bind(intptr_t socket, intptr_t event) {
    WSAEventSelect(SOCKET(socket), AsHandle(event), FD_READ | FD_CLOSE);
}

}  // namespace

bool StartSockets() {
    // Once for the life of the process: sockets of the service stay usable until it ends.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

CIoWait::~CIoWait() {
    for (intptr_t event : {wakeRead_, peerEvent_, connectionEvent_}) {
        if (event != -1 && event != 0)
            CloseHandle(AsHandle(event));
    }
}

bool CIoWait::Open() {
    if (!StartSockets())
        return false;
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE peer = WSACreateEvent();
    HANDLE connection = WSACreateEvent();
    if (wake == nullptr || peer == WSA_INVALID_EVENT || connection == WSA_INVALID_EVENT) {
        for (HANDLE h : {wake, peer, connection}) {
            if (h != nullptr && h != WSA_INVALID_EVENT)
                CloseHandle(h);
        }
        return false;
    }
    wakeRead_ = reinterpret_cast<intptr_t>(wake);
    peerEvent_ = reinterpret_cast<intptr_t>(peer);
    connectionEvent_ = reinterpret_cast<intptr_t>(connection);
    return true;
}

void CIoWait::Wake() {
    if (wakeRead_ != -1)
        SetEvent(AsHandle(wakeRead_));
}

uint32_t CIoWait::Wait(intptr_t peer, const CConnection* connection, int realMs) {
    HANDLE waits[3];
    DWORD count = 0;
    waits[count++] = AsHandle(wakeRead_);
    const int peerIndex = peer >= 0 ? int(count) : -1;
    if (peer >= 0) {
        Bind(peer, peerEvent_);
        waits[count++] = AsHandle(peerEvent_);
    }
    const bool readable = connection != nullptr && connection->Readable();
    const bool socket = readable && connection->IsSocket();
    const int connectionIndex = socket ? int(count) : -1;
    if (socket) {
        Bind(connection->Descriptor(), connectionEvent_);
        waits[count++] = AsHandle(connectionEvent_);
    }
    DWORD timeout = realMs < 0 ? INFINITE : DWORD(realMs);
    if (readable && !socket && (timeout == INFINITE || timeout > DWORD(kFilePollRealMs)))
        timeout = kFilePollRealMs;
    const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (woke == WAIT_TIMEOUT)
        return readable && !socket ? uint32_t(kReadable) : 0u;
    if (woke >= WAIT_OBJECT_0 + count)
        return 0;
    const int index = int(woke - WAIT_OBJECT_0);
    uint32_t flags = 0;
    if (index == 0)
        flags |= kWoken;
    if (index == peerIndex ||
        (peerIndex >= 0 && WaitForSingleObject(AsHandle(peerEvent_), 0) == WAIT_OBJECT_0)) {
        WSANETWORKEVENTS events;
        if (WSAEnumNetworkEvents(SOCKET(peer), AsHandle(peerEvent_), &events) == 0 &&
            events.lNetworkEvents != 0)
            flags |= kPeer;
    }
    if (connectionIndex >= 0 &&
        (index == connectionIndex || WaitForSingleObject(AsHandle(connectionEvent_), 0) == WAIT_OBJECT_0)) {
        WSANETWORKEVENTS events;
        if (WSAEnumNetworkEvents(SOCKET(connection->Descriptor()), AsHandle(connectionEvent_), &events) ==
            0) {
            // A close is read as the end of the stream, which the reader reports.
            if (events.lNetworkEvents & (FD_READ | FD_CLOSE))
                flags |= kReadable;
        } else {
            flags |= kClosed;
        }
    }
    return flags;
}

}  // namespace svt
