// qvx-emulator: an emulated receipt printer on loopback. See README.md for the options, the
// control protocol and the paper log.
#include <limits.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "emulator.h"
#include "model_catalog.h"

namespace {

const char kUsage[] =
    "usage: qvx-emulator [options]\n"
    "  --listen HOST:PORT      device connection (default 127.0.0.1:0, port 0 picks one)\n"
    "  --control HOST:PORT     control connection (default 127.0.0.1:0)\n"
    "  --pty                   offer a pseudo terminal instead of the TCP device connection\n"
    "  --allow-remote          accept addresses that are not loopback\n"
    "  --model NAME            model to emulate (ModelName or id; default the first real model)\n"
    "  --data DIR              folder of the model files (*.xml)\n"
    "  --speed BYTES_PER_S     printing speed (default unlimited)\n"
    "  --paper FILE            also append the paper log to FILE\n"
    "  --restart-ms MS         how long a restart after the user setting mode takes (default 300)\n"
    "  --command-timeout-ms MS drop a command whose rest does not arrive in time (default 2000)\n"
    "  --page-marks            write a line \"page N ...\" to the paper log at every page end\n"
    "  --sheet-insert-ms MS    insert a sheet that long after the printer began to wait for one\n"
    "  --list-models           print the models found and exit\n"
    "  --help, -h              this text\n"
    "  --version               the version of the tool\n"
    "It prints \"listening DEVICE control CONTROL\" once both connections are open and runs until\n"
    "SIGTERM or the control command quit. Exit codes: 0 ended, 1 failed while running, 2 usage (also\n"
    "an address or model it cannot use).\n";

// stat follows symbolic links, so a link to a folder counts; a path that cannot be examined counts
// as no folder.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ExecutableFolder() {
    char path[PATH_MAX] = {};
    // readlink adds no terminating zero and returns the length instead, so the string is built
    // from that length. /usr/bin/qvx-emulator, for example, becomes /usr/bin.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    std::string text(path, static_cast<size_t>(length));
    return text.substr(0, text.rfind('/'));
}

// --data, else the data folder installed beside the tool (<prefix>/share/quorvex next to
// <prefix>/bin), else the source tree's data/.
std::string FindDataFolder(const std::string& given) {
    // A folder given by the user is returned unchecked; LoadFolder reports it when it cannot be
    // read, instead of another folder being used silently.
    if (!given.empty()) {
        return given;
    }
    const std::string candidates[] = {ExecutableFolder() + "/../share/quorvex", QVX_EMULATOR_INSTALLED_DATA,
                                      QVX_EMULATOR_SOURCE_DATA};
    for (const auto& candidate : candidates) {
        if (IsFolder(candidate)) {
            return candidate;
        }
    }
    // With no candidate present, this path still goes to LoadFolder, whose error then names a
    // folder.
    return QVX_EMULATOR_SOURCE_DATA;
}

bool ParseNumber(const char* text, int64_t& value) {
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    // The whole text has to be a number of zero or more: "300" passes, while "", "300ms" and "-1"
    // fail and leave value as it was.
    if (end == text || *end != '\0' || parsed < 0) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qvxtool::CCommandLine line("qvx-emulator", kUsage);
    if (!line.Parse(argc, argv)) {
        return line.ExitCode();
    }
    const std::vector<std::string>& args = line.Arguments();
    EmulatorOptions options;
    bool listModels = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const char* text = nullptr;
        // Takes the next argument as the value of the current option. Advancing i here keeps the
        // loop from reading that value as an option of its own; text points into args and stays
        // valid while line lives.
        auto value = [&]() {
            if (i + 1 >= args.size()) {
                return false;
            }
            text = args[++i].c_str();
            return true;
        };
        int64_t number = 0;
        // Checked before the option names, so that an argument at or after this index is refused
        // even when it is spelled like an option.
        if (i >= line.FirstLiteral()) {
            return line.UsageError("unexpected argument '" + arg + "'");
        } else if (arg == "--pty") {
            options.pty = true;
        } else if (arg == "--allow-remote") {
            options.allowRemote = true;
        } else if (arg == "--page-marks") {
            options.pageMarks = true;
        } else if (arg == "--list-models") {
            listModels = true;
        } else if (arg == "--listen" || arg == "--control" || arg == "--model" || arg == "--data" ||
                   arg == "--paper") {
            if (!value()) {
                return line.UsageError(arg + " needs a value");
            }
            (arg == "--listen"    ? options.listen
             : arg == "--control" ? options.control
             : arg == "--model"   ? options.model
             : arg == "--data"    ? options.dataFolder
                                  : options.paperFile) = text;
        } else if (arg == "--speed" || arg == "--restart-ms" || arg == "--command-timeout-ms" ||
                   arg == "--sheet-insert-ms") {
            if (!value()) {
                return line.UsageError(arg + " needs a value");
            }
            if (!ParseNumber(text, number)) {
                return line.UsageError(arg + " needs a number, not '" + text + "'");
            }
            if (arg == "--speed") {
                options.speed = static_cast<uint64_t>(number);
                // Keeps an explicit --speed 0, meaning unlimited, apart from no --speed at all,
                // where the model's own speed applies below.
                options.speedGiven = true;
            } else if (arg == "--restart-ms") {
                options.restartMs = number;
            } else if (arg == "--sheet-insert-ms") {
                options.sheetInsertMs = number;
            } else {
                // What remains of the four names accepted above is --command-timeout-ms.
                options.commandTimeoutMs = number;
            }
        } else {
            return line.UsageError("unknown option " + arg);
        }
    }

    CModelCatalog catalog;
    std::string error;
    const std::string folder = FindDataFolder(options.dataFolder);
    if (!catalog.LoadFolder(folder, error)) {
        std::fprintf(stderr, "qvx-emulator: %s\n", error.c_str());
        return 2;
    }
    // Listing needs the catalog but no chosen model, so it comes before Find, which could fail for
    // the name given.
    if (listModels) {
        for (const auto& model : catalog.Models()) {
            std::printf("%s (%u)\n", model.ReportedName().c_str(), model.ModelId());
        }
        return 0;
    }
    const EmulatedModel* model = catalog.Find(options.model);
    if (model == nullptr) {
        std::fprintf(stderr, "qvx-emulator: no model '%s' in %s\n", options.model.c_str(), folder.c_str());
        return 2;
    }
    if (!options.speedGiven) {
        // A model without PrintSpeed gives 0, which means unlimited. The lower bound of 0 matters
        // because a negative number would turn into a huge speed in the unsigned type.
        options.speed =
            static_cast<uint64_t>(std::max<long>(0, model->Number("PrintSpeed", "BytesPerSecond")));
    }
    // Identifier 20, for example, is 14h and has bit 4 set. Identifiers from 128 up are reported
    // as 1 and so do not get the warning.
    if (model->IdByte() & 0x10) {
        std::fprintf(stderr,
                     "qvx-emulator: warning: the identifier %u of %s has bit 4 set; its one-byte reply "
                     "to GS I 1 cannot be told from a status byte\n",
                     model->ModelId(), model->ReportedName().c_str());
    }

    // The emulator keeps a reference to the model, which lives inside catalog; catalog is declared
    // earlier in main and so outlives it.
    CEmulator emulator(options, *model);
    if (!emulator.Start(error)) {
        std::fprintf(stderr, "qvx-emulator: %s\n", error.c_str());
        return 2;
    }
    return emulator.Run();
}
