/*
 * Holds one window layout's state and moves it between JSON, the source registry and the window's
 * scene. The state covers positions keyed by id (placement, source, options, angle and tally
 * flags) and the window-wide overlays, border, font, gain, output screen, live selection and
 * numbering range. readPreset and writePreset convert the stored forms, and setLayoutJson applies
 * an edited layout. The setters record a change, mark the preset modified and announce it through
 * PendingAnnouncements, whose callbacks emit the scene's signals on the preset's thread,
 * coalesced. positions_mutex guards the position map, output_mutex guards the screen and live
 * selection, and from_mutex guards the from-position.
 */
#include "Preset.h"

#include "base/ApiReplies.h"
#include "base/BusIds.h"
#include "base/CallerScope.h"
#include "base/ThreadCheck.h"

#include "media/GlobalData.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace {

// The mode that adds per-window fields (tally states, modified, from-position and numbering range)
// to the JSON form. Any other mode text writes and reads the shared form only.
const QString kWinSave = QStringLiteral("win_save");
// The four overlay flags. writeOverlayFlags writes all of them, and readPreset requires them both
// window-wide and on each position.
const char* const kOverlayFlags[] = { "center_cross", "safe_area", "name_enable", "vu_meter" };
// A position's sound switch, stored beside its overlay flags (the window-wide
// flags have none). Unlike an overlay it is on unless switched off: a file
// without it, such as one written before it was stored, keeps every position
// heard.
const QLatin1String kAudioEnable("audio_enable");

// Stored values are read leniently: a value of another JSON type reads as
// 0, false or empty, and an integer must be a whole number in range.
int toInt(const QJsonValue& v)
{
    // Anything that is not a JSON number, such as text, a bool, null or a missing key, reads as 0.
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // Fractions and values outside int range also read as 0. For example, 2.5 and 3e9 both give 0,
    // while 7.0 gives 7.
    if (d != std::trunc(d) || d < double(INT_MIN) || d > double(INT_MAX))
        return 0;
    return int(d);
}

double toDouble(const QJsonValue& v)
{
    // Numeric text such as "1.5" is not converted: only a JSON number counts.
    return v.isDouble() ? v.toDouble() : 0.0;
}

bool hasAll(const QJsonObject& obj, std::initializer_list<const char*> keys)
{
    // Checks presence only, so a key that holds null or a value of the wrong type still counts.
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return obj.contains(QLatin1String(key)); });
}

void writeOverlayFlags(QJsonObject& obj, const QMap<QString, bool>& flags)
{
    // Every flag is written, a missing one as false, so the stored object always has the four keys
    // that readPreset requires.
    for (const char* key : kOverlayFlags)
        obj.insert(QLatin1String(key), flags.value(QLatin1String(key), false));
}

void readOverlayFlags(const QJsonObject& obj, QMap<QString, bool>& flags)
{
    // insert overwrites, so a flag that obj lacks becomes false rather than keeping its previous
    // value in the map.
    for (const char* key : kOverlayFlags)
        flags.insert(QLatin1String(key), obj.value(QLatin1String(key)).toBool(false));
}

// A position's options as stored: the overlay flags and its sound switch, so
// that a mute outlives a restart as the overlays do.
void writePositionOptions(QJsonObject& obj, const QMap<QString, bool>& options)
{
    writeOverlayFlags(obj, options);
    // A map without audio_enable writes true, the same default that readPositionOptions reads
    // back.
    obj.insert(kAudioEnable, options.value(kAudioEnable, true));
}

void readPositionOptions(const QJsonObject& obj, QMap<QString, bool>& options)
{
    readOverlayFlags(obj, options);
    // A missing or non-bool audio_enable reads as true.
    options.insert(kAudioEnable, obj.value(kAudioEnable).toBool(true));
}

// A stored frame rate may be a number, a number written as text, or true.
float storedFrameRate(const QJsonValue& v)
{
    if (v.isDouble())
        return float(v.toDouble());
    // QString::toFloat gives 0 for text that is not a number.
    if (v.isString())
        return v.toString().toFloat();
    // true reads as 1; false and any other type read as 0.
    return v.isBool() && v.toBool() ? 1.0f : 0.0f;
}

bool noScreenOnly(int screenIndex)
{
    // This is the check used until setScreenIndexCheck installs another. Only an index below 1
    // passes, so changeAll re-sends the screen only when screen_select is 0 or less.
    return screenIndex < 1;
}

Preset::ScreenIndexCheck& screenIndexCheck()
{
    // This is a function-local static, so setScreenIndexCheck called on any Preset changes the
    // check for all of them.
    static Preset::ScreenIndexCheck check = noScreenOnly;
    return check;
}

// The keys that place a position on the canvas, common to every form in
// which a position is written, added to the form's own keys.
QJsonObject placement(int id, const PresetVideo& v, QJsonObject form = {})
{
    // The keys are inserted into the caller's form, so they win over any same-named key the form
    // already holds.
    form.insert("id", id);
    form.insert("number", v.number);
    form.insert("type", v.type);
    form.insert("z_index", v.z_index);
    form.insert("x", v.x);
    form.insert("y", v.y);
    form.insert("width", v.width);
    form.insert("height", v.height);
    return form;
}

QString indentedText(const QJsonObject& obj)
{
    // Indented UTF-8 JSON text, the form in which layoutChanged carries a layout.
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Indented));
}

// What a position calls a source that has no label.
QString defaultLabel(int number)
{
    // The position's number is used, not its id: number 4 gives "Camera_4".
    return QStringLiteral("Camera_") + QString::number(number);
}

// The label of a position: its bus's for a bus position, otherwise its
// source's in the program, which is named after the position's number the
// first time it is shown.
QString patternName(
    const QString& pro_id, const QString& type, const QString& source, int number, GlobalData::LabelUse use)
{
    // A bus position is labelled after its bus, whatever source it holds.
    if (BusId::isBus(type))
        return BusId::label(type);
    // use tells the registry whether this lookup places the source, as setLayoutJson, setsource,
    // labelPlaced and changeAll do, or only reads its label.
    return GlobalData::instance()->patternNameOr(pro_id, source, defaultLabel(number), use);
}

// The label a source has now, for a change made earlier that reaches the
// scene only now: a change waits for the scene's next telling, while a label
// set meanwhile reaches it at once by another road (the mixer's rename), so
// the label the change was made with may already be an old one. placed is
// what the change was made with, kept where the source has none (an empty
// position, a bus, a program that forgot its labels).
QString presentLabel(const QString& pro_id, const QString& type, const QString& source, const QString& placed)
{
    // An empty position or a bus has nothing in the registry to look up.
    if (source.isEmpty() || BusId::isBus(type))
        return placed;
    const QString now = GlobalData::instance()->getPatternName(pro_id, source);
    // An empty registry label falls back to the label the change was made with.
    return now.isEmpty() ? placed : now;
}

// A layout as its scene is told it, each source position under the label
// its source has now (presentLabel).
QString layoutWithPresentLabels(const QString& pro_id, QJsonObject layout)
{
    // Nested JSON values are copies, so each element is edited as a copy and written back, and the
    // array is then put back into the layout.
    QJsonArray positions = layout.value("position").toArray();
    for (int i = 0; i < positions.size(); ++i) {
        QJsonObject p = positions.at(i).toObject();
        // Only entries that carry a pattern_name are relabelled; any other entry passes through
        // unchanged.
        if (!p.contains("pattern_name"))
            continue;
        p.insert("pattern_name",
            presentLabel(pro_id, p.value("type").toString(), p.value("stream_id").toString(),
                p.value("pattern_name").toString()));
        positions.replace(i, p);
    }
    layout.insert("position", positions);
    return indentedText(layout);
}

} // namespace

// The ordering for stable_sort in setLayoutJson. Entries with a z_index come before those without,
// and among themselves they are ordered by lower z_index. Two entries without one compare equal
// and keep their given order. For example, z 2, none, z 0 sorts to z 0, z 2, none.
bool caseInsensitiveLessThan(const QJsonValue& a, const QJsonValue& b)
{
    const bool aStacked = a.isObject() && a.toObject().contains("z_index");
    const bool bStacked = b.isObject() && b.toObject().contains("z_index");
    if (aStacked != bStacked)
        return aStacked;
    if (!aStacked)
        return false;
    return toInt(a.toObject().value("z_index")) < toInt(b.toObject().value("z_index"));
}

Preset::Preset(QObject* parent)
    : QObject(parent)
{
}

Preset::~Preset() = default;

void Preset::setScreenIndexCheck(ScreenIndexCheck check)
{
    // An empty function is not stored; the default check is restored instead.
    screenIndexCheck() = check ? std::move(check) : noScreenOnly;
}

QString Preset::getLayoutId() const
{
    return layout_id;
}

void Preset::setLayoutId(const QString& id)
{
    layout_id = id;
}

QString Preset::getLayoutName() const
{
    return layout_name;
}

void Preset::setLayoutName(const QString& name)
{
    layout_name = name;
}

// ---- JSON form -------------------------------------------------------------

QJsonObject Preset::writePreset(const QString& mode) const
{
    // The whole form, including the window-wide fields, is built while positions_mutex is held.
    QMutexLocker lock(&positions_mutex);
    const bool windowForm = mode == kWinSave;

    QJsonArray positionArray;
    for (auto it = positions.constBegin(); it != positions.constEnd(); ++it) {
        const PresetVideo& v = it.value();
        // Each position is written with placement's keys plus its source, frame rate, aspect ratio
        // and angle, then its overlay flags and sound switch.
        QJsonObject p = placement(it.key(), v,
            {
                { "stream_id", v.stream_id },
                { "stream_name", v.stream_name },
                { "frameRate", double(v.frameRate) },
                { "aspectRatio", v.aspectRatio },
                { "angle", v.angle },
            });
        writePositionOptions(p, v.options);
        // The tally states belong to the window form only.
        if (windowForm) {
            p.insert("pvw_state", v.pvw_state);
            p.insert("pgm_state", v.pgm_state);
        }
        positionArray.append(p);
    }

    // layout_used is written as one comma-joined text, which readPreset splits back.
    QJsonObject videos {
        { "layout_count", layout_count },
        { "layout_id", layout_id },
        { "layout_name", layout_name },
        { "layout_used", layout_used.join(',') },
        { "position", positionArray },
    };
    if (windowForm) {
        videos.insert("modified", modified);
        QString fromId;
        int fromPos = 0;
        // from_mutex is taken inside positions_mutex here, the same order that readPreset uses.
        getFromPosition(fromId, fromPos);
        videos.insert("from_id", fromId);
        videos.insert("from_pos", fromPos);
        videos.insert("num_used", num_used);
        videos.insert("num_min", num_min);
        videos.insert("num_max", num_max);
    }

    // getControlState supplies the border, font, gain and overlay keys that readPreset requires
    // under globalState.
    return QJsonObject {
        { "globalState", getControlState() },
        { "live", QJsonObject { { "select", live_select } } },
        { "screen", QJsonObject { { "select", screen_select }, { "isFull", screen_isFull } } },
        { "videos", videos },
    };
}

void Preset::readPreset(const QJsonObject& json, const QString& mode)
{
    QMutexLocker lock(&positions_mutex);
    const bool windowForm = mode == kWinSave;
    // Positions and window flags are cleared before any check. A form refused at a later step
    // therefore leaves no positions, keeping only the fields read before that step.
    positions.clear();
    control_flags.clear();

    // Each level's required keys are checked before that level is read. A missing key ends the
    // read right there.
    if (!hasAll(json, { "globalState", "videos", "live", "screen" }))
        return;
    const QJsonObject global = json.value("globalState").toObject();
    if (!hasAll(global, { "center_cross", "safe_area", "name_enable", "vu_meter", "border", "font", "audio_gain" }))
        return;
    readOverlayFlags(global, control_flags);

    const QJsonObject border = global.value("border").toObject();
    if (!hasAll(border, { "enable", "color" }))
        return;
    border_enable = border.value("enable").toBool(false);
    border_color = border.value("color").toString();

    const QJsonObject font = global.value("font").toObject();
    if (!hasAll(font, { "size", "color" }))
        return;
    font_size = toInt(font.value("size"));
    font_color = font.value("color").toString();
    audio_gain = toInt(global.value("audio_gain"));

    const QJsonObject videos = json.value("videos").toObject();
    if (!hasAll(videos, { "layout_count", "layout_id", "layout_name", "position", "layout_used" }))
        return;
    layout_count = toInt(videos.value("layout_count"));
    layout_id = videos.value("layout_id").toString();
    layout_name = videos.value("layout_name").toString();
    // Empty pieces are kept: an empty text reads as one empty id.
    layout_used = videos.value("layout_used").toString().split(',');

    const QJsonObject live = json.value("live").toObject();
    if (!live.contains("select"))
        return;
    {
        // The live and screen selections are guarded by output_mutex, which is taken inside
        // positions_mutex.
        QMutexLocker lock(&output_mutex);
        live_select = live.value("select").toString();
    }

    const QJsonObject screen = json.value("screen").toObject();
    if (!hasAll(screen, { "select", "isFull" }))
        return;
    {
        QMutexLocker lock(&output_mutex);
        screen_select = toInt(screen.value("select"));
        screen_isFull = screen.value("isFull").toBool(false);
    }

    const QJsonArray stored = videos.value("position").toArray();
    for (const QJsonValue& value : stored) {
        const QJsonObject p = value.toObject();
        // A position that lacks any required key ends the read. It and every later position are
        // dropped, and the earlier positions are kept.
        if (!hasAll(p,
                { "id", "type", "z_index", "x", "y", "width", "height", "number", "stream_id", "stream_name",
                    "frameRate", "aspectRatio", "safe_area", "vu_meter", "center_cross", "name_enable" }))
            return;
        // Entries with the same id fold into one, the later entry's fields overwriting the earlier
        // ones. A fractional or non-number id reads as 0.
        PresetVideo& v = positions[toInt(p.value("id"))];
        v.number = toInt(p.value("number"));
        v.type = p.value("type").toString();
        v.z_index = toInt(p.value("z_index"));
        v.x = toDouble(p.value("x"));
        v.y = toDouble(p.value("y"));
        v.width = toDouble(p.value("width"));
        v.height = toDouble(p.value("height"));
        v.stream_id = p.value("stream_id").toString();
        v.stream_name = p.value("stream_name").toString();
        v.frameRate = storedFrameRate(p.value("frameRate"));
        v.aspectRatio = p.value("aspectRatio").toString();
        readPositionOptions(p, v.options);
        // angle is not a required key; when it is absent it reads as 0.
        v.angle = toInt(p.value("angle"));
        if (windowForm) {
            // Only a bool replaces a tally state; any other value leaves the entry's state as it
            // was.
            if (p.value("pvw_state").isBool())
                v.pvw_state = p.value("pvw_state").toBool();
            if (p.value("pgm_state").isBool())
                v.pgm_state = p.value("pgm_state").toBool();
        }
    }

    // The shared form ends here. Each per-window field below is read only when present, so an
    // absent one keeps its current value.
    if (!windowForm)
        return;
    if (videos.contains("modified"))
        modified = videos.value("modified").toBool(false);
    if (videos.contains("from_id") || videos.contains("from_pos")) {
        QMutexLocker fromLock(&from_mutex);
        if (videos.contains("from_id"))
            from_id = videos.value("from_id").toString();
        if (videos.contains("from_pos"))
            from_pos = toInt(videos.value("from_pos"));
    }
    if (videos.contains("num_used"))
        num_used = videos.value("num_used").toBool(false);
    if (videos.contains("num_min"))
        num_min = toInt(videos.value("num_min"));
    if (videos.contains("num_max"))
        num_max = toInt(videos.value("num_max"));
    // Logs the numbering range that was just read.
    qDebug() << "[read] win_save m_number_min :" << num_min << " m_number_max :" << num_max;
}

void Preset::load(const QSharedPointer<Preset>& source, const QString& mode)
{
    if (!source)
        return;
    // Written first and read afterwards, so the two presets' locks are never
    // held together.
    const QJsonObject state = source->writePreset(mode);
    // A null source returned above leaves this preset untouched.
    readPreset(state, mode);
    // The copied state counts as unchanged, even in the window form, where readPreset has just
    // copied the source's modified flag.
    modified = false;
}

QJsonArray Preset::writeAngles() const
{
    QMutexLocker lock(&positions_mutex);
    QJsonArray angles;
    // One {id, angle} entry per position, in ascending id order.
    for (auto it = positions.constBegin(); it != positions.constEnd(); ++it)
        angles.append(QJsonObject { { "id", it.key() }, { "angle", it->angle } });
    return angles;
}

void Preset::readAngles(const QJsonArray& array)
{
    QMutexLocker lock(&positions_mutex);
    for (const QJsonValue& value : array) {
        const QJsonObject entry = value.toObject();
        // Entries that name no present position are skipped; a non-numeric id reads as 0.
        const auto it = positions.find(toInt(entry.value("id")));
        if (it != positions.end())
            it->angle = toInt(entry.value("angle"));
    }
}

QJsonObject Preset::writePresetFile() const
{
    QMutexLocker lock(&positions_mutex);
    // "none" stands for any mode other than win_save, so the file holds the shared form plus the
    // angles.
    QJsonObject file = writePreset(QStringLiteral("none"));
    file.insert("angles", writeAngles());
    return file;
}

void Preset::readPresetFile(const QJsonObject& file)
{
    QMutexLocker lock(&positions_mutex);
    readPreset(file, QStringLiteral("none"));
    // The angles are applied after readPreset and override the angle that each position's own
    // entry gave.
    if (file.contains("angles"))
        readAngles(file.value("angles").toArray());
}

// ---- Layout application ----------------------------------------------------

bool Preset::setLayoutJson(const QString& pro_id, const QJsonObject& layout)
{
    // The layout is refused, with nothing touched, unless both layout_id and position are present.
    if (!layout.contains("layout_id") || !layout.contains("position"))
        return false;

    const QJsonArray given = layout.value("position").toArray();
    std::vector<QJsonValue> order(given.begin(), given.end());
    // stable_sort keeps the given order among entries of equal z_index, or among entries without
    // one. The scene is told the positions in this order.
    std::stable_sort(order.begin(), order.end(), caseInsensitiveLessThan);

    // Every element is checked before anything changes, so a refused layout
    // leaves the preset, its scene and the registry's labels as they were.
    for (const QJsonValue& value : order) {
        const QJsonObject p = value.toObject();
        // A non-object element fails. So does an id below 1, including a fractional or non-number
        // id, which toInt reads as 0.
        if (!value.isObject() || !hasAll(p, { "id", "number", "type", "z_index", "x", "y", "width", "height" })
            || toInt(p.value("id")) < 1)
            return false;
    }

    // The positions as the scene is told them: in order, each with its label.
    QJsonArray shown;
    {
        QMutexLocker lock(&positions_mutex);
        layout_id = layout.value("layout_id").toString();
        if (layout.contains("name"))
            layout_name = layout.value("name").toString();
        // The number of elements given; two elements that share an id still count twice here while
        // making one position.
        layout_count = int(order.size());

        // Ids present in this layout. Positions missing from it are erased below, while kept
        // positions keep their stream_name, options, angle and tally states.
        QSet<int> applied;
        for (const QJsonValue& value : order) {
            QJsonObject p = value.toObject();
            const int id = toInt(p.value("id"));
            const QString type = p.value("type").toString();
            const QString stream_id = p.value("stream_id").toString();
            const int number = toInt(p.value("number"));
            // A source shown for the first time in this program gets its
            // "Camera_" label recorded; the scene is told the label with it.
            p.insert("pattern_name", placedPatternName(pro_id, type, stream_id, number));
            shown.append(p);

            PresetVideo& v = positions[id];
            v.x = toDouble(p.value("x"));
            v.y = toDouble(p.value("y"));
            v.width = toDouble(p.value("width"));
            v.height = toDouble(p.value("height"));
            v.number = number;
            v.type = type;
            v.z_index = toInt(p.value("z_index"));
            v.aspectRatio = p.value("aspectRatio").toString();
            // Only a JSON number is read here, unlike the stored form, which also takes text and
            // true.
            v.frameRate = float(toDouble(p.value("frameRate")));
            // A missing stream_id reads as empty and clears the position's source.
            v.stream_id = stream_id;
            applied.insert(id);
        }
        for (auto it = positions.begin(); it != positions.end();) {
            if (applied.contains(it.key()))
                ++it;
            else
                it = positions.erase(it);
        }
    }

    // The layout as given, with position replaced by the sorted, labelled list and layout_count
    // added. The labels are looked up again when it is emitted.
    QJsonObject announced = layout;
    announced.insert("position", shown);
    announced.insert("layout_count", layout_count);
    // Announced after positions_mutex is released; the Layout key drops pending source, option,
    // angle and clear announcements.
    announce({ Kind::Layout },
        [this, pro_id, announced] { emit layoutChanged(layoutWithPresentLabels(pro_id, announced)); });
    modified = true;
    return true;
}

QJsonObject Preset::getLayoutJson() const
{
    QMutexLocker lock(&positions_mutex);
    QJsonArray positionArray;
    for (auto it = positions.constBegin(); it != positions.constEnd(); ++it)
        positionArray.append(placement(it.key(), it.value()));
    // In use while some window shows the preset; an empty id (what an empty
    // stored list reads back as) names no window.
    const bool used
        = std::any_of(layout_used.begin(), layout_used.end(), [](const QString& id) { return !id.isEmpty(); });
    // The reply carries the name under "name", the key that setLayoutJson reads.
    return QJsonObject {
        { "position", positionArray },
        { "layout_id", layout_id },
        { "layout_count", layout_count },
        { "name", layout_name },
        { "used", used },
    };
}

// ---- Positions and sources -------------------------------------------------

void Preset::setUsedState(const QString& id, bool used)
{
    // Each window that shows the preset appends its id, and removeOne drops a single occurrence,
    // so an id appended twice must be removed twice.
    if (used)
        layout_used.append(id);
    else
        layout_used.removeOne(id);
}

QString Preset::getPatternName(const QString& pro_id, const QString& type, const QString& source, int number) const
{
    // Read use: the label is looked up without recording a default.
    return patternName(pro_id, type, source, number, GlobalData::LabelUse::Read);
}

bool Preset::labelTarget(int pos_id, QString& source, QString& unlabelled) const
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.constFind(pos_id);
    // Fails for a missing position, a bus position or a position without a source.
    if (it == positions.constEnd() || BusId::isBus(it->type) || it->stream_id.isEmpty())
        return false;
    source = it->stream_id;
    // The default label the source would show, for example "Camera_2" for number 2.
    unlabelled = defaultLabel(it->number);
    return true;
}

void Preset::labelPlaced(const QString& pro_id, int pos_id) const
{
    QMutexLocker lock(&positions_mutex);
    // A missing position does nothing; otherwise the label of the position's present source is
    // placed.
    const auto it = positions.constFind(pos_id);
    if (it != positions.constEnd())
        placedPatternName(pro_id, it->type, it->stream_id, it->number);
}

QString Preset::placedPatternName(const QString& pro_id, const QString& type, const QString& source, int number) const
{
    return patternName(pro_id, type, source, number, GlobalData::LabelUse::Placement);
}

void Preset::setsource(const QString& source, const QString& pro_id, int pos_id)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    // A missing position or an unchanged source does nothing: there is no announcement and
    // modified stays.
    if (it == positions.end() || it->stream_id == source)
        return;
    it->stream_id = source;
    it->stream_name = source;
    // With Placement use, a source new to the program gets its default label recorded before the
    // scene is told.
    showSource(pro_id, pos_id, it->type, source, placedPatternName(pro_id, it->type, source, it->number));
    modified = true;
}

void Preset::announce(const PendingAnnouncements::Key& key, std::function<void()> emitting)
{
    // The window's scene follows these signals with script handlers, and a
    // script engine runs on its own thread only: a change asked for on
    // another thread (a request's, with or without a login) is announced
    // from the window's own, in the scope of whoever asked, so what the scene
    // and its render thread log about it counts against that caller, as a
    // line written here would. There it waits with what else is pending, and
    // a later change of the same thing replaces it.
    if (onThreadOf(this)) {
        // On the preset's own thread, whatever is pending runs first, bypassing the interval, so
        // older changes are not overtaken, and then this change runs at once.
        flushAnnouncements(true);
        emitting();
        return;
    }
    // Only the add that found nothing waiting queues a flush; the adds after it join that flush.
    if (pending_announcements.add(key, CallerScope::carried(std::move(emitting))))
        QMetaObject::invokeMethod(
            this, [this] { flushAnnouncements(false); }, Qt::QueuedConnection);
}

void Preset::flushAnnouncements(bool now)
{
    ASSERT_THREAD_OF(this, "Preset::flushAnnouncements");
    // At most once a frame: what comes meanwhile joins what is pending.
    const int interval = announceIntervalMs();
    // With a positive interval, a flush that comes too soon reschedules itself for the remainder:
    // interval 16 with 10 elapsed retries in 6 ms. now skips this check.
    if (!now && interval > 0 && last_flush.isValid() && last_flush.elapsed() < interval) {
        QTimer::singleShot(int(interval - last_flush.elapsed()), this, [this] { flushAnnouncements(false); });
        return;
    }
    // The clock restarts before the callbacks run.
    last_flush.start();
    // The callbacks run after take() has emptied the list and released its lock.
    for (const std::function<void()>& emitting : pending_announcements.take())
        emitting();
}

int Preset::pendingAnnouncements() const
{
    return pending_announcements.size();
}

int Preset::announceIntervalMs() const
{
    // 0 turns the pacing check in flushAnnouncements off, so every flush runs at once.
    return 0;
}

void Preset::showSource(
    const QString& pro_id, int pos_id, const QString& type, const QString& source, const QString& name)
{
    // Keyed by position, so a newer source for the same position replaces one that has not been
    // shown yet. The label is refreshed when it is emitted.
    announce({ Kind::Source, pos_id }, [this, pro_id, pos_id, type, source, name] {
        emit sendSource(pos_id, source, presentLabel(pro_id, type, source, name));
    });
}

void Preset::setStreamId(const QString& source, int pos_id)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    if (it == positions.end())
        return;
    // Sets the source without telling the scene and without marking modified, unlike setsource.
    it->stream_id = source;
    it->stream_name = source;
}

QString Preset::getSource(int pos_id) const
{
    QMutexLocker lock(&positions_mutex);
    // A missing position reads as a default entry, whose stream_id is empty.
    return positions.value(pos_id).stream_id;
}

QSet<QString> Preset::shownSources() const
{
    QMutexLocker lock(&positions_mutex);
    QSet<QString> shown;
    // Each non-empty source is included once, however many positions show it.
    for (const PresetVideo& v : positions) {
        if (!v.stream_id.isEmpty())
            shown.insert(v.stream_id);
    }
    return shown;
}

bool Preset::hasPosition(int pos_id) const
{
    QMutexLocker lock(&positions_mutex);
    return positions.contains(pos_id);
}

bool Preset::isPvw(int pos_id) const
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.constFind(pos_id);
    return it != positions.constEnd() && it->type == BusId::pvw();
}

bool Preset::isPgm(int pos_id) const
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.constFind(pos_id);
    return it != positions.constEnd() && it->type == BusId::pgm();
}

void Preset::removeSource(int pos_id)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    if (it == positions.end())
        return;
    it->stream_id.clear();
    it->stream_name.clear();
    // An empty source makes presentLabel return the empty label, so the scene is told that the
    // position shows nothing.
    showSource(QString(), pos_id, it->type, QString(), QString());
    modified = true;
}

void Preset::clearSources()
{
    QMutexLocker lock(&positions_mutex);
    for (PresetVideo& v : positions) {
        v.stream_id.clear();
        v.stream_name.clear();
    }
    // A single ClearSources key replaces the pending Source announcements of every position.
    announce({ Kind::ClearSources }, [this] { emit deleteAll(); });
    modified = true;
}

void Preset::setPosition(int screenIndex, bool isFull)
{
    {
        QMutexLocker lock(&output_mutex);
        screen_select = screenIndex;
        screen_isFull = isFull;
    }
    // Emitted at once rather than announced, so it is neither deferred nor coalesced.
    emit positionChanged(screenIndex, isFull);
    modified = true;
}

void Preset::presentScreen(int& screenIndex, bool& isFull) const
{
    QMutexLocker lock(&output_mutex);
    screenIndex = screen_select;
    isFull = screen_isFull;
}

void Preset::getPosition(QJsonObject& reply) const
{
    // Replies with the same select and isFull keys that the stored form uses.
    apireply::addOk(reply, QJsonObject { { "select", screen_select }, { "isFull", screen_isFull } });
}

void Preset::setOutputType(const QString& select)
{
    {
        QMutexLocker lock(&output_mutex);
        live_select = select;
    }
    emit liveChanged(select);
    modified = true;
}

QString Preset::presentOutputType() const
{
    QMutexLocker lock(&output_mutex);
    return live_select;
}

void Preset::getOutputType(QJsonObject& reply) const
{
    apireply::addOk(reply, QJsonObject { { "select", live_select } });
}

void Preset::setModified(bool value)
{
    modified = value;
}

bool Preset::getModified() const
{
    return modified;
}

bool Preset::setFromPosition(const QString& id, int pos)
{
    QMutexLocker lock(&from_mutex);
    // Returns false, changing nothing, when both values already match.
    if (id == from_id && pos == from_pos)
        return false;
    from_id = id;
    from_pos = pos;
    return true;
}

void Preset::getFromPosition(QString& id, int& pos) const
{
    QMutexLocker lock(&from_mutex);
    id = from_id;
    pos = from_pos;
}

bool Preset::setFrameRate(int pos_id, float fps)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    if (it == positions.end())
        return false;
    // The frame rate is neither announced nor marked as a change.
    it->frameRate = fps;
    return true;
}

bool Preset::setAspectRatio(int pos_id, int xres, int yres)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    if (it == positions.end())
        return false;
    // Stored as text: 1920 and 1080 give "1920x1080".
    it->aspectRatio = QString::number(xres) + 'x' + QString::number(yres);
    return true;
}

void Preset::setAngle(int pos_id, int angle)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    // An unchanged angle is neither announced nor marked modified.
    if (it == positions.end() || it->angle == angle)
        return;
    it->angle = angle;
    announce({ Kind::Angle, pos_id }, [this, pos_id, angle] { emit angleChanged(pos_id, angle); });
    modified = true;
}

void Preset::take(const QString& pro_id, int pos_id, const TakeMove& move, int type, const QString& source, int serial)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.constFind(pos_id);
    if (it == positions.constEnd())
        return;
    // Read use, so a take records no default label. Nothing in the preset is changed either; the
    // take only reaches the scene.
    const QString name = getPatternName(pro_id, it->type, source, it->number);
    const Kind kind = move.completes ? Kind::Take : Kind::HeldTake;
    // The key carries no position, so pending takes coalesce across the whole window. The
    // position's type is captured for the label lookup at emit time.
    announce({ kind }, [this, pro_id, posType = it->type, move, type, source, name, serial] {
        emit takeChanged(move.seconds, type, move.progress, move.completes, source,
            presentLabel(pro_id, posType, source, name), serial);
    });
}

void Preset::changeAll(const QString& pro_id, bool keepOutputs)
{
    // Announced from a snapshot, so no receiver runs while the positions are locked.
    const QString layoutText = indentedText(getLayoutJson());
    // getLayoutJson above takes positions_mutex on its own, so it runs before the snapshot lock is
    // taken.
    QMap<int, PresetVideo> snapshot;
    {
        QMutexLocker lock(&positions_mutex);
        // A copy taken under the lock, so the loops and registry lookups below run without
        // positions_mutex.
        snapshot = positions;
    }

    // The labels are looked up here, in the caller's scope, and the scene
    // is told on its own thread.
    QMap<int, QString> names;
    for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it) {
        // Bus positions get no name and so no source announcement.
        if (!BusId::isBus(it->type))
            names.insert(it.key(), placedPatternName(pro_id, it->type, it->stream_id, it->number));
    }
    // Each part on its own, so that a later change of the same thing
    // replaces it while it waits.
    announce({ Kind::Layout }, [this, layoutText] { emit layoutChanged(layoutText); });
    // Order of telling: layout, then each position's source, options (audio_enable included) and
    // angle, then border, font, gain and window flags.
    for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it) {
        const int pos_id = it.key();
        const PresetVideo& v = it.value();
        if (names.contains(pos_id))
            showSource(pro_id, pos_id, v.type, v.stream_id, names.value(pos_id));
        for (auto option = v.options.constBegin(); option != v.options.constEnd(); ++option) {
            announce({ Kind::PositionOption, pos_id, option.key() },
                [this, pos_id, type = option.key(), enable = option.value()] {
                    emit sendSingleState(pos_id, type, enable);
                });
        }
        announce({ Kind::Angle, pos_id }, [this, pos_id, angle = v.angle] { emit angleChanged(pos_id, angle); });
    }
    // Border, font and gain are captured at call time, not at emit time.
    announce(
        { Kind::Border }, [this, enable = border_enable, color = border_color] { emit borderChanged(enable, color); });
    announce({ Kind::Font }, [this, color = font_color, size = font_size] { emit fontChanged(color, size); });
    announce({ Kind::Gain }, [this, gain = audio_gain] { emit audioGainChanged(gain); });
    for (auto flag = control_flags.constBegin(); flag != control_flags.constEnd(); ++flag) {
        announce({ Kind::WindowOption, 0, flag.key() },
            [this, type = flag.key(), enable = flag.value()] { emit sendStateOption(type, enable); });
    }
    // keepOutputs skips the screen and live selection. The screen is sent only when the screen
    // check accepts screen_select.
    if (!keepOutputs) {
        if (screenIndexCheck()(screen_select))
            emit positionChanged(screen_select, screen_isFull);
        emit liveChanged(live_select);
    }
    // Emitted directly on every call, outside the coalesced announcements.
    emit numRangeChanged(num_used, num_min, num_max);
}

// ---- Tally numbering -------------------------------------------------------

bool Preset::rangeValid() const
{
    // For example, 1 to 8 is valid, while 0 to 8 and 5 to 3 are not.
    return num_min >= 1 && num_max >= 1 && num_min <= num_max;
}

void Preset::getNumRange(int& min, int& max) const
{
    min = num_min;
    max = num_max;
}

bool Preset::setNumRange(int min, int max, bool force)
{
    // Any values are accepted; force re-emits a range that has not changed.
    if (min == num_min && max == num_max && !force)
        return false;
    num_min = min;
    num_max = max;
    emit numRangeChanged(num_used, min, max);
    return true;
}

bool Preset::getNumUsed() const
{
    return num_used;
}

bool Preset::setNumUsed(bool used)
{
    if (used == num_used)
        return false;
    num_used = used;
    return true;
}

void Preset::getTallyState(const QString& pvwSource, const QString& pgmSource, int pvwPos, int pgmPos, QString& pvwList,
    QString& pgmList) const
{
    // Numbers are appended with a leading comma and the lists are never cleared, so they read like
    // ",3,5". An invalid range leaves both lists untouched.
    if (!rangeValid()) {
        qDebug() << "number min or max is invalid " << num_min << num_max;
        return;
    }
    // An empty bus source names the bus position itself, while it shows nothing.
    const auto counts = [](const QString& busSource, int busPos, int pos_id, const PresetVideo& v) {
        // With no bus source, only the bus position itself counts, and only while it shows
        // nothing. A busPos below 1 matches no position.
        if (busSource.isEmpty())
            return busPos >= 1 && pos_id == busPos && v.stream_id.isEmpty();
        return v.stream_id == busSource;
    };
    QMutexLocker lock(&positions_mutex);
    for (auto it = positions.constBegin(); it != positions.constEnd(); ++it) {
        // Ids below 1 get no number.
        if (it.key() < 1)
            continue;
        // The shown number: with num_min 10, number 3 shows 12. Numbers past num_max are left out.
        const int n = it->number + num_min - 1;
        if (n > num_max)
            continue;
        if (counts(pvwSource, pvwPos, it.key(), *it))
            pvwList += ',' + QString::number(n);
        if (counts(pgmSource, pgmPos, it.key(), *it))
            pgmList += ',' + QString::number(n);
    }
}

bool Preset::getSourceByNumber(int tallyNumber, int& pos_id, QString& source) const
{
    QMutexLocker lock(&positions_mutex);
    // Nothing matches while numbering is off.
    if (!num_used) {
        qDebug() << "[getSourceByNumber] number is not in used.";
        return false;
    }
    for (auto it = positions.constBegin(); it != positions.constEnd(); ++it) {
        if (it->number < 1) {
            qDebug() << "[getSourceByNumber] number <= 0. ";
            continue;
        }
        qDebug() << "video number :" << it->number << "min :" << num_min << "max :" << num_max;
        const int n = it->number + num_min - 1;
        // The first position in id order whose shown number matches wins; numbers below 1 were
        // skipped above.
        if (num_max >= 1 && n <= num_max && n == tallyNumber) {
            pos_id = it.key();
            source = it->stream_id;
            return true;
        }
    }
    qDebug() << "[getSourceByNumber] no valid number in this window.";
    return false;
}

void Preset::changeTallyState(const QString& source, const QString& type)
{
    QMutexLocker lock(&positions_mutex);
    for (PresetVideo& v : positions) {
        // Only positions with an empty type are touched; bus positions keep their flags.
        if (!v.type.isEmpty())
            continue;
        const bool showsSource = !source.isEmpty() && source == v.stream_id;
        // For pvw or pgm, each flag is on exactly when the position shows source, so an empty
        // source turns them all off. Any other type turns both flags off.
        if (type == BusId::pvw()) {
            v.pvw_state = showsSource;
        } else if (type == BusId::pgm()) {
            v.pgm_state = showsSource;
        } else {
            v.pvw_state = false;
            v.pgm_state = false;
        }
    }
}

void Preset::changeTallyState(int pos_id, const QString& type, bool on)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    // Ids below 1, missing positions and types other than pvw and pgm do nothing.
    if (pos_id < 1 || it == positions.end())
        return;
    if (type == BusId::pvw())
        it->pvw_state = on;
    else if (type == BusId::pgm())
        it->pgm_state = on;
}

void Preset::getTallyState(QString& pvwList, QString& pgmList) const
{
    QMutexLocker lock(&positions_mutex);
    if (!rangeValid()) {
        qDebug() << "number min or max is invalid " << num_min << num_max;
        return;
    }
    // Lists come from the stored tally flags rather than from matching sources.
    for (auto it = positions.constBegin(); it != positions.constEnd(); ++it) {
        const int n = it->number + num_min - 1;
        // Bus positions and numbers past num_max are left out.
        if (!it->type.isEmpty() || n > num_max)
            continue;
        if (it->pvw_state)
            pvwList += ',' + QString::number(n);
        if (it->pgm_state)
            pgmList += ',' + QString::number(n);
    }
}

// ---- Overlays --------------------------------------------------------------

QJsonObject Preset::getControlState() const
{
    QJsonObject state {
        { "border", QJsonObject { { "enable", border_enable }, { "color", border_color } } },
        { "font", QJsonObject { { "size", font_size }, { "color", font_color } } },
        { "audio_gain", audio_gain },
    };
    writeOverlayFlags(state, control_flags);
    return state;
}

void Preset::setControlState(const QString& type, bool enable)
{
    // Any type text is stored, but only the four overlay keys are written back by getControlState.
    control_flags.insert(type, enable);
    announce({ Kind::WindowOption, 0, type }, [this, type, enable] { emit sendStateOption(type, enable); });
    modified = true;
}

void Preset::setControlState(const QString& /*type*/, bool enable, const QString& color)
{
    // The type argument is ignored: the border is set and announced whatever it names.
    border_color = color;
    border_enable = enable;
    announce({ Kind::Border }, [this, enable, color] { emit borderChanged(enable, color); });
    modified = true;
}

void Preset::setControlState(const QString& color, int size)
{
    font_color = color;
    font_size = size;
    announce({ Kind::Font }, [this, color, size] { emit fontChanged(color, size); });
    modified = true;
}

void Preset::setControlState(int audioGain)
{
    audio_gain = audioGain;
    announce({ Kind::Gain }, [this, audioGain] { emit audioGainChanged(audioGain); });
    modified = true;
}

void Preset::getVideoRectOptions(const QString& pro_id, int pos_id, QJsonObject& reply) const
{
    QMutexLocker lock(&positions_mutex);
    // A missing position leaves reply untouched.
    const auto it = positions.constFind(pos_id);
    if (it == positions.constEnd())
        return;
    QJsonObject data {
        { "pattern_name", getPatternName(pro_id, it->type, it->stream_id, it->number) },
        { "angle", it->angle },
    };
    // Only the four overlay flags are replied; audio_enable is not.
    writeOverlayFlags(data, it->options);
    apireply::addOk(reply, data);
}

void Preset::setVideoRectOptions(int pos_id, const QString& type, bool enable)
{
    QMutexLocker lock(&positions_mutex);
    const auto it = positions.find(pos_id);
    if (it == positions.end())
        return;
    it->options.insert(type, enable);
    // Keyed by position and option, so only the same option on the same position replaces it.
    announce({ Kind::PositionOption, pos_id, type },
        [this, pos_id, type, enable] { emit sendSingleState(pos_id, type, enable); });
    modified = true;
}

bool Preset::getLayoutParams(
    QJsonObject& reply, const QString& pvwSource, const QString& pgmSource, const QString& pro_id) const
{
    QMutexLocker lock(&positions_mutex);
    QJsonArray layout;
    for (auto it = positions.constBegin(); it != positions.constEnd(); ++it) {
        const PresetVideo& v = it.value();
        const int shown = v.number + num_min - 1;
        // A number is valid only on a non-bus position, with numbering on, num_max at least 1 and
        // the shown number within it. With min 5 and max 8, number 3 shows 7 and is valid, while
        // number 5 shows 9 and is not.
        const bool valid = !BusId::isBus(v.type) && num_max >= 1 && shown <= num_max && num_used;

        // The default is close with both buses off. always turns both on; follow turns on each bus
        // whose source this position shows. Any other text, empty included, stays close.
        QJsonObject mix { { "mix_type", "close" }, { "pvw_enable", false }, { "pgm_enable", false } };
        const QString mixType = GlobalData::instance()->getAudioMixType(pro_id, v.stream_id);
        if (mixType == QLatin1String("always")) {
            mix = { { "mix_type", "always" }, { "pvw_enable", true }, { "pgm_enable", true } };
        } else if (mixType == QLatin1String("follow")) {
            mix = { { "mix_type", "follow" }, { "pvw_enable", v.stream_id == pvwSource },
                { "pgm_enable", v.stream_id == pgmSource } };
        }

        layout.append(placement(it.key(), v,
            {
                { "stream_id", v.stream_id },
                { "stream_name", v.stream_name },
                { "pattern_name", getPatternName(pro_id, v.type, v.stream_id, v.number) },
                { "number_show", shown },
                { "number_valid", valid },
                { "frameRate", double(v.frameRate) },
                { "aspectRatio", v.aspectRatio },
                { "audio_mix", mix },
            }));
    }
    reply.insert("layout_id", layout_id);
    reply.insert("layout_count", layout_count);
    reply.insert("layout_name", layout_name);
    reply.insert("layout", layout);
    // Always true; a preset without positions replies with an empty layout array.
    return true;
}
