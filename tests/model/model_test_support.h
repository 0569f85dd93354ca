// Scratch folders and database files for the model tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace qvx::test {

class ScratchDir {
  public:
    // mkdtemp replaces the six X characters inside the string's own buffer, so the pattern holds
    // the real folder name afterwards. If it fails, path_ stays empty.
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvx-model-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor; an empty
    // path_ means there is no folder to remove.
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // A copy would delete the same folder a second time, while the first owner may still be using
    // it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::u16string WidePath() const { return Utf8ToWide(path_); }

  private:
    std::string path_;
};

// Negates each byte modulo 256: 'A' (65) becomes 191, and zero stays zero. Applying it twice
// restores the input.
inline std::string Encode(const std::string& plain) {
    std::string out(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); ++i) {
        out[i] = static_cast<char>(static_cast<uint8_t>(256 - static_cast<uint8_t>(plain[i])));
    }
    return out;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace qvx::test
