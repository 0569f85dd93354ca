// qvx-modeldb: maintains the model database (see kUsage).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "model/encrypt.h"
#include "model_check.h"

namespace {

// Exit code 2 is missing from these constants because usage errors are returned through
// CCommandLine.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;
constexpr int kExitIo = 3;

const char kUsage[] =
    "usage: qvx-modeldb COMMAND FILE...\n"
    "  encode SOURCE.xml OUT.dat   check the source, then write it encoded (nothing is written when\n"
    "                              the check finds problems)\n"
    "  decode IN.dat OUT.xml|-     write the plain text back, byte for byte (- for standard output)\n"
    "  check FILE                  report problems; FILE is plain XML or an encoded .dat\n"
    "  --help, -h                  this text;  --version  the version of the tool\n"
    "After -- nothing is an option (a FILE named -x).\n"
    "Exit codes: 0 fine, 1 problems found, 2 usage, 3 a file could not be read or written.\n";

// Reads the whole file in binary mode, so that no line ends are translated and encoded bytes
// arrive unchanged. On failure the message is already printed and the caller only has to choose
// the exit code.
bool ReadFile(const std::string& path, std::string* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "qvx-modeldb: cannot open " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::cerr << "qvx-modeldb: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

// Writes through a temporary file and a rename, so that a build never sees half a database.
bool WriteFile(const std::string& path, const std::string& data) {
    // Standard output has no temporary file or rename, so a reader may see partial data if writing
    // fails. The flush brings a late write error into the result.
    if (path == "-") {
        std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
        return static_cast<bool>(std::cout.flush());
    }
    // The temporary file lies beside the target, so the rename stays within one directory.
    const std::string temporary = path + ".tmp";
    {
        // The inner block ends the stream's life before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Closing before the test matters: buffered data may be written only now. A failed open or
        // write also leaves the stream in a failed state, so this one test covers all three steps.
        out.close();
        if (!out) {
            std::cerr << "qvx-modeldb: cannot write " << path << ": " << std::strerror(errno) << "\n";
            std::remove(temporary.c_str());
            return false;
        }
    }
    // filesystem::rename replaces an existing file on every system (std::rename does not on
    // Windows).
    std::error_code failed;
    std::filesystem::rename(temporary, path, failed);
    if (failed) {
        std::cerr << "qvx-modeldb: cannot write " << path << ": " << failed.message() << "\n";
        // Removes the temporary file so that a failed run leaves nothing beside the target.
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Works byte by byte, so the result has the same length as the input and zero bytes are kept.
std::string Transform(const std::string& data) {
    // Negation modulo 256 is its own inverse: the same step encodes and decodes.
    std::string out(data.size(), '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        out[i] = static_cast<char>(qvx::CEncrypt::EncodeByte(static_cast<uint8_t>(data[i])));
    }
    return out;
}

// A plain source starts with "<" after optional white space; an encoded one does not.
bool LooksPlain(const std::string& data) {
    // The first character that is not white space decides. An empty or blank file counts as plain,
    // so check passes it to Report untransformed, and Report can call an empty one empty.
    for (char c : data) {
        if (c == '<') {
            return true;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return false;
        }
    }
    return true;
}

// Prints each problem to standard error with the path in front and returns true only when there
// are none. main turns false into exit code 1, and encode then writes nothing.
bool Report(const std::string& path, const std::string& text) {
    if (text.empty()) {
        std::cerr << path << ": empty file\n";
        return false;
    }
    const std::vector<std::string> problems = qvx::CheckModelDatabase(text);
    for (const std::string& problem : problems) {
        std::cerr << path << ": " << problem << "\n";
    }
    return problems.empty();
}

}  // namespace

int main(int argc, char** argv) {
    qvxtool::CCommandLine line("qvx-modeldb", kUsage);
    // When Parse returns false there is no command to run, and the exit code is taken from the
    // command line object.
    if (!line.Parse(argc, argv)) {
        return line.ExitCode();
    }
    const std::vector<std::string>& args = line.Arguments();
    // FirstLiteral limits the loop, so arguments from that index on are taken as they are, even
    // with a leading "-".
    for (size_t i = 0; i < args.size() && i < line.FirstLiteral(); ++i) {
        // "-" alone names standard output; anything else that starts with "-" is an option, and
        // this tool has none of its own.
        if (args[i].size() > 1 && args[i][0] == '-') {
            return line.UsageError("unknown option " + args[i]);
        }
    }
    if (args.empty()) {
        return line.UsageError("no command");
    }
    const std::string& command = args[0];
    std::string data;
    if (command == "check" && args.size() == 2) {
        if (!ReadFile(args[1], &data)) {
            return kExitIo;
        }
        // Only check accepts both forms. encode passes its source to Report unchanged, and decode
        // transforms its input without checking it.
        const std::string text = LooksPlain(data) ? data : Transform(data);
        if (!Report(args[1], text)) {
            return kExitProblems;
        }
        std::cout << args[1] << ": ok\n";
        return kExitOk;
    }
    if (command != "encode" && command != "decode" && command != "check") {
        return line.UsageError("unknown command '" + command + "'");
    }
    // A check command with the right number of arguments has returned above, so one that arrives
    // here has the wrong number.
    if (command == "check" || args.size() != 3) {
        return line.UsageError("wrong number of arguments for " + command);
    }
    if (!ReadFile(args[1], &data)) {
        return kExitIo;
    }
    if (command == "encode" && !Report(args[1], data)) {
        std::cerr << "qvx-modeldb: " << args[2] << " not written\n";
        return kExitProblems;
    }
    // One path serves both commands because the transformation is its own inverse; by now encode
    // has passed the check.
    return WriteFile(args[2], Transform(data)) ? kExitOk : kExitIo;
}
