// The shutdown's time limit, from a stop request that comes before the
// watchdog exists: main installs the signal handlers first and starts the
// watchdog only once the launcher's mark is taken.
#include "base/ProcessExit.h"
#include "base/ShutdownSignal.h"

#include "TimeBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

TEST(ProcessExitDeathTest, ASignalBeforeTheWatchdogStillStartsItsTime)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            ShutdownSignal::install();
            std::raise(SIGTERM);
            ProcessExit::startWatchdog(100);
            // The shutdown never finishes here: the watchdog must end the process.
            std::this_thread::sleep_for(std::chrono::milliseconds(testsupport::budgetMs(10000)));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "shutdown not finished 100 ms after the stop request");
}

} // namespace
