#include "model/encrypt.h"

#include <cstdio>
#include <new>

#include "platform/wide.h"

namespace qvx {

namespace {

struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};

// Size by seeking to the end, as the whole file is read in one go anyway.
bool FileSize(std::FILE* file, uint64_t* size) {
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return false;
    }
    const long end = std::ftell(file);
    if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        return false;
    }
    *size = static_cast<uint64_t>(end);
    return true;
}

}  // namespace

CEncrypt::~CEncrypt() {
    Release();
}

void CEncrypt::Release() {
    delete[] raw;
    delete[] text;
    raw = nullptr;
    text = nullptr;
    rawSize = 0;
    textLength = 0;
}

void CEncrypt::SetPath(const QvxChar* fullPath) {
    WideCopy(path, kMaxPath, fullPath);
}

bool CEncrypt::Load() {
    Release();
    FileCloser closer{std::fopen(WideToUtf8(path).c_str(), "rb")};
    if (closer.file == nullptr) {
        return false;
    }
    uint64_t size = 0;
    if (!FileSize(closer.file, &size) || size > kMaxModelDatabaseBytes) {
        return false;
    }
    raw = new (std::nothrow) uint8_t[size + 1];
    text = new (std::nothrow) QvxChar[size + 1]();
    if (raw == nullptr || text == nullptr) {
        Release();
        return false;
    }
    rawSize = static_cast<uint32_t>(size);
    if (std::fread(raw, 1, rawSize, closer.file) != rawSize) {
        Release();  // the file shrank or could not be read
        return false;
    }
    uint32_t length = rawSize;
    for (uint32_t i = 0; i < rawSize; ++i) {
        text[i] = DecodeByte(raw[i]);
        if (text[i] == 0 && length == rawSize) {
            length = i;  // the text ends at its first zero character
        }
    }
    textLength = length;
    return true;
}

}  // namespace qvx
