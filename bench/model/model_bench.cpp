// Model selection on the shipped database and on a generated one of 1000 models, beside libexpat
// parsing the same decoded text (and doing the same name search) in the same run.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../ratio_report.h"
#include "model/device_identify.h"
#include "model/encrypt.h"
#include "model/xml_parser.h"
#include "platform/wide.h"

namespace {

using qvx::CDeviceIdentify;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces each byte b by 256 - b, cut to eight bits. Applying it twice gives the input back, so
// the same function decodes the shipped file and encodes the generated one: 0x3C becomes 0xC4 and
// 0xC4 becomes 0x3C again. Zero stays zero, since 256 does not fit in a byte.
std::string Negate(const std::string& bytes) {
    std::string out(bytes.size(), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[i] = static_cast<char>(static_cast<uint8_t>(256 - static_cast<uint8_t>(bytes[i])));
    }
    return out;
}

// 1000 models shaped like the shipped ones; the one searched for is the last.
std::string Generated1000() {
    std::string xml = "<Models>\n";
    for (int i = 0; i < 1000; ++i) {
        // Names are unique but ids are not: 20 + i % 100 runs from 20 to 119, and each value
        // occurs ten times. A lookup by name therefore has one match here, where one by id would
        // have several.
        const std::string n = std::to_string(i);
        xml += "  <Device ModelID=\"" + std::to_string(20 + i % 100) + "\" ModelName=\"QK-G" + n +
               "II\" id=\"G" + n +
               "\">\n"
               "    <OfflineCommand_DLEEOT n1=\"1\" n2=\"1\" n3=\"1\" n4=\"1\" n5=\"1\" n6=\"1\" n7a1=\"1\" "
               "n8a1=\"0\"/>\n"
               "    <OfflineCommand_DLEDC4 fn7m1=\"1\"/>\n"
               "    <GetInfo TakenSensor=\"1\" CustomizeValue=\"11,12\" TypeInfo=\"1\"/>\n"
               "    <EnableASB BaseASB=\"1\" OfflineResponse=\"1\" PrintAndFeed=\"1\" EndActionFeel=\"1\"/>\n"
               "    <BitCustomize Value=\"1:2,3:4\"/>\n"
               "    <BitCustomizeReverseBit Value=\"10:27\" Type=\"1\"/>\n"
               "    <ProcessID Type=\"0\"/>\n"
               "    <InterruptPrinting Value=\"1\" ReleaseActive=\"1\"/>\n"
               "  </Device>\n";
    }
    // One short entry follows the 1000 models, so the model searched for, number 999, is the last
    // of the generated ones but not the last element.
    xml += "  <Device ModelID=\"10000\" ModelName=\"Printer\" id=\"Printer\"/>\n</Models>\n";
    return xml;
}

// One database in the forms the benchmarks need: the folder for those that read the file, plain
// for expat and wide for the library's own reader. wanted points at a string literal and is not
// owned.
struct Database {
    std::string folder;
    std::string plain;  // the decoded text, as 8-bit characters
    std::u16string wide;
    const char16_t* wanted;
};

// The lambda runs once, on the first call, and later calls return the same object. The benchmarks
// share it and must not change it.
Database& Shipped() {
    static Database db = [] {
        Database d;
        d.folder = QVX_BENCH_LIB_DIR;
        d.plain = Negate(ReadFile(d.folder + "/Quorvex.dat"));
        d.wide.assign(d.plain.begin(), d.plain.end());
        d.wanted = u"LX-60 ZH/PF";  // the last model
        return d;
    }();
    return db;
}

Database& Large() {
    static Database db = [] {
        Database d;
        // A writable array, because mkdtemp puts the generated name in place of the X characters.
        char pattern[] = "/tmp/qvx-model-bench-XXXXXX";
        d.folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        d.plain = Generated1000();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a benchmark opens the file.
        std::ofstream(d.folder + "/Quorvex.dat", std::ios::binary) << Negate(d.plain);
        d.wide.assign(d.plain.begin(), d.plain.end());
        // Has to match the name Generated1000 builds for i = 999; changing the naming there
        // without this would make both searches fail.
        d.wanted = u"QK-G999II";
        // Kept apart from db, which is already destroyed when exit handlers run.
        static const std::string* const scratch = new std::string(d.folder);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*scratch, ignored);
        });
        return d;
    }();
    return db;
}

// Times selection by name with one object whose folder is set once, outside the loop. A result
// other than 1 ends the run with an error, so a failed lookup cannot pass as a fast one.
void FullSelection(benchmark::State& state, Database& db) {
    CDeviceIdentify identify(nullptr);
    identify.SetDatabaseFolder(qvx::Utf8ToWide(db.folder).c_str());
    for (auto _ : state) {
        const int selected = identify.SelectModelByName(nullptr, db.wanted);
        if (selected != 1) {
            state.SkipWithError("model not found");
            break;
        }
        benchmark::DoNotOptimize(selected);
    }
    // Counts decoded bytes. The file has the same length, as Negate maps byte to byte, so the rate
    // compares directly with ExpatFull.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * db.plain.size()));
}

// Times the library's reader alone on text already in memory, with no file access, decoding or
// name search. One parser object serves all iterations, while ExpatParse creates one for each.
void ReaderParse(benchmark::State& state, Database& db) {
    qvx::CXMLParser parser;
    for (auto _ : state) {
        parser.Parse(db.wide.data(), static_cast<uint32_t>(db.wide.size()));
        benchmark::DoNotOptimize(parser.GetDocumentElement());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * db.plain.size()));
}

// Carries the search through expat's user data pointer into StartElement. Each iteration starts
// with a new one, so a match from an earlier parse cannot count for a later one.
struct ExpatSearch {
    std::string wanted;
    bool found = false;
};

// Compares the ModelName of every Device element until one matches. After that it returns at once
// but does not stop the parser, so expat still goes through the whole text.
void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* search = static_cast<ExpatSearch*>(data);
    if (search->found || std::strcmp(name, "Device") != 0) {
        return;
    }
    // Expat passes names and values alternately and ends the list with a null pointer: names stand
    // at even indexes, each value right after its name.
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        if (std::strcmp(attributes[i], "ModelName") == 0 && search->wanted == attributes[i + 1]) {
            search->found = true;
        }
    }
}

// The same decoded text through libexpat, with the same exact-name search on the way.
void ExpatParse(benchmark::State& state, Database& db) {
    const std::string wanted = qvx::WideToUtf8(db.wanted);
    for (auto _ : state) {
        // Naming the encoding makes expat take each byte as one character, so bytes from 0x80 up
        // are not checked as UTF-8. Expat hands strings to the handler in UTF-8, which is why
        // wanted is converted to UTF-8 too.
        XML_Parser parser = XML_ParserCreate("ISO-8859-1");
        ExpatSearch search{wanted};
        XML_SetUserData(parser, &search);
        XML_SetStartElementHandler(parser, StartElement);
        // The final 1 marks this as the last piece of the document, so an unclosed element counts
        // as an error. The handler runs inside this call, while search is still in scope.
        const XML_Status status = XML_Parse(parser, db.plain.data(), static_cast<int>(db.plain.size()), 1);
        // Freed before the check, so leaving the loop on an error does not leak the parser.
        XML_ParserFree(parser);
        if (status != XML_STATUS_OK || !search.found) {
            state.SkipWithError("expat failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * db.plain.size()));
}

// Read and decode the file, then expat on it: the counterpart of the full selection.
void ExpatFull(benchmark::State& state, Database& db) {
    const std::string wanted = qvx::WideToUtf8(db.wanted);
    const std::string path = db.folder + "/Quorvex.dat";
    for (auto _ : state) {
        // Reading and decoding belong inside the loop here; this is the only difference from
        // ExpatParse.
        std::string plain = Negate(ReadFile(path));
        XML_Parser parser = XML_ParserCreate("ISO-8859-1");
        ExpatSearch search{wanted};
        XML_SetUserData(parser, &search);
        XML_SetStartElementHandler(parser, StartElement);
        const XML_Status status = XML_Parse(parser, plain.data(), static_cast<int>(plain.size()), 1);
        XML_ParserFree(parser);
        if (status != XML_STATUS_OK || !search.found) {
            state.SkipWithError("expat failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * db.plain.size()));
}

// The macro wraps the arguments in a function that runs with the benchmark, so a database is
// loaded at its first use, before the timed loop starts and not at registration.
BENCHMARK_CAPTURE(FullSelection, shipped, Shipped());
BENCHMARK_CAPTURE(ExpatFull, shipped, Shipped());
BENCHMARK_CAPTURE(ReaderParse, shipped, Shipped());
BENCHMARK_CAPTURE(ExpatParse, shipped, Shipped());
BENCHMARK_CAPTURE(FullSelection, models1000, Large());
BENCHMARK_CAPTURE(ExpatFull, models1000, Large());
BENCHMARK_CAPTURE(ReaderParse, models1000, Large());
BENCHMARK_CAPTURE(ExpatParse, models1000, Large());

}  // namespace

int main(int argc, char** argv) {
    using qvx::bench::Measure;
    // Each row pairs a library benchmark with its expat counterpart by registered name,
    // function/capture. Renaming a function or a capture above means changing the strings here as
    // well.
    return qvx::bench::RunWithRatios(argc, argv,
                                     {{"model selection, 1000 models", "FullSelection/models1000",
                                       "ExpatFull/models1000", Measure::kTime, "<= 2x"},
                                      {"XML reader alone, 1000 models", "ReaderParse/models1000",
                                       "ExpatParse/models1000", Measure::kTime, ""},
                                      {"model selection, shipped database", "FullSelection/shipped",
                                       "ExpatFull/shipped", Measure::kTime, ""},
                                      {"XML reader alone, shipped database", "ReaderParse/shipped",
                                       "ExpatParse/shipped", Measure::kTime, ""}});
}
