/*
 * Checks the binding to the port service: the busy retry, loading and unloading, the shared
 * reference count, and the CSVTIF methods for open, close, lock, send and properties. Tests set
 * answers in the fake's control object, call the binding, then read the fake's counters and
 * recorded arguments. The entry points and the reference count are shared by the whole process, so
 * each test has to give back its references and unload the library. Sends block in the fake until
 * cancelled and therefore run on their own threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "quorvex/quorvex.h"
#include "service/busy_retry.h"
#include "service/fake_loading.h"
#include "service/service_library.h"
#include "service/svtif.h"
#include "support/timing.h"

namespace qvx {
namespace {

// The last row succeeds on the tenth call, the last one allowed, so its answer must still be
// returned. A code other than the two busy ones ends the loop even after a busy answer, as the
// fourth row shows.
TEST(BusyRetry, RepeatsOnlyBusyAnswersAndStopsAfterTenCalls) {
    struct Case {
        std::vector<uint32_t> answers;  // the last one repeats
        int wantCalls;
        uint32_t wantResult;
    } cases[] = {
        {{kSvtBusy}, 10, kSvtBusy},
        {{kSvtBusyAlt}, 10, kSvtBusyAlt},
        {{kSvtBusy, kSvtBusyAlt, kSvtBusy, 0}, 4, 0},
        {{kSvtBusy, 0x80000005u}, 2, 0x80000005u},
        {{0x8000000bu}, 1, 0x8000000bu},
        {{kSvtBusy, kSvtBusy, kSvtBusy, kSvtBusy, kSvtBusy, kSvtBusy, kSvtBusy, kSvtBusy, kSvtBusy, 0},
         10,
         0},
    };
    for (const Case& c : cases) {
        int calls = 0;
        uint32_t result = CallWithBusyRetry([&] {
            // Holds at the final entry once the script runs out: a row with one busy code answers
            // busy on all ten calls.
            size_t index = std::min<size_t>(calls, c.answers.size() - 1);
            ++calls;
            return c.answers[index];
        });
        EXPECT_EQ(calls, c.wantCalls);
        EXPECT_EQ(result, c.wantResult);
    }
}

class ServiceBinding : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = LoadFakeService("full");
        ASSERT_NE(fake, nullptr) << "fake service not found below " << QVX_TEST_FAKE_ROOT;
        // A reference left by an earlier test would shift each count checked below.
        ASSERT_EQ(ServiceReferenceCount(), 0u);
    }
    void TearDown() override { UnloadServiceLibrary(); }
    // Measured waits here run at the real pace.
    qvxtest::ScopedTimeScale scale_{1};
    // Belongs to the loaded module and is valid only until the library is unloaded.
    FakeSvtControl* fake = nullptr;
};

TEST_F(ServiceBinding, LoadFindsEveryEntryPointAndUnloadClearsThem) {
    // Cast to one pointer type so that entry points with different signatures can be checked in
    // one loop.
    const void* pointers[] = {
        reinterpret_cast<const void*>(gServiceApi.SVT_Initialize),
        reinterpret_cast<const void*>(gServiceApi.SVT_Terminate),
        reinterpret_cast<const void*>(gServiceApi.SVT_RegisterCallback),
        reinterpret_cast<const void*>(gServiceApi.SVT_UnRegisterCallback),
        reinterpret_cast<const void*>(gServiceApi.SVT_Open),
        reinterpret_cast<const void*>(gServiceApi.SVT_Close),
        reinterpret_cast<const void*>(gServiceApi.SVT_Lock),
        reinterpret_cast<const void*>(gServiceApi.SVT_Unlock),
        reinterpret_cast<const void*>(gServiceApi.SVT_Send),
        reinterpret_cast<const void*>(gServiceApi.SVT_ExtendFunction),
        reinterpret_cast<const void*>(gServiceApi.SVT_GetProperty),
        reinterpret_cast<const void*>(gServiceApi.SVT_SetProperty),
        reinterpret_cast<const void*>(gServiceApi.SVT_GetCapability),
        reinterpret_cast<const void*>(gServiceApi.SVT_CancelOperation),
        reinterpret_cast<const void*>(gServiceApi.SVT_ResumeSending),
        reinterpret_cast<const void*>(gServiceApi.SVT_ResetDevice),
        reinterpret_cast<const void*>(gServiceApi.SVT_Notify),
        reinterpret_cast<const void*>(gServiceApi.SVT_GetSVTVersion),
    };
    for (const void* p : pointers)
        EXPECT_NE(p, nullptr);
    EXPECT_TRUE(LoadServiceLibrary());  // already loaded
    // TearDown unloads once more, so a second unload has to be harmless.
    UnloadServiceLibrary();
    EXPECT_EQ(gServiceApi.module, nullptr);
    EXPECT_EQ(gServiceApi.SVT_Open, nullptr);
    EXPECT_EQ(gServiceApi.SVT_GetSVTVersion, nullptr);
}

TEST_F(ServiceBinding, ReferenceCountInitializesOnceAndTerminatesWithTheLastUser) {
    EXPECT_EQ(InitializeService(), 0u);
    EXPECT_EQ(InitializeService(), 0u);
    // The second user only raises the count; the service itself is not called again.
    EXPECT_EQ(fake->initializeCalls, 1u);
    EXPECT_EQ(ServiceReferenceCount(), 2u);
    EXPECT_EQ(TerminateService(), 0u);
    // One user is still left, so the service must stay up.
    EXPECT_EQ(fake->terminateCalls, 0u);
    EXPECT_EQ(TerminateService(), 0u);
    EXPECT_EQ(fake->terminateCalls, 1u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);
    EXPECT_EQ(TerminateService(), QVX_E_NOT_AVAILABLE);  // no user left
    EXPECT_EQ(fake->terminateCalls, 1u);

    // A failed initialization takes no reference; the next user tries again.
    fake->initializeResult = 0x40000001u;
    EXPECT_EQ(InitializeService(), 0x40000001u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);
    fake->initializeResult = 0;
    EXPECT_EQ(InitializeService(), 0u);
    // One success at the start, the failure and the new try make three.
    EXPECT_EQ(fake->initializeCalls, 3u);
    EXPECT_EQ(TerminateService(), 0u);
}

TEST_F(ServiceBinding, OpenPortPassesItsArgumentsAndTakesOneReference) {
    CSVTIF binding;
    // Three busy answers stay below the limit of ten calls, so the open succeeds on the fourth.
    fake->openBusyAnswers = 3;
    ASSERT_EQ(binding.OpenPort(u"10.0.0.5:2291", u"KVRPRT001", 2, u"XRN.VJ"), 0u);
    EXPECT_EQ(fake->openCalls, 4u);  // three busy answers repeated
    EXPECT_EQ(binding.GetPortHandle(), fake->openHandle.load());
    // The fake keeps only the latest open, so these checks must come before the second port is
    // opened.
    EXPECT_EQ(fake->openRemote, u"10.0.0.5:2291");
    EXPECT_EQ(fake->openDevice, u"KVRPRT001");
    EXPECT_EQ(fake->openClient, u"XRN.VJ");
    EXPECT_EQ(fake->openMode, 2u);
    EXPECT_EQ(ServiceReferenceCount(), 1u);

    // Two ports, one closed: the service stays initialized; the second close terminates it once.
    CSVTIF second;
    // An empty remote is valid, unlike the null device tried in the failure test.
    ASSERT_EQ(second.OpenPort(u"", u"KVRPRT002", 1, u"XRN"), 0u);
    EXPECT_EQ(binding.ClosePort(), 0u);
    EXPECT_EQ(binding.GetPortHandle(), 0u);
    // The fake hands the same handle to both ports, so this shows that a handle was passed on, not
    // which port it came from.
    EXPECT_EQ(fake->lastHandle, fake->openHandle.load());
    EXPECT_EQ(fake->terminateCalls, 0u);
    EXPECT_EQ(second.ClosePort(), 0u);
    EXPECT_EQ(fake->terminateCalls, 1u);
    EXPECT_EQ(fake->initializeCalls, 1u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);
}

TEST_F(ServiceBinding, OpenPortFailuresLeaveTheReferenceCountAsItWas) {
    CSVTIF binding;
    // Refused before the service is touched: no open call and no reference.
    EXPECT_EQ(binding.OpenPort(u"", nullptr, 1, u"XRN"), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(fake->openCalls, 0u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);

    fake->openResult = 0x40000001u;
    EXPECT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0x40000001u);
    EXPECT_EQ(binding.GetPortHandle(), 0u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);
    EXPECT_EQ(fake->terminateCalls, 1u);  // the reference taken for the open is given back at once

    fake->openResult = 0;
    // Far more than the ten calls allowed, so the limit ends the retries and the busy code itself
    // comes back.
    fake->openBusyAnswers = 100;
    EXPECT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), kSvtBusy);
    EXPECT_EQ(fake->openCalls, 11u);  // one failed call before, then ten
    EXPECT_EQ(ServiceReferenceCount(), 0u);
}

TEST_F(ServiceBinding, ClosePortOfANeverOpenedBindingCallsNothing) {
    CSVTIF binding;
    EXPECT_EQ(binding.ClosePort(), 0u);
    EXPECT_EQ(fake->closeCalls, 0u);
    EXPECT_EQ(fake->terminateCalls, 0u);
}

// Keeping both lets the caller try the close again; dropping the handle on failure would leave the
// port open with no way to reach it.
TEST_F(ServiceBinding, FailedCloseKeepsTheHandleAndTheReference) {
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    fake->closeResult = kSvtHandleGone;
    EXPECT_EQ(binding.ClosePort(), kSvtHandleGone);
    EXPECT_NE(binding.GetPortHandle(), 0u);
    EXPECT_EQ(ServiceReferenceCount(), 1u);
    fake->closeResult = 0;
    EXPECT_EQ(binding.ClosePort(), 0u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);
}

TEST_F(ServiceBinding, LockConfirmedThroughPropertySeven) {
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    // Two busy answers and the read that confirms the lock give the three property calls expected
    // below.
    fake->propertyBusyAnswers = 2;
    EXPECT_EQ(binding.LockAndWaitReady(5000), 0u);
    EXPECT_EQ(fake->unlockCalls, 0u);
    EXPECT_EQ(fake->getPropertyCalls, 3u);

    // A refused lock returns before the confirmation is read, so the call count stays at 3.
    fake->lockResult = kSvtLockedByOther;
    EXPECT_EQ(binding.LockAndWaitReady(5000), kSvtLockedByOther);
    EXPECT_EQ(fake->getPropertyCalls, 3u);  // nothing waited for
}

TEST_F(ServiceBinding, LockNotConfirmedTimesOutAfterTheTimeoutAndUnlocks) {
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    // Zero means not confirmed, so the polling runs until the timeout.
    fake->lockConfirmedValue = 0;
    fake->unlockPendingAnswers = 2;  // the unlock itself is repeated while the port is busy
    qvxtest::ScaledStopwatch watch;
    EXPECT_EQ(binding.LockAndWaitReady(300), QVX_E_NO_RESOURCES);
    const uint32_t elapsed = watch.ElapsedMs();
    EXPECT_EQ(fake->lockCalls, 1u);
    // Two pending answers and the final success. Without this unlock a lock that timed out would
    // stay held.
    EXPECT_EQ(fake->unlockCalls, 3u);
    // 300 ms of waiting for the confirmation, then two 100 ms unlock retries.
    EXPECT_GE(elapsed, 490u);  // the confirmation's deadline is read in whole milliseconds
    EXPECT_LT(elapsed, qvxtest::UpperBoundMs(500));
    EXPECT_GE(fake->getPropertyCalls, 5u);  // polled, not waited blindly
}

TEST_F(ServiceBinding, UnlockWithRetryGivesUpAfter601Calls) {
    // At the real pace, 600 waits of 100 ms would take a minute.
    qvxtest::ScopedTimeScale scale(1000);
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    fake->unlockPendingAnswers = 4;
    EXPECT_EQ(binding.UnlockWithRetry(), 0u);
    EXPECT_EQ(fake->unlockCalls, 5u);
    // Starts the second count afresh; otherwise the five calls above would be added to it.
    fake->unlockCalls = 0;
    fake->unlockPendingAnswers = 10000;
    EXPECT_EQ(binding.UnlockWithRetry(), kSvtUnlockPending);
    // The first call and 600 repeats.
    EXPECT_EQ(fake->unlockCalls, 601u);
}

TEST_F(ServiceBinding, CancelAllSendsCancelsExactlyTheSendsInProgressInOrder) {
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    // This helper belongs to the fake and has no place in the table of entry points, so it is
    // looked up by name in the loaded module.
    auto waitRunning = reinterpret_cast<bool (*)(uint32_t, uint32_t)>(
        GetProcAddress(gServiceApi.module, "FakeSvt_WaitForRunningSends"));
    ASSERT_NE(waitRunning, nullptr);

    // A send that already ended is not cancelled again.
    uint32_t firstSent = 0;
    // The fake's send returns only after a cancel, so it cannot run on the test's own thread.
    std::thread first([&] { binding.SendData(0, 4, 1000, 3, "abc", &firstSent); });
    // Without this wait the cancel could come before the send is in progress, and the join would
    // then hang.
    ASSERT_TRUE(waitRunning(1, 5000));
    binding.CancelAllSends();
    first.join();
    EXPECT_EQ(firstSent, fake->sendSentCount);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        // Removes id 4, so that the list compared later holds only the second round.
        fake->cancelledIds.clear();
    }

    // Deliberately unsorted, so the result shows starting order and not numeric order.
    const uint32_t ids[] = {5, 9, 2};
    uint32_t results[3] = {};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        // i is captured by value because the loop changes it while the thread runs. The null sent
        // pointer is covered as well: the fake always writes a count, so the binding must supply a
        // place for it.
        senders.emplace_back([&, i] { results[i] = binding.SendData(1, ids[i], 1000, 1, "x", nullptr); });
        // Waiting for each send before starting the next fixes their order.
        ASSERT_TRUE(waitRunning(uint32_t(i + 1), 5000));
    }
    EXPECT_EQ(binding.GetPendingSendIds(), std::vector<uint32_t>({5, 9, 2}));
    binding.CancelAllSends();
    for (std::thread& t : senders)
        t.join();
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        EXPECT_EQ(fake->cancelledIds, std::vector<uint32_t>({5, 9, 2}));
        // The fake keeps the arguments of the latest call, here the cancel of the last id.
        EXPECT_EQ(fake->lastArguments, std::vector<uint32_t>({kSvtCancelSend, 2}));
    }
    for (uint32_t r : results)
        EXPECT_EQ(r, 0x8000000du);  // each send's own result is passed up
    // Finished sends have to leave the list, or the next cancel would name them again.
    EXPECT_TRUE(binding.GetPendingSendIds().empty());
    binding.CancelAllSends();
    // One from the first round and three from the second.
    EXPECT_EQ(fake->cancelCalls, 4u);  // nothing left to cancel
}

TEST_F(ServiceBinding, PropertiesAndReopenPassTheFixedArguments) {
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    uint64_t value = 0;
    EXPECT_EQ(binding.GetServiceProperty(4, &value), 0u);
    // The fake's fixed answer for ids other than 7.
    EXPECT_EQ(value, 0x55u);
    EXPECT_EQ(binding.SetServiceProperty(1, 1), 0u);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        // The caller gives only id and value; the leading 3 is the scope added by the binding.
        EXPECT_EQ(fake->lastArguments, std::vector<uint32_t>({3, 1, 1}));
    }
    EXPECT_EQ(binding.ReopenPort(), 0u);
    // Held to the end of the test, so no further call that takes the fake's mutex may follow.
    // Being declared after binding, it is released before binding is destroyed.
    std::lock_guard<std::mutex> lock(fake->mutex);
    // The fifth and seventh entries stand for pointers, so 0 there means that null was passed.
    EXPECT_EQ(fake->lastArguments, std::vector<uint32_t>({3, 4, 0, 0, 0, 0, 0}));
}

TEST_F(ServiceBinding, PropertiesBusyOnEveryCallReturnTheBusyCodeAfterTenCalls) {
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    for (uint32_t busy : {kSvtBusy, kSvtBusyAlt}) {
        fake->busyCode = busy;
        // Refilled in each round and enough for both wrappers, which use ten each.
        fake->propertyBusyAnswers = 1000;
        fake->getPropertyCalls = 0;
        fake->setPropertyCalls = 0;
        uint64_t value = 0;
        EXPECT_EQ(binding.GetServiceProperty(6, &value), busy);
        EXPECT_EQ(fake->getPropertyCalls, 10u);
        EXPECT_EQ(binding.SetServiceProperty(6, 2), busy);
        EXPECT_EQ(fake->setPropertyCalls, 10u);
    }
}

TEST(ServiceLoading, MissingLibraryFailsToLoad) {
    // A library still loaded would make the next load succeed whatever the folder holds.
    UnloadServiceLibrary();
    UseProgramFiles("none");
    EXPECT_FALSE(LoadServiceLibrary());
    EXPECT_EQ(gServiceApi.module, nullptr);
}

TEST(ServiceLoading, MissingEntryPointsMakeTheWrappersAnswerNotAvailable) {
    FakeSvtControl* fake = LoadFakeService("partial");
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(gServiceApi.SVT_Lock, nullptr);
    EXPECT_EQ(gServiceApi.SVT_Send, nullptr);
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    uint64_t value = 0;
    // A marker that must survive: a send that never reaches the service leaves the caller's count
    // unchanged.
    uint32_t sent = 99;
    EXPECT_EQ(binding.LockAndWaitReady(100), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(binding.UnlockWithRetry(), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(binding.ReopenPort(), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(binding.GetServiceProperty(4, &value), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(binding.SetServiceProperty(4, 0), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(binding.SendData(0, 1, 100, 1, "x", &sent), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(sent, 99u);
    // Returns nothing to check; the point is that it copes without the cancel entry point.
    binding.CancelAllSends();
    // Open and close exist in this build, so the reference taken above is given back before
    // another library is loaded.
    EXPECT_EQ(binding.ClosePort(), 0u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);

    // The library itself loads, but without entry points even the initialization cannot be called.
    fake = LoadFakeService("empty");
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(InitializeService(), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), QVX_E_NOT_AVAILABLE);
    EXPECT_EQ(ServiceReferenceCount(), 0u);
    // These tests have no fixture to unload for them.
    UnloadServiceLibrary();
}

TEST(ServiceLoading, LockWithoutPropertyReadTimesOut) {
    // Without SVT_GetProperty the lock can never be confirmed.
    qvxtest::ScopedTimeScale scale(50);
    FakeSvtControl* fake = LoadFakeService("full");
    ASSERT_NE(fake, nullptr);
    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", u"KVRPRT001", 1, u"XRN"), 0u);
    // Removed by hand after loading, while lock and unlock stay in place, so the lock is granted
    // but cannot be confirmed.
    gServiceApi.SVT_GetProperty = nullptr;
    EXPECT_EQ(binding.LockAndWaitReady(2000), QVX_E_NO_RESOURCES);
    // The lock is given back after the timeout, with one call because no pending answers are
    // scripted.
    EXPECT_EQ(fake->unlockCalls, 1u);
    EXPECT_EQ(fake->getPropertyCalls, 0u);
    EXPECT_EQ(binding.ClosePort(), 0u);
    UnloadServiceLibrary();
}

}  // namespace
}  // namespace qvx
