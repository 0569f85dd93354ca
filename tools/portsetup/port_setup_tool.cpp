// qvx-portsetup: the command line of the port store. Every command goes through the port setup
// library, loaded from the package's service folder, exactly as the print library reaches it.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/result_text.h"
#include "library_commands.h"
#include "platform/wide.h"
#include "port_setup_client.h"

using namespace portsetup;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the store answered with an error
// 2: the command line is wrong (qvxtool::kExitUsage, as for every tool of the package)
constexpr int kExitNoLibrary = 3;  // the port setup library cannot be loaded
// Kept apart from kExitFailed so that a script can tell a missing port or value from a store that
// failed.
constexpr int kExitNotFound = 4;   // no such port or no such value

// Configuration values that describe how a port is reached.
constexpr uint32_t kConfigPortType = 0;      // connection type, a number (1 COM ... 6 DHCP)
constexpr uint32_t kConfigPortName = 1;      // the physical port: "host:port" for a network port
constexpr uint32_t kConfigIdDeviceType = 2;  // 0 on a registered port (1 keeps it out of port lists)

// The order carries meaning: AddRegisteredPort stores the index plus one, so COM is 1, NET is 4
// and DHCP is 6. Its loop runs to a fixed 6 and has to change together with this list.
const char* const kConnectionTypes[] = {"COM", "LPT", "USB", "NET", "BT", "DHCP"};

const char kUsage[] =
    "usage: qvx-portsetup [--remote ADDRESS] COMMAND ...\n"
    "  add                                      create a port, print its name\n"
    "  add-port --type TYPE --address TEXT [--name NAME] [--family QK|VJ|WY]\n"
    "                                           create (or, with --name, update) a registered port\n"
    "                                           TYPE: COM LPT USB NET BT DHCP; TEXT: e.g. 127.0.0.1:9100\n"
    "  list                                     the names of all ports\n"
    "  del-port NAME\n"
    "  show NAME                                every value of a port\n"
    "  set-config NAME NUM number|string VALUE  configuration value NUM (0 to 20)\n"
    "  get-config NAME NUM number|string\n"
    "  del-config NAME NUM\n"
    "  set-custom NAME KEY number|string|binary VALUE   (binary VALUE in hexadecimal)\n"
    "  get-custom NAME KEY number|string|binary\n"
    "  del-custom NAME KEY\n"
    "Through the print library, as an installer registers printers:\n"
    "  register FILE.xml [--family QK|VJ|WY]    register the port an XML property list describes\n"
    "                                           (reusing a port of the same name or physical port),\n"
    "                                           print its name (QK/KVRPRT001); --family for a list\n"
    "                                           without ConfigurationPath\n"
    "  export NAME                              the port's XML property list (NAME: QK/KVRPRT001)\n"
    "  list --family QK|VJ|WY                   the ports registered for the family\n"
    "  unregister NAME                          remove the family of NAME (VJ/KVRPRT001) from the port\n"
    "  --help, -h                               this text;  --version  the version of the tool\n"
    "Numbers are decimal or 0x-hexadecimal; after -- nothing is a standard option (a VALUE -h).\n"
    "The store is QUORVEX_PORT_STORE (default /var/lib/quorvex/ports.db); the library is found below\n"
    "ProgramFiles (default /opt).\n"
    "Exit codes: 0 done, 1 the store or the library failed, 2 usage, 3 no library, 4 no such port or\n"
    "value.\n";

// One object serves the whole run: main parses into it, UsageError reports through it, and
// RunLibraryCommand receives it as well.
qvxtool::CCommandLine commandLine("qvx-portsetup", kUsage);

// Turns a result code into the exit code. Success prints nothing and errors go to stderr, so
// standard output carries only the data a command asked for.
int Report(const char* command, uint32_t result) {
    if (result == kPortSetupOk)
        return kExitOk;
    std::fprintf(stderr, "qvx-portsetup: %s: %s\n", command, qvxtool::PortStoreResultText(result).c_str());
    return result == kPortSetupNoSuchPort || result == kPortSetupNoSuchValue ? kExitNotFound : kExitFailed;
}

int UsageError(const std::string& message) {
    return commandLine.UsageError(message);
}

// Command-line text is handled as UTF-8 while the client takes UTF-16, so names, addresses and
// string values pass through here on the way in and through Narrow on the way out.
std::u16string Wide(const std::string& text) {
    return qvx::Utf8ToWide(text);
}
std::string Narrow(const std::u16string& text) {
    return qvx::WideToUtf8(text);
}

// Leaves value untouched on failure. A leading sign is refused up front because strtoull accepts a
// minus and negates modulo 2^64, which would turn "-18446744073709551615" into 1.
bool ParseNumber(const std::string& text, uint32_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    // Base 0 lets the prefix choose the base: "31" and "0x1F" both give 31.
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // The end test refuses trailing text such as "12x". The bound is needed because the parsed
    // type is wider than the result: 4294967295 passes and 4294967296 does not.
    if (errno != 0 || *end != 0 || parsed > 0xFFFFFFFFull)
        return false;
    value = uint32_t(parsed);
    return true;
}

// Two digits make one byte, so "0aFF" becomes 0x0A, 0xFF, and empty text gives an empty vector and
// true. After a failure bytes may hold the pairs decoded so far, so callers must not use it then.
bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        // Both characters are tested before strtoul sees them, since it would also accept a pair
        // such as " 5", "+5" or "0x". The casts matter because isxdigit is undefined for negative
        // char values.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        bytes.push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
    }
    return true;
}

// The counterpart of ParseHex: each byte gives exactly two lower-case digits, so 5 becomes "05",
// and the output of get-custom can be passed back to set-custom.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

enum class Kind { number, string, binary, invalid };

// Configuration values exist only as number or string, so their callers pass false and "binary"
// then comes back as invalid, just like an unknown word.
Kind ParseKind(const std::string& text, bool binaryAllowed) {
    if (text == "number")
        return Kind::number;
    if (text == "string")
        return Kind::string;
    if (text == "binary" && binaryAllowed)
        return Kind::binary;
    return Kind::invalid;
}

// Asked by main before the library is loaded, so a misspelt command is a usage error even where
// the library is absent. Names that Commands::Run does not handle, such as register, are listed
// because main asks IsLibraryCommand only after this test. A new command has to be added here as
// well.
bool IsCommand(const std::string& name) {
    static const char* const kCommands[] = {
        "add",        "add-port",   "list",       "del-port",   "show",     "set-config", "get-config",
        "del-config", "set-custom", "get-custom", "del-custom", "register", "export",     "unregister"};
    for (const char* command : kCommands) {
        if (name == command)
            return true;
    }
    return false;
}

// Runs one command against a client that is already loaded. It keeps only a reference, so the
// client must outlive it; the arguments are its own copy, with the command name at args[0].
class Commands {
  public:
    Commands(CPortSetupClient& client, std::vector<std::string> args)
        : client(client), args(std::move(args)) {}

    // Needs at least one argument, which main has checked. The counts given to Expect include the
    // command name: set-config needs 5, for the command, NAME, NUM, the type and VALUE. The
    // handlers index args without further tests, so a branch must check the count before calling
    // one.
    int Run() {
        const std::string& command = args[0];
        if (command == "add")
            return Expect(1) ? Add() : Usage();
        if (command == "list")
            return Expect(1) ? List() : Usage();
        if (command == "del-port")
            return Expect(2) ? Report("del-port", client.DeletePort(Wide(args[1]))) : Usage();
        if (command == "show")
            return Expect(2) ? Show(Wide(args[1])) : Usage();
        if (command == "set-config")
            return Expect(5) ? SetConfig() : Usage();
        if (command == "get-config")
            return Expect(4) ? GetConfig() : Usage();
        if (command == "del-config")
            return Expect(3) ? DeleteConfig() : Usage();
        if (command == "set-custom")
            return Expect(5) ? SetCustom() : Usage();
        if (command == "get-custom")
            return Expect(4) ? GetCustom() : Usage();
        if (command == "del-custom")
            return Expect(3) ? Report("del-custom", client.DeleteCustom(Wide(args[1]), Wide(args[2])))
                             : Usage();
        // No fixed count is possible here because options may be left out; AddRegisteredPort
        // checks the pairs itself.
        if (command == "add-port")
            return AddRegisteredPort();
        return UsageError("unknown command '" + command + "'");
    }

  private:
    bool Expect(size_t count) const { return args.size() == count; }
    int Usage() const { return UsageError("wrong number of arguments for " + args[0]); }

    int Add() {
        std::u16string name;
        uint32_t result = client.AddPort(name);
        if (result == kPortSetupOk)
            std::printf("%s\n", Narrow(name).c_str());
        return Report("add", result);
    }

    int List() {
        std::vector<std::u16string> names;
        uint32_t result = client.ListPorts(names);
        // The names are printed before the result is looked at, so whatever the client delivered
        // is shown even if the call failed; the exit code still reports the failure.
        for (const std::u16string& name : names)
            std::printf("%s\n", Narrow(name).c_str());
        return Report("list", result);
    }

    // The number is unsigned, so only the upper bound needs a test. A number that parses but is
    // too high has already been written to the output when false is returned. The "0 to 20" in the
    // messages and the usage text is fixed text and must follow kHighestConfigNumber if that
    // changes.
    bool ParseConfigNumber(const std::string& text, uint32_t& number) const {
        return ParseNumber(text, number) && number <= kHighestConfigNumber;
    }

    int SetConfig() {
        uint32_t number = 0, value = 0;
        if (!ParseConfigNumber(args[2], number))
            return UsageError("value number must be 0 to 20: " + args[2]);
        std::u16string device = Wide(args[1]);
        // An argument of the wrong type or form returns from inside the switch, so the store is
        // not called for a command line that is wrong.
        switch (ParseKind(args[3], false)) {
            case Kind::number:
                if (!ParseNumber(args[4], value))
                    return UsageError("not a 32-bit number: " + args[4]);
                return Report("set-config", client.SetConfigNumber(device, number, value));
            case Kind::string:
                return Report("set-config", client.SetConfigString(device, number, Wide(args[4])));
            default:
                return UsageError("type must be number or string: " + args[3]);
        }
    }

    int GetConfig() {
        uint32_t number = 0;
        if (!ParseConfigNumber(args[2], number))
            return UsageError("value number must be 0 to 20: " + args[2]);
        std::u16string device = Wide(args[1]);
        uint32_t result = kPortSetupOk;
        switch (ParseKind(args[3], false)) {
            case Kind::number: {
                uint32_t value = 0;
                result = client.GetConfigNumber(device, number, value);
                if (result == kPortSetupOk)
                    std::printf("%u\n", unsigned(value));
                break;
            }
            case Kind::string: {
                std::u16string text;
                result = client.GetConfigString(device, number, text);
                if (result == kPortSetupOk)
                    std::printf("%s\n", Narrow(text).c_str());
                break;
            }
            // Returns directly, so a bad type ends with the usage exit code and does not reach
            // Report, which would see the initial kPortSetupOk and call it a success.
            default:
                return UsageError("type must be number or string: " + args[3]);
        }
        return Report("get-config", result);
    }

    int DeleteConfig() {
        uint32_t number = 0;
        if (!ParseConfigNumber(args[2], number))
            return UsageError("value number must be 0 to 20: " + args[2]);
        return Report("del-config", client.DeleteConfig(Wide(args[1]), number));
    }

    // The type word selects both how VALUE is read and which call stores it: "10" is sent as the
    // number ten, as two characters of text, or as the single byte 0x10.
    int SetCustom() {
        std::u16string device = Wide(args[1]), name = Wide(args[2]);
        switch (ParseKind(args[3], true)) {
            case Kind::number: {
                uint32_t value = 0;
                if (!ParseNumber(args[4], value))
                    return UsageError("not a 32-bit number: " + args[4]);
                return Report("set-custom", client.SetCustomNumber(device, name, value));
            }
            case Kind::string:
                return Report("set-custom", client.SetCustomString(device, name, Wide(args[4])));
            case Kind::binary: {
                std::vector<uint8_t> bytes;
                if (!ParseHex(args[4], bytes))
                    return UsageError("not an even count of hex digits: " + args[4]);
                return Report("set-custom", client.SetCustomBinary(device, name, bytes));
            }
            default:
                return UsageError("type must be number, string or binary: " + args[3]);
        }
    }

    int GetCustom() {
        Kind kind = ParseKind(args[3], true);
        // An invalid kind has to be refused here, because ReadCustom treats whatever is neither
        // number nor string as binary.
        if (kind == Kind::invalid)
            return UsageError("type must be number, string or binary: " + args[3]);
        std::string text;
        uint32_t result = ReadCustom(Wide(args[1]), Wide(args[2]), kind, text);
        if (result == kPortSetupOk)
            std::printf("%s\n", text.c_str());
        return Report("get-custom", result);
    }

    // Reads one custom value and formats it as text: decimal for a number, hexadecimal for binary.
    // The text is filled even when the call fails, for instance with "0" for a number that was not
    // read, so callers use it only after kPortSetupOk.
    uint32_t ReadCustom(const std::u16string& device, const std::u16string& name, Kind kind,
                        std::string& text) {
        uint32_t result = kPortSetupOk;
        if (kind == Kind::number) {
            uint32_t value = 0;
            result = client.GetCustomNumber(device, name, value);
            text = std::to_string(value);
        } else if (kind == Kind::string) {
            std::u16string value;
            result = client.GetCustomString(device, name, value);
            text = Narrow(value);
        } else {
            std::vector<uint8_t> bytes;
            result = client.GetCustomBinary(device, name, bytes);
            text = Hex(bytes);
        }
        return result;
    }

    // Lists every configuration value and custom value of the port, one per line:
    // "config NUM TYPE VALUE" and "custom NAME TYPE VALUE".
    int Show(const std::u16string& device) {
        // The stored type is not known beforehand, so each number is read as a number first and as
        // a string only after kPortSetupNoSuchValue. If both reads answer that, the slot is empty
        // and is skipped without output.
        for (uint32_t number = 0; number <= kHighestConfigNumber; ++number) {
            uint32_t value = 0;
            std::u16string text;
            uint32_t result = client.GetConfigNumber(device, number, value);
            if (result == kPortSetupOk) {
                std::printf("config %u number %u\n", unsigned(number), unsigned(value));
                continue;
            }
            if (result == kPortSetupNoSuchValue)
                result = client.GetConfigString(device, number, text);
            if (result == kPortSetupOk) {
                std::printf("config %u string %s\n", unsigned(number), Narrow(text).c_str());
                continue;
            }
            // A different error ends the command; the lines printed up to that point stay on
            // standard output and the exit code tells that the list is incomplete.
            if (result != kPortSetupNoSuchValue)
                return Report("show", result);
        }
        std::vector<std::u16string> names;
        uint32_t result = client.ListCustom(device, names);
        if (result != kPortSetupOk)
            return Report("show", result);
        // ListCustom gives names without types, so the types are tried in this order and the first
        // read that succeeds decides the word that is printed.
        static const struct {
            Kind kind;
            const char* name;
        } kKinds[] = {{Kind::number, "number"}, {Kind::string, "string"}, {Kind::binary, "binary"}};
        for (const std::u16string& name : names) {
            for (const auto& kind : kKinds) {
                std::string text;
                result = ReadCustom(device, name, kind.kind, text);
                if (result == kPortSetupOk) {
                    std::printf("custom %s %s %s\n", Narrow(name).c_str(), kind.name, text.c_str());
                    break;
                }
                // kPortSetupNoSuchValue only moves on to the next type. A name that fails for all
                // three, as when the value is deleted after the listing, is left out without an
                // error.
                if (result != kPortSetupNoSuchValue)
                    return Report("show", result);
            }
        }
        return kExitOk;
    }

    // Creates a port (or takes the one named by --name) and writes what the library and the port
    // service need to reach the device: the connection type, the physical port and the
    // registration for the device family, as a port registered by the package's installer has.
    int AddRegisteredPort() {
        std::string type, address, name, family = "QK";
        // Options come in pairs after the command name, hence the start at 1 and the step of 2.
        // For "add-port --type" the index is 1 and the size 2, so the missing value is caught
        // before it is read. If an option is repeated, the last one wins.
        for (size_t i = 1; i < args.size(); i += 2) {
            if (i + 1 >= args.size())
                return UsageError("missing value after " + args[i]);
            if (args[i] == "--type")
                type = args[i + 1];
            else if (args[i] == "--address")
                address = args[i + 1];
            else if (args[i] == "--name")
                name = args[i + 1];
            else if (args[i] == "--family")
                family = args[i + 1];
            else
                return UsageError("unknown option " + args[i]);
        }
        // Zero is free to mean "not found" because valid types start at 1. The comparison is
        // exact, so "net" is refused.
        uint32_t typeNumber = 0;
        for (uint32_t i = 0; i < 6; ++i) {
            if (type == kConnectionTypes[i])
                typeNumber = i + 1;
        }
        if (typeNumber == 0)
            return UsageError("--type must be COM, LPT, USB, NET, BT or DHCP");
        if (address.empty())
            return UsageError("--address is required");
        // Each family has a bit of its own (1, 2, 4), and zero marks an unknown name. The same
        // number is later stored as XRN.Port.DeviceType.
        uint32_t familyBit = family == "QK" ? 1 : family == "VJ" ? 2 : family == "WY" ? 4 : 0;
        if (familyBit == 0)
            return UsageError("--family must be QK, VJ or WY");

        // The options have all been checked by now, so a usage error cannot leave a half-described
        // port behind in the store.
        std::u16string device;
        uint32_t result = kPortSetupOk;
        if (name.empty()) {
            result = client.AddPort(device);
        } else {
            device = Wide(name);
            // A port given by name must already exist. Looking for it in the list first makes a
            // mistyped name end as kPortSetupNoSuchPort, exit code 4, before a value is written.
            std::vector<std::u16string> names;
            result = client.ListPorts(names);
            bool found = false;
            for (const std::u16string& each : names)
                found = found || each == device;
            // The result is replaced only when the listing itself succeeded, so a store failure is
            // still reported as what it was and not as a missing port.
            if (result == kPortSetupOk && !found)
                result = kPortSetupNoSuchPort;
        }
        if (result != kPortSetupOk)
            return Report("add-port", result);

        // Each write runs only if the ones before it succeeded, so result holds the first failure
        // when Report sees it, and the name is printed only once the port is fully described.
        result = client.SetConfigNumber(device, kConfigPortType, typeNumber);
        if (result == kPortSetupOk)
            result = client.SetConfigString(device, kConfigPortName, Wide(address));
        if (result == kPortSetupOk)
            result = client.SetConfigNumber(device, kConfigIdDeviceType, 0);
        if (result == kPortSetupOk)
            result = client.SetCustomNumber(device, u"XRN.Port.DeviceType", familyBit);
        // Only a QK registration carries this extra value; VJ and WY ports get the device type
        // alone.
        if (result == kPortSetupOk && familyBit == 1)
            result = client.SetCustomNumber(device, u"XRN.Port.XRN5Registering", 1);
        if (result == kPortSetupOk)
            std::printf("%s\n", Narrow(device).c_str());
        return Report("add-port", result);
    }

    CPortSetupClient& client;
    std::vector<std::string> args;
};

}  // namespace

int main(int argc, char** argv) {
    if (!commandLine.Parse(argc, argv))
        return commandLine.ExitCode();
    std::vector<std::string> args;
    std::string remote;
    const std::vector<std::string>& all = commandLine.Arguments();
    for (size_t i = 0; i < all.size(); ++i) {
        // The option may stand before or after the command and is removed from args, so "--remote
        // HOST list" leaves just "list" and the counts in Commands::Run still hold. From
        // FirstLiteral() on the same word is ordinary text, which lets it be stored as a VALUE
        // after --.
        if (i < commandLine.FirstLiteral() && all[i] == "--remote") {
            if (i + 1 >= all.size())
                return UsageError("missing address after --remote");
            // The increment also steps over the address, so it is not taken for an argument. With
            // several --remote options the last address is used.
            remote = all[++i];
        } else {
            args.push_back(all[i]);
        }
    }
    if (args.empty())
        return UsageError("no command");
    if (!IsCommand(args[0]))
        return UsageError("unknown command '" + args[0] + "'");
    // Decided before the client is loaded, so these commands do not depend on this Load. The whole
    // argument list is passed because the name alone is not enough: list belongs to the print
    // library only with --family.
    if (IsLibraryCommand(args))
        return RunLibraryCommand(args, remote, commandLine);

    CPortSetupClient client;
    std::string error;
    if (!client.Load(error)) {
        std::fprintf(stderr, "qvx-portsetup: %s\n", error.c_str());
        return kExitNoLibrary;
    }
    // Must come before Run, since the commands take the address from the client. Without --remote
    // the string is empty.
    client.SetRemote(Wide(remote));
    return Commands(client, std::move(args)).Run();
}
