// ProjectObject: adding, changing and closing windows, and their numbering
// ranges and position options.
#include "ProjectObject.h"

#include "base/ApiReplies.h"
#include "base/BusIds.h"
#include "base/ThreadCheck.h"

#include "Preset.h"
#include "WindowObject.h"
#include "media/GlobalData.h"
#include "output/AudioOutputMixer.h"
#include "webrtc/WebrtcManager.h"

#include <QDebug>
#include <QRecursiveMutex>

#include <algorithm>

// ---- Adding, changing and closing windows ---------------------------------

namespace {

// The fields of an add or change request, flattened out of its JSON. When the optional
// "number_range" is absent, min and max stay 0; when "number_used" is absent, number_used stays
// false.
struct WindowRequest {
    QString win_id;
    QString name;
    double frameRate = 0;
    int width = 0;
    int height = 0;
    int index = 0;
    double aspect = 0;
    bool number_used = false;
    int min = 0;
    int max = 0;
};

// Returns false before writing any field if a required key is missing: win_id, name, resolution
// and frameRate at the top level, and width, height, index and aspect inside resolution. frameRate
// is read through QVariant, so a numeric string such as "25" reads as 25.0 as well.
bool readWindowRequest(const QJsonObject& request, WindowRequest& out)
{
    if (!request.contains("win_id") || !request.contains("name") || !request.contains("resolution")
        || !request.contains("frameRate"))
        return false;
    const QJsonObject resolution = request.value("resolution").toObject();
    if (!resolution.contains("width") || !resolution.contains("height") || !resolution.contains("index")
        || !resolution.contains("aspect"))
        return false;
    out.win_id = request.value("win_id").toString();
    out.name = request.value("name").toString();
    out.frameRate = request.value("frameRate").toVariant().toDouble();
    out.width = resolution.value("width").toInt();
    out.height = resolution.value("height").toInt();
    out.index = resolution.value("index").toInt();
    out.aspect = resolution.value("aspect").toDouble();
    out.number_used = request.value("number_used").toBool(false);
    const QJsonObject range = request.value("number_range").toObject();
    out.min = range.value("min").toInt();
    out.max = range.value("max").toInt();
    return true;
}

// Compares the preset's stored range with min..max. Callers use it to let a window that resubmits
// its own unchanged range pass without the overlap check.
bool sameRange(const Preset& preset, int min, int max)
{
    int omin = 0, omax = 0;
    preset.getNumRange(omin, omax);
    return omin == min && omax == max;
}

} // namespace

// Returns true when min..max is free to use, and false when it is invalid or overlaps another
// range. It skips the window asking, null entries and windows that do not number. After that,
// ranges held by changes still in progress count too. Example: window 2 uses 1..10; a request from
// window 3 for 5..20 returns false, while 11..20 goes on to the held-range check.
bool ProjectObject::checkIsDuplicateRange(const QString& win_id, int min, int max) const
{
    // Ranges start at 1, and min may equal max; for example, 0..5 and 7..3 are refused.
    if (min > max || min < 1 || max < 1)
        return false;
    // Any shared number counts, also a range that encloses the other one.
    for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
        if (it.key() == win_id || !it.value() || !it.value()->getNumUsed())
            continue;
        int omin = 0, omax = 0;
        it.value()->getNumRange(omin, omax);
        if (HeldRanges::meet(min, max, omin, omax))
            return false;
    }
    return !heldRanges.meetsOther(win_id, min, max);
}

// An invalid range is refused even when keepsStored is true. Otherwise, a window keeping its
// stored range passes, and any other range must be free.
bool ProjectObject::rangeAccepted(const QString& win_id, int min, int max, bool keepsStored) const
{
    if (min > max || min < 1 || max < 1)
        return false;
    return keepsStored || checkIsDuplicateRange(win_id, min, max);
}

// With an id, the name counts as free when that id has no entry in windowNames, or when the entry
// already carries this name (renaming to itself). With an empty id, any existing entry with the
// name makes it taken. The window's own entry never matches itself, because its stored name
// differs from win_name by then.
bool ProjectObject::windowNameTaken(const QString& win_id, const QString& win_name) const
{
    if (!win_id.isEmpty()) {
        const auto known = windowNames.constFind(win_id);
        if (known == windowNames.constEnd() || known.value() == win_name)
            return false;
    }
    return std::find(windowNames.cbegin(), windowNames.cend(), win_name) != windowNames.cend();
}

// Repeats the checks applyWindow makes, without changing anything, so that a request can be
// refused early. A malformed request fails with msg untouched. A non-empty id naming no window
// passes here, and applyWindow refuses it later.
bool ProjectObject::checkAddWinValid(const QJsonObject& request, QString& msg) const
{
    WindowRequest r;
    if (!readWindowRequest(request, r))
        return false;
    const QSharedPointer<WindowObject> window
        = r.win_id.isEmpty() ? QSharedPointer<WindowObject>() : windows.value(r.win_id);
    // Only an existing window that numbers and resubmits the same min..max skips the overlap
    // check.
    const bool keepsStored = window && window->getNumUsed() && sameRange(*window, r.min, r.max);
    if (r.number_used && !rangeAccepted(r.win_id, r.min, r.max, keepsStored)) {
        msg = "Range.isDuplicate";
        return false;
    }
    if (r.win_id.isEmpty()) {
        if (windowNameTaken(QString(), r.name)) {
            msg = "window.nameError";
            return false;
        }
        // A new window is refused if an entry under the empty id exists in windows.
        return !windows.contains(QString());
    }
    if (window && windowNameTaken(r.win_id, r.name)) {
        msg = "window.nameError";
        return false;
    }
    return true;
}

// An empty win_id means a new window. Its id is the next value of lastWinId, taken under the lock;
// for example, with lastWinId at 4 the window becomes "5".
bool ProjectObject::setWindow(const QJsonObject& request, QString& msg)
{
    ASSERT_MAIN_THREAD("ProjectObject::setWindow");
    const QString requested = request.value("win_id").toString();
    const bool isNew = requested.isEmpty();
    QString win_id = requested;
    if (isNew) {
        QMutexLocker lock(modelLock);
        win_id = QString::number(++lastWinId);
    }
    return applyWindow(request, win_id, isNew, msg);
}

// Claims an id, the name and the numbers before the window is built, so that later checks already
// see them. A throwaway WindowObject serialises the window into reservedWindowFiles.
// addReservedWindow later builds the real window under the returned id.
QString ProjectObject::reserveWindow(const QJsonObject& request)
{
    QMutexLocker lock(modelLock);
    QString win_id = QString::number(++lastWinId);
    windowNames.insert(win_id, request.value("name").toString());
    // holdWindowRange locks modelLock again while it is already held here.
    holdWindowRange(win_id, request);
    WindowRequest r;
    if (readWindowRequest(request, r)) {
        // Made here only to write its file; the real one is built later.
        WindowObject record;
        record.setWinParams(pro_id, name, win_id, r.name, r.width, r.height, r.frameRate);
        record.setAspect(r.index, r.aspect);
        // setNumUsed runs first as the argument, and its "changed" result tells setNumRange
        // whether the used flag moved.
        record.setNumRange(r.min, r.max, record.setNumUsed(r.number_used));
        fileOf(record, reservedWindowFiles[win_id]);
    }
    return win_id;
}

// Records the request's numbers as held for win_id. A malformed request, or one that does not
// number, is held with numbered set to false.
void ProjectObject::holdWindowRange(const QString& win_id, const QJsonObject& request)
{
    QMutexLocker lock(modelLock);
    WindowRequest r;
    const bool numbered = readWindowRequest(request, r) && r.number_used;
    heldRanges.hold(win_id, numbered, r.min, r.max);
}

// Builds a window reserved by reserveWindow. On failure, it drops the reserved file, and drops the
// reserved name unless a window under that id exists already. applyWindow has already released the
// held numbers on every failing path.
bool ProjectObject::addReservedWindow(const QString& win_id, const QJsonObject& request)
{
    ASSERT_MAIN_THREAD("ProjectObject::addReservedWindow");
    QString msg;
    if (applyWindow(request, win_id, true, msg))
        return true;
    QMutexLocker lock(modelLock);
    if (!windows.contains(win_id))
        windowNames.remove(win_id);
    reservedWindowFiles.remove(win_id);
    return false;
}

void ProjectObject::releaseWindowRange(const QString& win_id)
{
    heldRanges.release(win_id);
}

// Each failing return releases the held numbers first, so numbers from reserveWindow or
// holdWindowRange never stay blocked. The checks run in a fixed order: parse, existence of a
// changed window, range, name, and then an id clash for a new window.
bool ProjectObject::applyWindow(const QJsonObject& request, const QString& win_id, bool isNew, QString& msg)
{
    QMutexLocker lock(modelLock);
    // The change held these numbers since it was accepted; it gives them up
    // once it has taken them itself, or failed.
    WindowRequest r;
    if (!readWindowRequest(request, r)) {
        releaseWindowRange(win_id);
        return false;
    }
    QSharedPointer<WindowObject> window = isNew ? QSharedPointer<WindowObject>() : windows.value(win_id);
    if (!isNew && !window) {
        releaseWindowRange(win_id);
        return false; // names no window of this program: nothing to change
    }

    // Always false for a new window, because window is still null at this point.
    const bool keepsStored = window && window->getNumUsed() && sameRange(*window, r.min, r.max);
    if (r.number_used && !rangeAccepted(win_id, r.min, r.max, keepsStored)) {
        releaseWindowRange(win_id);
        msg = "Range.isDuplicate";
        return false;
    }

    // A reserved window holds its name already: the check passes it by.
    if (windowNameTaken(isNew && !windowNames.contains(win_id) ? QString() : win_id, r.name)) {
        releaseWindowRange(win_id);
        msg = "window.nameError";
        return false;
    }
    // A new window whose id is already in the map is refused.
    if (isNew && windows.contains(win_id)) {
        releaseWindowRange(win_id);
        return false;
    }
    // The name is recorded before the unlocked build, so requests arriving meanwhile see it as
    // taken.
    windowNames.insert(win_id, r.name);
    if (isNew) {
        // The window, its renderer and its encoder are built without the
        // lock (seconds, while every request wants it); name and numbers
        // stay held for it meanwhile, and it enters the map finished.
        if (!heldRanges.holds(win_id))
            holdWindowRange(win_id, request);
        // The program name at build time. It is compared after relocking to catch a rename made
        // during the build.
        const QString builtFor = name;
        window = newWindow();
        window->setWinParams(pro_id, builtFor, win_id, r.name, r.width, r.height, r.frameRate);
        window->setAspect(r.index, r.aspect);
        window->setNdi_web_url(webUrl);
        window->setAudioMixerObject(pgmMixer, pvwMixer);
        lock.unlock();
        window->createWindow();
        emit windowBuilt(win_id);
        lock.relock();
        // From here on, the window writes its own file, so the reserved copy is dropped.
        windows.insert(win_id, window);
        reservedWindowFiles.remove(win_id);
        // Renamed while it was built.
        if (name != builtFor)
            window->changeProName(name);
    } else {
        // A change keeps the renderer; setWinParams only pushes size, rate or name changes to it.
        window->setWinParams(pro_id, name, win_id, r.name, r.width, r.height, r.frameRate);
        window->setAspect(r.index, r.aspect);
    }
    releaseWindowRange(win_id);
    // A window renders and outputs only while its program runs.
    applyStatus(window);

    // setNumUsed must run before setNumRange: its result makes setNumRange report a change even
    // when the range itself is unchanged. A reported change queues a tally push.
    const bool usedChanged = window->setNumUsed(r.number_used);
    if (window->setNumRange(r.min, r.max, usedChanged))
        queueTallyPush();
    return true;
}

// Needs win_id and session_id. It accepts only a non-bus id that names a live window. msg is never
// set.
bool ProjectObject::checkRemoveWinValid(const QJsonObject& request, QString& /*msg*/) const
{
    if (!request.contains("win_id") || !request.contains("session_id"))
        return false;
    const QString win_id = request.value("win_id").toString();
    // The bus windows are made with the program and never again: without
    // them take, bus assignment and tally would fail for good.
    if (BusId::isBus(win_id)) {
        qDebug() << "ProjectObject checkRemoveWinValid refused, the bus window stays:" << win_id;
        return false;
    }
    // The shared pointer converts to bool: an id with no window gives a null pointer and fails.
    return !win_id.isEmpty() && windows.value(win_id);
}

bool ProjectObject::onProcessClose(const QJsonObject& request)
{
    ASSERT_MAIN_THREAD("ProjectObject::onProcessClose");
    QSharedPointer<WindowObject> window;
    {
        QMutexLocker lock(modelLock);
        QString unused;
        if (!checkRemoveWinValid(request, unused))
            return false;
        const QString win_id = request.value("win_id").toString();
        const QString session_id = request.value("session_id").toString();
        // Not null here: checkRemoveWinValid has just confirmed the window exists.
        window = windows.value(win_id);

        window->setPosition(0, false);
        if (const QSharedPointer<Preset> preset = presets.value(window->getLayoutId()))
            preset->setUsedState(win_id, false);
        // The first window that stays, so nothing points at the one closing.
        currentWinId.clear();
        // The first remaining window in the map's iteration order becomes current. If none
        // remains, currentWinId stays empty.
        for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
            if (it.key() != win_id) {
                currentWinId = it.key();
                break;
            }
        }
        // Sessions are switched before removal, while the closing window is still in the map.
        WebrtcManager::instance()->switchWindow(pro_id, currentWinId, session_id);
        windows.remove(win_id);
        windowNames.remove(win_id);
        // Stored with the removal: after a restart the id is given out again,
        // and an empty bus would light the new window's tally.
        for (const QString& cleared : clearFromPositions([this](const QString& id) { return !windows.contains(id); }))
            saveLater(StateFile::Window, cleared);
    }
    // Ended once no request can reach it, without the lock every request
    // takes: its end waits for its threads.
    window->destroy();
    return true;
}

// For every non-null window whose from-position names an id that gone() accepts, resets the
// from-position to empty and 0. It returns the keys of the windows it changed. An empty from_id is
// skipped, so gone() is never asked about an empty id.
QStringList ProjectObject::clearFromPositions(const std::function<bool(const QString& win_id)>& gone)
{
    QStringList cleared;
    for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
        if (!it.value())
            continue;
        QString from_id;
        int from_pos = 0;
        it.value()->getFromPosition(from_id, from_pos);
        if (from_id.isEmpty() || !gone(from_id))
            continue;
        it.value()->setFromPosition(QString(), 0);
        cleared.append(it.key());
    }
    return cleared;
}

// Changes currentWinId only when the id names a live window; otherwise it returns false and leaves
// currentWinId as it was.
bool ProjectObject::switchWindow(const QString& win_id)
{
    if (!windows.value(win_id))
        return false;
    currentWinId = win_id;
    return true;
}

// ---- Numbering range and position show options ----------------------------

QJsonObject ProjectObject::getWindowParam(const QString& /*win_id*/) const
{
    // Windows carry no parameters of their own here; the answer is the same
    // one-member object for every id.
    return QJsonObject { { "", QJsonValue() } };
}

// An unknown id gives the error reply. Otherwise it gives an ok reply with the stored min and max.
QJsonObject ProjectObject::getWindowRange(const QString& win_id) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window)
        return apireply::error();
    int min = 0, max = 0;
    window->getNumRange(min, max);
    return apireply::ok(QJsonObject { { "min", min }, { "max", max } });
}

// Changes only the range, never the used flag. "number_range" must be an object with both keys.
// Resubmitting the stored range skips the overlap check. Passing false as usedChanged means only a
// range that differs queues a tally push.
bool ProjectObject::setWindowRange(const QString& win_id, const QJsonObject& request, QString& msg)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window) {
        qDebug() << "要设置编号范围的窗口不存在";
        return false;
    }
    const QJsonValue rangeValue = request.value("number_range");
    const QJsonObject range = rangeValue.toObject();
    if (!rangeValue.isObject() || !range.contains("min") || !range.contains("max"))
        return false;
    const int min = range.value("min").toInt();
    const int max = range.value("max").toInt();
    if (!rangeAccepted(win_id, min, max, sameRange(*window, min, max))) {
        msg = "Range.isDuplicate";
        qDebug() << "[setWindowRange] range is duplicate in this project.";
        return false;
    }
    if (window->setNumRange(min, max, false))
        queueTallyPush();
    return true;
}

QJsonObject ProjectObject::getVideoRectShowOptions(const QString& win_id, int pos_id) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window)
        return apireply::error();
    QJsonObject reply;
    window->getVideoRectOptions(pro_id, pos_id, reply);
    return reply;
}

bool ProjectObject::setVideoRectShowOptions(const QString& win_id, const QJsonObject& request, QString* msg)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window || !request.contains("pos_id") || !request.contains("type") || !request.contains("config"))
        return false;
    const QJsonValue posValue = request.value("pos_id");
    // pos_id may arrive as a number or as text: "3" gives 3, and text that is not numeric gives 0.
    const int pos_id = posValue.isString() ? posValue.toString().toInt(nullptr, 10) : posValue.toInt();
    const QString type = request.value("type").toString();
    const QJsonObject config = request.value("config").toObject();

    // A type matching none of the branches below changes nothing and still returns true.
    if (type == "name") {
        if (!config.contains("pattern_name"))
            return false;
        // The label is the source's in the program, and every tile showing
        // the source draws it: a position without one has nothing to name.
        QString source, unlabelled;
        if (!window->labelTarget(pos_id, source, unlabelled)) {
            if (msg)
                *msg = apireply::labelNoSourceMsg();
            return false;
        }
        // An emptied label is what the position reads back, and what a
        // restart would give the source: stored and drawn as such now.
        const QString label = config.value("pattern_name").toString();
        // Uses the preview mixer when there is one, and falls back to the program mixer.
        const std::shared_ptr<AudioOutputMixer>& mixer = pvwMixer ? pvwMixer : pgmMixer;
        if (mixer)
            mixer->setPatternName(source, label.isEmpty() ? unlabelled : label);
    } else if (type == "name_enable" || type == "safe_area" || type == "center_cross" || type == "vu_meter"
        || type == "audio_enable") {
        if (!config.contains("enable"))
            return false;
        window->setVideoRectOptions(pos_id, type, config.value("enable").toBool());
    } else if (type == "angle") {
        if (!config.contains("value"))
            return false;
        window->setAngle(pos_id, config.value("value").toInt());
    }
    return true;
}

// Stores a new mix type for the source at pos_id, and re-adds the source to both mixers only when
// the type differs from the stored one. A position without a source fails.
bool ProjectObject::setVideoRectAudioType(const QString& win_id, const QJsonObject& request)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window || !request.contains("pos_id") || !request.contains("mix_type"))
        return false;
    const QString source = window->getSource(request.value("pos_id").toInt());
    if (source.isEmpty())
        return false;
    const QString mixType = request.value("mix_type").toString();
    GlobalData* registry = GlobalData::instance();
    if (mixType != registry->getAudioMixType(pro_id, source)) {
        registry->setAudioMixType(pro_id, source, mixType);
        if (pvwMixer)
            pvwMixer->addInputSource(source);
        if (pgmMixer)
            pgmMixer->addInputSource(source);
    }
    return true;
}
