#include "RegistHttpsRoute.h"

#include "base/LogOnce.h"

#include "base/ApiReplies.h"
#include "base/RepeatedLog.h"
#include "base/ThreadCheck.h"

#include "BaseConfig.h"
#include "CommonInterface.h"
#include "api/UsersManager.h"
#include "base/Globals.h"
#include "base/ZTLogger.h"
#include "http/HttpServer.h"
#include "http/HttpStaticFiles.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <QUrlQuery>

// Design note. The route table is the API: every path, its order and the
// controller operation behind it are fixed, and the browser interface and
// control panels depend on them. Each API route is one line below, grouped
// as the eleven registration functions register them. The handlers hold no
// state; the few routes that log more than the start and done lines say so
// as a detail line, written between the two.
//
// Whoever has no login (a stranger, a control panel, a browser fetching the
// page's files) can send requests at any rate, and the log is a few files of
// fixed size: one line per such request would wash the history out of them
// within a minute. Their lines go through RepeatedLog, per address; what it
// leaves out it counts in its summary lines.

namespace {

const QString kRoutePrefix = QStringLiteral("/api/v2");

BaseConfig* controller()
{
    return BaseConfig::getInstance();
}

// Whether the lines of request are written (see the design note).
bool requestLogged(const HttpRequest& request)
{
    return controller()->logsRequest(request, "request without login");
}

// The detail line of a route that logs its request body (and URL).
std::function<void(const HttpRequest&)> bodyLine(const char* what, bool withUrl = true)
{
    return [what, withUrl](const HttpRequest& request) {
        if (withUrl)
            qDebug() << what << RegistHttpsRoute::loggedBody(request) << RegistHttpsRoute::loggedUrl(request);
        else
            qDebug() << what << RegistHttpsRoute::loggedBody(request);
    };
}

// The detail line of a route that logs the thread it runs on.
std::function<void(const HttpRequest&)> threadLine(const char* what)
{
    return [what](const HttpRequest&) { qDebug() << what << QThread::currentThreadId(); };
}

// The program and window routes, which may answer from the GUI thread.
std::function<QJsonObject(const HttpRequest&, HttpResponder&)> programCall(PROGRAMTYPE type)
{
    return [type](const HttpRequest& r, HttpResponder& responder) {
        return controller()->getProgramResult(type, r, responder);
    };
}

std::function<QJsonObject(const HttpRequest&, HttpResponder&)> windowCall(WINDOWTYPE type)
{
    return [type](const HttpRequest& r, HttpResponder& responder) {
        return controller()->getWindowResult(type, r, responder);
    };
}

} // namespace

RegistHttpsRoute::RegistHttpsRoute(const QHostAddress& address)
    : m_address(address)
{
    qDebug() << "RegistHttpsRoute thread id :" << QThread::currentThreadId();
}

RegistHttpsRoute::~RegistHttpsRoute()
{
    destroy();
}

QString RegistHttpsRoute::loggedUrl(const HttpRequest& request)
{
    QUrl url = request.url();
    // User routes carry user names and passwords in the query of a GET;
    // none of them may reach the log.
    if (request.path().startsWith(kRoutePrefix + QStringLiteral("/users/")) && url.hasQuery()) {
        QUrlQuery redacted;
        for (const HttpRequest::QueryItem& item : request.query())
            redacted.addQueryItem(item.first, QStringLiteral("***"));
        url.setQuery(redacted);
    }
    if (controller()->carriesLogin(request))
        return url.toString();
    // A stranger chooses both the host (its Host header) and the path and
    // query, up to the size of a request head; each shows only its start.
    const int shown = ZTLogger::kStrangerTextBytes;
    return ZTLogger::clipped(url.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment), shown)
        + ZTLogger::clipped(url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority), shown);
}

QByteArray RegistHttpsRoute::loggedBody(const HttpRequest& request)
{
    return ZTLogger::clipped(request.body(), controller()->loggedTextBytes(request));
}

bool RegistHttpsRoute::initHttpServer()
{
    qDebug() << "initHttpServer thread id :" << QThread::currentThreadId();
    HttpServerConfig config;
    config.identityFolder = g_savePath;
    config.carriesLogin = [](const HttpRequest& request) { return controller()->carriesLogin(request); };
    config.failedLogins = [](const QString& address) {
        UsersManager* users = controller()->getUsersManager();
        return users ? users->failedLogins(address) : 0;
    };
    m_server = std::make_unique<HttpServer>(config);

    createBaseConfigRouters();
    createProgramRouters();
    createSourceRouters();
    createTabPageRouters();
    createLayoutRouters();
    createPanesRouters();
    createTallyRouters();
    createLoginManagerRouters();
    createUserManagerRouters();
    createPanelDeckControl();
    createOtherRouters(); // the catch-all file route must come last

    const int port = g_httpPort;
    if (!m_server->listen(m_address, port)) {
        qDebug() << "HttpServer listen port " << port << "failed!";
        emit listenResult(false, port, m_server->listenError());
        return false;
    }
    emit listenResult(true, port, QString());
    return true;
}

void RegistHttpsRoute::destroy()
{
    // Asked for by the main window's destroyAll, as the thread finishes and
    // by the destructor: the controller's teardown that follows is asked
    // for once.
    if (m_destroyed.exchange(true)) {
        qCDebug(logOnce) << "RegistHttpsRoute::destroy: done already" << onMainThread();
        return;
    }
    qDebug() << "RegistHttpsRoute::destroy" << onMainThread();
    m_server.reset();
    qDebug() << "RegistHttpsRoute::destroy done" << onMainThread();
    emit httpDestroyed();
}

void RegistHttpsRoute::addJsonRoute(
    const QString& path, JsonCall call, LogLines lines, Answer answer, DetailLine detail)
{
    addLaterRoute(
        path, [call = std::move(call)](const HttpRequest& request, HttpResponder&) { return call(request); }, lines,
        answer, std::move(detail));
}

void RegistHttpsRoute::addStoringRoute(const QString& path, JsonCall call, DetailLine detail)
{
    addJsonRoute(path, std::move(call), StartAndDone, Answer::WhenStored, std::move(detail));
}

void RegistHttpsRoute::addLaterRoute(
    const QString& path, LaterCall call, LogLines lines, Answer answer, DetailLine detail)
{
    m_server->router().addRoute(kRoutePrefix + path,
        [call = std::move(call), lines, answer, detail = std::move(detail)](
            const HttpRequest& request, HttpResponder& responder) {
            int written = lines;
            if (lines & PerAddress) {
                if (!logRepeated("login request", request.clientKey()))
                    written = NoLines;
            } else if (lines != NoLines && !requestLogged(request)) {
                written = NoLines;
            }
            const QString url = written ? loggedUrl(request) : QString();
            if (written & StartLine)
                qDebug() << "[Request start] " << url << ", isMain:" << onMainThread();
            if (written && detail)
                detail(request);
            const QJsonObject reply = call(request, responder);
            // An "ok" that leaves before its change is in its file would be
            // a lie after a kill; the HTTPS thread serves others meanwhile.
            // A call that answers later waits for the files itself.
            if (!responder.isLater()) {
                if (answer == Answer::WhenStored)
                    controller()->answerWhenStored(responder.later(), reply);
                else
                    responder.write(reply);
            }
            if (written & DoneLine)
                qDebug() << "[Request done] " << url << ", isMain:" << onMainThread();
        });
}

void RegistHttpsRoute::addResponderRoute(const QString& path, int code)
{
    m_server->router().addRoute(kRoutePrefix + path, [code](const HttpRequest& request, HttpResponder& responder) {
        CommonInterface::getInstance().handleRequest(request, responder, code);
    });
}

void RegistHttpsRoute::createBaseConfigRouters()
{
    addJsonRoute("/config/nav/nav", [](const HttpRequest&) {
        return apireply::ok(QJsonObject { { "main_nav", QJsonObject { { "home", true }, { "picManage", false } } } });
    });
    addJsonRoute("/config/features/parameter.json", [](const HttpRequest&) {
        return apireply::ok(QJsonObject { { "overlaySet", true } });
    });
    addJsonRoute("/config/features/overlaySet.json", [](const HttpRequest&) {
        return apireply::ok(QJsonObject { { "bg", false }, { "logo", false }, { "soundColumn", true },
            { "securityBox", true }, { "centerline", true } });
    });
    addJsonRoute("/config/general.json", [](const HttpRequest&) { return controller()->qrCodeGetting(); });
    addJsonRoute("/config/features/pattern.json", [](const HttpRequest&) {
        QJsonArray modes;
        for (int mode = 1; mode <= 11; ++mode)
            modes.append(mode);
        return apireply::ok(QJsonObject { { "mode", modes }, { "bgPicture", false } });
    });
    addJsonRoute("/pic/getHide.json", [](const HttpRequest&) {
        // "reuslt" is how browsers of this interface have always read this reply.
        const QJsonArray pictures {
            QJsonObject { { "url", "" }, { "type", "bg" }, { "output", 1 }, { "enable", 1 } },
            QJsonObject { { "url", "" }, { "type", "osd" }, { "output", 1 }, { "enable", 1 }, { "position", "" } },
        };
        return QJsonObject { { "reuslt", "ok" }, { "count", 1000 }, { "data", pictures }, { "code", 0 } };
    });
    addJsonRoute("/lang/modify.json", [](const HttpRequest& r) { return controller()->processLanguage(r); });
}

void RegistHttpsRoute::createProgramRouters()
{
    addJsonRoute("/program/list.json", [](const HttpRequest&) { return controller()->programListJson(); });
    addLaterRoute("/program/add.json", programCall(PROGRAM_ADD), StartAndDone, Answer::WhenStored,
        [](const HttpRequest& r) { qDebug() << "program add " << loggedUrl(r) << QThread::currentThreadId(); });
    addLaterRoute("/program/rename.json", programCall(PROGRAM_RENAME), StartAndDone, Answer::WhenStored);
    addLaterRoute("/program/remove.json", programCall(PROGRAM_REMOVE), StartAndDone, Answer::WhenStored);
    addLaterRoute("/program/set_status.json", programCall(PROGRAM_SET_STATUS), StartAndDone, Answer::WhenStored,
        [](const HttpRequest& r) {
            qDebug() << "set status " << loggedUrl(r) << loggedBody(r) << QThread::currentThreadId();
        });
    m_server->router().addRoute(
        kRoutePrefix + "/program/get_param.json", [](const HttpRequest& request, HttpResponder& responder) {
            const bool logged = requestLogged(request);
            if (logged)
                qDebug() << "[Request start] " << loggedUrl(request) << ", isMain:" << onMainThread();
            CommonInterface::getInstance().handleRequest(request, responder, 3);
            if (logged)
                qDebug() << "/program/get_param.json thread id :" << QThread::currentThreadId();
        });
    addLaterRoute("/program/set_param.json", programCall(PROGRAM_SET_PARAM), StartAndDone, Answer::WhenStored);
    addLaterRoute("/program/switch.json", programCall(PROGRAM_SWITCH));
    addJsonRoute("/program/status.json", [](const HttpRequest& r) { return controller()->getProgramStatus(r); });
}

void RegistHttpsRoute::createSourceRouters()
{
    addJsonRoute("/source/list.json", [](const HttpRequest&) {
        QJsonObject groups;
        controller()->getSourceGroups(groups);
        return groups;
    });
    addStoringRoute(
        "/source/add.json", [](const HttpRequest& r) { return controller()->getSourceResult(SOURCE_ADD, r); });
    addStoringRoute(
        "/source/modify.json", [](const HttpRequest& r) { return controller()->getSourceResult(SOURCE_MODIFY, r); });
    addStoringRoute(
        "/source/remove.json", [](const HttpRequest& r) { return controller()->getSourceResult(SOURCE_REMOVE, r); });
    addJsonRoute("/source/get_param.json",
        [](const HttpRequest& r) { return controller()->getSourceResult(SOURCE_GET_PARAM, r); });
    addJsonRoute("/source/refresh.json", [](const HttpRequest&) {
        controller()->refreshSourcelist();
        return apireply::ok();
    });
    addJsonRoute(
        "/webSite/set.json", [](const HttpRequest& r) { return controller()->getSourceResult(SOURCE_WEB_SITE, r); });
}

void RegistHttpsRoute::createTabPageRouters()
{
    addLaterRoute("/window/list.json", windowCall(WINDOW_LIST));
    addLaterRoute("/window/switch.json", windowCall(WINDOW_SWITCH), StartAndDone, Answer::WhenStored);
    addLaterRoute("/window/add.json", windowCall(WINDOW_ADD), StartAndDone, Answer::WhenStored);
    addLaterRoute("/window/set_param.json", windowCall(WINDOW_SET_PARAM), StartAndDone, Answer::WhenStored);
    addLaterRoute("/window/get_param.json", windowCall(WINDOW_GET_PARAM), StartAndDone, Answer::AtOnce,
        threadLine("/window/get_param.json thread id :"));
    addLaterRoute("/window/remove.json", windowCall(WINDOW_REMOVE), StartAndDone, Answer::WhenStored);
    addResponderRoute("/window/get_screen_list.json", 8);
    addJsonRoute(
        "/window/get_output_list.json", [](const HttpRequest&) { return controller()->getOutputList(); }, StartAndDone,
        Answer::AtOnce, threadLine("/window/get_output_list.json thread id :"));
    addResponderRoute("/webrtc/get_sdp.json", 9);
    addJsonRoute("/webrtc/remove_session.json", [](const HttpRequest& r) { return controller()->removeSession(r); });
}

void RegistHttpsRoute::createLayoutRouters()
{
    addJsonRoute("/layout/template.json", [](const HttpRequest&) { return controller()->templateJson(); });
    addJsonRoute(
        "/layout/list.json", [](const HttpRequest& r) { return controller()->getPresetResult(PRESET_LIST, r); });
    addStoringRoute(
        "/layout/add.json", [](const HttpRequest& r) { return controller()->getPresetResult(PRESET_ADD, r); });
    addStoringRoute(
        "/layout/rename.json", [](const HttpRequest& r) { return controller()->getPresetResult(PRESET_RENAME, r); });
    addStoringRoute(
        "/layout/remove.json", [](const HttpRequest& r) { return controller()->getPresetResult(PRESET_REMOVE, r); });
}

void RegistHttpsRoute::createPanesRouters()
{
    // The grid routes that only read answer at once; every other one once
    // its change is stored.
    const auto grid = [this](const QString& path, GRIDTYPE type, const char* logged = nullptr, bool withUrl = true) {
        const bool reads = type == GRID_GET_OUTPUT_TYPE || type == GRID_GET_NDI_PARAM || type == GRID_GET_STATE_CONTROL
            || type == GRID_GET_SINGLE_LAYOUT;
        addJsonRoute(
            path, [type](const HttpRequest& r) { return controller()->getGridResult(type, r); }, StartAndDone,
            reads ? Answer::AtOnce : Answer::WhenStored, logged ? bodyLine(logged, withUrl) : DetailLine());
    };
    addJsonRoute(
        "/resolution/list.json", [](const HttpRequest&) { return controller()->resolutionList(); }, StartLine);
    addJsonRoute("/frameRate/list.json", [](const HttpRequest&) { return controller()->frameRateList(); });
    addResponderRoute("/window/get_position.json", 2);
    grid("/window/set_position.json", GRID_SET_POSITION);
    grid("/window/get_output_type.json", GRID_GET_OUTPUT_TYPE);
    grid("/window/set_output_type.json", GRID_SET_OUTPUT_TYPE, "window set_output_type request :");
    grid("/window/ndi/set_param.json", GRID_SET_NDI_PARAM, "window ndi set request :");
    grid("/window/ndi/get_param.json", GRID_GET_NDI_PARAM);
    grid("/window/get_state_control.json", GRID_GET_STATE_CONTROL);
    grid("/window/set_state_control.json", GRID_SET_STATE_CONTROL);
    grid("/window/set_layout.json", GRID_SET_LAYOUT, "window set layout request :");
    grid("/window/reload_layout.json", GRID_RELOAD_LAYOUT);
    grid("/layout/modify.json", GRID_MODIFY_LAYOUT);
    grid("/layout/save.json", GRID_SAVE_LAYOUT);
    grid("/layout/resave.json", GRID_RESAVE_LAYOUT);
    grid("/window/delete_sources.json", GRID_DELETE_SOURCES);
    grid("/window/remove_source.json", GRID_REMOVE_SOURCE);
    grid("/window/set_source.json", GRID_SET_SOURCE, "window set_source request :", false);
    grid("/window/get_single_layout.json", GRID_GET_SINGLE_LAYOUT);
    grid("/window/set_single_layout.json", GRID_SET_SINGLE_LAYOUT);
    grid("/window/set_audio_type.json", GRID_SET_AUDIO_TYPE);
}

void RegistHttpsRoute::createTallyRouters()
{
    addStoringRoute(
        "/take/set.json", [](const HttpRequest& r) { return controller()->getTakeResult(TAKE_SET, r); },
        [](const HttpRequest& r) { qDebug() << "take set request:" << loggedBody(r) << QThread::currentThreadId(); });
    addStoringRoute(
        "/take/set_params.json", [](const HttpRequest& r) { return controller()->getTakeResult(TAKE_SET_PARAMS, r); });
    addJsonRoute(
        "/take/get.json", [](const HttpRequest& r) { return controller()->getTakeResult(TAKE_GET, r); }, StartLine);
    addJsonRoute("/take/transition/list.json", [](const HttpRequest&) { return controller()->getTakeTransitions(); });
    addJsonRoute("/pvw/stream_get.json",
        [](const HttpRequest& r) { return controller()->getGridResult(GRID_PVW_STREAM_GET, r); });
    addJsonRoute("/pgm/stream_get.json",
        [](const HttpRequest& r) { return controller()->getGridResult(GRID_PGM_STREAM_GET, r); });
}

void RegistHttpsRoute::createLoginManagerRouters()
{
    // Its password hash runs off this thread; the reply may come later.
    addLaterRoute(
        "/users/login.json",
        [](const HttpRequest& r, HttpResponder& responder) { return controller()->userLogin(r, responder); },
        LogLines(StartAndDone | PerAddress));
    addJsonRoute(
        "/users/logout.json", [](const HttpRequest& r) { return controller()->getUserResult(USER_LOGOUT, r); });
    addJsonRoute("/users/info.json", [](const HttpRequest& r) { return controller()->getUserResult(USER_INFO, r); });
    // Browsers poll this one; it stays out of the log.
    addJsonRoute(
        "/users/session.json", [](const HttpRequest& r) { return controller()->getUserResult(USER_SESSION, r); },
        NoLines);
}

void RegistHttpsRoute::createUserManagerRouters()
{
    addJsonRoute("/users/list.json", [](const HttpRequest& r) { return controller()->getUserResult(USER_LIST, r); });
    addStoringRoute("/users/add.json", [](const HttpRequest& r) { return controller()->getUserResult(USER_ADD, r); });
    addStoringRoute(
        "/users/remove.json", [](const HttpRequest& r) { return controller()->getUserResult(USER_REMOVE, r); });
    addStoringRoute(
        "/users/modify.json", [](const HttpRequest& r) { return controller()->getUserResult(USER_MODIFY, r); });
}

void RegistHttpsRoute::createPanelDeckControl()
{
    addStoringRoute(
        "/window/set_num_range.json",
        [](const HttpRequest& r) { return controller()->getGridResult(GRID_SET_NUM_RANGE, r); },
        bodyLine("set_num_range request :"));
    addResponderRoute("/window/get_num_range.json", 22);
    addJsonRoute(
        "/ptz/set.json", [](const HttpRequest& r) { return controller()->getGridResult(GRID_PTZ_SET, r); },
        StartAndDone, Answer::AtOnce, bodyLine("ptz set request :"));
}

void RegistHttpsRoute::createOtherRouters()
{
    addJsonRoute("/tally/<arg>/get.json", [](const HttpRequest& r) {
        QJsonObject tally;
        controller()->getTallyStates(r.arguments().value(0), tally);
        return tally;
    });

    // Every path that no API route took. HttpStaticFiles answers 404 for a
    // path that leads out of the resource folder ("..", links), so the
    // decoded path can be handed over as it is.
    m_server->router().addRoute(
        QStringLiteral("/<arg>"),
        [files = HttpStaticFiles(g_resPath)](const HttpRequest& request, HttpResponder& responder) {
            // Lines of files not served are counted under a kind of their
            // own, so that a sweep of made-up paths shows apart from page loads.
            const HttpResponse response = files.serve(request.arguments().value(0));
            if (response.statusCode() < 400 ? requestLogged(request)
                                            : logRepeated("file request refused", request.clientKey())) {
                const QString url = loggedUrl(request);
                qDebug() << "[Request start] " << url << ", isMain:" << onMainThread();
                qDebug() << "route thread id :" << QThread::currentThreadId();
                qDebug() << "[Request done] " << url << ", isMain:" << onMainThread();
            }
            responder.write(response);
        },
        HttpRouter::AnyMethod, HttpRouter::LastArgTakesRest);
}
