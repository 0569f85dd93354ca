// The calls of the system that CDeviceShare makes (device_share_posix.cpp, device_share_win.cpp).
// Files and sockets are given as intptr_t, -1 for none. What the share does with them (the
// folder's name, the order in which a device's files are opened, the verdict's file, the
// notices' layout) is in device_share.cpp, once for every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace svt::share_system {

// The separator that joins names of the lock folder, and whether c separates names in a path
// given from outside (QUORVEX_LOCK_DIR).
char Separator();
bool IsSeparator(char c);
// The lock folder when QUORVEX_LOCK_DIR does not name one.
std::string DefaultLockFolder();
// Makes the folder when it is not there; true when files can be made in it.
bool UsableFolder(const std::string& folder);
unsigned long ProcessId();

// A file that every process opens (made when missing), to be locked; -1 on failure.
intptr_t OpenShared(const std::string& path);
void CloseShared(intptr_t file);
// Locks the file, exclusive or shared, waiting or not. A lock of one kind is given back
// (UnlockShared) before one of the other kind is taken.
bool LockShared(intptr_t file, bool exclusive, bool wait);
void UnlockShared(intptr_t file);

// Up to capacity bytes from the start of the file: the count read, 0 when there is none.
size_t ReadStart(const std::string& path, char* buffer, size_t capacity);
// Makes path a new file that holds text; false when not all of it was written.
bool WriteNew(const std::string& path, const std::string& text);
// Puts the file from in place of to, in one step; false on failure.
bool MoveOver(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

// The socket that receives the notices of other processes, made known at path (where
// ClosePeer removes it); -1 when the system gives none.
intptr_t OpenPeer(const std::string& path);
void ClosePeer(intptr_t peer, const std::string& path);
// The names of the files in the folder that start with prefix.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);
// Sends one datagram from peer to the peer that the file at path names; a file that no process
// listens behind any more is removed. pidText is the file name after the device's prefix.
void SendToPeer(intptr_t peer, const std::string& path, const std::string& pidText, const void* data,
                size_t size);
// One waiting datagram into buffer: its size, -1 when none is waiting.
long ReceiveFromPeer(intptr_t peer, void* buffer, size_t capacity);

}  // namespace svt::share_system
