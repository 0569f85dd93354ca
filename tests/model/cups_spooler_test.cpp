// The spooler through a real CUPS scheduler (tests/model/cups_fixture.sh). libcups keeps its
// server per thread, so each check runs on a thread of its own with its own CUPS_SERVER.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "model/device_identify.h"
#include "model/model_test_support.h"
#include "platform/spooler.h"
#include "platform/wide.h"

namespace qvx {
namespace {

template <typename Body>
void OnOwnThread(Body body) {
    std::thread thread(body);
    thread.join();
}

const PrinterQueueInfo* FindQueue(const std::vector<PrinterQueueInfo>& queues, const char16_t* name) {
    for (const PrinterQueueInfo& queue : queues) {
        if (queue.name == name) {
            return &queue;
        }
    }
    return nullptr;
}

class CupsScheduler {
  public:
    // Returns false and sets skipReason when CUPS cannot run on this machine.
    bool Start(std::string* skipReason) {
        const std::string script = QVX_TEST_SOURCE_DIR "/tests/model/cups_fixture.sh";
        const std::string command = script + " start " + dir_.Path() + " > " + dir_.File("socket.txt") +
                                    " 2> " + dir_.File("fixture.err");
        const int status = std::system(command.c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 77) {
            *skipReason = test::ReadBytes(dir_.File("fixture.err"));
            return false;
        }
        started_ = true;
        EXPECT_EQ(code, 0) << test::ReadBytes(dir_.File("fixture.err"));
        socket_ = test::ReadBytes(dir_.File("socket.txt"));
        while (!socket_.empty() && socket_.back() == '\n') {
            socket_.pop_back();
        }
        return code == 0;
    }
    ~CupsScheduler() {
        if (started_) {
            const std::string command =
                QVX_TEST_SOURCE_DIR "/tests/model/cups_fixture.sh stop " + dir_.Path();
            (void)std::system(command.c_str());
        }
    }
    const std::string& Socket() const { return socket_; }
    std::string Folder() const { return dir_.Path(); }

  private:
    test::ScratchDir dir_;
    std::string socket_;
    bool started_ = false;
};

TEST(CupsSpooler, QueuesPortsDriversAndModelNames) {
    CupsScheduler scheduler;
    std::string reason;
    if (!scheduler.Start(&reason)) {
        GTEST_SKIP() << "CUPS cannot run here: " << reason;
    }
    ASSERT_FALSE(scheduler.Socket().empty());
    setenv("QUORVEX_SETTINGS_DIR", scheduler.Folder().c_str(), 1);  // no suffix settings: the defaults
    setenv("CUPS_SERVER", scheduler.Socket().c_str(), 1);
    OnOwnThread([] {
        std::vector<PrinterQueueInfo> queues;
        ASSERT_TRUE(EnumPrinterQueues(&queues));
        const PrinterQueueInfo* receipt = FindQueue(queues, u"QvxReceipt");
        const PrinterQueueInfo* display = FindQueue(queues, u"QvxDisplay");
        ASSERT_NE(receipt, nullptr);
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(WideToUtf8(receipt->portName), "KVRPRT001");
        EXPECT_EQ(WideToUtf8(display->portName), "KVRPRT002V");
        EXPECT_EQ(WideToUtf8(display->driverName), "TAVON QK-T40II Receipt");
        std::u16string value;
        ASSERT_TRUE(GetPrinterQueueData(u"QvxReceipt", u"ModelName", &value));
        EXPECT_EQ(WideToUtf8(value), "QK-J210");
        EXPECT_FALSE(GetPrinterQueueData(u"QvxDisplay", u"ModelName", &value));
        EXPECT_FALSE(GetPrinterQueueData(u"NoSuchQueue", u"ModelName", &value));

        // The whole lookup, against the shipped database.
        CDeviceIdentify receiptPort(nullptr);
        receiptPort.SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
        receiptPort.SetDeviceName(u"KVRPRT001");
        QvxChar name[kMaxPath];
        ASSERT_EQ(receiptPort.GetSpoolerModelName(name), 1);
        EXPECT_EQ(WideToUtf8(name), "QK-J210");

        CDeviceIdentify displayPort(nullptr);
        displayPort.SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
        displayPort.SetDeviceName(u"KVRPRT002");
        displayPort.SetFamilyType(2);
        uint8_t command[8];
        uint32_t size = sizeof command;
        ASSERT_EQ(displayPort.GetRealTimeInkStatusCommand(command, &size, name), 1);
        EXPECT_EQ(WideToUtf8(name), "QK-T40II");  // from the driver name
        EXPECT_EQ(size, 4u);
    });
    unsetenv("CUPS_SERVER");
    unsetenv("QUORVEX_SETTINGS_DIR");
}

TEST(CupsSpooler, NoSchedulerMeansNoQueues) {
    test::ScratchDir dir;
    setenv("CUPS_SERVER", dir.File("no-such.sock").c_str(), 1);
    OnOwnThread([] {
        std::vector<PrinterQueueInfo> queues;
        EnumPrinterQueues(&queues);
        EXPECT_TRUE(queues.empty());
        CDeviceIdentify identify(nullptr);
        identify.SetDeviceName(u"KVRPRT001");
        QvxChar name[kMaxPath];
        EXPECT_EQ(identify.GetSpoolerModelName(name), 0);
    });
    unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace qvx
