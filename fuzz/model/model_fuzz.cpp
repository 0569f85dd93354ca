// The XML reader over arbitrary wide text, and the database file path (read, decode, parse,
// select, query) over arbitrary file contents.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "model/device_identify.h"
#include "model/xml_parser.h"
#include "platform/wide.h"

namespace {

using namespace qvx;

// Siblings use up the budget one by one and children get half of what is left, so from 64 the
// recursion reads at most seven levels (64, 32, 16, 8, 4, 2, 1), however deep the parsed tree is.
void WalkTree(const XMLNode* node, int budget) {
    QvxChar value[kMaxPath];
    for (; node != nullptr && budget > 0; node = node->nextSibling, --budget) {
        CXMLParser::GetAttribute(node, u"ModelID", value);
        WalkTree(node->firstChild, budget / 2);
    }
}

void FuzzReader(const uint8_t* data, size_t size) {
    const size_t length = size / 2;
    // Exactly the given characters, no terminator: a read past the length is caught.
    std::unique_ptr<QvxChar[]> text(new QvxChar[length == 0 ? 1 : length]);
    // An odd last byte is dropped: 5 bytes give 2 characters.
    std::memcpy(text.get(), data, length * 2);
    CXMLParser parser;
    parser.Parse(text.get(), static_cast<uint32_t>(length));
    WalkTree(parser.GetDocumentElement(), 64);
}

// Made once per process, at the first call. mkdtemp writes the final name into pattern, which is
// why that is a writable array; its unique name keeps fuzzing processes from overwriting each
// other's database file.
const std::string& Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/qvx-model-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern) != nullptr ? pattern : "/tmp");
    }();
    return folder;
}

void FuzzDatabase(const uint8_t* data, size_t size) {
    const std::string path = Folder() + "/Quorvex.dat";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return;
    }
    std::fwrite(data, 1, size, file);
    // Closing flushes the buffered bytes, so the reads below see the whole input.
    std::fclose(file);

    CDeviceIdentify identify(nullptr);
    identify.SetDatabaseFolder(Utf8ToWide(Folder()).c_str());
    identify.SetClientKind(size % 2);
    // The id is also the first byte of the file's contents, so one input steers both; an empty
    // file uses 30.
    const uint8_t id = size > 0 ? data[0] : 30;
    // The name is tried only when the id returns 0, and its result is ignored, so the queries run
    // even if neither call selects a model.
    if (identify.SelectModelByID(id, 300, u"QK-T88V") == 0) {
        identify.SelectModelByName(nullptr, u"QK-T88V");
    }
    uint8_t buffer[300];
    uint32_t bufferSize = sizeof buffer;
    QvxChar text[kMaxPath];
    uint32_t out = 0;
    identify.ApplyReverseBits(0x12345678, &out);
    identify.GetModelName(text, &bufferSize, text);
    identify.GetModelValue(u"EnableASB", u"BaseASB", text);
    // The size is passed by pointer and may come back changed, so it is set to the full 300 again
    // before each call that fills buffer.
    bufferSize = sizeof buffer;
    identify.GetOfflineCommand(buffer, &bufferSize, true);
    bufferSize = sizeof buffer;
    identify.GetRealTimeStatusCommand(7, 1, buffer, &bufferSize, true, text);
    bufferSize = sizeof buffer;
    identify.GetCustomizeCommand(11, buffer, &bufferSize);
    bufferSize = sizeof buffer;
    BitCustomizePairList pairs;
    identify.GetBitCustomizeCommand(buffer, &bufferSize, &pairs);
    bufferSize = sizeof buffer;
    identify.GetProcessIDCommand(93, buffer, &bufferSize, &out);
    identify.GetSetMSWFlags(&out);
    identify.HasTakenSensor();
    identify.IsPaperEndFail();
    identify.IsReleaseActive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the target, so both share one corpus.
    if ((data[0] & 1) == 0) {
        // The selector byte is not passed on, so a one-byte input reaches its target with size 0,
        // which both targets handle.
        FuzzReader(data + 1, size - 1);
    } else {
        FuzzDatabase(data + 1, size - 1);
    }
    return 0;
}
