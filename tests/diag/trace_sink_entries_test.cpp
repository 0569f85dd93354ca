// The trace sink's entry points under allocation failure: their callers are C, so an allocation
// that fails inside one must come back as a result, never as an exception through the boundary.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quorvex/abi/tracesink.h"
#include "support/fault_seam.h"

namespace {

using qvxtest::Fault;
using qvxtest::FaultSeam;

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class TraceSinkEntriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = "/tmp/qvx-sink-entries-" + std::to_string(getpid()) + ".log";
        std::remove(file_.c_str());
        setenv("QUORVEX_TRACE_FILE", file_.c_str(), 1);
        sink_ = dlopen(QVX_TEST_SERVICE_DIR "/libTraceSinkLibrary.so", RTLD_NOW);
        ASSERT_NE(sink_, nullptr) << dlerror();
        log_ = reinterpret_cast<TSLogLogFn>(dlsym(sink_, "TSLog_Log"));
        logData_ = reinterpret_cast<TSLogLogDataFn>(dlsym(sink_, "TSLog_LogData"));
        ASSERT_NE(log_, nullptr);
        ASSERT_NE(logData_, nullptr);
        ASSERT_TRUE(FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(log_)));
    }
    void TearDown() override {
        FaultSeam::Disarm();
        unsetenv("QUORVEX_TRACE_FILE");
        std::remove(file_.c_str());
        if (sink_ != nullptr)
            dlclose(sink_);
    }
    std::vector<std::string> Lines() {
        std::ifstream in(file_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    std::string file_;
    void* sink_ = nullptr;
    TSLogLogFn log_ = nullptr;
    TSLogLogDataFn logData_ = nullptr;
};

// Each allocation of each entry fails in turn (the Nth of the call, N = 1, 2, ... until the call
// passes fewer than N): the call answers non-zero (not written) and throws nothing, the next line
// is written, and every line in the file is whole.
TEST_F(TraceSinkEntriesTest, AnAllocationThatFailsInsideAnEntryIsAResult) {
    const uint8_t bytes[] = {0xAB, 0x01};
    const struct {
        const char* name;
        const char* written;  // how the entry's line ends in the file
        std::function<int32_t()> call;
    } entries[] = {
        {"TSLog_Log", " HXQ --,,,line", [&] { return log_(u"HXQ", u"--,,,line"); }},
        {"TSLog_LogData", " HXQ AB01", [&] { return logData_(u"HXQ", bytes, sizeof bytes); }},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        size_t written = 0;
        uint64_t n = 1;
        for (;; ++n) {
            FaultSeam::Arm(Fault::kAllocation, n);
            int32_t result = 0;
            bool threw = false;
            try {
                result = entry.call();
            } catch (...) {
                threw = true;
            }
            const bool fired = FaultSeam::Fired();
            FaultSeam::Disarm();
            ASSERT_FALSE(threw) << "allocation " << n;
            if (!fired) {
                EXPECT_EQ(result, 0);
                ++written;
                break;
            }
            EXPECT_NE(result, 0) << "allocation " << n;
            ASSERT_EQ(entry.call(), 0) << "after allocation " << n;
            ++written;
        }
        EXPECT_GT(n, 1u) << "no allocation of the entry was failed";
        size_t found = 0;
        for (const std::string& line : Lines())
            found += EndsWith(line, entry.written) ? 1 : 0;
        EXPECT_EQ(found, written);
    }
    // Nothing but whole lines: a line cut by a failure would end otherwise.
    for (const std::string& line : Lines())
        EXPECT_TRUE(EndsWith(line, " HXQ --,,,line") || EndsWith(line, " HXQ AB01")) << line;
}

}  // namespace
