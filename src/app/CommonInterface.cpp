#include "CommonInterface.h"

#include "base/Globals.h"
#include "media/GlobalData.h"

#include "BaseConfig.h"
#include "RegistHttpsRoute.h"
#include "base/LogOnce.h"
#include "base/ProcessExit.h"
#include "base/ProcessSetup.h"
#include "base/ShutdownSignal.h"
#include "base/Translator.h"
#include "http/HttpResponder.h"
#include "model/Preset.h"
#include "render/ScreensControl.h"
#include "render/VideoRender.h"
#include "server/WebSocketServer.h"
#include "sources/SourceManager.h"
#include "ui/DisplayWatch.h"
#include "ui/Widget.h"
#include "webrtc/WebrtcManager.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLocale>
#include <QQmlEngine>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

CommonInterface& CommonInterface::getInstance()
{
    static CommonInterface shell;
    return shell;
}

void CommonInterface::handleRequest(const HttpRequest& request, HttpResponder& responder, int code)
{
    BaseConfig* controller = BaseConfig::getInstance();
    QJsonObject reply;
    switch (code) {
    case 2:
        reply = controller->getGridResult(GRID_GET_POSITION, request);
        break;
    case 3:
        reply = controller->getProgramResult(PROGRAM_GET_PARAM, request, responder);
        break;
    case 8:
        reply = controller->getScreenList();
        break;
    case 9:
        reply = controller->getSdp(request);
        break;
    case 22:
        reply = controller->getGridResult(GRID_GET_NUM_RANGE, request);
        break;
    default:
        break;
    }
    responder.write(reply, 200);
}

bool CommonInterface::hasDevelopingSwitch(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--developing") == 0)
            return true;
    }
    return false;
}

bool loadExtFont(const QString& fontFile)
{
    const int id = QFontDatabase::addApplicationFont(fontFile);
    if (id == -1) {
        qCDebug(logOnce) << "add font failed.";
        return false;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty())
        QApplication::setFont(QFont(families.first()));
    return true;
}

namespace {

// Start-up cannot go on without this file: say which one, on stderr (the log
// is not on the console) and in the log.
void reportUnusableResource(const QString& file)
{
    const QString what
        = QFileInfo::exists(file) ? QStringLiteral("unusable resource file") : QStringLiteral("missing resource file");
    qCCritical(logOnce).noquote() << what << file;
    std::fprintf(stderr, "Panoptra_Pro: %s: %s\n", qUtf8Printable(what), qUtf8Printable(file));
    std::fflush(stderr);
}

// Where to go once the servers listen, on the terminal that started the
// application: the address with its port, the WebSocket address, what the
// browser will say about the certificate, the first login and how to stop.
void tellHowToConnect(const QString& offeredUrl, int httpPort, int websocketPort, bool websocketListening)
{
    // The machine's own address where the window offers one, and localhost.
    const auto addresses = [&](const char* scheme, int port) {
        const QString local = QStringLiteral("%1://localhost:%2/").arg(scheme).arg(port);
        const QString host = QUrl(offeredUrl).host();
        return host.isEmpty() ? local : QStringLiteral("%1://%2:%3/  or  %4").arg(scheme, host).arg(port).arg(local);
    };
    const QString websocket = websocketListening
        ? addresses("wss", websocketPort)
        : QStringLiteral("not listening on port %1 (see the log)").arg(websocketPort);
    QString text = QStringLiteral("\nPanoptra Pro is listening.\n");
    text += QStringLiteral("  Browser:    %1\n").arg(addresses("https", httpPort));
    text += QStringLiteral("  WebSocket:  %1\n").arg(websocket);
    text += QStringLiteral("  The certificate is self-signed: the browser warns once; accept it to go on.\n");
    text += QStringLiteral("  First login: admin / vexmo. Change that password after logging in.\n");
    text += QStringLiteral("  To stop: Ctrl-C in this terminal, or close the application window.\n\n");
    std::fputs(qUtf8Printable(text), stdout);
    std::fflush(stdout);
}

void tellListenFailure(int httpPort, const QString& reason)
{
    std::fprintf(stdout,
        "\nPanoptra Pro: the HTTPS server cannot listen on port %d: %s\n"
        "  Choose another port in the Settings of the application window (it restarts on the new port).\n"
        "  To stop: Ctrl-C in this terminal, or close the application window.\n\n",
        httpPort, qUtf8Printable(reason));
    std::fflush(stdout);
}

} // namespace

bool CommonInterface::init(const QString& baseDirectory, QApplication& application)
{
    qCDebug(logOnce) << "main thread id :" << QThread::currentThreadId();
    const QString fontFile = baseDirectory + "/res/ttf/PingFang Regular.ttf";
    if (!loadExtFont(fontFile)) {
        qCDebug(logOnce) << "load PingFang Regular font failed.";
        reportUnusableResource(fontFile);
        return false;
    }

    Translator translator;
    QString language;
    std::unique_ptr<Widget> widget;
    BaseConfig* controller = nullptr;
    SourceManager* sourceManager = nullptr;
    // The route object lives on the HTTPS thread: its server is built when the
    // thread starts and torn down as it finishes.
    std::unique_ptr<QThread> httpsThread;
    std::unique_ptr<RegistHttpsRoute> route;

    // Start-up, step by step. The event loop that delivers a stop request
    // (Ctrl-C, a closed terminal, the launcher passing one on) runs only once
    // start-up is over, which takes long on a busy machine: a request that
    // comes meanwhile ends start-up before the next step, and the teardown
    // below undoes the steps taken (each of its steps copes with what was
    // never started).
    const std::function<void()> steps[] = {
        [&] {
            translator.setSomething(application);
            language = QLocale::system().name().section('_', 0, 0);
            qCDebug(logOnce) << "Current system language code:" << language;
            translator.loadLanguage(language == "zh" ? "zh" : "en");
        },
        [&] {
            GlobalData::instance()->load();
            // Before any window exists: the programs' windows are read by initConfigs.
            Preset::setScreenIndexCheck(
                [](int screenIndex) { return ScreensControl::instance()->checkScreenIndex(screenIndex); });
        },
        [&] {
            widget = std::make_unique<Widget>();
            // Every way out of the run passes through destroyAll: the window
            // closed by the operator, a window manager or the restart in the
            // settings, and a stop signal or a lost display, which close it.
            // The shutdown's time limit runs from the first of them.
            connect(widget.get(), &Widget::destroyAll, &ProcessExit::stopRequested);
            // A restart the operator chose is owed however this run ends,
            // the watchdog included: the launcher starts the application
            // again on its status.
            Widget* window = widget.get();
            connect(window, &Widget::destroyAll, window, [this, window] {
                if (window->restartRequested() && m_restartByLauncher)
                    ProcessExit::setRestartStatus(ProcessSetup::kRestartStatus);
            });
            WebrtcManager* webrtcManager = WebrtcManager::instance();
            controller = BaseConfig::getInstance();
            controller->setWebrtcManager(webrtcManager);
            controller->initGeneralConfig();
            connect(widget.get(), &Widget::langChanged, &translator, &Translator::loadLanguage);
            connect(widget.get(), &Widget::qrcodeChanged, controller, &BaseConfig::changeUrl);
            widget->initWidget(language);
        },
        [&] {
            controller->initConfigs();
            qCDebug(logOnce) << "init base configs .";
        },
        [&] {
            sourceManager = SourceManager::instance();
            controller->setSourceManager(sourceManager);
            sourceManager->load();
            qCDebug(logOnce) << "init sourceManager .";
            qmlRegisterType<VideoRender>("SceneGraphRendering", 1, 0, "Renderer");
            qCDebug(logOnce) << "init qml type .";
        },
        [&] {
            // The WebSocket server listened (or not) as it was made; the worker
            // thread it was moved to does not run before openWindows.
            const bool websocketListening = WebSocketServer::instance()->isListening();
            if (websocketListening)
                widget->addServedPort(g_websocketPort);
            httpsThread = std::make_unique<QThread>();
            httpsThread->setObjectName("https");
            route = std::make_unique<RegistHttpsRoute>();
            route->moveToThread(httpsThread.get());
            connect(widget.get(), &Widget::destroyAll, route.get(), &RegistHttpsRoute::destroy);
            connect(route.get(), &RegistHttpsRoute::httpDestroyed, controller, &BaseConfig::destroy);
            connect(httpsThread.get(), &QThread::started, route.get(), &RegistHttpsRoute::initHttpServer,
                Qt::DirectConnection);
            connect(
                httpsThread.get(), &QThread::finished, route.get(), &RegistHttpsRoute::destroy, Qt::DirectConnection);
            const int websocketPort = g_websocketPort;
            Widget* window = widget.get();
            connect(route.get(), &RegistHttpsRoute::listenResult, window,
                [window, websocketPort, websocketListening](bool listening, int port, const QString& reason) {
                    if (!listening) {
                        window->showHttpListenFailure(port, reason);
                        tellListenFailure(port, reason);
                        return;
                    }
                    window->addServedPort(port);
                    tellHowToConnect(window->offeredUrl(), port, websocketPort, websocketListening);
                });
            httpsThread->start(QThread::InheritPriority);
        },
        [&] {
            controller->openWindows();
            qCDebug(logOnce) << "open windows .";
        },
        [&] {
            sourceManager->startDiscover();
            qCDebug(logOnce) << "start source thread .";
            qCDebug(logOnce) << "setAwakeState .";
            widget->updateAddress();
            qCDebug(logOnce) << "updateAddress .";
        },
        [&] {
            widget->show();
            qCDebug(logOnce) << "show .";
        },
    };
    bool startedUp = true;
    for (const std::function<void()>& step : steps) {
        if (ShutdownSignal::pending()) {
            qCDebug(logOnce) << "start-up stopped: shutdown requested .";
            startedUp = false;
            break;
        }
        step();
    }

    bool displayLost = false;
    if (startedUp) {
        // SIGTERM, SIGINT and SIGHUP close the main window like the operator
        // would; one that came after the last step is picked up as the loop starts.
        ShutdownSignal stopRequests;
        const auto stop = [&widget] {
            widget->close();
            QCoreApplication::quit();
        };
        connect(&stopRequests, &ShutdownSignal::requested, widget.get(), stop);
        // The application cannot go on without its display: its loss takes
        // the same way out, and the process then ends with a failure status.
        DisplayWatch display;
        connect(&display, &DisplayWatch::lost, widget.get(), [&displayLost, &stop] {
            displayLost = true;
            // Closing the X connection at the very end would find it
            // broken, and Xlib calls exit() from there.
            ProcessExit::skipExitHandlers(QStringLiteral("the display is gone"));
            stop();
        });
        display.start();
        // Made last, so that its entries come first at exit: an exit() some
        // library calls from here on (Qt's X integration when the display
        // goes before the watch sees it) neither runs the destructors of
        // what start-up made under their running threads nor ends the
        // process before the files acknowledged as stored are written.
        ProcessExit::guard(
            [controller] { controller->waitForSaves(BaseConfig::kShutdownSavesMs); }, &ShutdownSignal::request);
        application.exec();
        qCDebug(logOnce) << "event loop ended .";
    }

    // Teardown, the reverse of start-up. Closing the window may have done
    // part of it while the loop ran (every step tolerates a repeat), but what
    // it queued for this thread after the loop ended would never run, so
    // each step is taken here, in order, before the application goes.
    if (httpsThread) {
        httpsThread->quit();
        QObject::disconnect(route.get(), nullptr, nullptr, nullptr);
        if (ProcessExit::waitForThread(*httpsThread)) {
            route.reset();
            httpsThread.reset();
            qCDebug(logOnce) << "https thread stopped .";
        } else {
            // Deleted under the running thread they would take it down with
            // them; the process ends without its exit handlers, and the
            // controller's teardown below keeps what the handlers reach.
            (void)route.release();
            (void)httpsThread.release();
        }
    }
    if (controller)
        controller->destroy(); // stops the worker too
    // A restart chosen in the settings starts the new process only now, when
    // the servers have released their ports: the launcher that waits for this
    // one starts it again on its status, or this one starts its replacement.
    m_exitStatus = displayLost ? 1 : 0;
    if (!displayLost && widget && widget->restartRequested()) {
        if (m_restartByLauncher) {
            qCInfo(logOnce) << "restart: leaving it to the launcher";
            m_exitStatus = ProcessSetup::kRestartStatus;
        } else if (!widget->startReplacement()) {
            m_exitStatus = 1;
        }
    }
    return true;
}
