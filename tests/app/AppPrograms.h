#pragma once
// Programs of a running application, through its HTTPS control API as a
// browser reaches them: a program added (answered once stored) and the names
// listed. For the tests that start the application and look again after a
// restart. An operator's show, and what its outputs draw.
#include "../http/HttpTestClient.h"
#include "../server/ServerTestKit.h"
#include "AppProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

namespace apptest {

// Logs in on port and adds a program named name.
inline ::testing::AssertionResult addProgram(quint16 port, const QString& name)
{
    httptest::Client https;
    if (!testsupport::waitFor([&] { return https.connectTo(port); }, kStartMs))
        return ::testing::AssertionFailure() << "no HTTPS on port " << port;
    QString token;
    if (auto in = servertest::loggedIn(https, &token); !in)
        return in;
    const QJsonObject added = servertest::post(https, "/api/v2/program/add.json",
        { { "name", name }, { "frameRate", 25 },
            { "resolution",
                QJsonObject { { "width", 1280 }, { "height", 720 }, { "index", 1 }, { "aspect", 1.7778 } } } },
        servertest::appHeader("admin", token), testsupport::budgetMs(20000));
    if (added.value("result").toString() != "ok")
        return ::testing::AssertionFailure() << QJsonDocument(added).toJson().toStdString();
    return ::testing::AssertionSuccess();
}

// The names of the programs listed on port; none when it cannot be asked.
inline QStringList programNames(quint16 port)
{
    httptest::Client https;
    QStringList names;
    if (!testsupport::waitFor([&] { return https.connectTo(port); }, kStartMs))
        return names;
    QString token;
    if (!servertest::loggedIn(https, &token))
        return names;
    const httptest::Reply reply = servertest::call(https, "GET", "/api/v2/program/list.json", QByteArray(),
        servertest::appHeader("admin", token), testsupport::budgetMs(5000));
    for (const QJsonValue& program : servertest::jsonOf(reply).value("data").toArray())
        names << program.toObject().value("name").toString();
    return names;
}

// The operator, logged in, and the program it made, with its Main window
// (built after the answer). A request may wait seconds for the program map
// while a program is built (sanitized, on a busy machine).
struct Show {
    static constexpr int kReplyMs = 60000;

    // Logged in on port (again after a restart).
    ::testing::AssertionResult logIn(quint16 port)
    {
        if (!testsupport::waitFor([&] { return http.connectTo(port); }, kStartMs))
            return ::testing::AssertionFailure() << "no HTTPS";
        QString token;
        if (auto in = servertest::loggedIn(http, &token); !in)
            return in;
        login = servertest::appHeader("admin", token);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult make(quint16 port)
    {
        if (auto in = logIn(port); !in)
            return in;
        const QJsonObject resolution { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.7778 } };
        const QJsonObject added
            = post("/program/add.json", { { "name", "Show" }, { "frameRate", 25 }, { "resolution", resolution } });
        if (added.value("result") != "ok")
            return ::testing::AssertionFailure() << QJsonDocument(added).toJson().toStdString();
        const bool made = testsupport::waitFor(
            [&] {
                for (const QJsonValue& p : post("/program/list.json", {}).value("data").toArray())
                    pro = p.toObject().value("pro_id").toString();
                for (const QJsonValue& w : post("/window/list.json", { { "pro_id", pro } }).value("data").toArray())
                    if (w.toObject().value("name").toString() == "Main")
                        mainWin = w.toObject().value("id").toString();
                return !mainWin.isEmpty();
            },
            kStartMs);
        return made ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no Main window";
    }
    QJsonObject post(const QByteArray& path, const QJsonObject& body)
    {
        return servertest::post(http, "/api/v2" + path, body, login, kReplyMs);
    }
    // The program runs, its Main window in four tiles side by side (tile 4
    // on top), and the windows named send their pictures, names shown.
    ::testing::AssertionResult onAir(const QStringList& windows)
    {
        const QJsonObject ok { { "result", "ok" } };
        const auto done = [&](const QJsonObject& reply) { return reply == ok; };
        if (!done(post("/program/set_status.json", { { "pro_id", pro }, { "status", true } }))
            || !done(post("/layout/modify.json",
                { { "pro_id", pro }, { "win_id", mainWin }, { "layout_id", "" }, { "layout_count", 4 },
                    { "position", servertest::sidePositions(4) } })))
            return ::testing::AssertionFailure() << "not started in four tiles";
        for (const QString& win : windows) {
            if (!done(
                    post("/window/set_output_type.json", { { "pro_id", pro }, { "win_id", win }, { "select", "ndi" } }))
                || !done(post("/window/set_state_control.json",
                    { { "pro_id", pro }, { "win_id", win }, { "type", "name_enable" },
                        { "config", QJsonObject { { "enable", true } } } })))
                return ::testing::AssertionFailure() << "window " << win.toStdString() << " not sent out";
        }
        return ::testing::AssertionSuccess();
    }

    httptest::Client http;
    QByteArray login;
    QString pro, mainWin;
};

// The span of columns within [left, right) that characters drawn in white
// cover in the picture's rows from top down; 0 where nothing is drawn.
inline int drawnWidth(const QImage& picture, int left, int right, int top = 0)
{
    int first = right, last = left - 1;
    for (int y = top; y < picture.height(); ++y) {
        for (int x = left; x < right; ++x) {
            if (qGray(picture.pixel(x, y)) > 128) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return last >= first ? last - first + 1 : 0;
}

} // namespace apptest
