/*
 * Drives the service library through its C entry points and checks result codes, recorded
 * callbacks and the bytes that reach the far end of the line. A typical test starts a peer, stores
 * its address as a port, opens one or two handles, registers recorders and then lets the peer
 * accept, write or drop. Notices arrive on a thread of the service, so the tests wait on a
 * recorder with a time limit instead of reading it at once, and register before the step that
 * causes the notice. A helper process that loads the same library stands for a second client
 * program. Serial and device file ports run over a pseudo terminal on POSIX; under Wine, a COM
 * port is linked to an emulated printer.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#if defined(_WIN32)
#include "emulator_process.h"
#endif
#include "service_fixture.h"
#include "tcp_peer.h"

#if !defined(_WIN32)
// POSIX leaves it to the program to declare this variable. LockHolder hands it to the child, which
// so gets the same QUORVEX_PORT_STORE and QUORVEX_LOCK_DIR as this process.
extern char** environ;
#endif

namespace {

using namespace svt;

// A lock change has exactly two values, 0 and the change. A relayed notice such as {1, 100, 0} has
// the same code but does not match, as the whole vector is compared.
bool IsLockNotice(const Notice& n, uint32_t change) {
    return n.code == kEventClientNotice && n.values == std::vector<uint32_t>{0, change};
}

// Another process that locks the device and keeps the lock until told to give it back.
#if defined(_WIN32)
class LockHolder {
  public:
    // Gives the child one pipe as its input and another as its output, and keeps the opposite
    // ends. True only means that the process was started; whether it got the lock is known after
    // LockResult.
    bool Start(const std::string& library, const std::u16string& device) {
        // Makes both ends of each pipe inheritable at first. The two ends kept here must then lose
        // the flag: a copy of input_ inside the child would hold that pipe open after Release
        // closes it, and the child would see no end of input.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE childInput = nullptr, childOutput = nullptr;
        if (!CreatePipe(&childInput, &input_, &inherit, 0) ||
            !CreatePipe(&output_, &childOutput, &inherit, 0))
            return false;
        // Only the child's ends are inherited.
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        // The build names the program by its path on the build machine, which is on the current
        // drive under Wine.
        std::string program = SVTIF_LOCK_HOLDER;
        // A path such as /build/holder becomes \build\holder, which Windows takes from the root of
        // the current drive.
        for (char& c : program)
            c = c == '/' ? '\\' : c;
        // The quotes let the program and library paths contain spaces. The device name stands
        // unquoted and is cut from char16_t to char, which works because store names are plain
        // ASCII without spaces.
        std::string command =
            "\"" + program + "\" \"" + library + "\" " + std::string(device.begin(), device.end());
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process = {};
        // Handle inheritance has to be on here, or the standard handles named in startup would
        // mean nothing in the child.
        const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                            nullptr, &startup, &process);
        // The child has its own copies by now. If this process kept childOutput open, ReadFile in
        // LockResult would block instead of reporting the end when a holder exits without printing
        // its line.
        CloseHandle(childInput);
        CloseHandle(childOutput);
        if (!started)
            return false;
        CloseHandle(process.hThread);
        process_ = process.hProcess;
        return true;
    }
    // The holder's lock result.
    uint32_t LockResult() {
        // Blocks until the holder has printed one line, which makes it the point where the test
        // knows the lock attempt is over. Bytes are taken one at a time so that nothing after the
        // newline is consumed; a '\r' before it does no harm, since sscanf stops there. Without a
        // hex number the result is 0xFFFFFFFF.
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            line.push_back(c);
        unsigned result = 0xFFFFFFFF;
        if (std::sscanf(line.c_str(), "%x", &result) != 1)
            return 0xFFFFFFFF;
        return result;
    }
    // Closing the pipe is the signal to give the lock back: the holder sees the end of its input.
    // The result is its exit code, or -1 when it did not end within 30 seconds and was terminated.
    int Release() {
        CloseHandle(input_);
        input_ = nullptr;
        DWORD code = DWORD(-1);
        const bool ended =
            WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code);
        if (!ended)
            TerminateProcess(process_, 1);
        CloseHandle(process_);
        CloseHandle(output_);
        process_ = output_ = nullptr;
        return ended ? int(code) : -1;
    }

  private:
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
};
#else
// The calls belong in the order Start, LockResult, Release. Release collects the child and closes
// the pipe ends that Start kept.
class LockHolder {
  public:
    bool Start(const std::string& library, const std::u16string& device) {
        // In each pair, index 0 is the read end and index 1 the write end. The child reads
        // toChild[0] and writes fromChild[1]; this process keeps the other two.
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in the order they are added: first its standard input and
        // output are set, then this side's ends are closed. With toChild[1] still open in the
        // child, closing input_ in Release would not end the child's input, and waitpid would wait
        // forever.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string name(device.begin(), device.end());
        // posix_spawn wants pointers to non-const char but does not change the strings. The name
        // needs a variable of its own so that its characters live until the call has returned.
        char* argv[] = {const_cast<char*>(SVTIF_LOCK_HOLDER), const_cast<char*>(library.c_str()),
                        const_cast<char*>(name.c_str()), nullptr};
        // The result is an error number, with 0 for success; errno is not used. A program that
        // cannot be executed may also show up later, as a child that exits with 127, and then
        // LockResult finds no number.
        int spawned = posix_spawn(&pid_, SVTIF_LOCK_HOLDER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // As long as this process held a copy of fromChild[1], fscanf would not see the end of the
        // output when the holder exits without printing.
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        // The stream takes over the descriptor, so the fclose in Release closes both.
        output_ = fdopen(fromChild[0], "r");
        return spawned == 0 && output_ != nullptr;
    }
    // The holder's lock result.
    uint32_t LockResult() {
        // fscanf waits until the number is followed by another character or by the end of the
        // output, so the holder's line must be complete before this returns.
        unsigned result = 0xFFFFFFFF;
        if (fscanf(output_, "%x", &result) != 1)
            return 0xFFFFFFFF;
        return result;
    }
    // Waits for the holder without a time limit. A holder that was ended by a signal gives -1, so
    // a test that expects 0 also checks for a normal exit.
    int Release() {
        close(input_);
        input_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        fclose(output_);
        output_ = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = 0;
    int input_ = -1;
    FILE* output_ = nullptr;
};

#endif

#if !defined(_WIN32)
// A pseudo terminal is a device of the POSIX system; the Windows build's serial and device file
// ports are not tested here (Wine would reach one only through a link of its own to a tty).
// The device end of a pseudo terminal: the service opens its other end as a serial line or a
// device file.
class PseudoTerminal {
  public:
    // The other end can be opened only after grantpt and unlockpt, so the path is asked for last.
    // Any failure leaves it empty, which the tests check before they go on. O_NOCTTY keeps the
    // terminal from becoming the controlling terminal of the test process.
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            path_ = ptsname(master_);
    }
    ~PseudoTerminal() {
        if (master_ >= 0)
            close(master_);
    }
    const std::string& Path() const { return path_; }
    // Collects count bytes, or fewer when nothing comes for 5 seconds or the line fails. The limit
    // starts again with each wait. A short result is returned as it is, so the comparison in the
    // test shows what did arrive.
    std::string Read(size_t count) {
        std::string bytes;
        while (bytes.size() < count) {
            pollfd wait = {master_, POLLIN, 0};
            if (poll(&wait, 1, 5000) <= 0)
                return bytes;
            char buffer[256];
            // Never takes more than is still wanted, so later bytes stay for the next call. For a
            // count of 300, the first read takes at most 256 bytes and, if it got them all, the
            // next at most 44.
            ssize_t got = read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (got <= 0)
                return bytes;
            bytes.append(buffer, size_t(got));
        }
        return bytes;
    }
    // Makes a single attempt: a partial write counts as a failure and is not continued.
    bool Write(const std::string& bytes) {
        return write(master_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }

  private:
    int master_ = -1;
    std::string path_;
};
#endif

// The peer accepts only once, so reading both texts from that connection shows that the handles
// share it. After that the lock passes from a to b and back, through nesting, refusals and a Close
// by the holder.
TEST_F(ServiceTest, HandlesOfOneDeviceShareOneConnectionAndOneLock) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t a = OpenPort(device);
    uint64_t b = OpenPort(device);
    // The subscriber is b because lock notices go to the clients other than the one that locks. It
    // registers before a locks, or the notice could be missed.
    ASSERT_EQ(svt.RegisterCallback(kKindClients, b, Recorder::Callback, &second), 0u);
    ASSERT_TRUE(peer.Accept());

    // Both handles write into the one connection.
    uint32_t sent = 0;
    EXPECT_EQ(svt.Send(a, 0, 1, 1000, 3, "abc", &sent), 0u);
    EXPECT_EQ(svt.Send(b, 0, 2, 1000, 3, "def", &sent), 0u);
    EXPECT_EQ(peer.Read(6), "abcdef");

    // The two sends above went out without a lock and left none behind.
    EXPECT_EQ(Property(a, kPropLockConfirmed), 0u);
    ASSERT_EQ(svt.Lock(a, 1000), 0u);
    EXPECT_EQ(Property(a, kPropLockConfirmed), 1u);
    EXPECT_EQ(Property(a, kPropLockHeld), 1u);
    EXPECT_TRUE(second.WaitFor([](const Notice& n) { return IsLockNotice(n, kLockTakenByOther); }));

    // Both handles belong to this process and b is still refused: between clients the lock belongs
    // to the handle, not to the process.
    EXPECT_EQ(svt.Lock(b, 1000), kResultLockedByOther);
    EXPECT_EQ(Property(b, kPropLockConfirmed), 0u);
    EXPECT_EQ(svt.Send(b, 0, 3, 1000, 3, "xyz", &sent), kResultLockedByOther);
    // A client that holds nothing gets "not locked" here, even though another client holds the
    // port. The attempt changes nothing for a.
    EXPECT_EQ(svt.Unlock(b), kResultNotLocked);

    // Locks of one client nest: the second Unlock gives the port back.
    ASSERT_EQ(svt.Lock(a, 1000), 0u);
    // Two locks less one unlock leaves one, so b is still refused. The next Unlock brings the
    // count to 0, and only then does b hear of the release.
    ASSERT_EQ(svt.Unlock(a), 0u);
    EXPECT_EQ(svt.Lock(b, 1000), kResultLockedByOther);
    ASSERT_EQ(svt.Unlock(a), 0u);
    EXPECT_EQ(Property(a, kPropLockConfirmed), 0u);
    EXPECT_TRUE(second.WaitFor([](const Notice& n) { return IsLockNotice(n, kLockReleasedByOther); }));

    // From here b holds the lock and does not unlock it, so that its Close further down has a lock
    // to give back.
    ASSERT_EQ(svt.Lock(b, 1000), 0u);
    EXPECT_EQ(svt.Lock(a, 1000), kResultLockedByOther);
    // Another device has a lock of its own.
    TcpPeer otherPeer;
    ASSERT_TRUE(otherPeer.Listen());
    uint64_t other = OpenPort(AddNetworkPort(otherPeer.Address()));
    EXPECT_EQ(svt.Lock(other, 1000), 0u);
    EXPECT_EQ(svt.Unlock(other), 0u);
    // Closing the holder gives the lock back.
    ASSERT_EQ(svt.Close(b), 0u);
    EXPECT_EQ(svt.Lock(a, 1000), 0u);
}

// The holder runs the same library on the same store in a process of its own. Its lock must refuse
// this process's Lock and Send, and its changes must be reported here as if they came from a
// client of this process.
TEST_F(ServiceTest, LockIsHeldAcrossProcesses) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t handle = OpenPort(device);

    // Has to come before the holder starts, because the notice of its lock is awaited below.
    ASSERT_EQ(svt.RegisterCallback(kKindClients, handle, Recorder::Callback, &first), 0u);

    LockHolder holder;
    ASSERT_TRUE(holder.Start(serviceLibrary, device));
    // This is the synchronising step: once the result 0 has been read, the holder has the lock,
    // and the refusals below do not depend on timing.
    ASSERT_EQ(holder.LockResult(), 0u);
    EXPECT_EQ(svt.Lock(handle, 1000), kResultLockedByOther);
    EXPECT_EQ(Property(handle, kPropLockConfirmed), 0u);
    // Nor does a send without the lock get in while the other process holds it.
    uint32_t sent = 0;
    EXPECT_EQ(svt.Send(handle, 0, 1, 1000, 2, "no", &sent), kResultLockedByOther);
    // The other process's lock changes reach this one's clients too.
    EXPECT_TRUE(first.WaitFor([](const Notice& n) { return IsLockNotice(n, kLockTakenByOther); }));
    // Release returns only after the holder has exited, so the send below meets a free port.
    ASSERT_EQ(holder.Release(), 0);
    EXPECT_TRUE(first.WaitFor([](const Notice& n) { return IsLockNotice(n, kLockReleasedByOther); }));
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(svt.Send(handle, 0, 1, 1000, 3, "yes", &sent), 0u);
    EXPECT_EQ(peer.Read(3), "yes");
    // Stays locked to the end of the test, so that the second holder meets a port in use.
    EXPECT_EQ(svt.Lock(handle, 1000), 0u);

    // And the other way round.
    LockHolder refused;
    // The refused process still prints its result and exits with 0; only the printed code tells
    // the two cases apart.
    ASSERT_TRUE(refused.Start(serviceLibrary, device));
    EXPECT_EQ(refused.LockResult(), kResultLockedByOther);
    EXPECT_EQ(refused.Release(), 0);
}

// The lock folder of a port store is where the processes of one store find each other, also
// processes of another build of the service: "store-" and a 64-bit FNV-1a hash of the store's
// name in sixteen hex digits, below QUORVEX_LOCK_DIR. Its offset basis is 1469598103934665603
// (FNV's published one without its last digit): that is the name the builds in use share.
TEST_F(ServiceTest, LockFilesOfAStoreAreInTheFolderNamedAfterItsHash) {
    // FNV-1a takes the exclusive or first and multiplies afterwards; the other order is FNV-1 and
    // gives other names. The bytes are read as unsigned char so that values from 0x80 up are not
    // sign-extended, and the product wraps at 64 bits.
    auto hashOf = [](const std::string& text) {
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : text)
            hash = (hash ^ c) * 0x100000001b3ull;
        return hash;
    };
    // Pins the calculation in this test, so that a slip in a constant here shows up before any
    // folder is looked for.
    ASSERT_EQ(hashOf("a"), 0x44bd8ad473cd9906ull);

    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    // No Lock is called: opening the port is enough for both files to exist.
    OpenPort(device);
    char folder[32];
    // The name takes 6 characters and 16 digits plus the terminator, 23 in all. The zeros of
    // %016llx matter, as a small hash would otherwise give a shorter name. The cast is there
    // because uint64_t is not unsigned long long on every platform.
    snprintf(folder, sizeof folder, "store-%016llx",
             static_cast<unsigned long long>(hashOf(getenv("QUORVEX_PORT_STORE"))));
    // Both variables must be set by this point, as a std::string cannot be made from a null
    // pointer.
    const std::string base = std::string(getenv("QUORVEX_LOCK_DIR")) + "/" + folder + "/" +
                             std::string(device.begin(), device.end());  // store names need no escaping
    EXPECT_TRUE(std::filesystem::exists(base + ".lock")) << base;
    EXPECT_TRUE(std::filesystem::exists(base + ".verdict")) << base;
}

// One connection feeds both handles, and each subscriber must get the complete reply. The second
// half sends 1,048,576 bytes the other way.
TEST_F(ServiceTest, ReceivedBytesReachEveryHandleOfTheDevice) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t a = OpenPort(device);
    uint64_t b = OpenPort(device);
    // Both register before the peer writes, so that no part of the reply comes too early for
    // either of them.
    ASSERT_EQ(svt.RegisterCallback(kKindReceive, a, Recorder::Callback, &first), 0u);
    ASSERT_EQ(svt.RegisterCallback(kKindReceive, b, Recorder::Callback, &second), 0u);
    ASSERT_TRUE(peer.Accept());

    std::string reply = "\x10\x04\x01status";
    ASSERT_TRUE(peer.Write(reply));
    EXPECT_TRUE(first.WaitForData(reply));
    EXPECT_TRUE(second.WaitForData(reply));
    for (const Notice& notice : first.Notices())
        EXPECT_EQ(notice.code, kEventReceiveData);

    // More than the buffers hold on the way: it only goes through while the peer reads.
    std::string block(1 << 20, 'q');
    // The async policy forces a thread of its own. A deferred task would start reading only at
    // get(), which comes after a Send without a time limit that is itself waiting for the reader.
    auto reading = std::async(std::launch::async, [&] { return peer.Read(block.size()); });
    uint32_t sent = 0;
    EXPECT_EQ(svt.Send(a, 0, 7, kSendNoLimit, uint32_t(block.size()), block.data(), &sent), 0u);
    EXPECT_EQ(sent, block.size());
    EXPECT_EQ(reading.get(), block);
}

// The send runs on a second thread while this one tries Unlock, a cancel with the wrong id and one
// with the right id.
TEST_F(ServiceTest, CancelEndsABlockedSendAndUnlockWaitsForIt) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t handle = OpenPort(device);
    ASSERT_TRUE(peer.Accept());
    ASSERT_EQ(svt.Lock(handle, 1000), 0u);

    // The peer reads the first byte and then nothing: the send blocks.
    std::string block(8 << 20, 'x');
    // Written by the sending thread; it is read here only after sending.get() has returned, which
    // orders the two accesses.
    uint32_t sent = 0;
    auto sending = std::async(std::launch::async, [&] {
        return svt.Send(handle, 0, 42, kSendNoLimit, uint32_t(block.size()), block.data(), &sent);
    });
    // The first byte proves that the send with id 42 is under way, so the calls below meet it
    // running and not still to come.
    ASSERT_EQ(peer.Read(1), "x");
    // Unlock does not wait for the send: it answers busy and the lock stays held, which is why the
    // Unlock at the end can succeed.
    EXPECT_EQ(svt.Unlock(handle), kResultUnlockBusy);
    // Another id cancels nothing.
    EXPECT_EQ(svt.CancelOperation(handle, 3, 41), 0u);
    // The cancel for id 41 answered success without finding a send. That the send is still running
    // after 100 ms shows it was left alone.
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(svt.CancelOperation(handle, 3, 42), 0u);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sending.get(), kResultCancelled);
    // A cancelled send still reports its progress: more than nothing, less than the 8,388,608
    // bytes of the block.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, block.size());
    EXPECT_EQ(svt.Unlock(handle), 0u);
}

TEST_F(ServiceTest, SendTimesOutWithTheCountThatWentOut) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t handle = OpenPort(device);
    ASSERT_TRUE(peer.Accept());
    std::string block(8 << 20, 'y');
    uint32_t sent = 0;
    // The peer has accepted but does not read yet, so the send fills the buffers on the way and
    // then meets its limit of 200 ms.
    EXPECT_EQ(svt.Send(handle, 0, 1, 200, uint32_t(block.size()), block.data(), &sent), kResultTimeout);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, block.size());
    // What went out arrives, whole and in order.
    EXPECT_EQ(peer.Read(sent), block.substr(0, sent));
}

// Between the drop and the second accept the test calls nothing that would reconnect: the service
// has to notice the loss and connect again by itself.
TEST_F(ServiceTest, LostConnectionIsReportedAsPowerOffThenOn) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t handle = OpenPort(device);
    // The same loss is reported twice in different forms: subscribers of this kind get the power
    // state, those of kKindClients get connection 0 or 1.
    ASSERT_EQ(svt.RegisterCallback(kKindDevice, handle, Recorder::Callback, &first), 0u);
    ASSERT_EQ(svt.RegisterCallback(kKindClients, handle, Recorder::Callback, &second), 0u);
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(Property(handle, kPropPower), kPowerOn);
    // The verdict starts out as 2, so it is first set to 0; otherwise the return to 2 after the
    // loss could not be seen.
    ASSERT_EQ(svt.SetProperty(handle, 3, kPropCheckVerdict, 0), 0u);

    peer.Drop();
    ASSERT_TRUE(first.WaitForValues(kEventPower, {kPowerOff}));
    EXPECT_TRUE(second.WaitForValues(kEventConnection, {0}));
    // A device that went away has to be checked again.
    EXPECT_EQ(Property(handle, kPropCheckVerdict), 2u);

    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(first.WaitForValues(kEventPower, {kPowerOn}));
    EXPECT_TRUE(second.WaitForValues(kEventConnection, {1}));
    EXPECT_EQ(Property(handle, kPropPower), kPowerOn);
    // Exactly two notices: registering on a connected device brings none, and the wait between
    // loss and return adds no repeated power-off.
    std::vector<Notice> power = first.Notices();
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0].values, std::vector<uint32_t>{kPowerOff});
    EXPECT_EQ(power[1].values, std::vector<uint32_t>{kPowerOn});

    uint32_t sent = 0;
    EXPECT_EQ(svt.Send(handle, 0, 1, 1000, 2, "ok", &sent), 0u);
    EXPECT_EQ(peer.Read(2), "ok");
}

TEST_F(ServiceTest, UnreachableDeviceFailsSendsAndRecoversWhenItComesBack) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    // Kept because the peer must come back on the same port number, the one already stored for the
    // device.
    uint16_t port = peer.Port();
    std::u16string device = AddNetworkPort(peer.Address());
    peer.StopListening();

    // Opening succeeds although nobody listens; the missing device shows only in the power state
    // and in the sends.
    uint64_t handle = OpenPort(device);
    ASSERT_EQ(svt.RegisterCallback(kKindDevice, handle, Recorder::Callback, &first), 0u);
    EXPECT_EQ(Property(handle, kPropPower), kPowerOff);
    // Starts as 7 so that the 0 below must have been written by the service, even though the send
    // failed.
    uint32_t sent = 7;
    EXPECT_EQ(svt.Send(handle, 0, 1, 1000, 2, "no", &sent), kResultNotConnected);
    EXPECT_EQ(sent, 0u);

    ASSERT_TRUE(peer.Listen(port));
    // Must be awaited before the send, which would otherwise still find the device not connected.
    // Nothing but the listening peer prompts this.
    ASSERT_TRUE(first.WaitForValues(kEventPower, {kPowerOn}));
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(svt.Send(handle, 0, 1, 1000, 3, "yes", &sent), 0u);
    EXPECT_EQ(peer.Read(3), "yes");
}

// Goes through three re-opens (the same address, a new one, and back again) and then a reset under
// the lock. Each time the old connection must be seen closed and a new one accepted.
TEST_F(ServiceTest, ReopenDropsTheConnectionAndConnectsAgain) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t handle = OpenPort(device);
    ASSERT_EQ(svt.RegisterCallback(kKindDevice, handle, Recorder::Callback, &first), 0u);
    ASSERT_TRUE(peer.Accept());

    // Function 9 is refused and leaves the connection as it is; function 4 on the next line is the
    // re-open.
    EXPECT_EQ(svt.ExtendFunction(handle, 3, 9, 0, 0, nullptr, 0, nullptr), kResultUnsupported);
    ASSERT_EQ(svt.ExtendFunction(handle, 3, 4, 0, 0, nullptr, 0, nullptr), 0u);
    EXPECT_TRUE(peer.WaitClosedByOther());
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(first.WaitForValues(kEventPower, {kPowerOn}));

    // The port was moved to another address: the re-open follows its settings.
    TcpPeer moved;
    ASSERT_TRUE(moved.Listen());
    // String 1 of the port is its address. The open handle does not follow the change until the
    // re-open.
    SetPortString(device, 1, moved.Address());
    ASSERT_EQ(svt.ExtendFunction(handle, 3, 4, 0, 0, nullptr, 0, nullptr), 0u);
    EXPECT_TRUE(peer.WaitClosedByOther());
    ASSERT_TRUE(moved.Accept());
    // The predicate ignores the notice and tries the send itself. Waiting for power-on would prove
    // nothing here, because the recorder still holds that notice from the first re-open.
    uint32_t count = 0;
    EXPECT_TRUE(
        first.WaitFor([&](const Notice&) { return svt.Send(handle, 0, 1, 1000, 1, "m", &count) == 0; }));
    EXPECT_EQ(moved.Read(1), "m");
    SetPortString(device, 1, peer.Address());
    ASSERT_EQ(svt.ExtendFunction(handle, 3, 4, 0, 0, nullptr, 0, nullptr), 0u);
    EXPECT_TRUE(moved.WaitClosedByOther());
    ASSERT_TRUE(peer.Accept());

    // A reset while holding the lock, and the refusals around it.
    EXPECT_EQ(svt.ResetDevice(handle, 3), kResultNotLocked);
    // Both calls need the caller's own lock, although no other client holds the port.
    EXPECT_EQ(svt.ResumeSending(handle), kResultNotLocked);
    ASSERT_EQ(svt.Lock(handle, 1000), 0u);
    EXPECT_EQ(svt.ResumeSending(handle), 0u);
    ASSERT_EQ(svt.ResetDevice(handle, 3), 0u);
    EXPECT_TRUE(peer.WaitClosedByOther());
    ASSERT_TRUE(peer.Accept());
    uint32_t sent = 0;
    EXPECT_TRUE(
        first.WaitFor([&](const Notice&) { return svt.Send(handle, 0, 1, 1000, 1, "z", &sent) == 0; }));
    EXPECT_EQ(peer.Read(1), "z");
}

// Handle a acts and b listens, with one recorder for each pair of handle and kind, so the test can
// tell who heard what through which subscription.
TEST_F(ServiceTest, CheckVerdictAndNotificationsReachTheOtherClients) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t a = OpenPort(device);
    uint64_t b = OpenPort(device);
    ASSERT_EQ(svt.RegisterCallback(kKindDevice, a, Recorder::Callback, &first), 0u);
    ASSERT_EQ(svt.RegisterCallback(kKindDevice, b, Recorder::Callback, &second), 0u);
    ASSERT_EQ(svt.RegisterCallback(kKindClients, a, Recorder::Callback, &third), 0u);
    // Ends with the test body, before the fixture closes the handles. Its registration on b
    // therefore has to be removed within the test, or the service could call into a destroyed
    // recorder.
    Recorder relayed;
    ASSERT_EQ(svt.RegisterCallback(kKindClients, b, Recorder::Callback, &relayed), 0u);

    // A device nobody has checked yet is due.
    EXPECT_EQ(Property(a, kPropCheckVerdict), 2u);
    // The verdict belongs to the device, not to the handle: what a sets is what b reads, in both
    // directions.
    ASSERT_EQ(svt.SetProperty(a, 3, kPropCheckVerdict, 0), 0u);
    EXPECT_EQ(Property(b, kPropCheckVerdict), 0u);
    ASSERT_EQ(svt.SetProperty(a, 3, kPropCheckVerdict, 2), 0u);
    EXPECT_EQ(Property(b, kPropCheckVerdict), 2u);
    EXPECT_TRUE(second.WaitFor([](const Notice& n) { return n.code == kEventCheckDue; }));

    // The three values are passed on unchanged; the count given to Notify has to match the length
    // of this array.
    const uint32_t request[] = {1, 100, 0};
    ASSERT_EQ(svt.Notify(a, 3, request), 0u);
    EXPECT_TRUE(relayed.WaitForValues(kEventClientNotice, {1, 100, 0}));
    // The sender hears neither its own relay nor its own verdict.
    ASSERT_EQ(svt.UnRegisterCallback(kKindClients, b), 0u);
    ASSERT_EQ(svt.UnRegisterCallback(kKindDevice, b), 0u);
    for (const Notice& notice : first.Notices())
        EXPECT_NE(notice.code, kEventCheckDue);
    // This recorder may hold other client notices, so only the relayed values are ruled out.
    for (const Notice& notice : third.Notices())
        EXPECT_NE(notice.values, (std::vector<uint32_t>{1, 100, 0}));

    // Bypass (property 1) is each client's own.
    ASSERT_EQ(svt.SetProperty(a, 3, kPropBypassReady, 1), 0u);
    EXPECT_EQ(Property(a, kPropBypassReady), 1u);
    EXPECT_EQ(Property(b, kPropBypassReady), 0u);
    // 1024 is the answer for a port without a SVTIF.NullSendSize of its own. The second port
    // stores 300 before it is opened and answers 300.
    EXPECT_EQ(Property(a, kPropNullSendSize), 1024u);
    std::u16string tuned = AddNetworkPort(peer.Address());
    SetCustomNumber(tuned, u"SVTIF.NullSendSize", 300);
    EXPECT_EQ(Property(OpenPort(tuned), kPropNullSendSize), 300u);
}

TEST_F(ServiceTest, NoCallbackAfterUnRegisterReturns) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t a = OpenPort(device);
    uint64_t b = OpenPort(device);
    // Set only after UnRegisterCallback has returned, so a call that was still running during the
    // removal is not counted as late.
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    // The callback calls back into the service, as the library's do.
    second.onNotice = [&](const Notice&) {
        if (removed.load())
            ++lateCalls;
        // This call may run while the main thread is inside UnRegisterCallback for the same
        // handle. If the removal waited for the callback while holding a lock that GetProperty
        // needs, both would hang.
        uint64_t power = 0;
        svt.GetProperty(b, kPropPower, &power);
    };
    ASSERT_EQ(svt.RegisterCallback(kKindReceive, a, Recorder::Callback, &first), 0u);
    ASSERT_EQ(svt.RegisterCallback(kKindReceive, b, Recorder::Callback, &second), 0u);
    ASSERT_TRUE(peer.Accept());

    // The stream of single bytes keeps callbacks coming, so that the removal falls among them. The
    // writer ends when the flag is cleared or a write fails.
    std::atomic<bool> streaming{true};
    std::thread writer([&] {
        while (streaming.load() && peer.Write("s")) {
        }
    });
    // Makes sure that b's callback has really been running before it is removed; without that, the
    // missing late calls would prove nothing.
    ASSERT_TRUE(second.WaitFor([](const Notice&) { return true; }));
    ASSERT_EQ(svt.UnRegisterCallback(kKindReceive, b), 0u);
    // Three more notices for a are awaited next. Each is a delivery in which b could wrongly have
    // been called as well.
    removed = true;
    // Data still flows to the other handle after the removal.
    ASSERT_TRUE(first.WaitForCount(first.Count() + 3));
    streaming = false;
    writer.join();
    EXPECT_EQ(lateCalls.load(), 0);
    // A second removal finds nothing and says so.
    EXPECT_EQ(svt.UnRegisterCallback(kKindReceive, b), kResultInvalidParameter);

    // A callback may unregister itself.
    std::atomic<int> selfCalls{0};
    third.onNotice = [&](const Notice&) {
        // Only the first call removes the registration; any further one would just raise the count
        // and fail the check at the end.
        if (++selfCalls == 1)
            svt.UnRegisterCallback(kKindReceive, a);
    };
    // Takes the place of first on the same kind and handle. That is why the single removal inside
    // the callback leaves nothing for the UnRegisterCallback below to find.
    ASSERT_EQ(svt.RegisterCallback(kKindReceive, a, Recorder::Callback, &third), 0u);
    ASSERT_TRUE(peer.Write("1"));
    ASSERT_TRUE(third.WaitFor([](const Notice&) { return true; }));
    ASSERT_TRUE(peer.Write("2"));
    EXPECT_EQ(svt.UnRegisterCallback(kKindReceive, a), kResultInvalidParameter);
    EXPECT_EQ(selfCalls.load(), 1);
}

// Closing from inside a callback runs on the device's own thread. A Close that waited for that
// thread to end would wait for itself.
TEST_F(ServiceTest, ACallbackMayCloseItsOwnHandle) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t handle = 0;
    ASSERT_EQ(svt.Open(u"", device.c_str(), u"Vigilo", 1, &handle), 0u);
    // Carries the result out of the callback. A promise can be set only once, which holds here
    // because the handle is gone after the first power-off.
    std::promise<uint32_t> closed;
    first.onNotice = [&](const Notice& n) {
        if (n.code == kEventPower && n.values == std::vector<uint32_t>{kPowerOff})
            closed.set_value(svt.Close(handle));
    };
    ASSERT_EQ(svt.RegisterCallback(kKindDevice, handle, Recorder::Callback, &first), 0u);
    ASSERT_TRUE(peer.Accept());
    peer.Drop();
    // The last handle of the device ends the device from the device's own thread.
    auto result = closed.get_future();
    // The limit turns a Close that never returns into a failed check.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    uint64_t value = 0;
    EXPECT_EQ(svt.GetProperty(handle, kPropPower, &value), kResultInvalidHandle);
    // The device opens afresh.
    uint64_t again = OpenPort(device);
    // A second connection arrives, so the old device did not linger and the new handle did not
    // inherit a dead one.
    EXPECT_TRUE(peer.Accept());
    EXPECT_EQ(Property(again, kPropPower), kPowerOn);
}

TEST_F(ServiceTest, NewPortsAreReportedToPortConfigurationSubscribers) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string before = AddNetworkPort(peer.Address());
    // The subscription takes 0 for the handle, since it concerns the whole store. The first port
    // is added before it and the second after it, which is the difference the test looks for.
    ASSERT_EQ(svt.RegisterCallback(kKindPortConfig, 0, Recorder::Callback, &first), 0u);
    std::u16string added = AddNetworkPort(peer.Address());
    // The notice carries the name as raw char16_t units with the terminator: a name of 2
    // characters makes (2 + 1) * 2 = 6 bytes.
    auto block = [](const std::u16string& name) {
        return std::string(reinterpret_cast<const char*>(name.c_str()), (name.size() + 1) * sizeof(char16_t));
    };
    EXPECT_TRUE(
        first.WaitFor([&](const Notice& n) { return n.code == kEventPortAdded && n.data == block(added); }));
    // Removed before the notices are checked, so that the list no longer grows.
    ASSERT_EQ(svt.UnRegisterCallback(kKindPortConfig, 0), 0u);
    // A port that existed when the watch began is not news.
    for (const Notice& notice : first.Notices())
        EXPECT_NE(notice.data, block(before));
}

#if !defined(_WIN32)
TEST_F(ServiceTest, SerialPortsExchangeBytesOverTheirLine) {
    PseudoTerminal line;
    ASSERT_FALSE(line.Path().empty());
    std::u16string device = AddPort(1, line.Path());  // COM
    SetPortNumber(device, 5, 19200);                  // baud rate
    SetPortNumber(device, 8, 2);                      // even parity
    uint64_t handle = OpenPort(device);
    ASSERT_EQ(svt.RegisterCallback(kKindReceive, handle, Recorder::Callback, &first), 0u);
    EXPECT_EQ(Property(handle, kPropPower), kPowerOn);

    // Raw line: bytes that a cooked terminal would change pass unchanged.
    std::string command = "\x1b@\n\r\x03\x7f";
    // A cooked line would, for example, send the '\n' as "\r\n", and the peer would read one byte
    // more than was sent.
    uint32_t sent = 0;
    ASSERT_EQ(svt.Send(handle, 0, 1, 1000, uint32_t(command.size()), command.data(), &sent), 0u);
    EXPECT_EQ(line.Read(command.size()), command);
    // There is no newline at the end: a line in canonical mode would hold back the last byte. That
    // byte, 0x11, is also the XON character, which software flow control would swallow.
    std::string reply = "\x14\n\x11";
    ASSERT_TRUE(line.Write(reply));
    EXPECT_TRUE(first.WaitForData(reply));
}

TEST_F(ServiceTest, MissingDeviceFileIsUnavailableUntilItAppears) {
    PseudoTerminal printer;
    ASSERT_FALSE(printer.Path().empty());
    // The process id and a random number keep the path apart from those of other runs; it must not
    // exist yet when the port is opened.
    std::string path = scratch + "/usb-lp-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    std::u16string device = AddPort(3, path);  // USB
    uint64_t handle = OpenPort(device);
    ASSERT_EQ(svt.RegisterCallback(kKindDevice, handle, Recorder::Callback, &first), 0u);
    ASSERT_EQ(svt.RegisterCallback(kKindPortConfig, 0, Recorder::Callback, &second), 0u);
    // A missing device file is reported as unavailable, while a network device that does not
    // answer is reported as off.
    EXPECT_EQ(Property(handle, kPropPower), kPowerUnavailable);
    uint32_t sent = 0;
    EXPECT_EQ(svt.Send(handle, 0, 1, 100, 1, "a", &sent), kResultNotConnected);

    // The printer is plugged in.
    ASSERT_EQ(symlink(printer.Path().c_str(), path.c_str()), 0);
    // The link appearing at the path is all it takes; no call to the service prompts the new
    // attempt.
    ASSERT_TRUE(first.WaitForValues(kEventPower, {kPowerOn}));
    ASSERT_EQ(svt.Send(handle, 0, 1, 1000, 4, "\x1b@ok", &sent), 0u);
    EXPECT_EQ(printer.Read(4), "\x1b@ok");
    std::string name(reinterpret_cast<const char*>(device.c_str()), (device.size() + 1) * sizeof(char16_t));
    // This is the event for a known port whose device has turned up; a port newly added to the
    // store has the event kEventPortAdded.
    EXPECT_TRUE(
        second.WaitFor([&](const Notice& n) { return n.code == kEventPortArrived && n.data == name; }));
    ASSERT_EQ(svt.UnRegisterCallback(kKindPortConfig, 0), 0u);
    unlink(path.c_str());
}
#endif

#if defined(_WIN32)
// A COM port of the Windows build: the emulated printer of the Linux build on a pseudo terminal,
// which Wine offers as COM port comN through a link in its device folder. A status request
// through the port's serial line gets the printer's answer.
class WineComPort {
  public:
    // Links COMnumber to the Unix device; false when the link could not be made.
    bool Link(int number, const std::string& unixDevice) {
        // Only under Wine is this variable expected; without it there is no device folder to put
        // the link in, and the test fails at its check of Link.
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr || unixDevice.empty())
            return false;
        // Set before the link is made, so the destructor removes whatever is there even if Link
        // reports a failure.
        link_ = std::string(prefix) + "/dosdevices/com" + std::to_string(number);
        // With -f a link left by an earlier run is replaced, and with -n an existing link is
        // itself replaced instead of being followed.
        return Shell("ln -sfn '" + unixDevice + "' '" + link_ + "'") == 0;
    }
    ~WineComPort() {
        if (!link_.empty())
            Shell("rm -f '" + link_ + "'");
    }

  private:
    // Runs a command line of the Unix shell (the Windows process has no other way to make a link
    // in the prefix), its exit code.
    static int Shell(const std::string& script) {
        // The script is wrapped in double quotes for the Windows command line and quotes its paths
        // with single ones, so neither kind may occur inside a path.
        std::wstring command = L"sh -c \"";
        for (char c : script)
            command.push_back(wchar_t(static_cast<unsigned char>(c)));
        command += L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        // Wine maps drive Z: to the root of the Unix file system. The command line is passed as a
        // writable buffer, which CreateProcessW requires.
        if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process))
            return -1;
        CloseHandle(process.hThread);
        // A Unix process gives Wine no exit code back: the shell's work shows in the link itself.
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hProcess);
        return 0;
    }
    std::string link_;
};

TEST_F(ServiceTest, AComPortReachesThePrinterOnItsSerialLine) {
    EmulatorProcess printer;
    ASSERT_TRUE(printer.Start({"--pty"}));
    WineComPort com;
    // Number 33 here and the name COM33 below must agree, and the link has to exist before the
    // port is opened.
    ASSERT_TRUE(com.Link(33, printer.DeviceAddress()));
    std::u16string device = AddPort(1, "COM33");
    SetPortNumber(device, 5, 19200);  // baud rate
    uint64_t handle = OpenPort(device);
    ASSERT_EQ(svt.RegisterCallback(kKindReceive, handle, Recorder::Callback, &first), 0u);
    EXPECT_EQ(Property(handle, kPropPower), kPowerOn);
    // DLE EOT 1: the printer's status, one byte of the form 0xx1xx10 (bit 3: offline).
    uint32_t sent = 0;
    ASSERT_EQ(svt.Send(handle, 0, 1, 1000, 3, "\x10\x04\x01", &sent), 0u);
    EXPECT_EQ(sent, 3u);
    ASSERT_TRUE(first.WaitFor([](const Notice& n) { return !n.data.empty(); }));
    const std::string reply = first.Data();
    ASSERT_EQ(reply.size(), 1u);
    // The mask 0x9B keeps bits 7, 4, 3, 1 and 0 and ignores the three that may vary. A reply of
    // 0x16 gives 0x12 and passes; 0x1A, with the offline bit set, stays 0x1A and fails.
    EXPECT_EQ(uint8_t(reply[0]) & 0x9Bu, 0x12u) << int(uint8_t(reply[0]));
}
#endif

// Feeds each entry null pointers, unknown handles and values out of range and expects a code for
// each. The last part terminates the service and checks what the entries answer then.
TEST_F(ServiceTest, BadInputIsAnsweredWithResultCodes) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Listen());
    std::u16string device = AddNetworkPort(peer.Address());
    uint64_t h = OpenPort(device);
    const uint64_t unknown = 0x7777777;
    // 259 characters are refused although the string is terminated. The next one has 400 and no
    // terminator, so the service must give up its search for the end before it leaves the buffer.
    std::u16string longName(259, u'K');
    std::vector<char16_t> unterminated(400, u'K');
    uint64_t out = 0;
    uint64_t value = 0;
    uint32_t sent = 0;
    uint32_t version = 0;
    const uint32_t values[] = {1, 2};
    // The calls are stored as lambdas and run in table order in the loop below; they capture the
    // locals by reference, so results such as version can be checked afterwards. Where only
    // failure matters, as for an unknown port, any nonzero code is turned into 1.
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t expected;
    } cases[] = {
        {"open null handle", [&] { return svt.Open(u"", device.c_str(), u"XRN", 1, nullptr); },
         kResultInvalidParameter},
        {"open null device", [&] { return svt.Open(u"", nullptr, u"XRN", 1, &out); },
         kResultInvalidParameter},
        {"open empty device", [&] { return svt.Open(u"", u"", u"XRN", 1, &out); }, kResultInvalidParameter},
        {"open 259 chars", [&] { return svt.Open(u"", longName.c_str(), u"XRN", 1, &out); },
         kResultInvalidParameter},
        {"open unterminated", [&] { return svt.Open(u"", unterminated.data(), u"XRN", 1, &out); },
         kResultInvalidParameter},
        {"open null client", [&] { return svt.Open(u"", device.c_str(), nullptr, 1, &out); },
         kResultInvalidParameter},
        {"open mode 7", [&] { return svt.Open(u"", device.c_str(), u"XRN", 7, &out); },
         kResultInvalidParameter},
        {"open remote", [&] { return svt.Open(u"10.0.0.5:2291", device.c_str(), u"XRN", 1, &out); },
         kResultNotAvailable},
        {"open unknown port", [&] { return svt.Open(u"", u"KVRPRT998", u"XRN", 1, &out) != 0 ? 1u : 0u; },
         1u},
        {"close unknown", [&] { return svt.Close(unknown); }, kResultInvalidHandle},
        {"lock unknown", [&] { return svt.Lock(unknown, 10); }, kResultInvalidHandle},
        {"unlock unknown", [&] { return svt.Unlock(unknown); }, kResultInvalidHandle},
        {"send unknown", [&] { return svt.Send(unknown, 0, 1, 10, 1, "a", &sent); }, kResultInvalidHandle},
        {"send null data", [&] { return svt.Send(h, 0, 1, 10, 4, nullptr, &sent); }, kResultInvalidParameter},
        {"send null count", [&] { return svt.Send(h, 0, 1, 10, 1, "a", nullptr); }, kResultInvalidParameter},
        {"get null value", [&] { return svt.GetProperty(h, kPropPower, nullptr); }, kResultInvalidParameter},
        {"get unknown id", [&] { return svt.GetProperty(h, 99, &value); }, kResultInvalidParameter},
        {"get unknown handle", [&] { return svt.GetProperty(unknown, kPropPower, &value); },
         kResultInvalidHandle},
        {"set power", [&] { return svt.SetProperty(h, 3, kPropPower, 0); }, kResultInvalidParameter},
        {"set verdict 5", [&] { return svt.SetProperty(h, 3, kPropCheckVerdict, 5); },
         kResultInvalidParameter},
        {"set scope 1", [&] { return svt.SetProperty(h, 1, kPropBypassReady, 1); }, kResultInvalidParameter},
        {"register kind 4", [&] { return svt.RegisterCallback(4, h, Recorder::Callback, &first); },
         kResultInvalidParameter},
        {"register null", [&] { return svt.RegisterCallback(0, h, nullptr, &first); },
         kResultInvalidParameter},
        {"register unknown", [&] { return svt.RegisterCallback(0, unknown, Recorder::Callback, &first); },
         kResultInvalidHandle},
        {"register kind 3 handle", [&] { return svt.RegisterCallback(3, h, Recorder::Callback, &first); },
         kResultInvalidParameter},
        {"unregister absent", [&] { return svt.UnRegisterCallback(1, h); }, kResultInvalidParameter},
        {"notify null", [&] { return svt.Notify(h, 2, nullptr); }, kResultInvalidParameter},
        {"notify none", [&] { return svt.Notify(h, 0, values); }, kResultInvalidParameter},
        {"notify unknown", [&] { return svt.Notify(unknown, 2, values); }, kResultInvalidHandle},
        {"cancel kind 1", [&] { return svt.CancelOperation(h, 1, 0); }, kResultUnsupported},
        {"cancel unknown", [&] { return svt.CancelOperation(unknown, 3, 0); }, kResultInvalidHandle},
        {"reset mode 9", [&] { return svt.ResetDevice(h, 9); }, kResultInvalidParameter},
        {"resume unknown", [&] { return svt.ResumeSending(unknown); }, kResultInvalidHandle},
        {"extend unknown", [&] { return svt.ExtendFunction(unknown, 3, 4, 0, 0, nullptr, 0, nullptr); },
         kResultInvalidHandle},
        {"capability null", [&] { return svt.GetCapability(h, 0, nullptr); }, kResultInvalidParameter},
        {"capability 9", [&] { return svt.GetCapability(h, 9, &value); }, kResultUnsupported},
        {"version null", [&] { return svt.GetSVTVersion(nullptr); }, kResultInvalidParameter},
        {"version", [&] { return svt.GetSVTVersion(&version); }, kOk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.what;
    // Filled by the last case of the table, so it can be checked only after the loop.
    EXPECT_EQ(version, kVersion);
    ASSERT_EQ(svt.GetCapability(h, kCapConnectionType, &value), 0u);
    // The type under which AddNetworkPort stored the port.
    EXPECT_EQ(value, 4u);

    // Once the service is terminated, nothing answers; a handle that was still open is gone, so
    // a caller that repeats its close until the handle is closed or gone does not repeat forever.
    uint64_t stale = h;
    // Stays open across Terminate, while h is closed before it; the two show the answers for a
    // handle that was left open and for one already closed.
    uint64_t leftOpen = OpenPort(device);
    ASSERT_EQ(svt.Close(h), 0u);
    // Neither handle is left for the fixture to close.
    opened.clear();
    ASSERT_EQ(svt.Terminate(), 0u);
    EXPECT_EQ(svt.Open(u"", device.c_str(), u"XRN", 1, &out), kResultNotAvailable);
    // Lock reports the terminated service itself, while Close below reports the handle as gone.
    EXPECT_EQ(svt.Lock(stale, 10), kResultNotAvailable);
    EXPECT_EQ(svt.Close(leftOpen), kResultInvalidHandle);
    EXPECT_EQ(svt.Terminate(), kResultNotAvailable);
    // The fixture ends with a Terminate of its own and needs an initialized service for it.
    ASSERT_EQ(svt.Initialize(), 0u);
}

}  // namespace
