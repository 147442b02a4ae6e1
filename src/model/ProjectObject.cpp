/*
 * Holds one program: its parameters (id, name, size, frame rate, aspect), its windows keyed by id
 * (the preview and program bus windows plus numbered windows), its stored presets keyed by layout
 * id, and the two bus audio mixers. Request handlers look a window up by id and forward to it,
 * answering false or an error reply when it is absent. createWindows either revives windows that
 * already exist or builds the two bus windows, lays them out once their scenes exist, then adds a
 * main window. destroy ends the mixers, then the windows, and resets the bus frame queues' drawn
 * state; setStatus starts or stops every window.
 */
#include "ProjectObject.h"

#include "base/ApiReplies.h"
#include "base/BusIds.h"
#include "base/ThreadCheck.h"

#include "LayoutTemplate.h"
#include "Preset.h"
#include "WindowObject.h"
#include "output/AudioOutputMixer.h"
#include "render/FrameQueueRegistry.h"

#include <QDebug>
#include <QJsonArray>
#include <QRecursiveMutex>

#include <algorithm>

namespace {

// Builds the "resolution" member shared by the window list and the layout parameters replies.
QJsonObject resolutionJson(double width, double height, int index, double aspect)
{
    return QJsonObject { { "width", width }, { "height", height }, { "index", index }, { "aspect", aspect } };
}

} // namespace

// Orders window ids as decimal numbers, so "9" sorts before "10", unlike plain string order. An id
// that is not a decimal number converts to 0 and ties with every other such id, which keeps the
// relation a strict weak ordering.
bool compareData(const QString& a, const QString& b)
{
    return a.toUInt(nullptr, 10) < b.toUInt(nullptr, 10);
}

// modelLock is the controller's lock and is not owned here; the layout template is owned and
// deleted in the destructor.
ProjectObject::ProjectObject(QRecursiveMutex* lock)
    : modelLock(lock)
    , layoutTemplate(new LayoutTemplate)
{
    // The source operations queue saves on this object by name.
    qRegisterMetaType<GRIDTYPE>("GRIDTYPE");
}

// Mixers are destroyed before the windows are; each window is destroyed and then released before
// the map is emptied, and only then are the mixer pointers dropped.
ProjectObject::~ProjectObject()
{
    delete layoutTemplate;
    layoutTemplate = nullptr;
    if (pvwMixer)
        pvwMixer->destroy();
    if (pgmMixer)
        pgmMixer->destroy();
    presets.clear();
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if (it.value()) {
            it.value()->destroy();
            it.value().reset();
        }
    }
    windows.clear();
    pvwMixer.reset();
    pgmMixer.reset();
}

void ProjectObject::setPath(const QString& p)
{
    path = p;
}

void ProjectObject::setWebUrl(const QString& url)
{
    webUrl = url;
}

// An unchanged name does nothing; otherwise every window is told the new name.
void ProjectObject::setName(const QString& newName)
{
    if (newName == name)
        return;
    name = newName;
    for (const QSharedPointer<WindowObject>& window : qAsConst(windows)) {
        if (window)
            window->changeProName(name);
    }
}

// Only the two bus windows receive the new parameters here, through applyBusParams; other windows
// keep the ones they were made with.
void ProjectObject::setParams(
    const QString& id, const QString& newName, double newWidth, double newHeight, double newFrameRate)
{
    pro_id = id;
    name = newName;
    width = newWidth;
    height = newHeight;
    frameRate = newFrameRate;
    applyBusParams();
}

// A bus window that does not exist yet is skipped; an existing one gets the bus id as its window
// id and the bus label as its name.
void ProjectObject::applyBusParams()
{
    for (const QString& bus : { BusId::pvw(), BusId::pgm() }) {
        if (QSharedPointer<WindowObject> window = windows.value(bus))
            window->setWinParams(pro_id, name, bus, BusId::label(bus), width, height, frameRate);
    }
}

void ProjectObject::getParams(double& outWidth, double& outHeight, double& outFrameRate) const
{
    outWidth = width;
    outHeight = height;
    outFrameRate = frameRate;
}

void ProjectObject::setAspect(int newIndex, double newAspect)
{
    index = newIndex;
    aspect = newAspect;
}

void ProjectObject::getAspect(int& outIndex, double& outAspect) const
{
    outIndex = index;
    outAspect = aspect;
}

// ---- Mixers and windows ----------------------------------------------------

void ProjectObject::createAudioMixers()
{
    // Mixers are created once and reused on later calls; the program id is set and Open is called
    // on both every time.
    if (!pvwMixer)
        pvwMixer = std::make_shared<AudioOutputMixer>(BusId::pvw(), 48000, 2, 16, 10);
    if (!pgmMixer)
        pgmMixer = std::make_shared<AudioOutputMixer>(BusId::pgm(), 48000, 2, 16, 10);
    pvwMixer->setProId(pro_id);
    pgmMixer->setProId(pro_id);
    pvwMixer->Open();
    pgmMixer->Open();
}

// The direct connection forwards gridChanged on whatever thread the window emits it, with no
// queueing.
QSharedPointer<WindowObject> ProjectObject::newWindow()
{
    QSharedPointer<WindowObject> window(new WindowObject);
    connect(window.data(), &WindowObject::gridChanged, this, &ProjectObject::gridChanged, Qt::DirectConnection);
    return window;
}

// Inserting replaces any window already stored under win_id; the new window takes the program's
// current size and frame rate.
QSharedPointer<WindowObject> ProjectObject::makeWindow(const QString& win_id, const QString& win_name)
{
    QSharedPointer<WindowObject> window = newWindow();
    windows.insert(win_id, window);
    window->setWinParams(pro_id, name, win_id, win_name, width, height, frameRate);
    return window;
}

QSharedPointer<WindowObject> ProjectObject::makeBusWindow(const QString& bus)
{
    // Here the layout is applied before createWindow; createWindows does it in the other order so
    // the scenes take it.
    QSharedPointer<WindowObject> window = makeWindow(bus, BusId::label(bus));
    setDefaultBusLayout(*window);
    return window;
}

QSharedPointer<WindowObject> ProjectObject::makeMainWindow()
{
    // The counter is advanced before use, so ids never repeat: a lastWinId of 3 gives the main
    // window id "4", which becomes the current window.
    const QString main_id = QString::number(++lastWinId);
    QSharedPointer<WindowObject> main = makeWindow(main_id, "Main");
    main->setAspect(index, aspect);
    currentWinId = main_id;
    return main;
}

void ProjectObject::setDefaultBusLayout(WindowObject& window) const
{
    // Starts from template "6", drops its template keys and gives the layout an empty id and name.
    // setLayoutJson is all or nothing and its result is not checked, so on a rejected layout the
    // window keeps what it had.
    QJsonObject layout = layoutTemplate->getSelecctTemplate("6");
    layout.remove("template_id");
    layout.remove("template_count");
    layout.insert("layout_id", "");
    layout.insert("layout_count", layoutTemplate->getLayoutCount("6"));
    layout.insert("name", "");
    window.setLayoutJson(pro_id, layout);
}

void ProjectObject::createWindows()
{
    ASSERT_MAIN_THREAD("ProjectObject::createWindows");
    qDebug() << "ProjectObject createWindows" << onMainThread();

    // Existing windows (a program read back) get their scene and outputs made again and are
    // brought fully up to date, instead of new windows being built.
    if (!windows.isEmpty()) {
        for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
            const QSharedPointer<WindowObject>& window = it.value();
            if (!window)
                continue;
            window->setNdi_web_url(webUrl);
            window->setAudioMixerObject(pgmMixer, pvwMixer);
            window->createWindow();
            QString fromWinId;
            int fromPos = 0;
            window->getFromPosition(fromWinId, fromPos);
            // Each bus mixer follows the source on position 1 of its bus window, together with the
            // window's from-position.
            if (it.key() == BusId::pvw() && pvwMixer)
                pvwMixer->setVideoSource(window->getSource(1), fromWinId, fromPos);
            else if (it.key() == BusId::pgm() && pgmMixer)
                pgmMixer->setVideoSource(window->getSource(1), fromWinId, fromPos);
            // keepOutputs false, so the screen and live output choices are announced as well.
            window->changeAll(pro_id, false);
            if (status)
                window->start();
            else
                window->stop();
        }
        return;
    }

    // No windows yet: the bus windows get scenes first and only then their default layout.
    QList<QSharedPointer<WindowObject>> made;
    for (const QString& bus : { BusId::pvw(), BusId::pgm() }) {
        QSharedPointer<WindowObject> window = makeWindow(bus, BusId::label(bus));
        window->setNdi_web_url(webUrl);
        window->setAudioMixerObject(pgmMixer, pvwMixer);
        window->createWindow();
        made.append(window);
    }
    // Laid out once their scenes exist, so that the scenes take the layout.
    for (const QSharedPointer<WindowObject>& bus : qAsConst(made))
        setDefaultBusLayout(*bus);

    QSharedPointer<WindowObject> main = makeMainWindow();
    main->setNdi_web_url(webUrl);
    main->setAudioMixerObject(pgmMixer, pvwMixer);
    main->createWindow();

    // The main window goes first in the start order, ahead of the two bus windows.
    made.prepend(main);
    for (const QSharedPointer<WindowObject>& window : qAsConst(made)) {
        if (status)
            window->start();
        else
            window->stop();
    }
}

void ProjectObject::changeAudioDevice(const QAudioDeviceInfo& device)
{
    if (pvwMixer)
        pvwMixer->changeAudioDevice(device);
    if (pgmMixer)
        pgmMixer->changeAudioDevice(device);
}

void ProjectObject::destroy()
{
    ASSERT_MAIN_THREAD("ProjectObject::destroy");
    {
        // The screens are stored state, which a saver may be copying out.
        QMutexLocker lock(modelLock);
        // Screen index 0 means no screen output, so no window stays on a screen after the program
        // ends.
        for (const QSharedPointer<WindowObject>& window : qAsConst(windows)) {
            if (window)
                window->setPosition(0, false);
        }
    }
    // The mixers and the windows end here, in the controller's ordered
    // shutdown, even while something still holds the program or a mixer:
    // their threads and connections must not outlive the source table, nor
    // the windows' renderers and outputs the output manager. The caller has
    // taken the program out of the controller's map: no request reaches it,
    // and its end runs without the lock they take.
    if (pvwMixer)
        pvwMixer->destroy();
    if (pgmMixer)
        pgmMixer->destroy();
    for (const QSharedPointer<WindowObject>& window : qAsConst(windows)) {
        if (window)
            window->destroy();
    }
    // The bus windows' destruction said they no longer draw; a program made
    // later with this id starts as any new one.
    for (FrameQueueRegistry* bus : { FrameQueueRegistry::ofBus(BusId::pgm()), FrameQueueRegistry::ofBus(BusId::pvw()) })
        bus->setDrawn(pro_id, true);
}

QSharedPointer<WindowObject> ProjectObject::getWindow(const QString& win_id) const
{
    return windows.value(win_id);
}

QSharedPointer<Preset> ProjectObject::getPreset(const QString& layout_id) const
{
    return presets.value(layout_id);
}

// Empty when the window is missing or when the layout it shows is not a stored preset.
QString ProjectObject::getWinLayoutId(const QString& win_id) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window)
        return QString();
    const QString layout_id = window->getLayoutId();
    return presets.value(layout_id) ? layout_id : QString();
}

QString ProjectObject::getFirstWinId() const
{
    // QMap keys are in string order, so with windows "10" and "2" the first id is "10".
    return windows.isEmpty() ? QString() : windows.firstKey();
}

// ---- Replies -------------------------------------------------------------

QJsonObject ProjectObject::getWindowList() const
{
    QStringList ids = windows.keys();
    // Sorted numerically so window "10" is listed after "9".
    std::sort(ids.begin(), ids.end(), compareData);
    QJsonArray list;
    for (const QString& id : qAsConst(ids)) {
        const QSharedPointer<WindowObject> window = windows.value(id);
        // A single null window makes the whole reply an error, not a shorter list.
        if (!window)
            return apireply::error();
        // Bus windows are internal and left out of the list.
        if (BusId::isBus(id))
            continue;
        double w = 0, h = 0;
        window->getSize(w, h);
        int i = 0;
        double a = 0;
        window->getAspect(i, a);
        int min = 0, max = 0;
        window->getNumRange(min, max);
        list.append(QJsonObject {
            { "id", id },
            { "name", window->getWinName() },
            { "layout_id", window->getLayoutId() },
            { "modified", window->getModified() },
            { "resolution", resolutionJson(w, h, i, a) },
            { "frameRate", window->getFrameRate() },
            { "number_used", window->getNumUsed() },
            { "number_range", QJsonObject { { "min", min }, { "max", max } } },
        });
    }
    return apireply::ok(list);
}

QJsonObject ProjectObject::getLayoutList() const
{
    QJsonArray list;
    for (auto it = presets.cbegin(); it != presets.cend(); ++it) {
        // As with windows, one null preset turns the whole list into an error.
        if (!it.value()) {
            qDebug() << "ProjectObject getLayoutList failed, because preset is null.";
            return apireply::error();
        }
        // "used" says what the windows show, as a removal decides it: the
        // preset's own list of users is stored only with the preset's file
        // (not when a window takes the preset up) and goes with every copy.
        QJsonObject listed = it.value()->getLayoutJson();
        listed.insert("used", presetShown(it.key()));
        list.append(listed);
    }
    return apireply::ok(list);
}

QJsonObject ProjectObject::getLayoutParams(const QString& win_id) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    const QSharedPointer<WindowObject> pvw = windows.value(BusId::pvw());
    const QSharedPointer<WindowObject> pgm = windows.value(BusId::pgm());
    // Both bus windows are required, because the preview and program sources are read from their
    // position 1.
    if (!window || !pvw || !pgm)
        return apireply::error();
    QJsonObject data;
    window->getLayoutParams(data, pvw->getSource(1), pgm->getSource(1), pro_id);
    double w = 0, h = 0;
    window->getSize(w, h);
    int i = 0;
    double a = 0;
    window->getAspect(i, a);
    // Added after the window's own parameters, so it replaces any "resolution" member the window
    // wrote.
    data.insert("resolution", resolutionJson(w, h, i, a));
    return apireply::ok(data);
}

QJsonObject ProjectObject::getControlState(const QString& win_id) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window)
        return apireply::error();
    return apireply::ok(window->getControlState());
}

QJsonObject ProjectObject::getOutputType(const QString& win_id) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window)
        return apireply::error();
    // The reply is returned as the window fills it, without the apireply::ok wrapping used
    // elsewhere.
    QJsonObject reply;
    window->getOutputType(reply);
    return reply;
}

QJsonObject ProjectObject::getWinPosition(const QString& win_id) const
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window) {
        qDebug() << "[getWinPosition] presets don't contains this id " << win_id << windows.keys();
        return apireply::error();
    }
    QJsonObject reply;
    window->getPosition(reply);
    return reply;
}

// ---- Window settings -------------------------------------------------------

bool ProjectObject::setOutputType(const QString& win_id, const QJsonObject& request)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window || !request.contains("select"))
        return false;
    window->setOutputType(request.value("select").toString());
    return true;
}

bool ProjectObject::clearSources(const QString& win_id)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window)
        return false;
    window->clearSources();
    return true;
}

bool ProjectObject::removeSource(const QString& win_id, int pos_id)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window)
        return false;
    window->removeSource(pos_id);
    return true;
}

bool ProjectObject::setControlState(const QString& win_id, const QJsonObject& request)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window || !request.contains("type") || !request.contains("config"))
        return false;
    const QString type = request.value("type").toString();
    const QJsonObject config = request.value("config").toObject();
    // True only when every listed key is present in config; the values themselves are not
    // type-checked.
    const auto has = [&config](std::initializer_list<const char*> keys) {
        return std::all_of(
            keys.begin(), keys.end(), [&config](const char* key) { return config.contains(QLatin1String(key)); });
    };
    // For example type "font" with config {"color": "#fff"} fails because "size" is missing; a
    // type matching no branch returns true with nothing changed.
    if (type == "font") {
        if (!has({ "color", "size" }))
            return false;
        window->setControlState(config.value("color").toString(), config.value("size").toInt());
    } else if (type == "audio_gain") {
        if (!has({ "value" }))
            return false;
        window->setControlState(config.value("value").toInt());
    } else if (type == "border") {
        if (!has({ "color", "enable" }))
            return false;
        window->setControlState(type, config.value("enable").toBool(), config.value("color").toString());
    } else if (type == "name_enable" || type == "safe_area" || type == "center_cross" || type == "vu_meter") {
        if (!has({ "enable" }))
            return false;
        window->setControlState(type, config.value("enable").toBool());
    }
    return true;
}

bool ProjectObject::setWinPosition(const QString& win_id, const QJsonObject& request)
{
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window || !request.contains("select"))
        return false;
    // A missing "isFull" means false; a non-integer "select" converts to 0, which means no screen.
    window->setPosition(request.value("select").toInt(), request.value("isFull").toBool(false));
    return true;
}

// ---- Program settings ------------------------------------------------------

void ProjectObject::applyStatus(const QSharedPointer<WindowObject>& window) const
{
    // Each window follows the program's status: running windows start, otherwise they stop.
    if (status)
        window->start();
    else
        window->stop();
}

void ProjectObject::setStatus(bool newStatus)
{
    // The status is stored first, so windows created later by createWindows follow it too.
    status = newStatus;
    for (const QSharedPointer<WindowObject>& window : qAsConst(windows)) {
        if (!window)
            continue;
        qDebug() << "==============2 " << (status ? "true" : "false");
        applyStatus(window);
    }
}

bool ProjectObject::setTakeParams(const QJsonObject& request, QString& /*msg*/)
{
    // Each value is optional and validated on its own; a bad one is ignored silently and the call
    // still returns true. For example {"time": -5, "select": 2} keeps the old time and sets select
    // to 2.
    if (request.contains("time")) {
        const int time = request.value("time").toInt();
        if (time >= 0)
            take_time = time;
    }
    if (request.contains("select")) {
        const int select = request.value("select").toInt();
        // A non-numeric "select" converts to 0 and is ignored, while a non-numeric "time" converts
        // to 0 and is accepted.
        if (select >= 1)
            take_select = select;
    }
    return true;
}

QJsonObject ProjectObject::getTakeParams() const
{
    // Reports the stored values, which are the defaults until setTakeParams accepts a new one.
    return apireply::ok(QJsonObject { { "time", take_time }, { "select", take_select } });
}
