/*
 * Keeps the live list of media sources found on the network and one shared MediaConnection per
 * source. A background thread runs discovery passes. Each pass polls one NDI finder per source
 * group, copies what the finders list into sourceTable, makes a connection for each new name, and
 * ages out names no finder lists any more. HTTPS requests add, change and remove groups and only
 * mark their finders stale; the loop rebuilds them on its next pass. tableLock guards groups,
 * groupNames and sourceTable, while finders are made and destroyed outside it. Group settings go
 * to the sources file through saveLater.
 */
#include "SourceManager.h"

#include "base/ApiReplies.h"
#include "base/Clock.h"

#include "NDIConnection.h"
#include "base/Globals.h"
#include "base/JsonFile.h"
#include "base/ProcessExit.h"
#include "base/ThreadCheck.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// How long a pass waits for a group's finder to report a change.
constexpr uint32_t kFinderWaitMs = 100;
// Pause after a finder could not be made, and of a pass without groups.
constexpr unsigned long kRetryPauseMs = 200;
constexpr unsigned long kIdlePassMs = 100;
// getConnection gives up after this long and returns null, rather than waiting behind a discovery
// pass that holds tableLock.
constexpr auto kConnectionLockWait = std::chrono::milliseconds(200);

// The two disc_type values. Any other type is stored without discovery settings, and makeFinder
// and pollGroup then treat the group as manual.
const QString kAuto = QStringLiteral("Auto");
const QString kManual = QStringLiteral("Manual");

QString sourcesFile()
{
    return g_savePath + QStringLiteral("/sources.json");
}

QString text(const char* utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

// The "group" list of an "Auto" request: every element but null, as text
// (a value that is not text gives an empty part, which is kept).
QString autoGroupList(const QJsonValue& value)
{
    // Example: ["a", null, 5, "b"] gives "a,,b": the null is skipped, and the number turns into an
    // empty part that is kept.
    QStringList parts;
    const QJsonArray elements = value.toArray();
    for (const QJsonValue& element : elements) {
        if (!element.isNull())
            parts << element.toString();
    }
    return parts.join(',');
}

// The "group" and "ip" lists of a "Manual" request: the non-empty texts.
QString manualList(const QJsonValue& value)
{
    // Example: ["x", "", 3] gives "x", because both the empty text and the number's empty toString
    // are dropped.
    QStringList parts;
    const QJsonArray elements = value.toArray();
    for (const QJsonValue& element : elements) {
        const QString part = element.toString();
        if (!part.isEmpty())
            parts << part;
    }
    return parts.join(',');
}

// The stored comma-separated list as the requests send it: nothing for an
// empty text, otherwise every part, empty ones included.
QJsonArray splitList(const QString& list)
{
    // Example: "a,,b" gives ["a", "", "b"]. The empty check matters because splitting "" would
    // give [""] rather than [].
    return list.isEmpty() ? QJsonArray() : QJsonArray::fromStringList(list.split(','));
}

// Applies the discovery settings of an "Auto" or "Manual" request to the
// group; true when a stored value changed.
bool applyDiscoverySettings(SourceGroup& group, const QString& type, const QJsonObject& req)
{
    // All three values are compared before any is written, so a request that repeats the stored
    // settings returns false and modifySourceList keeps the finder. Missing keys read as false or
    // empty.
    if (type == kAuto) {
        const bool enable = req.value("discovery_enable").toBool(false);
        const QString ip = req.value("discovery_ip").toString();
        const QString list = autoGroupList(req.value("group"));
        if (group.auto_groups == list && group.server_enable == enable && group.server_ip == ip)
            return false;
        group.auto_groups = list;
        group.server_enable = enable;
        group.server_ip = ip;
        return true;
    }
    // Only the manual fields change; the automatic settings of the group stay as stored.
    if (type == kManual) {
        const QString list = manualList(req.value("group"));
        const QString ips = manualList(req.value("ip"));
        if (group.manual_groups == list && group.manual_ips == ips)
            return false;
        group.manual_groups = list;
        group.manual_ips = ips;
        return true;
    }
    return false;
}

// Whether a request carries the keys its discovery type needs.
bool hasDiscoveryKeys(const QString& type, const QJsonObject& req, bool groupMustBeArray)
{
    // An add needs "group" to be an array. A modify accepts any value, and a non-array then gives
    // an empty list. Types other than Auto and Manual need no keys.
    if (type == kAuto)
        return req.contains("group") && (!groupMustBeArray || req.value("group").isArray())
            && req.contains("discovery_enable") && req.contains("discovery_ip");
    if (type == kManual)
        return req.contains("group") && req.contains("ip");
    return true;
}

} // namespace

// Orders group ids by number, with a non-numeric id counting as 0. Example: "9" comes before "10",
// although as text "10" sorts first. Because the sort is stable, ids that compare equal keep their
// QMap text order.
bool compareSrcData(const QString& a, const QString& b)
{
    bool ok = false;
    qulonglong left = a.toULongLong(&ok);
    if (!ok)
        left = 0;
    qulonglong right = b.toULongLong(&ok);
    if (!ok)
        right = 0;
    return left < right;
}

SourceManager* SourceManager::instance()
{
    // Made on the first call and destroyed at process exit, where the destructor checks that the
    // loop has stopped.
    static SourceManager manager;
    return &manager;
}

// Seeds group "1" as automatic discovery in the "public" group. A stored entry with id "1" that
// read() loads replaces its settings.
SourceManager::SourceManager()
{
    setObjectName("source discovery");
    SourceGroup& group = groups[QStringLiteral("1")];
    group.name = QStringLiteral("auto-discovery");
    group.disc_type = kAuto;
    group.auto_groups = QStringLiteral("public");
    groupNames.insert(QStringLiteral("1"), group.name);
}

SourceManager::~SourceManager()
{
    // A loop still running would go on into members that are about to go:
    // the process ends here instead.
    if (!destroyThread())
        ProcessExit::finish(1);
}

// --- Discovery ----------------------------------------------------------------

void SourceManager::announceUpdate(const QString& type, const QString& srcName, const QString& address,
    const QString& web_url, const QString& talk_url, bool support_ptz, bool support_kvm, bool pvw, bool pgm)
{
    // Goes through runOnThreadOf with this object. Every caller shown calls it after tableLock is
    // released.
    runOnThreadOf(this,
        [=] { emit sourceUpdated(type, srcName, address, web_url, talk_url, support_ptz, support_kvm, pvw, pgm); });
}

void SourceManager::startDiscover()
{
    // Cleared before start so a restart after stopDiscover runs passes; run() returns at once
    // while the flag is set.
    stopRequested = false;
    start(QThread::InheritPriority);
}

void SourceManager::stopDiscover()
{
    destroyThread();
    stopSaves();
}

bool SourceManager::stopSaves()
{
    return saves.stopAtShutdown();
}

bool SourceManager::destroyThread()
{
    // run() has no event loop and ends only through stopRequested, so the pass in progress
    // finishes first. If the wait fails, finders and connections are left alone because the loop
    // may still use them.
    if (isRunning()) {
        stopRequested = true;
        quit();
        if (!ProcessExit::waitForThread(*this))
            return false;
    }
    // The finders and connections are collected under the lock and handled after it is released.
    std::vector<NDIlib_find_instance_t> finders;
    std::vector<std::shared_ptr<MediaConnection>> connections;
    {
        Lock lock(tableLock);
        for (auto& [id, group] : groups) {
            if (group.finder)
                finders.push_back(group.finder);
            group.finder = nullptr;
        }
        for (auto& [name, entry] : sourceTable) {
            if (entry.connection)
                connections.push_back(std::move(entry.connection));
        }
    }
    for (NDIlib_find_instance_t finder : finders)
        NDIlib_find_destroy(finder);
    // Outside the lock: stopping joins the connection's threads, which may
    // be waiting for the lock to report capabilities.
    for (auto& connection : connections) {
        // Only this list still holds the connection, so it is stopped here. A connection that
        // consumers still share keeps playing until their last share goes.
        if (connection.use_count() == 1)
            connection->stopPlay();
        connection.reset();
    }
    return true;
}

void SourceManager::forceRefresh()
{
    // The next pass takes this flag, destroys every finder and marks each group stale, so all
    // finders are made again.
    Lock lock(tableLock);
    refreshRequested = true;
}

std::shared_ptr<MediaConnection> SourceManager::getConnection(const QString& name)
{
    Lock lock(tableLock, std::defer_lock);
    // A timeout and an unknown name both give null, and the caller cannot tell them apart.
    if (!lock.try_lock_until(std::chrono::steady_clock::now() + kConnectionLockWait))
        return nullptr;
    const auto it = sourceTable.find(name);
    return it == sourceTable.end() ? nullptr : it->second.connection;
}

void SourceManager::updateCapabilities(const QString& name, int bw)
{
    // Connected with Qt::DirectConnection, so this runs on the thread of whichever connection
    // emitted updateCapabilities.
    Lock lock(tableLock);
    const auto it = sourceTable.find(name);
    if (it == sourceTable.end() || !it->second.connection)
        return;
    const auto fresh = it->second.connection->getCapabilities(MediaConnection::BandWidth_t(bw));
    if (!fresh)
        return;
    Media_capabilities_t& held = it->second.capabilities;
    // Only these fields decide whether listeners hear of a change. The rest of the stored
    // capabilities are replaced without an announcement.
    const bool changed = held.type != fresh->type || held.web_url != fresh->web_url || held.talk_url != fresh->talk_url
        || held.support_ptz != fresh->support_ptz || held.support_kvm != fresh->support_kvm || held.pvw != fresh->pvw
        || held.pgm != fresh->pgm;
    held = *fresh;
    if (!changed)
        return;
    // Copied before unlocking, because once the lock is free ageSources may erase the entry.
    const Media_capabilities_t now = held;
    const QString address = it->second.address;
    lock.unlock();
    announceUpdate(QString::fromStdString(now.type), name, address, QString::fromStdString(now.web_url),
        QString::fromStdString(now.talk_url), now.support_ptz, now.support_kvm, now.pvw, now.pgm);
}

void SourceManager::run()
{
    // A stop requested before the thread began skips even the first pass.
    if (stopRequested)
        return;
    do {
        discoveryPass();
    } while (!stopRequested);
}

std::shared_ptr<MediaConnection> SourceManager::makeConnection()
{
    return std::make_shared<NDIConnection>();
}

void SourceManager::discoveryPass()
{
    // Phases of a pass: snapshot the group ids (dropping every finder if a refresh was asked),
    // then poll each group or rebuild its finder, then connect what was found, then age out what
    // is gone.
    QStringList ids;
    std::vector<NDIlib_find_instance_t> dropped;
    {
        Lock lock(tableLock);
        const bool refresh = refreshRequested.exchange(false);
        for (auto& [id, group] : groups) {
            ids << id;
            if (refresh && group.finder) {
                dropped.push_back(group.finder);
                group.finder = nullptr;
                group.finderStale = true;
            }
        }
    }
    for (NDIlib_find_instance_t finder : dropped)
        NDIlib_find_destroy(finder);

    for (const QString& id : ids) {
        // Only this thread erases groups, so the node stays valid after the
        // lock is released; its finder is this thread's alone.
        SourceGroup* group = nullptr;
        bool stale = false;
        {
            Lock lock(tableLock);
            const auto it = groups.find(id);
            if (it == groups.end())
                continue;
            if (it->second.removed) {
                NDIlib_find_instance_t finder = it->second.finder;
                groups.erase(it);
                lock.unlock();
                if (finder)
                    NDIlib_find_destroy(finder);
                continue;
            }
            group = &it->second;
            stale = group->finderStale;
        }
        // A stale group, or one without a finder, gets a new finder. The new finder is polled with
        // fresh set, so its first list is read even when the wait reports no change.
        if (!stale && group->finder) {
            pollGroup(*group);
        } else if (makeFinder(*group)) {
            pollGroup(*group, true);
        } else {
            qWarning() << "ERROR: Fail to create NDI finder!";
            QThread::msleep(kRetryPauseMs);
        }
    }
    // Without this pause a pass with no groups would repeat at once.
    if (ids.isEmpty())
        QThread::msleep(kIdlePassMs);

    connectFoundSources();
    ageSources();
}

bool SourceManager::makeFinder(SourceGroup& group)
{
    // Runs only on the discovery thread, which alone owns the group's finder while the loop runs.
    if (group.finder) {
        NDIlib_find_destroy(group.finder);
        group.finder = nullptr;
    }
    // The settings are copied under the lock into byte arrays that outlive the create call; the
    // create itself runs unlocked.
    QByteArray groupList, extraIps, config;
    QString name;
    {
        Lock lock(tableLock);
        // Cleared before the settings are read: a change made while the
        // finder is being made marks it stale again.
        group.finderStale = false;
        name = group.name;
        const bool automatic = group.disc_type == kAuto;
        groupList = (automatic ? group.auto_groups : group.manual_groups).toUtf8();
        // A group with an empty list searches the "public" group.
        if (groupList.isEmpty())
            groupList = "public";
        // Manual groups pass their addresses as extra IPs. A discovery server from the server
        // fields, for any type, goes in the config as
        // {"ndi":{"networks":{"discovery":<server_ip>}}}; otherwise the config is {"ndi":{}}.
        if (!automatic)
            extraIps = group.manual_ips.toUtf8();
        QJsonObject ndi;
        if (group.server_enable && !group.server_ip.isEmpty())
            ndi.insert("networks", QJsonObject { { "discovery", group.server_ip } });
        config = QJsonDocument(QJsonObject { { "ndi", ndi } }).toJson(QJsonDocument::Compact);
    }
    NDIlib_find_create_t settings;
    settings.show_local_sources = true;
    settings.p_groups = groupList.constData();
    settings.p_extra_ips = extraIps.isEmpty() ? nullptr : extraIps.constData();
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(&settings, config.constData());

    Lock lock(tableLock);
    if (!finder) {
        // Marked stale again so the next pass retries; the group keeps no finder meanwhile.
        group.finderStale = true;
        return false;
    }
    group.finder = finder;
    // Every source has to be listed again by some group before it counts
    // as present; those that are not age out.
    for (auto& [sourceName, entry] : sourceTable)
        entry.present = false;
    qDebug() << "------------------------create new find instance " << name;
    return true;
}

void SourceManager::pollGroup(SourceGroup& group, bool fresh)
{
    // Without a reported change the previous list stands. The fresh flag forces the read for a
    // finder just made.
    if (!NDIlib_find_wait_for_sources(group.finder, kFinderWaitMs) && !fresh)
        return;
    uint32_t count = 0;
    const NDIlib_source_t* list = NDIlib_find_get_current_sources(group.finder, &count);

    Lock lock(tableLock);
    // Removed while the finder waited: it lists nothing any more.
    if (group.removed)
        return;
    // Rebuilt from the finder's full current list, so names the finder dropped leave the group
    // here.
    group.foundSources.clear();
    for (uint32_t i = 0; list && i < count; ++i) {
        const QString name = text(list[i].p_ndi_name);
        const QString address = text(list[i].p_url_address);
        // The host part of the finder's "host:port" address.
        const QString ip = address.section(':', 0, 0);
        const int64_t now = monotonicMs();
        // A manual group accepts the addresses its list mentions (a plain
        // text search over the comma-separated list).
        if (group.disc_type != kAuto && !group.manual_ips.contains(ip))
            continue;
        // foundSources was just cleared, so held is non-empty only when the same name appears
        // twice in this list. The second address then counts as an address change.
        const QString held = group.foundSources.value(name);
        group.foundSources.insert(name, address);
        if (!held.isEmpty())
            group.lastAddressChangeMs = now;
        // Every group that lists this name takes the new address. A group whose non-empty old
        // address changed is stamped, which delays setSource for its sources in
        // connectFoundSources.
        for (auto& [id, other] : groups) {
            const auto found = other.foundSources.find(name);
            if (found == other.foundSources.end() || found.value() == address)
                continue;
            const QString old = found.value();
            found.value() = address;
            if (!old.isEmpty())
                other.lastAddressChangeMs = now;
            qDebug() << "SourceManager::modifySourceList : " << other.name << name << " " << address;
        }
    }
}

void SourceManager::connectFoundSources()
{
    // A snapshot, so connections are made and setSource runs without tableLock held.
    struct Found {
        QString name;
        QString address;
        int64_t lastAddressChangeMs;
    };
    std::vector<Found> found;
    {
        Lock lock(tableLock);
        for (const auto& [id, group] : groups) {
            for (auto it = group.foundSources.cbegin(); it != group.foundSources.cend(); ++it)
                found.push_back({ it.key(), it.value(), group.lastAddressChangeMs });
        }
    }
    // A name listed by several groups appears once per group and goes through this body each time.
    for (const Found& source : found) {
        std::shared_ptr<MediaConnection> connection;
        {
            Lock lock(tableLock);
            const auto it = sourceTable.find(source.name);
            if (it != sourceTable.end())
                connection = it->second.connection;
        }
        if (!connection) {
            // Only the discovery thread makes connections, so between the look-up and the insert
            // no second connection for the name appears.
            connection = makeConnection();
            connect(connection.get(), &MediaConnection::updateCapabilities, this, &SourceManager::updateCapabilities,
                Qt::DirectConnection);
            {
                // Listed from here on, so it comes with its address at once.
                Lock lock(tableLock);
                SourceEntry& entry = sourceTable[source.name];
                entry.connection = connection;
                entry.name = source.name;
                entry.address = source.address;
            }
            // Only once it is listed: a mixer that registers after this
            // look-up finds the connection in the table itself.
            connection->setRegisteredSinks(source.name);
        }
        const int64_t now = monotonicMs();
        // A source whose group saw an address change waits kAddressSettleMs before setSource runs;
        // 0 means the group never saw one. Otherwise setSource runs on every pass for every listed
        // name.
        if (source.lastAddressChangeMs == 0 || now - source.lastAddressChangeMs >= kAddressSettleMs)
            connection->setSource(MediaConnection::BandWidthBoth, source.name, source.address);

        Lock lock(tableLock);
        // The entry was inserted above or earlier and only this thread erases entries, so this
        // finds it. Only an entry with a connection is marked present and seen.
        SourceEntry& entry = sourceTable[source.name];
        if (entry.connection) {
            entry.present = true;
            entry.lastSeenMs = now;
        }
        entry.name = source.name;
        entry.address = source.address;
    }
}

void SourceManager::ageSources()
{
    std::vector<std::pair<QString, std::shared_ptr<MediaConnection>>> gone;
    {
        Lock lock(tableLock);
        for (auto it = sourceTable.begin(); it != sourceTable.end();) {
            const SourceEntry& entry = it->second;
            const int64_t now = monotonicMs();
            // present is cleared for every source each time any finder is made, so after a refresh
            // a source must be listed again within kAgeOutMs of its last sighting or it goes.
            if (!entry.present && uint64_t(now - entry.lastSeenMs) >= uint64_t(kAgeOutMs)) {
                gone.emplace_back(it->first, std::move(it->second.connection));
                it = sourceTable.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: the last share of a connection joins its threads,
    // which may be waiting for the lock to report capabilities.
    for (auto& [name, connection] : gone) {
        // Both streams get an empty name and address before this share is dropped.
        if (connection)
            connection->setSource(MediaConnection::BandWidthBoth, QString(), QString());
        connection.reset();
        // The type "none" tells listeners that the source has left.
        announceUpdate(QStringLiteral("none"), name, QString(), QString(), QString(), false, false, false, false);
    }
}

// --- Source groups and the sources file ----------------------------------------

void SourceManager::load()
{
    bool ok = false;
    const QJsonObject stored = JsonFile::load(sourcesFile(), &ok);
    // A failed load keeps the seeded group.
    if (ok)
        read(stored);
    qDebug() << "SourceManager::load() done.";
}

void SourceManager::read(const QJsonObject& obj)
{
    // Nothing is read without a "data" array, and entries without a disc_id are skipped.
    const QJsonValue data = obj.value("data");
    if (!data.isArray())
        return;
    Lock lock(tableLock);
    const QJsonArray entries = data.toArray();
    for (const QJsonValue& element : entries) {
        const QJsonObject stored = element.toObject();
        const QString id = stored.value("disc_id").toString();
        if (id.isEmpty())
            continue;
        // Tracks the highest numeric id, so that ids made by addSourceList do not reuse stored
        // ones; a non-numeric id counts as 0.
        lastDiscId = std::max(lastDiscId, id.toInt());
        // Loaded groups have no finder yet, so the next pass makes one for each.
        SourceGroup& group = groups[id];
        group.name = stored.value("name").toString();
        group.disc_type = stored.value("disc_type").toString();
        group.auto_groups = stored.value("auto_groups").toString();
        group.server_enable = stored.value("server_enable").toBool(false);
        group.server_ip = stored.value("server_ip").toString();
        group.manual_groups = stored.value("manual_groups").toString();
        group.manual_ips = stored.value("manual_ips").toString();
        groupNames.insert(id, group.name);
    }
}

void SourceManager::write(QJsonObject& obj)
{
    QJsonArray data;
    Lock lock(tableLock);
    for (const auto& [id, group] : groups) {
        // A removed group waits for the loop to erase it, but it is no longer written to the file.
        if (group.removed)
            continue;
        data.append(QJsonObject {
            { "disc_id", id },
            { "name", group.name },
            { "disc_type", group.disc_type },
            { "auto_groups", group.auto_groups },
            { "server_enable", group.server_enable },
            { "server_ip", group.server_ip },
            { "manual_groups", group.manual_groups },
            { "manual_ips", group.manual_ips },
        });
    }
    obj.insert("data", data);
}

void SourceManager::onSourceListChanged()
{
    writeSourcesFile(sourcesFile());
}

bool SourceManager::writeSourcesFile(const QString& file)
{
    QJsonObject obj;
    write(obj);
    QString error;
    if (JsonFile::save(file, obj, &error))
        return true;
    qWarning() << "SourceManager: cannot write the sources file:" << error;
    return false;
}

void SourceManager::saveLater()
{
    const QString file = sourcesFile();
    // The lambda writes the file by calling write(), which reads the groups under tableLock at
    // that moment. stopSaves settles pending writes at shutdown.
    saves.mark(file, [this, file] { return writeSourcesFile(file); });
}

SourceGroup* SourceManager::liveGroup(const QString& disc_id)
{
    // A removed group waits for the discovery loop to erase it; to
    // requests it is gone already.
    const auto it = groups.find(disc_id);
    return it == groups.end() || it->second.removed ? nullptr : &it->second;
}

bool SourceManager::addSourceList(const QJsonObject& req, QString& error)
{
    if (!req.contains("disc_name") || !req.contains("disc_type"))
        return false;
    Lock lock(tableLock);
    // The number is used up even when the add fails below.
    const QString id = QString::number(++lastDiscId);
    const QString name = req.value("disc_name").toString();
    const QString type = req.value("disc_type").toString();
    // Names must be unique among live groups; removeSourceList frees a name at once.
    if (std::find(groupNames.cbegin(), groupNames.cend(), name) != groupNames.cend()) {
        error = QStringLiteral("discovery.nameError");
        return false;
    }
    // Missing keys give false with no error text, and the id taken above stays used.
    if (!hasDiscoveryKeys(type, req, true))
        return false;
    groupNames.insert(id, name);
    SourceGroup& group = groups[id];
    group.name = name;
    group.disc_type = type;
    applyDiscoverySettings(group, type, req);
    // Each pass reads the ids afresh, so the next pass sees this group and makes its finder.
    group.finderStale = true;
    lock.unlock();
    saveLater();
    return true;
}

bool SourceManager::modifySourceList(const QJsonObject& req, QString& error)
{
    if (!req.contains("disc_id") || !req.contains("disc_name") || !req.contains("disc_type"))
        return false;
    const QString id = req.value("disc_id").toString();
    const QString name = req.value("disc_name").toString();
    const QString type = req.value("disc_type").toString();
    Lock lock(tableLock);
    const auto current = groupNames.constFind(id);
    // Keeping the current name, or giving an unknown id, skips the name check. An unknown id then
    // fails at liveGroup.
    if (current != groupNames.cend() && current.value() != name
        && std::find(groupNames.cbegin(), groupNames.cend(), name) != groupNames.cend()) {
        error = QStringLiteral("discovery.nameError");
        return false;
    }
    SourceGroup* group = liveGroup(id);
    if (!group || !hasDiscoveryKeys(type, req, false))
        return false;
    groupNames.insert(id, name);
    group->name = name;
    // A change of type alone is enough to rebuild the finder.
    bool changed = group->disc_type != type;
    group->disc_type = type;
    changed = applyDiscoverySettings(*group, type, req) || changed;
    // A new name alone keeps the finder.
    if (changed)
        group->finderStale = true;
    lock.unlock();
    saveLater();
    return true;
}

bool SourceManager::removeSourceList(const QJsonObject& req)
{
    if (!req.contains("disc_id"))
        return false;
    const QString id = req.value("disc_id").toString();
    Lock lock(tableLock);
    SourceGroup* group = liveGroup(id);
    if (!group)
        return false;
    // Cleared so the group's sources drop out of the list at once; the loop erases the group and
    // destroys its finder on a later pass.
    group->foundSources.clear();
    group->removed = true;
    groupNames.remove(id);
    lock.unlock();
    saveLater();
    return true;
}

QJsonObject SourceManager::getSourceList(const QJsonObject& req)
{
    if (!req.contains("disc_id"))
        return apireply::error();
    const QString id = req.value("disc_id").toString();
    Lock lock(tableLock);
    const SourceGroup* group = liveGroup(id);
    // An unknown or removed id answers ok with an empty payload, not an error.
    if (!group)
        return apireply::ok("");
    QJsonObject data {
        { "disc_id", id },
        { "disc_name", group->name },
        { "disc_type", group->disc_type },
    };
    if (group->disc_type == kAuto) {
        data.insert("group", splitList(group->auto_groups));
        data.insert("discovery_enable", group->server_enable);
        data.insert("discovery_ip", group->server_ip);
    } else if (group->disc_type == kManual) {
        data.insert("group", splitList(group->manual_groups));
        data.insert("ip", splitList(group->manual_ips));
    }
    return apireply::ok(data);
}

QJsonObject SourceManager::sourcesToJson()
{
    Lock lock(tableLock);
    // groups still holds removed groups, so a manager whose only groups are removed answers ok
    // with an empty array.
    if (groups.empty())
        return apireply::error();
    // Only live groups, sorted by numeric id through compareSrcData.
    QStringList ids = groupNames.keys();
    std::stable_sort(ids.begin(), ids.end(), compareSrcData);
    QJsonArray data;
    for (const QString& id : ids) {
        const SourceGroup* group = liveGroup(id);
        if (!group)
            continue;
        QJsonArray sources;
        for (auto it = group->foundSources.cbegin(); it != group->foundSources.cend(); ++it) {
            // A found name enters sourceTable in connectFoundSources, later in the same pass, and
            // is left out until it is there.
            const auto entry = sourceTable.find(it.key());
            if (entry == sourceTable.end())
                continue;
            sources.append(QJsonObject {
                { "id", it.key() },
                { "name", it.key() },
                { "ip", entry->second.address },
                { "url", QString::fromStdString(entry->second.capabilities.web_url) },
            });
        }
        data.append(QJsonObject { { "disc_id", id }, { "disc_name", group->name }, { "sources", sources } });
    }
    return apireply::ok(data);
}
