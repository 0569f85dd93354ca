// A test fixture that binds the process's trace log to the build's sink, writing into a file of
// the test, and reads the lines back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diag/log_library_wrapper.h"
#include "platform/thread.h"

namespace qvx {

// Binds the process's trace log to the build's sink writing into a file of this test.
class TraceSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = (std::filesystem::temp_directory_path() /
                 ("qvx-trace-" + std::to_string(GetCurrentProcessId()) + ".log"))
                    .string();
        std::remove(file_.c_str());
        setenv("QUORVEX_TRACE_FILE", file_.c_str(), 1);
        ASSERT_TRUE(
            CLogLibraryWrapper::Instance().Load(u"%ProgramFiles%\\TAVON\\Sorvent\\TraceSinkLibrary.dll"));
    }
    void TearDown() override {
        unsetenv("QUORVEX_TRACE_FILE");
        std::remove(file_.c_str());
    }
    std::vector<std::string> Lines() {
        std::ifstream in(file_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    std::string file_;
};

}  // namespace qvx
