/*
 * Keeps, per program id and source name, one SourceContent in a two-level QMap guarded by a single
 * recursive lock. load() and save() move only each entry's mix type, label and default flag to and
 * from a JSON file; user ids and audio sinks live only in memory. The setters create an entry on
 * demand through operator[], then call settle(), which erases the entry (and an emptied program)
 * once it holds nothing, and routes stored changes through saveChange() to the save callback or to
 * an immediate save(). The map-touching methods lock registry_mutex; find() and settle() expect it
 * already held.
 */
#include "GlobalData.h"

#include "base/BusIds.h"
#include "base/CallerScope.h"

#include "AudioMixSink.h"
#include "base/Globals.h"
#include "base/JsonFile.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>

#include <iterator>

namespace {

// The file gets this key only when the flag is true, so a missing key reads back as false.
const QLatin1String kPatternDefault("pattern_default");

// Nothing that the file keeps: such an entry reads back as no entry.
bool storesNothing(const SourceContent& entry)
{
    // The default flag alone does not count: an entry with empty mix type and label is neither
    // written nor loaded.
    return entry.mix_type.isEmpty() && entry.pattern_name.isEmpty();
}

// Used after every removal path to decide whether the entry can be erased from the map.
bool holdsNothing(const SourceContent& entry)
{
    return storesNothing(entry) && entry.src_ids.isEmpty() && !entry.pvw_sink && !entry.pgm_sink;
}

} // namespace

GlobalData* GlobalData::instance()
{
    // A function-local static: built once on the first call, safely even under concurrent first
    // calls, and destroyed at process exit.
    static GlobalData registry;
    return &registry;
}

QString GlobalData::filePath()
{
    return g_savePath + "/source_contents.json";
}

GlobalData::SourceMap GlobalData::initSourceMap()
{
    return {};
}

const SourceContent* GlobalData::find(const QString& pro_id, const QString& source) const
{
    // Returns a pointer into the map, valid only while the caller keeps the lock and nothing
    // erases the entry.
    if (pro_id.isEmpty() || source.isEmpty())
        return nullptr;
    const auto program = source_map.constFind(pro_id);
    if (program == source_map.constEnd())
        return nullptr;
    const auto entry = program->constFind(source);
    return entry == program->constEnd() ? nullptr : &entry.value();
}

void GlobalData::load()
{
    QMutexLocker lock(&registry_mutex);
    // Starts from an empty map, so sinks and user ids held before are dropped, not merged.
    source_map = initSourceMap();
    const QJsonObject root = JsonFile::load(filePath());
    const QJsonValue data = root.value("data");
    if (!data.isArray())
        return;
    const QJsonArray programs = data.toArray();
    for (const QJsonValue& programValue : programs) {
        const QJsonObject program = programValue.toObject();
        // Records without a pro_id, or whose sources is not an array, are skipped without touching
        // the map.
        if (!program.contains("pro_id") || !program.value("sources").isArray())
            continue;
        const QString pro_id = program.value("pro_id").toString();
        const QJsonArray sources = program.value("sources").toArray();
        if (pro_id.isEmpty() || sources.isEmpty())
            continue;
        // A later record of the same program replaces an earlier one.
        QMap<QString, SourceContent>& entries = source_map[pro_id];
        entries.clear();
        for (const QJsonValue& sourceValue : sources) {
            const QJsonObject s = sourceValue.toObject();
            // A source record lacking any of the three keys is ignored; the other sources of the
            // program still load.
            if (!s.contains("source") || !s.contains("mix_type") || !s.contains("pattern_name"))
                continue;
            SourceContent read;
            read.mix_type = s.value("mix_type").toString();
            read.pattern_name = s.value("pattern_name").toString();
            // Files written before default labels were told apart hold them
            // as labels someone set.
            read.pattern_default = s.value(kPatternDefault).toBool(false);
            const QString source = s.value("source").toString();
            // For example, a record {cam1, "a", "x"} followed by {cam1, "", ""} in the same
            // program leaves no cam1 entry.
            if (storesNothing(read))
                entries.remove(source);
            else
                entries.insert(source, read);
        }
        // A program whose records all held nothing, or were skipped, does not stay as an empty
        // map.
        if (entries.isEmpty())
            source_map.remove(pro_id);
    }
}

void GlobalData::setSaveRequest(std::function<void()> request)
{
    QMutexLocker lock(&registry_mutex);
    save_request = std::move(request);
}

bool GlobalData::save()
{
    QJsonArray data;
    // The JSON is built under the lock so it is one consistent snapshot of the map.
    QMutexLocker lock(&registry_mutex);
    for (auto program = source_map.constBegin(); program != source_map.constEnd(); ++program) {
        QJsonArray sources;
        for (auto entry = program->constBegin(); entry != program->constEnd(); ++entry) {
            // Entries whose only content is user ids or sinks produce no record.
            if (storesNothing(*entry))
                continue; // only users or sinks, which a restart does not keep
            QJsonObject stored {
                { "source", entry.key() },
                { "mix_type", entry->mix_type },
                { "pattern_name", entry->pattern_name },
            };
            // A label someone set is written without the key at all.
            if (entry->pattern_default)
                stored.insert(kPatternDefault, true);
            sources.append(stored);
        }
        if (!sources.isEmpty())
            data.append(QJsonObject { { "pro_id", program.key() }, { "sources", sources } });
    }
    // A saver's write need not hold up the audio threads' sink lookups.
    lock.unlock();
    return JsonFile::save(filePath(), QJsonObject { { "data", data } });
}

void GlobalData::saveChange()
{
    // Called from settle() and the forget methods while they hold the lock: the callback, or
    // save() relocking the recursive mutex, runs on that same thread.
    if (save_request)
        save_request();
    else
        save();
}

void GlobalData::settle(const QString& pro_id, const QString& source, bool stored)
{
    // Looks up with find() rather than operator[], so settle() never creates an entry it would
    // then have to remove.
    const auto program = source_map.find(pro_id);
    if (program != source_map.end()) {
        const auto entry = program->find(source);
        if (entry != program->end() && holdsNothing(*entry))
            program->erase(entry);
        if (program->isEmpty())
            source_map.erase(program);
    }
    if (stored)
        saveChange();
}

QString GlobalData::storedText(const QString& pro_id, const QString& source, QString SourceContent::*field) const
{
    QMutexLocker lock(&registry_mutex);
    const SourceContent* entry = find(pro_id, source);
    return entry ? entry->*field : QString();
}

bool GlobalData::setAudioMixType(const QString& pro_id, const QString& source, const QString& type)
{
    if (pro_id.isEmpty() || source.isEmpty())
        return false;
    QMutexLocker lock(&registry_mutex);
    // Creates the entry when missing; with an empty type it is erased again by settle() and
    // nothing is written, yet the call still returns true.
    SourceContent& entry = source_map[pro_id][source];
    const bool changed = entry.mix_type != type;
    entry.mix_type = type;
    settle(pro_id, source, changed);
    return true;
}

QString GlobalData::getAudioMixType(const QString& pro_id, const QString& source) const
{
    return storedText(pro_id, source, &SourceContent::mix_type);
}

bool GlobalData::setPatternName(const QString& pro_id, const QString& source, const QString& name)
{
    if (pro_id.isEmpty() || source.isEmpty())
        return false;
    QMutexLocker lock(&registry_mutex);
    SourceContent& entry = source_map[pro_id][source];
    // A default label turned into a set one counts as a change even when the text is the same,
    // since the flag is stored.
    const bool changed = entry.pattern_name != name || entry.pattern_default;
    entry.pattern_name = name;
    entry.pattern_default = false;
    settle(pro_id, source, changed);
    return true;
}

QString GlobalData::getPatternName(const QString& pro_id, const QString& source) const
{
    return storedText(pro_id, source, &SourceContent::pattern_name);
}

QString GlobalData::patternNameOr(
    const QString& pro_id, const QString& source, const QString& defaultName, LabelUse use)
{
    if (pro_id.isEmpty() || source.isEmpty())
        return defaultName;
    // Only a caller without a login can name sources at will: the label a
    // position gives a source put there for one is kept while it is shown.
    // A source put on a position for anyone else (an operator, the program's
    // own start) keeps the label it gets for good, as it always did, and so
    // does one a stranger put there first once an operator puts it on a
    // position too. Reading puts nothing anywhere: an operator's read or a
    // push built for one shows a stranger's name and keeps nothing for good.
    const CallerScope::Caller* caller = CallerScope::current();
    const bool placed = use == LabelUse::Placement;
    // With no caller scope at all the source is not treated as a stranger's.
    const bool stranger = caller && caller->stranger;
    QMutexLocker lock(&registry_mutex);
    SourceContent& entry = source_map[pro_id][source];
    if (entry.pattern_name.isEmpty()) {
        entry.pattern_name = defaultName;
        // Worked cases: Read gives true; Placement by a stranger gives true; Placement with a
        // logged-in caller, or with no caller, gives false, so the label is kept for good.
        entry.pattern_default = !placed || stranger;
        settle(pro_id, source, true);
        return defaultName;
    }
    // Unlike the first assignment, promotion needs a caller to be present; a Placement with no
    // caller leaves a default label as it is.
    if (entry.pattern_default && placed && caller && !stranger) {
        entry.pattern_default = false;
        settle(pro_id, source, true);
    }
    return entry.pattern_name;
}

void GlobalData::forgetDefaultNames(const QString& pro_id, const QSet<QString>& shown)
{
    QMutexLocker lock(&registry_mutex);
    const auto program = source_map.find(pro_id);
    if (program == source_map.end())
        return;
    bool changed = false;
    for (auto entry = program->begin(); entry != program->end();) {
        // Only default labels of unshown sources are cleared; labels someone set stay.
        if (entry->pattern_default && !shown.contains(entry.key())) {
            entry->pattern_name.clear();
            entry->pattern_default = false;
            changed = true;
        }
        // Every entry is checked, not just cleared ones, so entries already holding nothing go
        // too; erase returns the next position.
        entry = holdsNothing(*entry) ? program->erase(entry) : std::next(entry);
    }
    if (program->isEmpty())
        source_map.erase(program);
    if (changed)
        saveChange();
}

void GlobalData::forgetPrograms(const std::function<bool(const QString& pro_id)>& gone)
{
    QMutexLocker lock(&registry_mutex);
    bool changed = false;
    for (auto program = source_map.begin(); program != source_map.end();) {
        if (!gone(program.key())) {
            ++program;
            continue;
        }
        for (auto entry = program->begin(); entry != program->end();) {
            // Measured before clearing: a save is needed only when something stored was present.
            changed = changed || !storesNothing(*entry);
            entry->mix_type.clear();
            entry->pattern_name.clear();
            entry->pattern_default = false;
            entry = holdsNothing(*entry) ? program->erase(entry) : std::next(entry);
        }
        // Programs still holding users or sinks stay in the map with cleared stored values.
        program = program->isEmpty() ? source_map.erase(program) : std::next(program);
    }
    if (changed)
        saveChange();
}

bool GlobalData::setAudioSink(
    const QString& pro_id, const QString& source, const QString& bus, std::shared_ptr<AudioMixSink> sink)
{
    if (pro_id.isEmpty() || source.isEmpty() || bus.isEmpty())
        return false;
    QMutexLocker lock(&registry_mutex);
    // A bus that is neither exact id is ignored, yet the call still reports true.
    if (bus == BusId::pvw())
        source_map[pro_id][source].pvw_sink = std::move(sink);
    else if (bus == BusId::pgm())
        source_map[pro_id][source].pgm_sink = std::move(sink);
    return true;
}

bool GlobalData::removeAudioSink(const QString& pro_id, const QString& source, const QString& bus)
{
    if (pro_id.isEmpty() || source.isEmpty() || bus.isEmpty())
        return false;
    QMutexLocker lock(&registry_mutex);
    auto program = source_map.find(pro_id);
    // An absent program or source is already without a sink, so this counts as success.
    if (program == source_map.end())
        return true;
    auto entry = program->find(source);
    if (entry == program->end())
        return true;
    if (bus == BusId::pvw())
        entry->pvw_sink.reset();
    else if (bus == BusId::pgm())
        entry->pgm_sink.reset();
    // Sinks are not stored, so releasing one never writes the file, only possibly erases the
    // entry.
    settle(pro_id, source, false);
    return true;
}

std::shared_ptr<AudioMixSink> GlobalData::getAudioSink(
    const QString& pro_id, const QString& source, const QString& bus) const
{
    QMutexLocker lock(&registry_mutex);
    const SourceContent* entry = find(pro_id, source);
    if (!entry)
        return nullptr;
    if (bus == BusId::pvw())
        return entry->pvw_sink;
    if (bus == BusId::pgm())
        return entry->pgm_sink;
    return nullptr;
}

QList<QPair<QString, QString>> GlobalData::audioSinkHolders(const QString& source) const
{
    QList<QPair<QString, QString>> holders;
    QMutexLocker lock(&registry_mutex);
    for (auto program = source_map.cbegin(); program != source_map.cend(); ++program) {
        // Checks the same source name in each program, collecting at most two holders per program.
        const auto entry = program->constFind(source);
        if (entry == program->cend())
            continue;
        if (entry->pvw_sink)
            holders.append({ program.key(), BusId::pvw() });
        if (entry->pgm_sink)
            holders.append({ program.key(), BusId::pgm() });
    }
    return holders;
}

bool GlobalData::setSrcId(const QString& pro_id, const QString& source, const QString& id)
{
    if (pro_id.isEmpty() || source.isEmpty() || id.isEmpty())
        return false;
    QMutexLocker lock(&registry_mutex);
    QStringList& ids = source_map[pro_id][source].src_ids;
    // Adding an id already present changes nothing, so each user counts once in getSrcCount.
    if (!ids.contains(id))
        ids.append(id);
    return true;
}

bool GlobalData::removeSrcId(const QString& pro_id, const QString& source, const QString& id)
{
    if (pro_id.isEmpty() || source.isEmpty() || id.isEmpty())
        return false;
    QMutexLocker lock(&registry_mutex);
    const auto program = source_map.find(pro_id);
    if (program == source_map.end())
        return true;
    const auto entry = program->find(source);
    if (entry != program->end())
        entry->src_ids.removeOne(id);
    // Runs even when the source was missing; settle() tolerates that and only drops an emptied
    // program.
    settle(pro_id, source, false);
    return true;
}

int GlobalData::getSrcCount(const QString& pro_id, const QString& source) const
{
    QMutexLocker lock(&registry_mutex);
    const SourceContent* entry = find(pro_id, source);
    return entry ? entry->src_ids.size() : 0;
}

void GlobalData::destroy()
{
    QMutexLocker lock(&registry_mutex);
    // Only releases sinks; entries stay in the map, since settle() is not called here.
    for (auto& program : source_map) {
        for (auto& entry : program) {
            entry.pvw_sink.reset();
            entry.pgm_sink.reset();
        }
    }
}
