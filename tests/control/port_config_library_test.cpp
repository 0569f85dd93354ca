// Port registration and configuration through the built library, the real companions and the
// qvx-portsetup tool, as installers and configuration tools use them.
//
// Every test runs in a process of its own with a port store of its own: the test program starts
// itself again for the one test, with the store named in that process's environment from its
// start. The environment is never changed while the library runs, because the companions' threads
// read it (the service's port watch asks for the store's path at every look). The test program's
// own process never loads the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interface/library_loader.h"
#include "interface/test_support.h"
#include "quorvex/abi/svtif.h"

extern char** environ;

namespace {

// Set in the environment of a test's own process: the scratch folder of the test program.
constexpr char kScratchVariable[] = "QVX_PORTCONFIG_SCRATCH";

// The test program's process gets the folder from PrepareScratchEnvironment and hands it on
// through kScratchVariable; a test's own process reads it from there. Both thus agree on the paths
// of stores and marks.
std::string gScratch;
qvxtest::QuorvexLibrary gLibrary;

// The presence of the variable alone tells the two roles apart, so the test program must not be
// started with it set.
bool InTestProcess() {
    return getenv(kScratchVariable) != nullptr;
}

class Environment : public ::testing::Environment {
  public:
    // Runs before the first test in either process. The library is loaded just in a test's own
    // process, whose environment was fixed when it was spawned.
    void SetUp() override {
        if (!InTestProcess()) {
            // No thread of the library runs in this process: it only starts the tests' processes.
            gScratch = qvxtest::PrepareScratchEnvironment("portconfig", "20");
            return;
        }
        gScratch = getenv(kScratchVariable);
        ASSERT_TRUE(gLibrary.Load()) << dlerror();
    }
};
// Registered during static initialization, before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string StorePath(const std::string& store) {
    return gScratch + "/" + store + ".db";
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// True in the test's own process, which runs the test's body (and leaves a mark that it did). In
// the test program's process it runs the current test in a process of its own whose port store is
// the store named here, checks that the body ran and passed, and is false.
bool InOwnProcess(const std::string& store) {
    // Proves that the body ran. A filter that matches no test can let the child exit with 0, which
    // the exit status alone would pass as success.
    const std::string ran = gScratch + "/" + store + ".ran";
    if (InTestProcess()) {
        std::ofstream(ran) << "";
        return true;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string brief = "--gtest_brief=1";
    // The child's own settings come first. An inherited QUORVEX_PORT_STORE is left out below,
    // because with two entries of one name it would be uncertain which store the child reads.
    std::vector<std::string> variables{std::string(kScratchVariable) + "=" + gScratch,
                                       "QUORVEX_PORT_STORE=" + StorePath(store)};
    // Sharding or a report file of this program's run are not the one test's.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!StartsWith(*entry, "QUORVEX_PORT_STORE=") && !StartsWith(*entry, "GTEST_SHARD_") &&
            !StartsWith(*entry, "GTEST_TOTAL_SHARDS=") && !StartsWith(*entry, "GTEST_OUTPUT="))
            variables.emplace_back(*entry);
    }
    // Holds bare pointers into variables, so variables must be complete by now: a later push_back
    // could move the strings. The list ends with a null pointer, as posix_spawn expects.
    std::vector<char*> environment;
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* arguments[] = {self, filter.data(), brief.data(), nullptr};
    // A mark left by an earlier run would hide a body that did not run.
    std::remove(ran.c_str());
    std::fflush(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, self, nullptr, nullptr, arguments, environment.data()) != 0) {
        ADD_FAILURE() << "the test's own process could not be started";
        return false;
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // Both halves are needed: a child killed by a signal has no exit status to compare.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test's own process ended with status " << status << " (its output is above)";
    EXPECT_TRUE(std::ifstream(ran).good()) << "the test's own process did not run its body";
    return false;
}

// Widens character by character without decoding, which is right for ASCII text; Narrow is the
// reverse under the same limit.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Inserts the value as it stands, so the caller has to escape quotes, angle brackets and
// ampersands.
std::string Property(const std::string& id, const std::string& type, const std::string& value) {
    return "<property id=\"" + id + "\" type=\"" + type + "\" value=\"" + value + "\"/>\n";
}

// Builds the list for one port. path is the family, such as QK/, and address goes into PortName.
// more is put in before the closing tag, so it must consist of finished property elements.
std::string Describe(const std::string& path, const std::string& type, const std::string& address,
                     const std::string& more = "") {
    return "<xmlroot>" + Property("ConfigurationPath", "string", path) +
           Property("PortType", "string", type) + Property("PortName", "string", address) +
           Property("ModelName", "string", "QK-T40II") + Property("DeviceID", "number", "40") + more +
           "</xmlroot>";
}

// Runs a shell command line; its standard output and exit code.
std::pair<std::string, int> RunCommand(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[512];
    size_t n;
    while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    // The result is -1 when the pipe could not be opened or the command did not exit normally.
    // That cannot be mistaken for an exit code, as those run from 0 to 255.
    int status = pipe != nullptr ? pclose(pipe) : -1;
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string Tool() {
    return std::string(QVX_TEST_BIN_DIR) + "/qvx-portsetup";
}

std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = gScratch + "/" + name;
    // The temporary stream is closed at the end of this statement, so a tool started next reads
    // the complete file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The tool on another store than the test's: only the tool's process is told.
std::string ToolOnStore(const std::string& store) {
    return "QUORVEX_PORT_STORE='" + StorePath(store) + "' " + Tool();
}

// The service's port configuration watch in this process, as the companion that the library
// loaded tells it: 1 while it is subscribed or still runs, 0 when not, -1 when it cannot be asked.
int PortConfigWatch() {
    const char* folder = getenv("ProgramFiles");
    const std::string path = std::string(folder != nullptr ? folder : "") + "/TAVON/Sorvent/libSVTIF.so";
    // RTLD_NOLOAD finds the companion if it is already in this process and loads nothing, so
    // asking does not bring in a copy by itself. The handle still counts as a reference, which
    // dlclose gives back below.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr)
        return -1;
    auto get = reinterpret_cast<SvtGetCapabilityFn>(dlsym(module, "SVT_GetCapability"));
    uint64_t value = 0;
    const bool read = get != nullptr && get(0, svt::kCapPortConfigWatch, &value) == 0;
    dlclose(module);
    return read ? int(value) : -1;
}

// A handle on a family without a device: the one installers give the configuration codes.
class Waiting {
  public:
    // A constructor cannot use the ASSERT macros, so the code from Open is kept in result for the
    // test to check. The destructor closes the handle only if that code was 0.
    explicit Waiting(const char16_t* name = u"pipe://QK/") { result = gLibrary.Open(name, &handle, 2); }
    ~Waiting() {
        if (result == 0)
            gLibrary.Close(handle);
    }
    uint32_t Ioctl(uint32_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                   uint64_t* returned) {
        return gLibrary.Ioctl(handle, code, input, inputSize, output, outputSize, returned);
    }
    // Sends the list as UTF-16 without a terminating zero and gives its size in bytes. buffer
    // starts as zeros, so name comes back empty if nothing is written to it.
    uint32_t Register(const std::string& list, std::u16string* name) {
        const std::u16string text = Wide(list);
        char16_t buffer[263] = {};
        uint64_t returned = 0;
        uint32_t code =
            Ioctl(QVX_IOCTL_ADD_PORT_XML, text.data(), text.size() * 2, buffer, sizeof buffer, &returned);
        if (name != nullptr)
            *name = buffer;
        return code;
    }
    // Asks twice: without a buffer to learn the size in bytes, then with one of that size. The '#'
    // filling keeps characters that were not written from looking like zeros from the library.
    std::vector<std::u16string> List(const char16_t* family) {
        uint64_t size = 0;
        const std::u16string text = family;
        EXPECT_EQ(Ioctl(QVX_IOCTL_LIST_FAMILY_PORTS, text.c_str(), text.size() * 2, nullptr, 0, &size),
                  QVX_E_BUFFER_TOO_SMALL);
        std::u16string names(size / 2, u'#');
        EXPECT_EQ(
            Ioctl(QVX_IOCTL_LIST_FAMILY_PORTS, text.c_str(), text.size() * 2, names.data(), size, &size), 0u);
        std::vector<std::u16string> list;
        // The names follow one another, each with its zero, and an empty name ends the list. After
        // KVRPRT001 the next position is 9 + 1 = 10, where the closing zero stops the loop.
        for (size_t at = 0; at < names.size() && names[at] != 0; at += list.back().size() + 1)
            list.emplace_back(names.c_str() + at);
        return list;
    }
    std::string Export(const std::u16string& port) {
        uint64_t size = 0;
        EXPECT_EQ(Ioctl(QVX_IOCTL_GET_PORT_XML, port.c_str(), port.size() * 2, nullptr, 0, &size),
                  QVX_E_BUFFER_TOO_SMALL);
        std::u16string list(size / 2, u'#');
        EXPECT_EQ(Ioctl(QVX_IOCTL_GET_PORT_XML, port.c_str(), port.size() * 2, list.data(), size, &size), 0u);
        // The text was filled with '#', so a zero here was written by the library, and the size it
        // gave includes the terminator.
        EXPECT_EQ(list.back(), u'\0');
        return Narrow(list.c_str());
    }
    // The input is the key in UTF-16 with its zero, directly followed by the four value bytes. For
    // /Interval that is 10 * 2 + 4 = 24 bytes.
    uint32_t SetNumber(const std::u16string& key, uint32_t value) {
        std::vector<uint8_t> input((key.size() + 1) * 2 + 4);
        std::memcpy(input.data(), key.c_str(), (key.size() + 1) * 2);
        std::memcpy(input.data() + (key.size() + 1) * 2, &value, 4);
        return Ioctl(QVX_IOCTL_SET_NUMBER_PROPERTY, input.data(), input.size(), nullptr, 0, nullptr);
    }
    uint32_t GetNumber(const std::u16string& key, uint32_t* value) {
        uint64_t returned = 0;
        return Ioctl(QVX_IOCTL_GET_NUMBER_PROPERTY, key.c_str(), key.size() * 2, value, 4, &returned);
    }

    uint32_t result = 0;
    QvxHandle handle = 0;
};

TEST(PortConfigLibrary, RoundTripThroughTheLibraryAndTheTool) {
    if (!InOwnProcess("roundtrip"))
        return;
    // The port name holds escaped quotes, an angle bracket and an ampersand, and the timeout is
    // negative; both must come back unchanged in the export.
    const std::string file = WriteFile(
        "printer.xml", Describe("QK/", "NET", "127.0.0.1:9100",
                                Property("spooler.portname", "string", "say &quot;hi&quot; &lt;3 &amp; go") +
                                    Property("Control.TimeoutPrinting", "number", "-1")));
    auto [registered, code] = RunCommand(Tool() + " register " + file);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(registered, "QK/KVRPRT001\n");
    EXPECT_EQ(RunCommand(Tool() + " register " + file).first, "QK/KVRPRT001\n");  // the same physical port

    Waiting installer;
    ASSERT_EQ(installer.result, 0u);
    EXPECT_EQ(installer.List(u"QK"), std::vector<std::u16string>{u"KVRPRT001"});
    EXPECT_TRUE(installer.List(u"VJ").empty());
    EXPECT_EQ(RunCommand(Tool() + " list --family QK").first, "KVRPRT001\n");

    const std::string exported = installer.Export(u"QK/KVRPRT001");
    EXPECT_NE(exported.find("<property id=\"spooler.portname\" type=\"string\" value=\"say &quot;hi&quot; "
                            "&lt;3 &amp; go\"/>\n"),
              std::string::npos)
        << exported;
    EXPECT_NE(exported.find("value=\"-1\""), std::string::npos) << exported;
    auto [toolExport, exportCode] = RunCommand(Tool() + " export QK/KVRPRT001");
    ASSERT_EQ(exportCode, 0);
    EXPECT_EQ(toolExport, exported + "\n");

    // The export registers an equal port on a fresh store (the tool goes through the library too).
    const std::string exportFile = WriteFile("exported.xml", exported);
    EXPECT_EQ(RunCommand(ToolOnStore("roundtrip-fresh") + " register " + exportFile).first, "QK/KVRPRT001\n");
    EXPECT_EQ(RunCommand(ToolOnStore("roundtrip-fresh") + " export QK/KVRPRT001").first, exported + "\n");
    EXPECT_EQ(RunCommand(ToolOnStore("roundtrip-fresh") + " list --family QK").first, "KVRPRT001\n");

    // A display registration of the same physical port, then the printer family removed.
    std::u16string display;
    // The address is already known, so the port keeps its device name and gains a second family.
    // Unregistering QK/KVRPRT001 afterwards ends the printer family and leaves the device listed
    // under VJ.
    ASSERT_EQ(installer.Register(Describe("VJ/", "NET", "127.0.0.1:9100"), &display), 0u);
    EXPECT_EQ(display, u"VJ/KVRPRT001");
    EXPECT_EQ(RunCommand(Tool() + " unregister QK/KVRPRT001").second, 0);
    EXPECT_TRUE(installer.List(u"QK").empty());
    EXPECT_EQ(installer.List(u"VJ"), std::vector<std::u16string>{u"KVRPRT001"});
}

TEST(PortConfigLibrary, BadInputGetsAClearCodeAndChangesNothing) {
    if (!InOwnProcess("bad-input"))
        return;
    Waiting installer;
    ASSERT_EQ(installer.result, 0u);
    std::string nested = "<xmlroot>";
    // Deep nesting has to be refused with a code; a parser that recurses without a limit could run
    // out of stack here.
    for (int i = 0; i < 20000; ++i)
        nested += "<a>";
    std::string entities;
    // These decode to 70 ampersands, so the value is too long even when an entity counts as one
    // character: an address of 64 characters is already refused in the cases below.
    for (int i = 0; i < 70; ++i)
        entities += "&amp;";
    entities = Property("ConfigurationPath", "string", "QK/") + Property("PortName", "string", entities);
    const std::string cases[] = {
        "",
        "<xmlroot>",
        "<xmlroot><property id=\"ConfigurationPath\" type=\"string\" value=\"QK/",
        "not xml at all",
        nested + "</xmlroot>",
        "<xmlroot></xmlroot>",
        "<xmlroot>" + entities + "</xmlroot>",
        Describe("XX/", "NET", "host:1"),
        Describe("QK/", "NET", std::string(64, 'h')),
        Describe("QK/", "NET", "host:1", Property(std::string(64, 'k'), "string", "v")),
        "<xmlroot>" + std::string(70000, ' ') + "</xmlroot>",
    };
    for (const std::string& list : cases) {
        std::u16string name;
        EXPECT_EQ(installer.Register(list, &name), QVX_E_INVALID_PARAMETER) << list.substr(0, 80);
    }
    EXPECT_EQ(RunCommand(Tool() + " list").first, "");

    uint32_t value = 0;
    uint64_t returned = 99;
    const std::u16string unknown = u"XX";
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_LIST_FAMILY_PORTS, unknown.c_str(), 4, nullptr, 0, &returned),
              QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_LIST_FAMILY_PORTS, nullptr, 0, nullptr, 0, nullptr),
              QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_GET_PORT_XML, nullptr, 0, &value, 4, nullptr),
              QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_ADD_PORT_XML, nullptr, 0, &value, 4, &returned),
              QVX_E_INVALID_PARAMETER);
    // Removing without a name succeeds and has nothing to do. The size decides, not the pointer:
    // the next call passes a name with size 0 and gets the same answer.
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_REMOVE_FAMILY, nullptr, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_REMOVE_FAMILY, u"QK/KVRPRT001", 0, nullptr, 0, nullptr), 0u);
    // The sizes are the reverse of the valid calls, which pass 4 bytes for the interval and 8 for
    // the ping.
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_SET_INTERVAL, &value, 8, nullptr, 0, nullptr),
              QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_SET_PING, &value, 4, nullptr, 0, nullptr), QVX_E_INVALID_PARAMETER);
    // A key, its zero and only two of the four value bytes.
    const char16_t shortInput[] = u"QK/KVRPRT001/Interval\0\x0001";
    // The key has 21 characters, so with its zero it takes 44 bytes. The size passed is 46,
    // without the literal's own terminator, which leaves two bytes for the value.
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_SET_NUMBER_PROPERTY, shortInput, sizeof shortInput - 2, nullptr, 0,
                              nullptr),
              QVX_E_INVALID_PARAMETER);
    // A qualified name longer than any name is refused, not cut to another one.
    const std::u16string longName = u"QK/KVRPRT001/" + std::u16string(300, u'k');
    EXPECT_EQ(installer.Ioctl(QVX_IOCTL_GET_NUMBER_PROPERTY, longName.c_str(), longName.size() * 2, &value, 4,
                              &returned),
              QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(RunCommand(Tool() + " list").first, "");
}

TEST(PortConfigLibrary, ThePropertyListFollowsThePortType) {
    if (!InOwnProcess("rows"))
        return;
    Waiting installer;
    ASSERT_EQ(installer.result, 0u);
    std::u16string com, usb, net;
    ASSERT_EQ(
        installer.Register(Describe("QK/", "COM", "ttyS9", Property("BaudRate", "number", "19200")), &com),
        0u);
    ASSERT_EQ(installer.Register(Describe("QK/", "NET", "127.0.0.1:9"), &net), 0u);
    ASSERT_EQ(installer.Register("<xmlroot>" + Property("ConfigurationPath", "string", "QK/") +
                                     Property("PortType", "string", "USB") +
                                     Property("DeviceID", "number", "7") + "</xmlroot>",
                                 &usb),
              0u);
    // net already holds the family and the device name, so adding /Interval gives a qualified key
    // that works on a handle opened without a port.
    EXPECT_EQ(installer.SetNumber(net + u"/Interval", 5000), 0u);
    const std::string comList = installer.Export(com), netList = installer.Export(net),
                      usbList = installer.Export(usb);
    EXPECT_NE(comList.find(Property("BaudRate", "number", "19200")), std::string::npos) << comList;
    EXPECT_NE(comList.find(Property("FlowControl", "number", "2")), std::string::npos) << comList;
    EXPECT_EQ(comList.find("Interval"), std::string::npos) << comList;
    EXPECT_NE(netList.find(Property("Interval", "number", "5000")), std::string::npos) << netList;
    EXPECT_EQ(netList.find("BaudRate"), std::string::npos) << netList;
    // Compared as a whole, so an extra property would fail as well: PortName is absent, and the
    // model name that was not given comes out as an empty value.
    EXPECT_EQ(usbList, "<xmlroot>" + Property("PortType", "string", "USB") +
                           Property("ModelName", "string", "") + Property("DeviceID", "number", "7") +
                           "</xmlroot>");

    // An input without its zero within its size is read as far as its size goes.
    uint32_t value = 0;
    ASSERT_EQ(installer.SetNumber(net + u"/Control.TimeoutPrinting", 77), 0u);
    const std::u16string unterminated = u"/Control.TimeoutPrinting#";
    // Opened on the port itself, so its keys begin with the slash and leave out the port.
    Waiting own((u"pipe://" + net).c_str());
    ASSERT_EQ(own.result, 0u);
    uint64_t returned = 0;
    // /Control.TimeoutPrinting has 24 characters, so 48 bytes end just before the '#'. Reading on
    // to the literal's zero would look up a key that ends in '#' and was not set to 77.
    EXPECT_EQ(own.Ioctl(QVX_IOCTL_GET_NUMBER_PROPERTY, unterminated.data(), 48, &value, 4, &returned), 0u);
    EXPECT_EQ(value, 77u);
}

TEST(PortConfigLibrary, IntervalAndPingAreStoredAndThePortReopened) {
    if (!InOwnProcess("network"))
        return;
    qvxtest::TcpPeer peer;
    auto [added, code] =
        RunCommand(Tool() + " add-port --type NET --address 127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_EQ(code, 0);
    const std::u16string device = Wide(added.substr(0, added.size() - 1));
    Waiting port((u"pipe://QK/" + device).c_str());
    ASSERT_EQ(port.result, 0u);
    uint32_t interval = 1234;
    EXPECT_EQ(port.Ioctl(QVX_IOCTL_SET_INTERVAL, &interval, 4, nullptr, 0, nullptr), 0u);
    uint32_t ping[2] = {300, 4};
    EXPECT_EQ(port.Ioctl(QVX_IOCTL_SET_PING, ping, 8, nullptr, 0, nullptr), 0u);
    uint32_t value = 0;
    ASSERT_EQ(port.GetNumber(u"/Interval", &value), 0u);
    EXPECT_EQ(value, 1234u);
    ASSERT_EQ(port.GetNumber(u"/CountPing", &value), 0u);
    EXPECT_EQ(value, 4u);
}

// Six tool processes register the same list at once on an empty store. Looking for the port and
// adding it has to act as one step across processes; otherwise two of them could both miss it and
// a second name would appear.
TEST(PortConfigLibrary, InstallersRegisteringOnePortAtOnceGetOnePort) {
    if (!InOwnProcess("race"))
        return;
    const std::string file = WriteFile("same.xml", Describe("QK/", "NET", "10.0.0.1:9100"));
    constexpr int kInstallers = 6;
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes its own element, so no lock is needed and no
    // element moves meanwhile.
    std::vector<std::pair<std::string, int>> results(kInstallers);
    for (int i = 0; i < kInstallers; ++i)
        threads.emplace_back([&, i] { results[size_t(i)] = RunCommand(Tool() + " register " + file); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& [output, code] : results) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(output, "QK/KVRPRT001\n");
    }
    EXPECT_EQ(RunCommand(Tool() + " list").first, "KVRPRT001\n");
}

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<std::pair<uint64_t, std::string>> gConfigured;

uint32_t RecordConfigured(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
    std::lock_guard<std::mutex> hold(gMutex);
    // size is in bytes and includes the zero: QK/KVRPRT002 comes as 26, and 26 / 2 - 1 gives its
    // 12 characters. Without the check, a size of 0 would make the length wrap around to a huge
    // number.
    if (kind == QVX_EVENT_PORT_CONFIGURED && size >= 2)
        gConfigured.emplace_back(context,
                                 Narrow(std::u16string(static_cast<const char16_t*>(data), size / 2 - 1)));
    gChanged.notify_all();
    return 0;
}

// Returns a copy once count is reached, or after 20 seconds with what there is, so the caller has
// to check the size. Nothing empties gConfigured, so count is a total since the start of the
// process.
std::vector<std::pair<uint64_t, std::string>> WaitForConfigured(size_t count) {
    std::unique_lock<std::mutex> hold(gMutex);
    gChanged.wait_for(hold, std::chrono::seconds(20), [&] { return gConfigured.size() >= count; });
    return gConfigured;
}

TEST(PortConfigLibrary, WaitingInstancesHearOfPortsAddedElsewhereAndOfArrivingDevices) {
    if (!InOwnProcess("watch"))
        return;
    // A USB port configured before anyone waits; its device is not there yet.
    const std::string deviceFile = gScratch + "/usb-lp9";
    std::remove(deviceFile.c_str());
    ASSERT_EQ(RunCommand(Tool() + " add").first, "KVRPRT001\n");
    ASSERT_EQ(RunCommand(Tool() + " set-config KVRPRT001 0 number 3").second, 0);
    ASSERT_EQ(RunCommand(Tool() + " set-config KVRPRT001 1 string " + deviceFile).second, 0);
    ASSERT_EQ(RunCommand(Tool() + " set-config KVRPRT001 2 number 0").second, 0);

    using Events = std::vector<std::pair<uint64_t, std::string>>;
    ASSERT_EQ(PortConfigWatch(), 0);
    {
        // On the heap so that it can be closed in the middle of the test while second stays open.
        auto first = std::make_unique<Waiting>();
        Waiting second;
        ASSERT_EQ(first->result, 0u);
        ASSERT_EQ(second.result, 0u);
        ASSERT_EQ(gLibrary.RegisterCallback(first->handle, QVX_EVENT_PORT_CONFIGURED, RecordConfigured, 1),
                  0u);
        ASSERT_EQ(gLibrary.RegisterCallback(second.handle, QVX_EVENT_PORT_CONFIGURED, RecordConfigured, 2),
                  0u);
        EXPECT_EQ(PortConfigWatch(), 1);

        ASSERT_EQ(RunCommand(Tool() + " add-port --type NET --address 127.0.0.1:1 --family VJ").first,
                  "KVRPRT002\n");
        // Two instances and one new port make one event for each, in either order. The port was
        // added under VJ but is reported as QK, the family the instances were opened on.
        Events events = WaitForConfigured(2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::set<uint64_t>({events[0].first, events[1].first}), (std::set<uint64_t>{1, 2}));
        EXPECT_EQ(events[0].second, "QK/KVRPRT002");
        // The display family stays; the printer bit joins it.
        EXPECT_EQ(RunCommand(Tool() + " get-custom KVRPRT002 XRN.Port.DeviceType number").first, "3\n");

        // Creating the configured file plays the arrival of the device. Both instances hear of it,
        // so the total goes from 2 to 4.
        std::ofstream(deviceFile) << "";
        events = WaitForConfigured(4);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[2].second, "QK/KVRPRT001");
        EXPECT_EQ(events[3].second, "QK/KVRPRT001");
        EXPECT_EQ(RunCommand(Tool() + " get-custom KVRPRT001 XRN.Port.DeviceType number").first, "1\n");

        // One leaves; the other still waits, and still hears.
        first.reset();
        EXPECT_EQ(PortConfigWatch(), 1);
        ASSERT_EQ(RunCommand(Tool() + " add-port --type NET --address 127.0.0.1:2").first, "KVRPRT003\n");
        // The total grows by one instead of two, since the closed instance no longer hears.
        events = WaitForConfigured(5);
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[4], (std::pair<uint64_t, std::string>{2, "QK/KVRPRT003"}));
    }
    // After both closed, the subscription is gone and the service watches no more.
    EXPECT_EQ(PortConfigWatch(), 0);
    std::remove(deviceFile.c_str());
}

}  // namespace
