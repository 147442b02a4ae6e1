#include "app/CommonInterface.h"
#include "base/AtomicFile.h"
#include "base/Globals.h"
#include "base/LogOnce.h"
#include "base/ProcessExit.h"
#include "base/ProcessSetup.h"
#include "base/ShutdownSignal.h"
#include "base/ZTLogger.h"
#include "output/GSTEAMER.h"
#include "render/SurfaceSetup.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QThreadPool>

int main(int argc, char** argv)
{
    // First of all, so that a stop request at any later moment takes the
    // orderly path instead of killing the process half-way.
    ShutdownSignal::install();
    // Before any thread exists: it changes the environment.
    const bool launched = ProcessSetup::takeLauncherMark();
    // From a stop request on, the shutdown has a time limit, whatever it waits
    // for; a request since the handlers were installed starts it now.
    ProcessExit::startWatchdog();
    // Before the first file is made: the settings folder holds secrets.
    ProcessSetup::restrictNewFiles();
    const long openFiles = ProcessSetup::raiseOpenFileLimit();
    // Registered before anything else registers for exit, so it runs last:
    // pool threads of the stopped pipelines, and the threads Qt stops in its
    // static destructors, finish leaving before the process ends.
    ProcessSetup::settleThreadsAtExit(1000);

    SurfaceSetup::applyBeforeApplication();

    bool started = false;
    int status = 1;
    {
        QApplication application(argc, argv);
        g_is_developing = CommonInterface::hasDevelopingSwitch(argc, argv);

        const QString base = g_is_developing ? QDir::currentPath() : QCoreApplication::applicationDirPath();
        const QString resPath = base + "/res";
        const QString savePath = QDir::homePath() + "/AppData/Local/Panoptra_Pro/general";
        QDir().mkpath(resPath);
        QDir().mkpath(savePath);
        ProcessSetup::restrictExisting(savePath);
        g_currentPath = base;
        g_savePath = savePath;
        g_resPath = resPath;

        ZTLogger::getInstance()->logInit(g_savePath, 0x400000);
        qCDebug(logOnce) << "g_version:" << g_version;
        // A kill between a state file's write and its rename left the new
        // bytes beside it; nothing else would ever remove them.
        AtomicFile::removeStaleTemporaries(g_savePath);
        qCDebug(logOnce) << "open file limit:" << openFiles;
        // Start-up ends at the next step once a stop is requested (init asks
        // between its own); the media framework's set-up is one of them.
        if (!ShutdownSignal::pending())
            GSTEAMER::Init(&argc, &argv);

        CommonInterface& shell = CommonInterface::getInstance();
        shell.setRestartByLauncher(launched);
        started = shell.init(base, application);
        status = started ? shell.exitStatus() : 1;
        // Every encoder went with its window in the controller's teardown,
        // unless a thread was left behind: then the windows stay, and their
        // pipelines run until the process ends in finish().
        if (!ProcessExit::threadLeftBehind())
            GSTEAMER::Cleanup();
        // The application object's destructor waits for the threads of Qt's
        // global pool without a bound: what still runs there is left behind
        // instead, and the process then ends without that destructor.
        const int poolMs = ProcessExit::boundMs(ProcessExit::kThreadStopMs);
        if (!QThreadPool::globalInstance()->waitForDone(poolMs))
            ProcessExit::leftBehind(QStringLiteral("Thread (pooled)"), poolMs);
        qCDebug(logOnce) << (started ? "shutdown complete ." : "start-up abandoned .");
        // The logger goes last, so that the whole teardown is in the log;
        // ends the process here when a thread would still run under the exit
        // handlers.
        status = ProcessExit::finish(status);
    }
    ProcessExit::end(status);
}
