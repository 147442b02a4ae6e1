/*
 * Keeps user accounts in an SQLite table and answers login, session and user-management requests.
 * initDataBase opens the named connection that every other method queries. A login runs beginLogin
 * (throttle checks, row lookup, pending count), then a password check, either inline in userLogin
 * or queued by checkLater onto a bounded thread pool that runs runNextCheck, then finishLogin,
 * which re-reads the row, issues a token and records failures. Per-address failure records drive a
 * doubling back-off, and queued checks are split into clean and suspect queues so addresses
 * without recent failures are served first. One recursive mutex guards the connection, failure
 * records, queues and a per-name row cache that every write clears; password hashing runs outside
 * it.
 */
#include "UsersManager.h"

#include "base/ApiReplies.h"

#include "Credentials.h"
#include "base/Globals.h"
#include "base/JsonFile.h"
#include "base/RepeatedLog.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

namespace {

// password holds a hash made by Credentials; token holds the digest of the current session token,
// or empty text when none is open, so each row has at most one session because every login
// overwrites it.
const char* const kCreateTable
    = "CREATE TABLE usersInfo (id INTEGER PRIMARY KEY AUTOINCREMENT, username VARCHAR(40) NOT NULL, "
      "password VARCHAR(40) NOT NULL, passwordCount INTEGER NOT NULL, alias VARCHAR(40) NOT NULL, "
      "role VARCHAR(40) NOT NULL, phone VARCHAR(40) NOT NULL, descript VARCHAR(40) NOT NULL, "
      "create_time VARCHAR(40) NOT NULL, token VARCHAR(100) NOT NULL)";

// What a user list shows: every column but the password and the token.
const char* const kListColumns = "id, username, passwordCount, alias, role, phone, descript, create_time";

// The role that modifyUserConfig and deleteUserConfig refuse to take from its last holder.
const QString kAdminRole = QStringLiteral("admin");
// One reply for an unknown name, a wrong password, a blocked address, too many checks in flight
// and a failed look-up, so the answer does not tell them apart.
const QString kLoginFailed = QStringLiteral("用户名或密码错误");
// What the bool overload of checkSessionToken puts in msg when no row's token digest matches.
const QString kTokenError = QStringLiteral("Token.Error");

// A request's text field; absent reads as empty text (the columns are NOT NULL).
QString textOf(const QJsonObject& request, const char* key)
{
    // toString gives a null QString for an absent key and for a non-string value such as {"phone":
    // 123}; turning it into empty text keeps a bound null from being written as SQL NULL into a
    // NOT NULL column.
    const QString value = request.value(QLatin1String(key)).toString();
    return value.isNull() ? QStringLiteral("") : value;
}

// Runs a query that is already prepared; the false return lets callers fold the failure into
// conditions such as "run(q, ...) && q.next()".
bool run(QSqlQuery& q, const char* what)
{
    if (q.exec())
        return true;
    // The driver's text names the failure, never the bound values.
    qWarning().noquote() << "[users]" << what << "failed:" << q.lastError().text();
    return false;
}

// Callers check for an existing name first. create_time is the current second times 1000, so it
// reads as milliseconds since the epoch, and the empty token means no session is open yet.
bool insertUser(QSqlDatabase& db, const QString& username, const QString& passwordHash, const QString& alias,
    const QString& role, const QString& phone, const QString& descript)
{
    QSqlQuery q(db);
    q.prepare("INSERT INTO usersInfo (username, password, passwordCount, alias, role, phone, descript, "
              "create_time, token) VALUES (:username, :password, :passwordCount, :alias, :role, :phone, "
              ":descript, :create_time, :token)");
    q.bindValue(":username", username);
    q.bindValue(":password", passwordHash);
    q.bindValue(":passwordCount", 1);
    q.bindValue(":alias", alias);
    q.bindValue(":role", role);
    q.bindValue(":phone", phone);
    q.bindValue(":descript", descript);
    q.bindValue(":create_time", QString::number(QDateTime::currentSecsSinceEpoch() * 1000));
    q.bindValue(":token", QString(""));
    return run(q, "adding a user");
}

// What an unknown user name's password is checked against, so that its
// login costs what a known one's does. Made once; it matches no password a
// client could send only by the odds of the hash.
const QString& dummyPasswordHash()
{
    // checkPassword reaches this from pool threads without the mutex; C++ initialises a
    // function-local static exactly once even when threads arrive together.
    static const QString hash = Credentials::hashPassword(Credentials::newToken());
    return hash;
}

// Addresses remembered by the login throttle; past this, those no longer
// blocked are forgotten first.
constexpr int kMaxThrottledAddresses = 4096;

} // namespace

// Kept distinct from kLoginFailed: finishLogin returns such a reply unchanged and records no
// failure for it.
const QString UsersManager::kLoginBusy = QStringLiteral("login.busy");

// The connection name includes this object's address in hex, so two managers open distinct named
// QSqlDatabase connections; the destructor removes it again.
UsersManager::UsersManager(QObject* parent)
    : QObject(parent)
    , m_connectionName(QStringLiteral("users-%1").arg(reinterpret_cast<quintptr>(this), 0, 16))
{
    // At most kHashThreads password hashes run at once; checks beyond that wait in this class's
    // own queues, where their order is decided.
    m_hashPool.setMaxThreadCount(kHashThreads);
    m_hashPool.setExpiryTimeout(-1); // kept for the next login, not made anew for each
    // Installs the default clock.
    setClock(nullptr);
}

// A null clock gets a monotonic one built on QElapsedTimer; the shared_ptr keeps the timer alive
// in every copy of the lambda. Any clock handed in replaces it, so every time read below comes
// from here.
void UsersManager::setClock(Clock clock)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!clock) {
        auto started = std::make_shared<QElapsedTimer>();
        started->start();
        // Starts past a whole back-off, so that "blocked until 0" is long over.
        clock = [started] { return started->elapsed() + kMaxBackoffMs; };
    }
    m_clock = std::move(clock);
}

// The caller holds the mutex. An address without a record, or whose back-off ended at or before
// now, is not blocked.
bool UsersManager::loginBlocked(const QString& address, qint64 now)
{
    const auto it = m_loginFailures.constFind(address);
    return it != m_loginFailures.constEnd() && now < it->blockedUntil;
}

// Records one failed answer and decides the back-off. While not escalating, fewer than
// kMaxLoginFailures failures within the window leave no back-off; reaching that count sets
// kFirstBackoffMs; each escalating failure doubles the previous back-off up to kMaxBackoffMs. With
// a first back-off of B, three failures in a row that escalate give 2B, 4B, 8B.
void UsersManager::loginFailed(const QString& address, qint64 now)
{
    // When the table is full and the address is new, the records whose back-off has ended are
    // dropped, and their failure counts with them; when nothing can be dropped, this failure is
    // not recorded.
    if (m_loginFailures.size() >= kMaxThrottledAddresses && !m_loginFailures.contains(address)) {
        for (auto it = m_loginFailures.begin(); it != m_loginFailures.end();) {
            if (now >= it->blockedUntil)
                it = m_loginFailures.erase(it);
            else
                ++it;
        }
        if (m_loginFailures.size() >= kMaxThrottledAddresses)
            return; // every remembered address is blocked: this one waits for room
    }
    LoginFailures& failures = m_loginFailures[address];
    // A failure soon after a back-off (within a minute of its end) doubles
    // it; a quiet minute starts the count afresh.
    const bool escalates = escalating(failures, now);
    while (!failures.times.isEmpty() && failures.times.first() <= now - kFailureWindowMs)
        failures.times.removeFirst();
    failures.times.append(now);
    if (!escalates && failures.times.size() < kMaxLoginFailures) {
        failures.backoffMs = 0;
        return;
    }
    // Keep only as many as the rule looks at, so the record stays small.
    while (failures.times.size() > kMaxLoginFailures)
        failures.times.removeFirst();
    // escalates implies backoffMs > 0, so the doubling never starts from zero.
    failures.backoffMs = escalates ? std::min(failures.backoffMs * 2, kMaxBackoffMs) : kFirstBackoffMs;
    failures.blockedUntil = now + failures.backoffMs;
    // Logged only when logRepeated allows it for this key and address.
    if (logRepeated("login back-off", address)) {
        qWarning().noquote() << "[users] logins from" << address << "refused for" << failures.backoffMs
                             << "ms after repeated failures";
    }
}

// With W the window and B the last back-off, a failure at t escalates one at now when now - t <= W
// + B. Taking W as 60000 ms and B as 2000, a failure at 100000 escalates one at 162000 but not one
// at 162001.
bool UsersManager::escalating(const LoginFailures& failures, qint64 now)
{
    return failures.backoffMs > 0 && !failures.times.isEmpty()
        && now - failures.times.last() <= kFailureWindowMs + failures.backoffMs;
}

// Adds one while escalating, so the count stays above zero while a next failure would still
// lengthen the back-off, even after the recorded times have left the window.
int UsersManager::failedLogins(const QString& address)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const qint64 now = m_clock();
    const auto failures = m_loginFailures.constFind(address);
    if (failures == m_loginFailures.constEnd())
        return 0;
    return recentFailures(address, now) + (escalating(*failures, now) ? 1 : 0);
}

// The caller holds the mutex. A failure at exactly now - kFailureWindowMs no longer counts,
// matching the "<=" that loginFailed prunes with.
int UsersManager::recentFailures(const QString& address, qint64 now) const
{
    const auto failures = m_loginFailures.constFind(address);
    if (failures == m_loginFailures.constEnd())
        return 0;
    return int(std::count_if(
        failures->times.begin(), failures->times.end(), [now](qint64 t) { return t > now - kFailureWindowMs; }));
}

// Queued checks are answered with kLoginBusy through their callbacks, which run on this thread
// outside the lock.
UsersManager::~UsersManager()
{
    // Checks still waiting are answered at once rather than hashed one by
    // one while the process ends.
    std::vector<WaitingCheck> refused;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (CheckQueue* queue : { &m_cleanChecks, &m_suspectChecks }) {
            for (WaitingCheck& check : *queue)
                refused.push_back(std::move(check));
            queue->clear();
        }
        m_waitingAddresses.clear();
    }
    refuseForLoad(refused);
    // Pool tasks that start after the queues were emptied find nothing to take and return at once.
    m_hashPool.waitForDone(); // the checks already running
    // m_rowQuery holds a prepared query on m_db, so it goes before the connection closes.
    m_rowQuery.reset();
    m_db.close();
    // The default-constructed value drops this handle, so that removeDatabase finds no live handle
    // still using the name.
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
}

// The file holds only the "changed" flag that every successful login reply carries.
QString UsersManager::flagFilePath() const
{
    return g_savePath + QStringLiteral("/user/changed.json");
}

// Does nothing once the connection is open. A failed open leaves it closed, so a later call tries
// again. An existing table is counted and converted; a missing one is created with one admin row,
// and the flag file restarts at false.
void UsersManager::initDataBase()
{
    if (m_db.isOpen())
        return;
    // The directory must exist before the flag file is read and before SQLite creates users.db in
    // it.
    QDir().mkpath(g_savePath + QStringLiteral("/user"));
    bool ok = false;
    const QJsonObject flag = JsonFile::load(flagFilePath(), &ok);
    // A missing or unreadable flag file reads as false.
    m_changed = ok && flag.value("changed").toBool(false);

    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(QStringLiteral("%1/user/%2").arg(g_savePath, QStringLiteral("users.db")));
    if (!m_db.open()) {
        qDebug() << "open database failed! " << m_db.lastError().text();
        return;
    }

    m_userCount = 0;
    // m_userCount is kept from here on by addUserConfig and deleteUserConfig and reported by
    // querySpecifiedList instead of a fresh count.
    if (m_db.tables().contains(QStringLiteral("usersInfo"))) {
        QSqlQuery q(m_db);
        q.prepare("SELECT COUNT(*) FROM usersInfo");
        if (run(q, "counting users") && q.next())
            m_userCount = q.value(0).toInt();
        convertPlainTextRows();
        return;
    }

    QSqlQuery q(m_db);
    q.exec("DROP TABLE usersInfo");
    q.prepare(kCreateTable);
    if (!run(q, "creating the users table"))
        return;
    // The first row has the admin role, so that users can be managed at all; its password is
    // stored hashed like any other.
    if (insertUser(m_db, "admin", Credentials::hashPassword("vexmo"), "admin", kAdminRole, "", ""))
        m_userCount = 1;
    m_changed = false;
    save();
}

// Finds rows whose password is not a hash, or whose non-empty token is not a digest, and rewrites
// them. The SELECT is read to the end before any UPDATE runs, so no row changes while it is being
// iterated; the cache is cleared first because rows change. For a row with a plain password and a
// plain token, both come back as hash and digest.
void UsersManager::convertPlainTextRows()
{
    forgetRows();
    struct Row {
        qint64 id;
        QString password, token;
    };
    std::vector<Row> rows;
    QSqlQuery q(m_db);
    q.prepare("SELECT id, password, token FROM usersInfo");
    if (!run(q, "reading users"))
        return;
    while (q.next()) {
        Row row { q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString() };
        if (!Credentials::isPasswordHash(row.password)
            || (!row.token.isEmpty() && !Credentials::isTokenDigest(row.token)))
            rows.push_back(row);
    }
    if (rows.empty())
        return;

    // Sessions that were open keep working: the stored token is replaced by
    // its digest, which is what a request's token is checked against.
    m_db.transaction();
    int converted = 0;
    for (const Row& row : rows) {
        QString password = row.password;
        if (!Credentials::isPasswordHash(password))
            password = Credentials::hashPassword(password);
        // An empty token means no open session and stays empty; a token that is a digest already
        // is kept.
        const QString token = row.token.isEmpty() || Credentials::isTokenDigest(row.token)
            ? row.token
            : Credentials::tokenDigest(row.token);
        if (password.isEmpty())
            continue; // no random salt to be had; tried again at the next start
        QSqlQuery update(m_db);
        update.prepare("UPDATE usersInfo SET password = :password, token = :token WHERE id = :id");
        update.bindValue(":password", password);
        update.bindValue(":token", token);
        update.bindValue(":id", row.id);
        if (run(update, "converting a stored password"))
            ++converted;
    }
    // Committed even when some updates failed: those rows stay plain, fail the checks above at the
    // next start and are converted then.
    m_db.commit();
    qInfo().noquote() << "[users] converted" << converted << "plain-text user rows to hashed form";
}

bool UsersManager::save()
{
    return JsonFile::save(flagFilePath(), QJsonObject { { "changed", m_changed } });
}

// The caller holds the mutex; any row with the name counts.
bool UsersManager::userExists(const QString& username)
{
    QSqlQuery q(m_db);
    q.prepare("SELECT id FROM usersInfo WHERE username = :username");
    q.bindValue(":username", username);
    return run(q, "looking up a user") && q.next();
}

// The inline path: the hash runs on the calling thread without the mutex, so other requests go on
// meanwhile. When beginLogin set a reply, nothing was counted as pending and that reply is
// returned directly.
QJsonObject UsersManager::userLogin(const QJsonObject& request)
{
    LoginAttempt attempt = beginLogin(request);
    if (!attempt.needsHash())
        return attempt.reply;
    checkPassword(attempt);
    return finishLogin(attempt);
}

// The checks run from cheapest to dearest: empty fields, active back-off, checks in flight, queue
// room, then the look-up. Only an attempt that passes them all is counted in m_hashesPending.
UsersManager::LoginAttempt UsersManager::beginLogin(const QJsonObject& request)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    LoginAttempt attempt;
    const QString username = request.value("username").toString();
    attempt.password = request.value("password").toString();
    if (username.isEmpty() || attempt.password.isEmpty()) {
        attempt.reply = apireply::error();
        return attempt;
    }
    const QJsonObject failed = apireply::error(kLoginFailed);
    // An absent remoteAddr reads as empty text, so all such requests share one throttle record.
    attempt.address = request.value("remoteAddr").toString();
    const qint64 now = m_clock();
    // No hash for these: a guessing client costs nothing while it waits.
    if (loginBlocked(attempt.address, now)) {
        attempt.reply = failed;
        return attempt;
    }
    // One at a time is always checked (the back-off above rules it); more
    // at once only while they could not have blocked the address in a row.
    const int pending = m_hashesPending.value(attempt.address);
    // Say the limit is 5: with two recent failures and three checks in flight for the address, a
    // sixth attempt is refused, since the three failing would already reach the limit.
    if (pending > 0 && recentFailures(attempt.address, now) + pending >= kMaxLoginFailures) {
        attempt.reply = failed;
        return attempt;
    }
    // checkLater would refuse it: answered before the look-up, so that a
    // flood of such logins costs little more than its answers.
    if (noRoomToWait(attempt.address, now)) {
        logLoadRefusal(attempt.address);
        attempt.reply = apireply::error(kLoginBusy);
        return attempt;
    }

    QSqlQuery q(m_db);
    q.prepare("SELECT id, password FROM usersInfo WHERE username = :username");
    q.bindValue(":username", username);
    if (!run(q, "looking up a login")) {
        attempt.reply = failed;
        return attempt;
    }
    while (q.next())
        attempt.candidates.append({ q.value(0), q.value(1).toString() });
    // finishLogin takes this off again, whichever path the check took.
    ++m_hashesPending[attempt.address];
    return attempt;
}

// Uses only data copied into the attempt plus Credentials, so it runs without the mutex. It stops
// at the first matching candidate; when candidates exist and none matches, each was hashed once
// already.
void UsersManager::checkPassword(LoginAttempt& attempt)
{
    attempt.matched = -1;
    for (int i = 0; i < attempt.candidates.size(); ++i) {
        if (Credentials::verifyPassword(attempt.password, attempt.candidates.at(i).storedHash)) {
            attempt.matched = i;
            return;
        }
    }
    // An unknown name costs the same hash as a known one.
    if (attempt.candidates.isEmpty())
        Credentials::verifyPassword(attempt.password, dummyPasswordHash());
}

// The queued path: done is called later on a pool thread, or on this thread at once when the check
// is refused for load. An address is clean when it has no failures within the window.
void UsersManager::checkLater(LoginAttempt attempt, CheckDone done)
{
    std::vector<WaitingCheck> refused;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const qint64 now = m_clock();
        WaitingCheck check { std::move(attempt), std::move(done), now };
        const bool clean = recentFailures(check.attempt.address, now) == 0;
        if (noRoomToWait(check.attempt.address, now)) {
            refused.push_back(std::move(check));
        } else {
            // noRoomToWait returned false although the queues are full, which only happens when a
            // suspect check exists and this address is clean, so back() below is never called on
            // an empty queue.
            if (int(m_cleanChecks.size() + m_suspectChecks.size()) >= kMaxWaitingChecks) {
                // A clean address takes the place of the newest check of one that failed.
                m_waitingAddresses.remove(m_suspectChecks.back().attempt.address);
                refused.push_back(std::move(m_suspectChecks.back()));
                m_suspectChecks.pop_back();
            }
            m_waitingAddresses.insert(check.attempt.address);
            (clean ? m_cleanChecks : m_suspectChecks).push_back(std::move(check));
            // One pool task per queued check; each task takes whichever check comes next by
            // priority, not its own, so after an eviction one task finds nothing.
            m_hashPool.start([this] { runNextCheck(); });
        }
    }
    // Callbacks run outside the lock.
    refuseForLoad(refused);
}

// The caller holds the mutex. Checks queued longer than kMaxCheckWaitMs are moved to refused from
// both queues, then the oldest clean check goes before any suspect one.
bool UsersManager::takeNextCheck(WaitingCheck& next, std::vector<WaitingCheck>& refused, qint64 now)
{
    for (CheckQueue* queue : { &m_cleanChecks, &m_suspectChecks }) {
        // Oldest first, so those waited too long are at the front.
        while (!queue->empty() && now - queue->front().since > kMaxCheckWaitMs) {
            m_waitingAddresses.remove(queue->front().attempt.address);
            refused.push_back(std::move(queue->front()));
            queue->pop_front();
        }
    }
    CheckQueue& queue = m_cleanChecks.empty() ? m_suspectChecks : m_cleanChecks;
    if (queue.empty())
        return false;
    next = std::move(queue.front());
    queue.pop_front();
    m_waitingAddresses.remove(next.attempt.address);
    return true;
}

// With the queues full and no suspect check, every new address is refused; with suspects queued,
// only addresses that have recent failures are.
bool UsersManager::noRoomToWait(const QString& address, qint64 now) const
{
    if (m_waitingAddresses.contains(address))
        return true; // it waits already: served in turn, not twice
    if (int(m_cleanChecks.size() + m_suspectChecks.size()) < kMaxWaitingChecks)
        return false;
    // Full: a clean address may take the place of one that failed.
    return m_suspectChecks.empty() || recentFailures(address, now) > 0;
}

void UsersManager::logLoadRefusal(const QString& address)
{
    if (logRepeated("login refused for load", address))
        qWarning().noquote() << "[users] a login from" << address
                             << "was refused unchecked: too many logins wait for a password check";
}

// Called outside the mutex; each refused check gets kLoginBusy as its reply and its callback runs
// on the calling thread.
void UsersManager::refuseForLoad(std::vector<WaitingCheck>& refused)
{
    for (WaitingCheck& check : refused) {
        logLoadRefusal(check.attempt.address);
        check.attempt.reply = apireply::error(kLoginBusy);
        check.done(check.attempt);
    }
    refused.clear();
}

// Runs on a pool thread: the queue is read under the lock, the hash and the callback run outside
// it.
void UsersManager::runNextCheck()
{
    WaitingCheck check;
    std::vector<WaitingCheck> refused;
    bool taken = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        taken = takeNextCheck(check, refused, m_clock());
    }
    refuseForLoad(refused);
    if (!taken)
        return; // its check was refused for waiting too long
    checkPassword(check.attempt);
    check.done(check.attempt);
}

// Re-reads the row by id and stored hash, so a password changed meanwhile makes the match
// worthless. On success the address's failure record is cleared, a new token is made, its digest
// is stored and the plain token goes into the reply; any other outcome records a failure.
QJsonObject UsersManager::finishLogin(const LoginAttempt& attempt)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The stored token changes below, so cached rows would be stale.
    forgetRows();
    const auto pending = m_hashesPending.find(attempt.address);
    if (pending != m_hashesPending.end() && --*pending <= 0)
        m_hashesPending.erase(pending);
    if (!attempt.reply.isEmpty())
        return attempt.reply; // refused for load: no check, so no failure either
    QJsonObject failed = apireply::error(kLoginFailed);
    if (attempt.matched >= 0 && attempt.matched < attempt.candidates.size()) {
        const LoginAttempt::Candidate& row = attempt.candidates.at(attempt.matched);
        // The row as it is now: a password changed or a user removed while
        // the hash ran opens no session.
        QSqlQuery q(m_db);
        q.prepare("SELECT username, alias, role FROM usersInfo WHERE id = :id AND password = :password");
        q.bindValue(":id", row.id);
        q.bindValue(":password", row.storedHash);
        if (run(q, "looking up a login") && q.next()) {
            m_loginFailures.remove(attempt.address);
            const QString token = Credentials::newToken();
            if (token.isEmpty())
                return failed;
            QSqlQuery update(m_db);
            update.prepare("UPDATE usersInfo SET token = :token WHERE id = :id");
            update.bindValue(":token", Credentials::tokenDigest(token));
            update.bindValue(":id", row.id);
            run(update, "storing a session");
            return apireply::ok(QJsonObject { { "username", q.value(0).toString() }, { "alias", q.value(1).toString() },
                { "role", q.value(2).toString() }, { "token", token }, { "changed", m_changed } });
        }
    }
    loginFailed(attempt.address, m_clock()); // the back-off runs from the answer, not from the request
    return failed;
}

// Ends the session only when the token's digest matches the one stored. The return value tells
// whether the UPDATE ran, whether or not a row matched.
bool UsersManager::removeSessionToken(const QString& username, const QString& token, QString& msg)
{
    Q_UNUSED(msg)
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    forgetRows();
    if (username.isEmpty() || token.isEmpty())
        return false;
    QSqlQuery q(m_db);
    q.prepare("UPDATE usersInfo SET token = '' WHERE username = :username AND token = :token");
    q.bindValue(":username", username);
    q.bindValue(":token", Credentials::tokenDigest(token));
    return run(q, "ending a session");
}

// A paging key that is absent reads as -1, a string that is not a number as 0. A non-empty search
// takes precedence over paging; without either the list is empty. count is m_userCount, not the
// number of matches.
QJsonObject UsersManager::querySpecifiedList(const QJsonObject& request)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto number = [&request](const char* key) {
        if (!request.contains(key))
            return -1;
        const QJsonValue v = request.value(key);
        if (v.isString()) {
            bool ok = false;
            const int n = v.toString().toInt(&ok);
            return ok ? n : 0;
        }
        return v.toInt(0);
    };
    const QString search = request.value("search").toString();
    const int limit = number("limit");
    const int page = number("page");

    QSqlQuery q(m_db);
    bool selected = false;
    if (!search.isEmpty()) {
        q.prepare(QStringLiteral("SELECT %1 FROM usersInfo WHERE username LIKE :a ESCAPE '\\' OR alias LIKE :b "
                                 "ESCAPE '\\' OR phone LIKE :c ESCAPE '\\' OR descript LIKE :d ESCAPE '\\'")
                      .arg(kListColumns));
        // The text is looked for as it is: a "%" or "_" in it is a character,
        // not one of the pattern's wildcards.
        QString text = search;
        // The backslash is escaped first, so the escapes added for "%" and "_" are not doubled:
        // "a_b" becomes the pattern "%a\_b%".
        text.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('%'), QLatin1String("\\%"))
            .replace(QLatin1Char('_'), QLatin1String("\\_"));
        const QString pattern = QLatin1Char('%') + text + QLatin1Char('%');
        for (const char* name : { ":a", ":b", ":c", ":d" })
            q.bindValue(name, pattern);
        selected = true;
    } else if (limit > 0 && page > 0) {
        // Page 3 with limit 20 gives OFFSET 40; both numbers enter the SQL as integers formatted
        // by arg.
        const qint64 offset = qint64(page - 1) * limit;
        q.prepare(
            QStringLiteral("SELECT %1 FROM usersInfo LIMIT %2 OFFSET %3").arg(kListColumns).arg(limit).arg(offset));
        selected = true;
    }

    QJsonArray list;
    if (selected && run(q, "listing users")) {
        while (q.next()) {
            list.append(QJsonObject { { "id", q.value(0).toLongLong() }, { "username", q.value(1).toString() },
                { "passwordCount", q.value(2).toLongLong() }, { "alias", q.value(3).toString() },
                { "role", q.value(4).toString() }, { "phone", q.value(5).toString() },
                { "descript", q.value(6).toString() }, { "create_time", q.value(7).toString() } });
        }
    }
    return apireply::ok(QJsonObject { { "count", m_userCount }, { "list", list } });
}

// msg is set only for a name that exists already; phone and descript may be absent and are stored
// as empty text. The cached user count grows with each row added.
bool UsersManager::addUserConfig(const QJsonObject& request, QString& msg)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    forgetRows();
    const QString username = request.value("username").toString();
    const QString password = request.value("password").toString();
    const QString alias = request.value("alias").toString();
    const QString role = request.value("role").toString();
    if (username.isEmpty() || password.isEmpty() || alias.isEmpty() || role.isEmpty())
        return false;
    if (userExists(username)) {
        msg = QStringLiteral("user.nameError");
        return false;
    }
    const QString hash = Credentials::hashPassword(password);
    if (hash.isEmpty())
        return false;
    if (!insertUser(m_db, username, hash, alias, role, textOf(request, "phone"), textOf(request, "descript")))
        return false;
    ++m_userCount;
    return true;
}

// A request with "password" changes only the password and clears the row's session. Otherwise
// alias, role, phone and descript are all replaced, so a key left out stores empty text. The first
// successful change sets the changed flag and writes it to its file.
bool UsersManager::modifyUserConfig(const QJsonObject& request)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    forgetRows();
    const QString username = request.value("username").toString();
    if (username.isEmpty() || !userExists(username))
        return false;
    QSqlQuery q(m_db);
    if (request.contains("password")) {
        const QString hash = Credentials::hashPassword(request.value("password").toString());
        if (hash.isEmpty())
            return false;
        // Whoever knew the old password keeps no session opened with it.
        q.prepare("UPDATE usersInfo SET password = :password, token = '' WHERE username = :username");
        q.bindValue(":password", hash);
    } else {
        // Without a user in the admin role nobody could manage the users again.
        if (textOf(request, "role") != kAdminRole && roleOf(username) == kAdminRole && adminCount() <= 1) {
            qWarning() << "[users] refusing to take the admin role from the last user who has it";
            return false;
        }
        q.prepare("UPDATE usersInfo SET alias = :alias, role = :role, phone = :phone, descript = :descript "
                  "WHERE username = :username");
        for (const char* key : { "alias", "role", "phone", "descript" })
            q.bindValue(QLatin1Char(':') + QLatin1String(key), textOf(request, key));
    }
    q.bindValue(":username", username);
    const bool updated = run(q, "modifying a user");
    forgetRows(); // the role check above may have read the row again
    if (!updated)
        return false;
    if (!m_changed) {
        m_changed = true;
        save();
    }
    return true;
}

// Reads through the row cache; a name without rows gives a null QString.
QString UsersManager::roleOf(const QString& username)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::vector<UserRow>& rows = rowsOf(username);
    // Names are unique by our own check; of rows written otherwise, an admin one counts.
    for (const UserRow& row : rows) {
        if (row.role == kAdminRole)
            return row.role;
    }
    return rows.empty() ? QString() : rows.front().role;
}

// extraCondition is appended to the statement text; deleteUserConfig builds it from numbers only.
// -1 means the count failed.
int UsersManager::adminCount(const QString& extraCondition)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM usersInfo WHERE role = :role") + extraCondition);
    q.bindValue(":role", kAdminRole);
    return run(q, "counting admins") && q.next() ? q.value(0).toInt() : -1;
}

// Each id is read as an integer, anything else as 0. Say there are two admins: removing both is
// refused, removing one of them is allowed. The cached count drops by the rows actually deleted; a
// driver that reports -1 lowers it by nothing.
bool UsersManager::deleteUserConfig(const QJsonObject& request)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    forgetRows();
    if (!request.value("ids").isArray())
        return false;
    QStringList ids;
    const QJsonArray requested = request.value("ids").toArray();
    for (const QJsonValue& v : requested)
        ids << QString::number(v.toInt(0));
    if (ids.isEmpty())
        return false;
    const QString idSet = ids.join(QLatin1Char(','));

    // Without a user in the admin role nobody could manage the users again.
    const int admins = adminCount();
    const int adminsRemoved = adminCount(QStringLiteral(" AND id IN (%1)").arg(idSet));
    if (admins < 0 || adminsRemoved < 0)
        return false;
    if (adminsRemoved > 0 && adminsRemoved == admins) {
        qWarning() << "[users] refusing to remove the last user with the admin role";
        return false;
    }

    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("DELETE FROM usersInfo WHERE id IN (%1)").arg(idSet));
    if (!run(q, "removing users"))
        return false;
    m_userCount -= std::max(0, q.numRowsAffected());
    return true;
}

// Rows are cached per name until forgetRows. The prepared query is kept and reused; finish()
// releases its result so the next look-up can run it again.
const std::vector<UsersManager::UserRow>& UsersManager::rowsOf(const QString& username)
{
    const auto cached = m_rows.constFind(username);
    if (cached != m_rows.constEnd())
        return *cached;
    static const std::vector<UserRow> kNone;
    if (!m_rowQuery) {
        m_rowQuery = std::make_unique<QSqlQuery>(m_db);
        m_rowQuery->prepare(
            "SELECT username, alias, role, phone, descript, token FROM usersInfo WHERE username = :username");
    }
    QSqlQuery& q = *m_rowQuery;
    q.bindValue(":username", username);
    std::vector<UserRow> rows;
    if (run(q, "reading a user")) {
        while (q.next()) {
            rows.push_back(UserRow { q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                q.value(3).toString(), q.value(4).toString(), q.value(5).toString() });
        }
    }
    q.finish();
    // Only names that exist are kept, so the cache never holds more than
    // the table, whatever names requests make up.
    if (rows.empty())
        return kNone;
    std::vector<UserRow>& stored = m_rows[username];
    stored = std::move(rows);
    return stored;
}

// Called by every method that writes rows, so cached rows never outlive a change made here.
void UsersManager::forgetRows()
{
    m_rows.clear();
}

// Returns the first row's fields without its token digest.
QJsonObject UsersManager::getUserInfo(const QString& username, const QString& token)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (username.isEmpty() || token.isEmpty())
        return apireply::error();
    const std::vector<UserRow>& rows = rowsOf(username);
    if (rows.empty())
        return apireply::error();
    const UserRow& row = rows.front();
    return apireply::ok(QJsonObject { { "username", row.username }, { "alias", row.alias }, { "role", row.role },
        { "phone", row.phone }, { "descript", row.descript } });
}

// The caller holds the mutex; the pointer points into the row cache, so it is used before any
// forgetRows.
const UsersManager::UserRow* UsersManager::sessionRow(const QString& username, const QString& token)
{
    if (username.isEmpty() || token.isEmpty())
        return nullptr;
    for (const UserRow& row : rowsOf(username)) {
        if (Credentials::tokenMatches(token, row.tokenDigest))
            return &row;
    }
    return nullptr;
}

// The reply form: username and alias on success, a plain error otherwise.
QJsonObject UsersManager::checkSessionToken(const QString& username, const QString& token)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const UserRow* row = sessionRow(username, token);
    if (!row)
        return apireply::error();
    return apireply::ok(QJsonObject { { "username", row->username }, { "alias", row->alias } });
}

// The flag form: on failure msg becomes kTokenError.
bool UsersManager::checkSessionToken(const QString& username, const QString& token, QString& msg)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (sessionRow(username, token))
        return true;
    msg = kTokenError;
    return false;
}
