// ProjectObject: the program record of "programs.json", the program folder
// with its window and preset files, and the change slots that say which
// files a change touched.
#include "ProjectObject.h"

#include "base/ApiReplies.h"
#include "base/BusIds.h"

#include "Preset.h"
#include "WindowObject.h"
#include "base/JsonFile.h"
#include "media/GlobalData.h"
#include "output/NdiOutputStream.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRecursiveMutex>
#include <QRegularExpression>

#include <algorithm>
#include <functional>

namespace {

QString windowFilePath(const QString& folder, const QString& win_id)
{
    return folder + "/windows/window_" + win_id + ".json";
}

// A window's network-output settings, kept beside its file.
QString ndiParamPath(const QString& folder, const QString& win_id)
{
    return folder + "/windows/" + NdiOutputStream::paramFileName(win_id);
}

// The files of one kind in a folder ("preset_*.json"), each with the id after
// the last "_" of its base name.
QList<QPair<QString, QString>> listIdFiles(const QString& folder, const QString& pattern)
{
    QList<QPair<QString, QString>> files;
    const QDir dir(folder);
    if (!dir.exists())
        return files;
    const QFileInfoList entries = dir.entryInfoList({ pattern }, QDir::Files, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString base = entry.fileName().section('.', 0, 0);
        if (!base.contains('_'))
            continue;
        files.append({ base.section('_', -1), entry.filePath() });
    }
    return files;
}

enum class StateRead { Read, Unreadable, Damaged };

// Reads a window or preset file. A window's file keeps its state under
// "data": one without it is as damaged as text that does not parse.
StateRead readStateFile(const QString& path, QJsonObject& object, bool window)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "[file] state file cannot be read, skipped:" << path << file.errorString();
        return StateRead::Unreadable;
    }
    file.close();
    bool parsed = false;
    object = JsonFile::load(path, &parsed);
    if (parsed && (!window || object.value("data").isObject()))
        return StateRead::Read;
    return StateRead::Damaged;
}

// A damaged file is kept aside and its object left out: loaded as an empty
// object it would be saved over the original, for good.
void setDamagedFileAside(const QString& path)
{
    qWarning() << "[file] state file damaged, its object is left out:" << path;
    JsonFile::setAside(path);
}

} // namespace

// ---- The program record ----------------------------------------------------

void ProjectObject::write(QJsonObject& record) const
{
    record.insert("pro_id", pro_id);
    record.insert("name", name);
    record.insert("status", status);
    record.insert("frameRate", frameRate);
    record.insert("width", width);
    record.insert("height", height);
    record.insert("index", index);
    record.insert("aspect", aspect);
    record.insert("take_time", take_time);
    record.insert("take_select", take_select);
    // The windows whose files a start reads, so that it can tell one whose
    // file is missing (an accepted add not built yet has its file too).
    QStringList ids = windows.keys() + reservedWindowFiles.keys();
    ids.sort();
    ids.removeDuplicates();
    record.insert("windows", QJsonArray::fromStringList(ids));
}

void ProjectObject::writeAccepted(QJsonObject& record) const
{
    write(record);
    QStringList ids { QString::number(lastWinId + 1), BusId::pgm(), BusId::pvw() };
    ids.sort();
    record.insert("windows", QJsonArray::fromStringList(ids));
}

bool ProjectObject::read(const QJsonObject& record)
{
    // Every member that is there is taken, so a record that lost a member
    // keeps its id and the rest of its values; only the missing ones keep
    // their current (at start: default) values.
    bool complete = true;
    const auto take = [&record, &complete](const char* key, const std::function<void(const QJsonValue&)>& store) {
        const QJsonValue value = record.value(QLatin1String(key));
        if (value.isUndefined())
            complete = false;
        else
            store(value);
    };
    take("pro_id", [this](const QJsonValue& v) { pro_id = v.toString(); });
    take("name", [this](const QJsonValue& v) { name = v.toString(); });
    take("status", [this](const QJsonValue& v) { status = v.toBool(); });
    take("frameRate", [this](const QJsonValue& v) { frameRate = v.toDouble(); });
    take("width", [this](const QJsonValue& v) { width = v.toDouble(); });
    take("height", [this](const QJsonValue& v) { height = v.toDouble(); });
    take("index", [this](const QJsonValue& v) { index = v.toInt(); });
    take("aspect", [this](const QJsonValue& v) { aspect = v.toDouble(); });
    // Seconds, never below 0: a take's length is read from it as is.
    take("take_time", [this](const QJsonValue& v) { take_time = std::max(v.toInt(), 0); });
    take("take_select", [this](const QJsonValue& v) { take_select = v.toInt(); });
    if (!complete)
        qDebug() << "ProjectObject read failed.";
    // Not required: a record written before windows were listed has none.
    // Only window ids: each names a file.
    listedWindows.clear();
    windowsListed = record.value("windows").isArray();
    const QJsonArray windows = record.value("windows").toArray();
    for (const QJsonValue& value : windows) {
        const QString win_id = value.toString();
        if (!win_id.isEmpty() && apireply::validWindowId(win_id))
            listedWindows.append(win_id);
    }

    applyBusParams();
    return complete;
}

// ---- The program folder ----------------------------------------------------

bool ProjectObject::load()
{
    for (const auto& file : listIdFiles(path + "/presets", "preset_*.json")) {
        const QString& layout_id = file.first;
        if (presets.contains(layout_id))
            continue;
        // A preset left out keeps its id: a new one must not take its place.
        lastPresetId = std::max(lastPresetId, layout_id.toInt());
        QJsonObject object;
        const StateRead read = readStateFile(file.second, object, false);
        if (read == StateRead::Damaged)
            setDamagedFileAside(file.second);
        if (read != StateRead::Read)
            continue;
        QSharedPointer<Preset> preset(new Preset);
        presets.insert(layout_id, preset);
        preset->readPresetFile(object);
        if (!preset->getLayoutName().isEmpty())
            presetNames.insert(layout_id, preset->getLayoutName());
    }

    for (const auto& file : listIdFiles(path + "/windows", "window_*.json")) {
        const QString& win_id = file.first;
        if (windows.contains(win_id))
            continue;
        if (!BusId::isBus(win_id))
            lastWinId = std::max(lastWinId, win_id.toInt());
        QJsonObject object;
        const StateRead read = readStateFile(file.second, object, true);
        if (read == StateRead::Damaged)
            setDamagedFileAside(file.second);
        if (read != StateRead::Read)
            continue;
        QSharedPointer<WindowObject> window = newWindow();
        windows.insert(win_id, window);
        window->read(object);
        windowNames.insert(win_id, window->getWinName());
        if (object.contains("angles"))
            window->readAngles(object.value("angles").toArray());
    }
    dropOrphanedNdiParams();
    // Left by a removal stopped before the buses were stored, or stored by
    // a build that kept them: the window's id may be given out again.
    const QStringList cleared = clearFromPositions([this](const QString& id) { return !windowStored(id); });
    for (const QString& win_id : cleared) {
        qWarning() << "[file] window" << win_id << "of program" << pro_id
                   << "was filled from a window that is gone: that position is forgotten";
        saveLater(StateFile::Window, win_id);
    }

    qDebug() << "ProjectObject load presets and windows.";
    return true;
}

QStringList ProjectObject::makeMissingWindows()
{
    QStringList made;
    // A program does not run without its two buses, and an operator has
    // nothing to work in without a window of their own.
    for (const QString& bus : { BusId::pvw(), BusId::pgm() }) {
        if (!windows.value(bus)) {
            makeBusWindow(bus);
            made.append(bus);
        }
    }
    // A window of its own is made afresh only where one was lost: the
    // record names one that did not come back (a stop during the add), or
    // names none at all (written before windows were listed, or read back
    // from the folder). One the operator removed is named no more.
    const QStringList ids = windows.keys();
    const bool ownLost = !windowsListed
        || std::any_of(listedWindows.cbegin(), listedWindows.cend(),
            [this](const QString& id) { return !BusId::isBus(id) && !windows.contains(id); });
    if (ownLost && std::all_of(ids.cbegin(), ids.cend(), BusId::isBus)) {
        makeMainWindow();
        made.append(currentWinId);
    }
    for (const QString& win_id : qAsConst(made)) {
        const QString win_name = windows.value(win_id)->getWinName();
        windowNames.insert(win_id, win_name);
        qWarning().noquote() << QString(
            "[file] window %1 \"%2\" of program %3 \"%4\" is missing: made afresh as an add makes it, stored in %5")
                                    .arg(win_id, win_name, pro_id, name, windowFilePath(path, win_id));
    }
    // Stored once all are made: a store tells the source registry what the
    // program shows.
    for (const QString& win_id : qAsConst(made))
        saveLater(StateFile::Window, win_id);

    // Any other window the program list names whose file is not there: the
    // program comes back without it, which nothing else would say.
    for (const QString& win_id : qAsConst(listedWindows)) {
        const QString file = windowFilePath(path, win_id);
        if (!windows.contains(win_id) && !QFileInfo::exists(file))
            qWarning().noquote() << QString(
                "[file] window %1 of program %2 \"%3\" is missing: its file %4 is not there")
                                        .arg(win_id, pro_id, name, file);
    }
    listedWindows.clear();
    return made;
}

QJsonObject ProjectObject::recordFromFolder(const QString& folder)
{
    for (const auto& file : listIdFiles(folder + "/windows", "window_*.json")) {
        bool parsed = false;
        const QJsonObject data = JsonFile::load(file.second, &parsed).value("data").toObject();
        if (!parsed || !data.value("pro_name").isString()
            || !apireply::validCanvas(
                data.value("width").toDouble(), data.value("height").toDouble(), data.value("frameRate").toDouble()))
            continue;
        QJsonObject record;
        record.insert("name", data.value("pro_name"));
        for (const char* key : { "width", "height", "frameRate", "index", "aspect" })
            record.insert(key, data.value(QLatin1String(key)));
        return record;
    }
    return {};
}

bool ProjectObject::save()
{
    QMutexLocker lock(modelLock);
    for (const QString& win_id : windows.keys())
        saveWindow(win_id);
    for (const QString& layout_id : presets.keys())
        savePreset(layout_id);
    qDebug() << "ProjectObject save presets and windows.";
    return true;
}

void ProjectObject::fileOf(const WindowObject& window, QJsonObject& object)
{
    window.write(object);
    object.insert("angles", window.writeAngles());
}

bool ProjectObject::windowFile(const QString& win_id, QJsonObject& object) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (window) {
        fileOf(*window, object);
        return true;
    }
    // An accepted add not built yet: its file lets a restart build it.
    const auto reserved = reservedWindowFiles.constFind(win_id);
    if (reserved == reservedWindowFiles.constEnd())
        return false;
    object = *reserved;
    return true;
}

bool ProjectObject::presetFile(const QString& layout_id, QJsonObject& object) const
{
    const QSharedPointer<Preset> preset = presets.value(layout_id);
    if (!preset)
        return false;
    object = preset->writePresetFile();
    return true;
}

bool ProjectObject::stateFile(StateFile kind, const QString& id, QJsonObject& object) const
{
    return kind == StateFile::Window ? windowFile(id, object) : presetFile(id, object);
}

bool ProjectObject::saveWindow(const QString& win_id)
{
    return saveStateFile(StateFile::Window, win_id);
}

bool ProjectObject::savePreset(const QString& layout_id)
{
    return saveStateFile(StateFile::Preset, layout_id);
}

bool ProjectObject::saveStateFile(StateFile kind, const QString& id)
{
    QJsonObject object;
    {
        QMutexLocker lock(modelLock);
        if (!stateFile(kind, id, object)) {
            const bool window = kind == StateFile::Window;
            qDebug() << QString("ProjectObject %1 failed, because %2[%3] is invalid.")
                            .arg(window ? "saveWindow" : "savePreset", window ? "win_id" : "layout_id", id);
            return false;
        }
    }
    return writeStateFile(kind, id, object);
}

void ProjectObject::setSaveRequest(SaveRequest request)
{
    saveRequest = std::move(request);
}

void ProjectObject::saveLater(StateFile kind, const QString& id)
{
    if (id.isEmpty())
        return;
    // Whatever changes what a position shows stores its window or preset
    // through here: a panel's or a WebSocket client's assignment, a take, a
    // layout or preset applied, a window or preset gone.
    forgetUnshownSources();
    if (saveRequest)
        saveRequest(kind, id);
    else
        storeFile(kind, id);
}

void ProjectObject::forgetUnshownSources() const
{
    QSet<QString> shown;
    {
        QMutexLocker lock(modelLock);
        for (const QSharedPointer<WindowObject>& window : windows) {
            if (window)
                shown.unite(window->shownSources());
        }
        for (const QSharedPointer<Preset>& preset : presets) {
            if (preset)
                shown.unite(preset->shownSources());
        }
    }
    GlobalData::instance()->forgetDefaultNames(pro_id, shown);
}

void ProjectObject::saveFilesLater(bool withPresets)
{
    QMutexLocker lock(modelLock);
    for (const QString& win_id : windows.keys())
        saveLater(StateFile::Window, win_id);
    if (withPresets) {
        for (const QString& layout_id : presets.keys())
            saveLater(StateFile::Preset, layout_id);
    }
}

bool ProjectObject::storeFile(StateFile kind, const QString& id)
{
    const bool window = kind == StateFile::Window;
    // The state is copied under the lock and written outside it; the save
    // queue runs one store of a file at a time, in the order of its marks.
    QJsonObject object;
    bool exists = false;
    {
        QMutexLocker lock(modelLock);
        exists = stateFile(kind, id, object);
    }
    if (exists)
        return writeStateFile(kind, id, object);
    if (!isStoredId(id) && !(window && BusId::isBus(id)))
        return true;
    if (!window)
        return removeFile(path + "/presets/preset_" + id + ".json");
    // The window's settings go with it, after its file: a stop between the
    // two leaves settings of no window, which the next start drops.
    return removeFile(windowFilePath(path, id)) && removeFile(ndiParamPath(path, id));
}

void ProjectObject::dropOrphanedNdiParams() const
{
    const QStringList names = QDir(path + "/windows").entryList(QDir::Files);
    for (const QString& name : names) {
        const QString win_id = NdiOutputStream::paramFileWindow(name);
        if (win_id.isEmpty() || windowStored(win_id))
            continue;
        if (removeFile(ndiParamPath(path, win_id)))
            qWarning() << "[file] removed the network-output settings of a window that is gone:" << name;
    }
}

bool ProjectObject::windowStored(const QString& win_id) const
{
    // An id read from a file may be anything: only a window's id names a file.
    return windows.contains(win_id)
        || (apireply::validWindowId(win_id) && QFileInfo::exists(windowFilePath(path, win_id)));
}

bool ProjectObject::writeStateFile(StateFile kind, const QString& id, const QJsonObject& object) const
{
    if (kind == StateFile::Window)
        return saveFile("saveWindow", "win", "/windows", "win", "/window_" + id + ".json", object);
    return saveFile("savePreset", "presets", "/presets", "preset", "/preset_" + id + ".json", object);
}

bool ProjectObject::saveFile(const char* operation, const char* folderKind, const QString& folderName,
    const char* fileKind, const QString& fileName, const QJsonObject& object) const
{
    const QString failed = QStringLiteral("ProjectObject %1 failed, because ").arg(operation);
    if (!QDir().mkpath(path)) {
        qDebug() << failed + QString("make pro path[%1] failed.").arg(path);
        return false;
    }
    const QString folder = path + folderName;
    if (!QDir().mkpath(folder)) {
        qDebug() << failed + QString("make %1 path[%2] failed.").arg(folderKind, folder);
        return false;
    }
    const QString file = folder + fileName;
    if (!JsonFile::save(file, object)) {
        qDebug() << failed + QString("open %1 path[%2] failed.").arg(fileKind, file);
        return false;
    }
    return true;
}

bool ProjectObject::removeFile(const QString& file) const
{
    QFile stored(file);
    if (!stored.exists() || stored.remove())
        return true;
    qWarning() << "[file] removing failed:" << file << stored.errorString();
    return false;
}

// The id of a removal comes from a request and becomes part of a file name:
// only ids of the program's own kind qualify, and only once the window or
// preset has left its map (a refused removal keeps its file).
bool ProjectObject::isStoredId(const QString& id)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(id).hasMatch();
}

// The change slots name the files a change touched. A removal's file is
// stored like any other: it goes once its window or preset has left the map,
// and a refused removal keeps it.
void ProjectObject::onWindowChanged(WINDOWTYPE, const QString& win_id)
{
    // An add names the id it reserved, never "the newest window": adds from
    // several clients may all have run before this.
    saveLater(StateFile::Window, win_id);
}

void ProjectObject::onPresetChanged(PRESETTYPE, const QString& layout_id)
{
    saveLater(StateFile::Preset, layout_id);
}

void ProjectObject::onGridChanged(GRIDTYPE type, const QString& win_id)
{
    onGridChanged(type, win_id, QString());
}

void ProjectObject::onGridChanged(GRIDTYPE type, const QString& win_id, const QString& layout_id)
{
    switch (type) {
    case GRID_BUS_WINDOWS:
        saveLater(StateFile::Window, BusId::pvw());
        saveLater(StateFile::Window, BusId::pgm());
        break;
    case GRID_RESAVE_LAYOUT:
    case GRID_SAVE_LAYOUT:
        // The preset named when the change was made: by now the counter may
        // have moved on and the window may show another layout.
        saveLater(StateFile::Preset, layout_id);
        saveLater(StateFile::Window, win_id);
        break;
    default:
        saveLater(StateFile::Window, win_id);
        break;
    }
}
