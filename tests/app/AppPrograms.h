#pragma once
// Programs of a running application, through its HTTPS control API as a
// browser reaches them: a program added (answered once stored) and the names
// listed. For the tests that start the application and look again after a
// restart.
#include "../http/HttpTestClient.h"
#include "../server/ServerTestKit.h"
#include "AppProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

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

} // namespace apptest
