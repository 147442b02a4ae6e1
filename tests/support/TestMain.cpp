// Shared main of every test executable: a QApplication exists for the whole
// run (tests run under a virtual X server), and GoogleTest runs the cases.
#include <gtest/gtest.h>

#include "NdiWrapper.h"
#include "TestSupport.h"
#include "base/Globals.h"
#include "base/ProcessExit.h"
#include "base/ProcessSetup.h"

#include <QApplication>

#include <glib.h>

int main(int argc, char** argv)
{
    // How long the threads may take to settle before the leak check: at the
    // end below, or at an exit() from elsewhere, where it runs last, after
    // the static destructors have stopped Qt's own threads.
    ProcessSetup::settleThreadsAtExit(testsupport::budgetMs(2000));
    ::testing::InitGoogleTest(&argc, argv);
    // Headless runs have no session bus. Without an address, the first widget
    // makes the accessibility bridge have D-Bus fork a bus launcher from this
    // many-threaded process, which can deadlock under the sanitizers'
    // allocator; a disabled address fails at once. Programs the tests start
    // inherit it.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Tests give themselves and the application a fresh HOME; the media
    // registry stays in the build tree (scripts/test.sh prepares it), so
    // GStreamer scans the plug-ins once per build rather than per start.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY_1_0"))
        qputenv("GST_REGISTRY_1_0", PANOPTRA_BIN_DIR "/../gst-registry-1.0.bin");
#if defined(__SANITIZE_THREAD__)
    // Under the race detector the sound library reads the tests' own
    // configuration, whatever the machine's: a device lookup then loads none
    // of its plug-ins, which the race detector makes minutes slow (the file
    // says more). Programs the tests start inherit it. Other builds keep the
    // machine's configuration, so their tests meet the device lookup as the
    // application's users do.
    qputenv("ALSA_CONFIG_PATH", PANOPTRA_TEST_DATA_DIR "/sound/alsa.conf");
#endif
    int result = 1;
    {
        QApplication app(argc, argv);
        // Test programs run side by side: none may take the fixed default ports,
        // so any server a test starts without choosing a port gets a free one.
        g_httpPort = testsupport::freePort();
        g_websocketPort = testsupport::freePort();
        result = RUN_ALL_TESTS();
        // The network-video senders and receivers the tests destroyed end
        // their threads on their own.
        NDIlib_wait_for_destroyed(uint32_t(testsupport::budgetMs(5000)));
        // Tests spin the event loop without entering it, so objects handed to
        // deleteLater (some by Qt itself, for signals crossing threads) wait for
        // an explicit pass; without it they would look leaked at exit.
        const auto runDeferredDeletions = [] {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        };
        runDeferredDeletions();
        // Stopped pipelines leave surplus pool threads idle, and later exiting in
        // the background; the leak check at exit must not meet one half gone.
        g_thread_pool_stop_unused_threads();
        ProcessSetup::settleThreads(testsupport::budgetMs(2000));
        // A thread that ended meanwhile may have sent one last signal into a
        // scene object: its carrier waits for one more pass.
        runDeferredDeletions();
    }
    // As the application ends: without the libraries' static destructors,
    // which would tear down the sound-server client of the tests that play
    // sound in this process in a way that now and then aborts it.
    ProcessExit::end(result);
}
