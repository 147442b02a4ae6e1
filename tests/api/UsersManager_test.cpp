#include "TestSupport.h"
#include "api/Credentials.h"
#include "api/UsersManager.h"
#include "base/Globals.h"
#include "base/JsonFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace {

const QString kLoginFailedText = QStringLiteral("用户名或密码错误");

// Reads the database file behind the manager's back, as an attacker with a
// copy of it would.
class StoredRows {
public:
    explicit StoredRows(const QString& path)
    {
        m_db = QSqlDatabase::addDatabase("QSQLITE", "inspect");
        m_db.setDatabaseName(path);
        m_db.open();
    }
    ~StoredRows()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase("inspect");
    }
    // username -> {password, token}
    std::map<QString, std::pair<QString, QString>> rows()
    {
        std::map<QString, std::pair<QString, QString>> out;
        QSqlQuery q("SELECT username, password, token FROM usersInfo", m_db);
        while (q.next())
            out[q.value(0).toString()] = { q.value(1).toString(), q.value(2).toString() };
        return out;
    }
    bool exec(const QString& sql)
    {
        QSqlQuery q(m_db);
        return q.exec(sql);
    }

private:
    QSqlDatabase m_db;
};

class UsersManagerTest : public ::testing::Test {
protected:
    QString dbPath() const { return g_savePath + "/user/users.db"; }

    QJsonObject login(UsersManager& users, const QString& name, const QString& password)
    {
        return users.userLogin(
            QJsonObject { { "username", name }, { "password", password }, { "remoteAddr", "127.0.0.1" } });
    }
    bool add(UsersManager& users, const QString& name, const QString& role = "operator")
    {
        QString msg;
        return users.addUserConfig(QJsonObject { { "username", name }, { "password", name + "-pw" },
                                       { "alias", name + "-alias" }, { "role", role } },
            msg);
    }
    int idOf(UsersManager& users, const QString& name)
    {
        const QJsonArray list = users.querySpecifiedList(QJsonObject { { "search", name } })
                                    .value("data")
                                    .toObject()
                                    .value("list")
                                    .toArray();
        for (const QJsonValue& v : list) {
            if (v.toObject().value("username").toString() == name)
                return v.toObject().value("id").toInt();
        }
        return -1;
    }

    testsupport::TempHome home;
};

} // namespace

TEST_F(UsersManagerTest, FirstStartCreatesDefaultAdminStoredHashed)
{
    UsersManager users;
    users.initDataBase();
    EXPECT_TRUE(QFile::exists(dbPath()));
    bool ok = false;
    EXPECT_EQ(JsonFile::load(g_savePath + "/user/changed.json", &ok), QJsonObject({ { "changed", false } }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(users.userCount(), 1);

    const QJsonObject reply = login(users, "admin", "vexmo");
    ASSERT_EQ(reply.value("result").toString(), "ok");
    const QJsonObject data = reply.value("data").toObject();
    EXPECT_EQ(data.value("username").toString(), "admin");
    EXPECT_EQ(data.value("alias").toString(), "admin");
    EXPECT_EQ(data.value("role").toString(), "admin");
    EXPECT_EQ(data.value("changed"), QJsonValue(false));
    const QString token = data.value("token").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(token).hasMatch()) << token.toStdString();

    StoredRows stored(dbPath());
    const auto row = stored.rows().at("admin");
    EXPECT_TRUE(Credentials::isPasswordHash(row.first));
    EXPECT_FALSE(row.first.contains("vexmo"));
    EXPECT_EQ(row.second, Credentials::tokenDigest(token)); // only the digest is kept
}

TEST_F(UsersManagerTest, LoginLogoutAndSessionChecks)
{
    UsersManager users;
    users.initDataBase();

    // Refused logins: empty fields say nothing more, wrong credentials say the same thing either way.
    const QJsonObject bare { { "result", "error" } };
    const QJsonObject wrong { { "result", "error" }, { "msg", "用户名或密码错误" } };
    EXPECT_EQ(login(users, "admin", ""), bare);
    EXPECT_EQ(login(users, "", "vexmo"), bare);
    EXPECT_EQ(login(users, "admin", "VEXMO"), wrong);
    EXPECT_EQ(login(users, "nobody", "vexmo"), wrong);

    const QString first = login(users, "admin", "vexmo").value("data").toObject().value("token").toString();
    const QString second = login(users, "admin", "vexmo").value("data").toObject().value("token").toString();
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second);

    QString msg;
    EXPECT_FALSE(users.checkSessionToken("admin", first, msg)); // replaced by the later login
    EXPECT_EQ(msg, "Token.Error");
    for (const auto& [name, token] : { std::pair<QString, QString> { "", second }, { "admin", "" }, { "other", second },
             { "admin", Credentials::tokenDigest(second) } }) {
        QString m;
        EXPECT_FALSE(users.checkSessionToken(name, token, m)) << name.toStdString() << " " << token.toStdString();
        EXPECT_EQ(m, "Token.Error");
    }
    msg.clear();
    EXPECT_TRUE(users.checkSessionToken("admin", second, msg));
    EXPECT_TRUE(msg.isEmpty());
    EXPECT_EQ(users.checkSessionToken("admin", second),
        QJsonObject({ { "result", "ok" }, { "data", QJsonObject { { "username", "admin" }, { "alias", "admin" } } } }));
    EXPECT_EQ(users.getUserInfo("admin", second).value("data").toObject(),
        QJsonObject({ { "username", "admin" }, { "alias", "admin" }, { "role", "admin" }, { "phone", "" },
            { "descript", "" } }));

    EXPECT_TRUE(users.removeSessionToken("admin", first, msg)); // a stale token ends nothing
    EXPECT_TRUE(users.checkSessionToken("admin", second, msg));
    EXPECT_FALSE(users.removeSessionToken("admin", "", msg));
    EXPECT_TRUE(users.removeSessionToken("admin", second, msg));
    EXPECT_FALSE(users.checkSessionToken("admin", second, msg));
    EXPECT_EQ(users.checkSessionToken("admin", second), bare);
}

TEST_F(UsersManagerTest, PlainTextRowsAreConvertedAtStart)
{
    // A database as earlier versions left it: passwords and a session token in plain text.
    QDir().mkpath(g_savePath + "/user");
    const QString oldToken = "0123456789abcdef0123456789abcdef";
    {
        StoredRows old(dbPath());
        ASSERT_TRUE(old.exec("CREATE TABLE usersInfo (id INTEGER PRIMARY KEY AUTOINCREMENT, username VARCHAR(40) NOT "
                             "NULL, password VARCHAR(40) NOT NULL, passwordCount INTEGER NOT NULL, alias VARCHAR(40) "
                             "NOT NULL, role VARCHAR(40) NOT NULL, phone VARCHAR(40) NOT NULL, descript VARCHAR(40) "
                             "NOT NULL, create_time VARCHAR(40) NOT NULL, token VARCHAR(100) NOT NULL)"));
        ASSERT_TRUE(old.exec("INSERT INTO usersInfo VALUES (1,'admin','vexmo',1,'admin','admin','','','0','')"));
        ASSERT_TRUE(old.exec(
            QString("INSERT INTO usersInfo VALUES (2,'bob','pa$$',1,'Bob','operator','','','0','%1')").arg(oldToken)));
    }
    std::map<QString, std::pair<QString, QString>> converted;
    {
        UsersManager users;
        users.initDataBase();
        EXPECT_EQ(users.userCount(), 2);
        StoredRows stored(dbPath());
        converted = stored.rows();
        for (const auto& [name, row] : converted) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_TRUE(Credentials::isPasswordHash(row.first));
        }
        EXPECT_EQ(converted.at("bob").second, Credentials::tokenDigest(oldToken));
        QString msg;
        EXPECT_TRUE(users.checkSessionToken("bob", oldToken, msg)); // the open session survives
        EXPECT_EQ(login(users, "bob", "pa$$").value("result").toString(), "ok");
        EXPECT_EQ(login(users, "admin", "vexmo").value("result").toString(), "ok");
        EXPECT_EQ(login(users, "admin", converted.at("admin").first).value("result").toString(), "error");
    }
    // A second start leaves hashed rows as they are.
    UsersManager again;
    again.initDataBase();
    StoredRows stored(dbPath());
    const auto rows = stored.rows();
    EXPECT_EQ(rows.at("admin").first, converted.at("admin").first);
    EXPECT_EQ(rows.at("bob").first, converted.at("bob").first);
}

TEST_F(UsersManagerTest, ListPagesAndSearchesWithoutSecrets)
{
    UsersManager users;
    users.initDataBase();
    for (int i = 1; i <= 7; ++i)
        ASSERT_TRUE(add(users, QString("user%1").arg(i)));
    ASSERT_TRUE(add(users, "o'neil"));
    ASSERT_EQ(users.userCount(), 9);
    login(users, "admin", "vexmo");

    auto names = [&](const QJsonObject& request) {
        const QJsonObject data = users.querySpecifiedList(request).value("data").toObject();
        EXPECT_EQ(data.value("count").toInt(), 9);
        QStringList out;
        for (const QJsonValue& v : data.value("list").toArray()) {
            const QJsonObject row = v.toObject();
            EXPECT_EQ(row.keys(),
                QStringList(
                    { "alias", "create_time", "descript", "id", "passwordCount", "phone", "role", "username" }));
            out << row.value("username").toString();
        }
        return out;
    };
    // Rows in table order: admin, user1 .. user7, o'neil.
    const QStringList secondPage { "user3", "user4", "user5" };
    EXPECT_EQ(names({ { "limit", 3 }, { "page", 2 } }), secondPage);
    EXPECT_EQ(names({ { "limit", "3" }, { "page", "2" } }), secondPage);
    EXPECT_EQ(names({ { "limit", 4 }, { "page", 3 } }), QStringList({ "o'neil" }));
    EXPECT_EQ(names({ { "search", "o'neil" } }), QStringList({ "o'neil" }));
    EXPECT_EQ(names({ { "search", "user" }, { "limit", 1 }, { "page", 1 } }).size(), 7); // a search is not paged
    EXPECT_EQ(names({ { "search", "' OR 1=1 --" } }), QStringList());
    // The text itself, not a pattern: no name holds a "%", a "_" or a backslash.
    for (const char* pattern : { "%", "_", "user_", "\\" })
        EXPECT_EQ(names({ { "search", pattern } }), QStringList()) << pattern;
    EXPECT_EQ(names({}), QStringList());
    EXPECT_EQ(names({ { "limit", "ten" }, { "page", 1 } }), QStringList());
    EXPECT_EQ(login(users, "o'neil", "o'neil-pw").value("result").toString(), "ok");
}

TEST_F(UsersManagerTest, AddAndModifyUsers)
{
    UsersManager users;
    users.initDataBase();
    QString msg;
    EXPECT_TRUE(add(users, "bob"));
    EXPECT_FALSE(users.addUserConfig(
        QJsonObject { { "username", "bob" }, { "password", "x" }, { "alias", "b" }, { "role", "r" } }, msg));
    EXPECT_EQ(msg, "user.nameError");
    for (const char* missing : { "username", "password", "alias", "role" }) {
        QJsonObject request { { "username", "carol" }, { "password", "x" }, { "alias", "c" }, { "role", "r" } };
        request.remove(missing);
        QString m;
        EXPECT_FALSE(users.addUserConfig(request, m)) << missing;
        EXPECT_TRUE(m.isEmpty());
    }
    EXPECT_EQ(users.userCount(), 2);
    EXPECT_FALSE(users.changed());

    EXPECT_FALSE(users.modifyUserConfig({ { "username", "nobody" }, { "alias", "x" } }));
    EXPECT_FALSE(users.modifyUserConfig({ { "alias", "x" } }));
    ASSERT_TRUE(users.modifyUserConfig({ { "username", "bob" }, { "password", "n3w" } }));
    EXPECT_EQ(login(users, "bob", "bob-pw").value("result").toString(), "error");
    EXPECT_EQ(login(users, "bob", "n3w").value("result").toString(), "ok");
    EXPECT_TRUE(users.changed());
    bool ok = false;
    EXPECT_EQ(JsonFile::load(g_savePath + "/user/changed.json", &ok).value("changed"), QJsonValue(true));
    {
        StoredRows stored(dbPath());
        EXPECT_TRUE(Credentials::isPasswordHash(stored.rows().at("bob").first));
    }

    ASSERT_TRUE(users.modifyUserConfig({ { "username", "bob" }, { "phone", "123" }, { "alias", "Bobby" } }));
    const QString token = login(users, "bob", "n3w").value("data").toObject().value("token").toString();
    EXPECT_EQ(users.getUserInfo("bob", token).value("data").toObject(),
        QJsonObject(
            { { "username", "bob" }, { "alias", "Bobby" }, { "role", "" }, { "phone", "123" }, { "descript", "" } }));
}

TEST_F(UsersManagerTest, EveryChangeIsSeenByTheNextCheck)
{
    // The check of each request reads a user once and keeps it; every kind
    // of change must show in the check right after it.
    UsersManager users;
    users.initDataBase();
    ASSERT_TRUE(add(users, "bob"));
    const QString token = login(users, "bob", "bob-pw").value("data").toObject().value("token").toString();
    const auto alias = [&] { return users.checkSessionToken("bob", token).value("data").toObject().value("alias"); };
    QString msg;
    ASSERT_TRUE(users.checkSessionToken("bob", token, msg));

    ASSERT_TRUE(users.modifyUserConfig({ { "username", "bob" }, { "alias", "Bobby" } }));
    EXPECT_EQ(alias(), QJsonValue("Bobby"));
    EXPECT_EQ(users.getUserInfo("bob", token).value("data").toObject().value("alias"), QJsonValue("Bobby"));

    ASSERT_TRUE(users.deleteUserConfig({ { "ids", QJsonArray { idOf(users, "bob") } } }));
    EXPECT_FALSE(users.checkSessionToken("bob", token, msg));
    EXPECT_EQ(users.getUserInfo("bob", token), QJsonObject({ { "result", "error" } }));

    // A new user of the same name has no session of the old one's.
    ASSERT_TRUE(add(users, "bob"));
    EXPECT_FALSE(users.checkSessionToken("bob", token, msg));
}

TEST_F(UsersManagerTest, RemovingUsersKeepsTheLastAdmin)
{
    UsersManager users;
    users.initDataBase();
    ASSERT_TRUE(add(users, "bob"));
    ASSERT_TRUE(add(users, "carol"));
    ASSERT_TRUE(add(users, "root2", "admin"));
    const int admin = idOf(users, "admin"), bob = idOf(users, "bob"), carol = idOf(users, "carol"),
              root2 = idOf(users, "root2");
    ASSERT_EQ(users.userCount(), 4);

    EXPECT_FALSE(users.deleteUserConfig({ { "ids", "1" } }));
    EXPECT_FALSE(users.deleteUserConfig({ { "ids", QJsonArray() } }));
    EXPECT_TRUE(users.deleteUserConfig({ { "ids", QJsonArray { QString::number(bob) } } })); // strings match nothing
    EXPECT_EQ(users.userCount(), 4);

    EXPECT_TRUE(users.deleteUserConfig({ { "ids", QJsonArray { bob, carol } } }));
    EXPECT_EQ(users.userCount(), 2);
    EXPECT_EQ(idOf(users, "bob"), -1);

    ASSERT_TRUE(add(users, "dave"));
    const int dave = idOf(users, "dave");
    // Every admin at once, or the only one left, is refused whole.
    EXPECT_FALSE(users.deleteUserConfig({ { "ids", QJsonArray { admin, root2, dave } } }));
    EXPECT_EQ(users.userCount(), 3);
    EXPECT_TRUE(users.deleteUserConfig({ { "ids", QJsonArray { admin } } }));
    EXPECT_FALSE(users.deleteUserConfig({ { "ids", QJsonArray { root2 } } }));
    EXPECT_NE(idOf(users, "root2"), -1);
    EXPECT_EQ(login(users, "root2", "root2-pw").value("result").toString(), "ok");
    EXPECT_EQ(users.userCount(), 2);
}

namespace {
QStringList g_log;
void collectLog(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_log << text;
}
} // namespace

TEST_F(UsersManagerTest, SecretsNeverReachTheLog)
{
    g_log.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectLog);
    QStringList secrets { "vexmo", "Sup3rSecret", "wrong-guess", "plainpw" };
    {
        // Start from a plain-text row so the conversion is logged too.
        QDir().mkpath(g_savePath + "/user");
        StoredRows old(dbPath());
        old.exec("CREATE TABLE usersInfo (id INTEGER PRIMARY KEY AUTOINCREMENT, username VARCHAR(40) NOT NULL, "
                 "password VARCHAR(40) NOT NULL, passwordCount INTEGER NOT NULL, alias VARCHAR(40) NOT NULL, role "
                 "VARCHAR(40) NOT NULL, phone VARCHAR(40) NOT NULL, descript VARCHAR(40) NOT NULL, create_time "
                 "VARCHAR(40) NOT NULL, token VARCHAR(100) NOT NULL)");
        old.exec("INSERT INTO usersInfo VALUES (1,'admin','vexmo',1,'admin','admin','','','0','')");
        old.exec("INSERT INTO usersInfo VALUES (2,'eve','plainpw',1,'e','operator','','','0','')");
    }
    {
        UsersManager users;
        users.initDataBase();
        QString msg;
        users.addUserConfig(
            { { "username", "zed" }, { "password", "Sup3rSecret" }, { "alias", "z" }, { "role", "admin" } }, msg);
        login(users, "zed", "wrong-guess");
        const QString token = login(users, "zed", "Sup3rSecret").value("data").toObject().value("token").toString();
        secrets << token << Credentials::tokenDigest(token);
        users.checkSessionToken("zed", token, msg);
        users.modifyUserConfig({ { "username", "zed" }, { "password", "Sup3rSecret" } });
        users.deleteUserConfig({ { "ids", QJsonArray { 1, 3 } } });
        users.removeSessionToken("zed", token, msg);
    }
    qInstallMessageHandler(previous);
    EXPECT_FALSE(g_log.isEmpty()); // the conversion and the refused removal are logged
    for (const QString& line : g_log) {
        for (const QString& secret : secrets)
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

// Five failed logins from one address within a minute shut that address out
// for a back-off that starts at one second and doubles up to a minute; the
// refusals cost no password check; other addresses and a later success are
// not held back, and a success clears the record. What the record says of
// an address (failedLogins) follows the same steps.
TEST_F(UsersManagerTest, RepeatedLoginFailuresBackOffPerAddress)
{
    UsersManager users;
    users.initDataBase();
    qint64 now = 1000000;
    users.setClock([&now] { return now; });
    const auto from = [&](const char* address, const QString& password) {
        return users.userLogin({ { "username", "admin" }, { "password", password }, { "remoteAddr", address } })
            .value("result")
            .toString();
    };

    for (int i = 0; i < UsersManager::kMaxLoginFailures; ++i)
        ASSERT_EQ(from("10.0.0.1", "guess"), "error") << i;
    EXPECT_FALSE(users.beginLogin({ { "username", "admin" }, { "password", "vexmo" }, { "remoteAddr", "10.0.0.1" } })
                     .needsHash())
        << "a refusal must not check the password";
    EXPECT_EQ(from("10.0.0.1", "vexmo"), "error");
    EXPECT_EQ(users.failedLogins("10.0.0.1"), UsersManager::kMaxLoginFailures + 1) << "held back: one more";
    EXPECT_EQ(from("10.0.0.2", "vexmo"), "ok");
    EXPECT_EQ(users.failedLogins("10.0.0.2"), 0);

    // Each failure after a back-off doubles it, up to a minute.
    qint64 expected = UsersManager::kFirstBackoffMs;
    for (int round = 0; round < 7; ++round) { // the seventh stays at the cap
        now += expected - 1;
        EXPECT_EQ(from("10.0.0.1", "vexmo"), "error") << "still blocked, round " << round;
        now += 1;
        EXPECT_EQ(from("10.0.0.1", "guess"), "error");
        expected = std::min(expected * 2, UsersManager::kMaxBackoffMs);
    }
    EXPECT_EQ(expected, UsersManager::kMaxBackoffMs);
    now += expected;
    // The back-off is over, and a failure now would double it again.
    EXPECT_GT(users.failedLogins("10.0.0.1"), 0);
    EXPECT_EQ(from("10.0.0.1", "vexmo"), "ok");
    EXPECT_EQ(users.failedLogins("10.0.0.1"), 0);
    // The success cleared the record: four new failures do not block.
    for (int i = 0; i < UsersManager::kMaxLoginFailures - 1; ++i)
        EXPECT_EQ(from("10.0.0.1", "guess"), "error");
    EXPECT_EQ(from("10.0.0.1", "vexmo"), "ok");
    // Failures spread over more than a minute do not add up.
    for (int i = 0; i < UsersManager::kMaxLoginFailures + 1; ++i) {
        now += UsersManager::kFailureWindowMs / (UsersManager::kMaxLoginFailures - 1) + 1;
        EXPECT_EQ(from("10.0.0.3", "guess"), "error");
    }
    EXPECT_EQ(from("10.0.0.3", "vexmo"), "ok");
    // A failure is forgotten after a quiet minute.
    EXPECT_EQ(from("10.0.0.4", "guess"), "error");
    EXPECT_EQ(users.failedLogins("10.0.0.4"), 1);
    now += UsersManager::kFailureWindowMs;
    EXPECT_EQ(users.failedLogins("10.0.0.4"), 0);
}

// A login with a name that does not exist costs a password check like a
// known name with a wrong password, so the time does not tell names apart.
TEST_F(UsersManagerTest, UnknownNamesCostWhatKnownNamesCost)
{
    UsersManager users;
    users.initDataBase();
    const auto roundsFor = [&](const char* name, const char* password, const char* address) {
        const long long before = Credentials::roundsOnThisThread();
        users.userLogin({ { "username", name }, { "password", password }, { "remoteAddr", address } });
        return Credentials::roundsOnThisThread() - before;
    };
    roundsFor("nobody", "guess", "0"); // the dummy hash is made once, on first use
    // A wrong password, a right one and a name that does not exist: one key
    // derivation of the stored strength each.
    EXPECT_EQ(roundsFor("admin", "guess", "1"), Credentials::kIterations);
    EXPECT_EQ(roundsFor("admin", "vexmo", "2"), Credentials::kIterations);
    EXPECT_EQ(roundsFor("nobody", "guess", "3"), Credentials::kIterations);
}

// The last user with the admin role keeps it; a password change, by whoever,
// ends the sessions of the user whose password it is.
TEST_F(UsersManagerTest, LastAdminStaysAndPasswordChangesEndSessions)
{
    UsersManager users;
    users.initDataBase();
    EXPECT_FALSE(users.modifyUserConfig({ { "username", "admin" }, { "alias", "admin" }, { "role", "user" } }));
    EXPECT_FALSE(users.modifyUserConfig({ { "username", "admin" }, { "alias", "admin" } })) << "no role is no admin";
    EXPECT_EQ(users.roleOf("admin"), "admin");
    ASSERT_TRUE(add(users, "bob", "admin"));
    EXPECT_TRUE(users.modifyUserConfig({ { "username", "admin" }, { "alias", "admin" }, { "role", "user" } }));
    EXPECT_EQ(users.roleOf("admin"), "user");
    EXPECT_FALSE(users.modifyUserConfig({ { "username", "bob" }, { "alias", "b" }, { "role", "user" } }));

    const QString token = login(users, "bob", "bob-pw").value("data").toObject().value("token").toString();
    QString msg;
    ASSERT_TRUE(users.checkSessionToken("bob", token, msg));
    ASSERT_TRUE(users.modifyUserConfig({ { "username", "bob" }, { "password", "changed" } }));
    EXPECT_FALSE(users.checkSessionToken("bob", token, msg));
    EXPECT_EQ(login(users, "bob", "changed").value("result").toString(), "ok");
}

namespace {

// Holds the manager's hash threads busy until released (or the end of the
// test), so that checks queue up and the order they are served in shows.
class HeldHashThreads {
public:
    explicit HeldHashThreads(UsersManager& users)
    {
        for (int i = 0; i < UsersManager::kHashThreads; ++i) {
            users.hashPool().start([this] {
                m_holding.release();
                m_release.acquire();
            });
        }
        m_held = m_holding.tryAcquire(UsersManager::kHashThreads, testsupport::budgetMs(10000));
    }
    ~HeldHashThreads() { release(UsersManager::kHashThreads); }
    bool held() const { return m_held; }
    void release(int threads)
    {
        const int n = std::min(threads, m_left);
        m_left -= n;
        m_release.release(n);
    }

private:
    QSemaphore m_holding, m_release;
    int m_left = UsersManager::kHashThreads;
    bool m_held = false;
};

// The attempts that checkLater hands back, in the order they come.
class CheckedAttempts {
public:
    UsersManager::CheckDone collector()
    {
        return [this](const UsersManager::LoginAttempt& attempt) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.push_back(attempt);
        };
    }
    std::vector<UsersManager::LoginAttempt> taken()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done.size();
    }

private:
    std::mutex m_mutex;
    std::vector<UsersManager::LoginAttempt> m_done;
};

QJsonObject loginFrom(const QString& address, const char* password)
{
    return { { "username", "admin" }, { "password", password }, { "remoteAddr", address } };
}

// Checks wait for the hash threads at most one per address, and addresses
// without a recent failure go first: a correct login from a clean address
// passes the guessers that wait. A login refused for load is answered so,
// never as a wrong password, and counts as no failure.
TEST_F(UsersManagerTest, ChecksWaitInTurnCleanAddressesFirst)
{
    UsersManager users;
    users.initDataBase();
    std::atomic<qint64> now { 1000000 };
    users.setClock([&now] { return now.load(); });
    // Two guessers have failed once each (checked here, on this thread).
    for (const char* guesser : { "10.1.0.1", "10.1.0.2" })
        ASSERT_EQ(users.userLogin(loginFrom(guesser, "guess")).value("result").toString(), "error");

    HeldHashThreads threads(users);
    ASSERT_TRUE(threads.held());
    CheckedAttempts checked;
    const auto queue = [&](const QString& address, const char* password) {
        UsersManager::LoginAttempt attempt = users.beginLogin(loginFrom(address, password));
        EXPECT_TRUE(attempt.needsHash()) << address.toStdString();
        users.checkLater(std::move(attempt), checked.collector());
    };
    queue("10.1.0.1", "guess");
    queue("10.1.0.2", "guess");
    // Its address has one waiting already: refused at once, before a check
    // is even begun.
    EXPECT_EQ(users.beginLogin(loginFrom("10.1.0.1", "vexmo")).reply.value("msg").toString(), UsersManager::kLoginBusy);
    queue("10.1.0.3", "vexmo"); // clean, and last to come

    threads.release(1); // one thread serves the queue, in its order
    ASSERT_TRUE(testsupport::waitFor([&] { return checked.count() == 3; }, 30000));
    const std::vector<UsersManager::LoginAttempt> done = checked.taken();
    QStringList order;
    for (const UsersManager::LoginAttempt& attempt : done)
        order << attempt.address;
    EXPECT_EQ(order, QStringList({ "10.1.0.3", "10.1.0.1", "10.1.0.2" }));

    std::map<QString, QString> answers;
    for (const UsersManager::LoginAttempt& attempt : done) {
        const QJsonObject reply = users.finishLogin(attempt);
        answers[attempt.address] += reply.value("result").toString() + ":" + reply.value("msg").toString() + " ";
    }
    const QString wrong = QStringLiteral("error:%1 ").arg(kLoginFailedText);
    EXPECT_EQ(answers["10.1.0.3"], "ok: ");
    EXPECT_EQ(answers["10.1.0.2"], wrong);
    EXPECT_EQ(answers["10.1.0.1"], wrong);
    // The refusal for load was no failure: two more make four, and the
    // address is not blocked yet.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(users.userLogin(loginFrom("10.1.0.1", "guess")).value("msg").toString(), kLoginFailedText);
    EXPECT_TRUE(users.beginLogin(loginFrom("10.1.0.1", "vexmo")).needsHash());
}

// The queue is bounded: past kMaxWaitingChecks a login is refused for load,
// unless it comes from a clean address and a failed one's check can make
// room; and checks that waited past kMaxCheckWaitMs are refused, unchecked.
TEST_F(UsersManagerTest, AFullQueueRefusesForLoadAndMakesRoomForCleanAddresses)
{
    UsersManager users;
    users.initDataBase();
    std::atomic<qint64> now { 1000000 };
    users.setClock([&now] { return now.load(); });
    ASSERT_EQ(users.userLogin(loginFrom("10.2.1.1", "guess")).value("result").toString(), "error");

    HeldHashThreads threads(users);
    ASSERT_TRUE(threads.held());
    CheckedAttempts checked;
    const auto queue = [&](const QString& address) {
        UsersManager::LoginAttempt attempt = users.beginLogin(loginFrom(address, "guess"));
        ASSERT_TRUE(attempt.needsHash()) << address.toStdString();
        users.checkLater(std::move(attempt), checked.collector());
    };
    queue("10.2.1.1"); // failed before
    for (int i = 1; i < UsersManager::kMaxWaitingChecks; ++i)
        queue(QStringLiteral("10.2.2.%1").arg(i));
    ASSERT_EQ(checked.count(), 0u);
    queue("10.2.3.1"); // clean: takes the place of 10.2.1.1
    ASSERT_EQ(checked.count(), 1u);
    EXPECT_EQ(checked.taken().at(0).address, "10.2.1.1");
    // Clean too, but only clean ones wait: refused before a check is begun.
    EXPECT_EQ(users.beginLogin(loginFrom("10.2.3.2", "guess")).reply.value("msg").toString(), UsersManager::kLoginBusy);

    now += UsersManager::kMaxCheckWaitMs + 1;
    threads.release(UsersManager::kHashThreads);
    const size_t all = size_t(UsersManager::kMaxWaitingChecks) + 1;
    ASSERT_TRUE(testsupport::waitFor([&] { return checked.count() == all; }, 30000));
    for (const UsersManager::LoginAttempt& attempt : checked.taken()) {
        EXPECT_EQ(attempt.matched, -1) << "refused unchecked";
        EXPECT_EQ(users.finishLogin(attempt).value("msg").toString(), UsersManager::kLoginBusy)
            << attempt.address.toStdString();
    }
    // Those refusals were no failures: four wrong passwords do not block.
    for (int i = 0; i < UsersManager::kMaxLoginFailures - 1; ++i)
        EXPECT_EQ(users.userLogin(loginFrom("10.2.2.1", "guess")).value("msg").toString(), kLoginFailedText);
    EXPECT_TRUE(users.beginLogin(loginFrom("10.2.2.1", "vexmo")).needsHash());
}

// Guesses sent at once from one address get no more hashes than guesses in a
// row would; and a password changed while its hash ran opens no session.
TEST_F(UsersManagerTest, GuessesAtOnceFromOneAddressAndChangesDuringTheHash)
{
    UsersManager users;
    users.initDataBase();
    qint64 now = 1000000;
    users.setClock([&now] { return now; });
    const QJsonObject guess { { "username", "admin" }, { "password", "guess" }, { "remoteAddr", "10.2.0.1" } };
    std::vector<UsersManager::LoginAttempt> begun;
    for (int i = 0; i < UsersManager::kMaxLoginFailures; ++i) {
        begun.push_back(users.beginLogin(guess));
        ASSERT_TRUE(begun.back().needsHash()) << i;
    }
    EXPECT_FALSE(users.beginLogin(guess).needsHash());
    for (UsersManager::LoginAttempt& attempt : begun) {
        UsersManager::checkPassword(attempt);
        users.finishLogin(attempt);
    }
    EXPECT_FALSE(users.beginLogin(guess).needsHash()) << "blocked (half the budget is left)";

    ASSERT_TRUE(add(users, "carol"));
    UsersManager::LoginAttempt right
        = users.beginLogin({ { "username", "carol" }, { "password", "carol-pw" }, { "remoteAddr", "10.2.0.2" } });
    ASSERT_TRUE(right.needsHash());
    UsersManager::checkPassword(right);
    ASSERT_GE(right.matched, 0);
    ASSERT_TRUE(users.modifyUserConfig({ { "username", "carol" }, { "password", "n3w-Secret" } }));
    EXPECT_EQ(users.finishLogin(right).value("result").toString(), "error");
}

} // namespace
