// qvx-modeldb: maintains the model database.
//
//   qvx-modeldb encode SOURCE.xml OUT.dat   check the source, then write it encoded
//   qvx-modeldb decode IN.dat OUT.xml       write the plain text back (byte for byte); "-" is stdout
//   qvx-modeldb check FILE                  report problems; FILE is plain XML or an encoded .dat
//
// Exit codes: 0 fine, 1 problems found (nothing written by encode), 2 usage, 3 a file could not
// be read or written.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "model/encrypt.h"
#include "model_check.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIo = 3;

int Usage() {
    std::cerr << "usage: qvx-modeldb encode SOURCE.xml OUT.dat\n"
                 "       qvx-modeldb decode IN.dat OUT.xml|-\n"
                 "       qvx-modeldb check FILE\n";
    return kExitUsage;
}

bool ReadFile(const std::string& path, std::string* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "qvx-modeldb: cannot open " << path << "\n";
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::cerr << "qvx-modeldb: cannot read " << path << "\n";
        return false;
    }
    return true;
}

// Writes through a temporary file and a rename, so that a build never sees half a database.
bool WriteFile(const std::string& path, const std::string& data) {
    if (path == "-") {
        std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
        return static_cast<bool>(std::cout.flush());
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            std::cerr << "qvx-modeldb: cannot write " << path << "\n";
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::cerr << "qvx-modeldb: cannot write " << path << "\n";
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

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
    if (argc < 3) {
        return Usage();
    }
    const std::string command = argv[1];
    std::string data;
    if (command == "check" && argc == 3) {
        if (!ReadFile(argv[2], &data)) {
            return kExitIo;
        }
        const std::string text = LooksPlain(data) ? data : Transform(data);
        if (!Report(argv[2], text)) {
            return kExitProblems;
        }
        std::cout << argv[2] << ": ok\n";
        return kExitOk;
    }
    if ((command != "encode" && command != "decode") || argc != 4) {
        return Usage();
    }
    if (!ReadFile(argv[2], &data)) {
        return kExitIo;
    }
    if (command == "encode" && !Report(argv[2], data)) {
        std::cerr << "qvx-modeldb: " << argv[3] << " not written\n";
        return kExitProblems;
    }
    return WriteFile(argv[3], Transform(data)) ? kExitOk : kExitIo;
}
