/*
 * Carries out the register, export, list and unregister commands through the library's C
 * interface. RunLibraryCommand checks the arguments and calls one function per command, which
 * opens a Session, sends its request with Qvx_Ioctl and turns the result into an exit code through
 * Report. Results go to standard output and failures to standard error, so the output can be
 * piped. Texts are UTF-8 in the tool and UTF-16 at the library, where sizes are counted in bytes,
 * hence the factors of 2.
 */
#include "library_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/result_text.h"
#include "platform/wide.h"
#include "quorvex/quorvex.h"

namespace portsetup {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = qvxtool::kExitUsage;
constexpr int kExitNoLibrary = 3;
// In bytes: 526, which is 263 UTF-16 units. It must stay even because Register halves it for its
// array.
constexpr uint32_t kNameBytes = 2 * 260 + 6;

// A failed call in the words every tool uses for the library's result codes.
int Report(const char* command, QvxResult result) {
    if (result == QVX_OK)
        return kExitOk;
    std::fprintf(stderr, "qvx-portsetup: %s: %s\n", command, qvxtool::LibraryResultText(result).c_str());
    return result == QVX_E_NOT_AVAILABLE ? kExitNoLibrary : kExitFailed;
}

// Exact, upper-case match. Unregister relies on each accepted family being two characters long.
bool ValidFamily(const std::string& family) {
    return family == "QK" || family == "VJ" || family == "WY";
}

// A port name such as QK/KVRPRT001; a bare name is a receipt printer port.
std::u16string Qualified(const std::string& name) {
    // "KVRPRT001" becomes "QK/KVRPRT001", while "VJ/KVRPRT001" stays as it is. Whatever stands
    // before a slash is not checked here.
    return qvx::Utf8ToWide(name.find('/') == std::string::npos ? "QK/" + name : name);
}

// An instance that waits for configuration: the handle the configuration codes are given.
class Session {
  public:
    Session(const std::string& remote, const std::string& family) {
        std::string name = remote.empty() ? "pipe://" + family + "/" : "tcp://" + remote + "/" + family + "/";
        const std::u16string wide = qvx::Utf8ToWide(name);
        result = Qvx_Open(wide.c_str(), &handle, QVX_CLIENT_DRIVER_UI);
    }
    ~Session() {
        // Only a handle that was really opened is closed, so the early returns after a failed open
        // need no special care.
        if (result == QVX_OK)
            Qvx_Close(handle);
    }
    // A copy would close the same handle a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    QvxResult result = QVX_OK;
    QvxHandle handle = 0;
};

// Reads the file before opening a session, so an unreadable file ends the command without touching
// the library.
int Register(const std::string& file, const std::string& remote, const std::string& family) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "qvx-portsetup: register: cannot read %s: %s\n", file.c_str(),
                     std::strerror(errno));
        return kExitUsage;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::u16string list = qvx::Utf8ToWide(text);
    Session session(remote, family);
    if (session.result != QVX_OK)
        return Report("register", session.result);
    // Starts as all zeros and receives the name that is printed on success.
    char16_t name[kNameBytes / 2] = {};
    uint64_t returned = 0;
    // The list is passed by length, without its terminating zero; the other commands send a name
    // and include the zero in the size.
    QvxResult result = Qvx_Ioctl(session.handle, QVX_IOCTL_ADD_PORT_XML, list.data(), list.size() * 2, name,
                                 sizeof name, &returned);
    if (result == QVX_OK)
        std::printf("%s\n", qvx::WideToUtf8(name).c_str());
    return Report("register", result);
}

// Asks for the size first and then fetches the list into a buffer of that size.
int Export(const std::string& port, const std::string& remote) {
    const std::u16string qualified = Qualified(port);
    Session session(remote, "QK");
    if (session.result != QVX_OK)
        return Report("export", session.result);
    uint64_t size = 0;
    QvxResult result = Qvx_Ioctl(session.handle, QVX_IOCTL_GET_PORT_XML, qualified.c_str(),
                                 (qualified.size() + 1) * 2, nullptr, 0, &size);
    // With no buffer, "too small" is the expected answer and means that size has been set. Any
    // other result ends the command here, and a plain success exits with 0 and prints nothing.
    if (result != QVX_E_BUFFER_TOO_SMALL)
        return Report("export", result);
    // size is in bytes: 200 bytes need 100 UTF-16 units.
    std::u16string list(size_t(size / 2), u'\0');
    result = Qvx_Ioctl(session.handle, QVX_IOCTL_GET_PORT_XML, qualified.c_str(), (qualified.size() + 1) * 2,
                       list.data(), size, &size);
    // Printing through c_str() stops at the first zero, so the terminator within the buffer is not
    // written out.
    if (result == QVX_OK)
        std::printf("%s\n", qvx::WideToUtf8(list.c_str()).c_str());
    return Report("export", result);
}

// Uses the same two calls as Export, but the answer holds several names, each ended by a zero.
int List(const std::string& family, const std::string& remote) {
    const std::u16string wide = qvx::Utf8ToWide(family);
    Session session(remote, family);
    if (session.result != QVX_OK)
        return Report("list", session.result);
    uint64_t size = 0;
    QvxResult result = Qvx_Ioctl(session.handle, QVX_IOCTL_LIST_FAMILY_PORTS, wide.c_str(),
                                 (wide.size() + 1) * 2, nullptr, 0, &size);
    if (result != QVX_E_BUFFER_TOO_SMALL)
        return Report("list", result);
    std::u16string names(size_t(size / 2), u'\0');
    result = Qvx_Ioctl(session.handle, QVX_IOCTL_LIST_FAMILY_PORTS, wide.c_str(), (wide.size() + 1) * 2,
                       names.data(), size, &size);
    // For "A1", zero, "B2", zero, zero the index goes 0, 3, 6 and stops at the empty name. The
    // bounds test also ends the loop when that last zero is missing, and after a failed call
    // nothing is printed.
    for (size_t at = 0; result == QVX_OK && at < names.size() && names[at] != 0;) {
        const std::u16string name(names.c_str() + at);
        std::printf("%s\n", qvx::WideToUtf8(name).c_str());
        at += name.size() + 1;
    }
    return Report("list", result);
}

int Unregister(const std::string& port, const std::string& remote, const qvxtool::CCommandLine& line) {
    const std::u16string qualified = Qualified(port);
    const std::string family = qvx::WideToUtf8(qualified.substr(0, 2));
    // At least four characters means a family, a slash and one more character, so "QK/" is
    // refused. The length is tested before the third character is read.
    if (!ValidFamily(family) || qualified.size() < 4 || qualified[2] != u'/')
        return line.UsageError("NAME must be QK/NAME, VJ/NAME, WY/NAME or a bare name");
    Session session(remote, family);
    if (session.result != QVX_OK)
        return Report("unregister", session.result);
    QvxResult result = Qvx_Ioctl(session.handle, QVX_IOCTL_REMOVE_FAMILY, qualified.c_str(),
                                 (qualified.size() + 1) * 2, nullptr, 0, nullptr);
    return Report("unregister", result);
}

}  // namespace

// A bare "list" is not claimed here; it needs at least one more argument to count as a library
// command.
bool IsLibraryCommand(const std::vector<std::string>& args) {
    if (args.empty())
        return false;
    if (args[0] == "list")
        return args.size() > 1;
    return args[0] == "register" || args[0] == "export" || args[0] == "unregister";
}

// Call it only when IsLibraryCommand has returned true: args[0] is read without a test, and a
// command that is not list, register or export ends in Unregister.
int RunLibraryCommand(const std::vector<std::string>& args, const std::string& remote,
                      const qvxtool::CCommandLine& line) {
    const std::string& command = args[0];
    if (command == "list") {
        if (args.size() != 3 || args[1] != "--family" || !ValidFamily(args[2]))
            return line.UsageError("list takes --family QK|VJ|WY");
        return List(args[2], remote);
    }
    if (command == "register") {
        std::string family = "QK";
        // Four arguments with a wrong option or family fall through to the second test, which
        // refuses them because the count is not 2.
        if (args.size() == 4 && args[2] == "--family" && ValidFamily(args[3]))
            family = args[3];
        else if (args.size() != 2)
            return line.UsageError("register takes FILE.xml [--family QK|VJ|WY]");
        return Register(args[1], remote, family);
    }
    if (args.size() != 2)
        return line.UsageError(command + " takes NAME");
    return command == "export" ? Export(args[1], remote) : Unregister(args[1], remote, line);
}

}  // namespace portsetup
