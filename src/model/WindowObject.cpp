/*
 * Keeps one output window's parameters and layout state, inherited from Preset, and runs its
 * renderer, tick timer and mixers. createWindow builds the renderer and loads its QML scene with
 * this object and both mixers exposed. Later changes reach the renderer through onRenderer, on the
 * renderer's own thread. start and stop switch rendering, the tick, the mixers and the bus drawn
 * state together; destroy tears everything down for good. read and write store the parameters and
 * preset under "data".
 */
#include "WindowObject.h"

#include "base/BusIds.h"

#include "MyTimer.h"
#include "base/Globals.h"
#include "base/ThreadCheck.h"
#include "media/FrameQueue.h"
#include "output/AudioOutputMixer.h"
#include "output/MediaOutputManager.h"
#include "render/FrameQueueRegistry.h"
#include "render/WindowMultiThreaded.h"
#include "sources/SourceManager.h"

#include <QDebug>
#include <QQmlContext>
#include <QQmlEngine>

#include <algorithm>
#include <cmath>

// requestUpdate is connected directly, so it runs on the timer's emitting thread; that is why it
// takes render_mutex.
WindowObject::WindowObject()
    : tick_timer(new MyTimer)
{
    connect(this, &Preset::audioTypeChanged, this, &WindowObject::onAudioTypeChanged);
    tick_timer->setFrameRate(timer_rate);
    connect(tick_timer, &MyTimer::requestUpdate, this, &WindowObject::requestUpdate, Qt::DirectConnection);
    qDebug() << "WindowObject enabled use timer";
}

WindowObject::~WindowObject()
{
    delete tick_timer;
}

QString WindowObject::rendererName() const
{
    // For example, program "Show" and window "Main" give "Show_Main".
    return QStringLiteral("%1_%2").arg(pro_name, name);
}

// The ids are always updated. Name, size and rate are updated only when something differs, and
// rates within 0.01 of each other count as equal. Only a size or rate change rebuilds the encoder;
// a rename alone does not.
void WindowObject::setWinParams(const QString& proId, const QString& proName, const QString& winId,
    const QString& newName, double newWidth, double newHeight, double newFrameRate)
{
    pro_id = proId;
    pro_name = proName;
    win_id = winId;
    const bool changed = newWidth != width || newHeight != height || std::fabs(frameRate - newFrameRate) > 0.01;
    if (name == newName && !changed)
        return;

    name = newName;
    frameRate = newFrameRate;
    width = newWidth;
    height = newHeight;
    // The tick follows the window's rate from the start, not only once a
    // renderer exists: a window loaded or made at 50 fps ticks every 20 ms.
    refreshFrameRate(frameRate);

    const QString newRendererName = rendererName();
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const double fps = frameRate;
    onRenderer([newRendererName, w, h, fps, changed](WindowMultiThreaded& window) {
        window.setName(newRendererName);
        window.resize(w, h);
        window.setFrameRate(fps);
        if (changed)
            window.createZtEncoder();
    });
}

// Runs the change at once on the renderer's thread, and queues it there from any other thread.
// Without a renderer, the change is dropped.
void WindowObject::onRenderer(std::function<void(WindowMultiThreaded&)> change)
{
    QSharedPointer<WindowMultiThreaded> window = getRenderer();
    if (!window)
        return;
    if (onThreadOf(window.data())) {
        change(*window);
        return;
    }
    // Queued on the renderer itself: dropped if the renderer goes first.
    WindowMultiThreaded* target = window.data();
    QMetaObject::invokeMethod(
        target, [target, change = std::move(change)] { change(*target); }, Qt::QueuedConnection);
}

// Changes under 0.01 fps are ignored. A negative rate becomes 50. frame_ms is 1000/rate rounded
// down, with a floor of 1 ms: 50 gives 20, 30 gives 33, and 0 gives 0.
void WindowObject::refreshFrameRate(double rate)
{
    if (static_cast<int>(std::fabs(timer_rate - rate) * 100) < 1)
        return;
    timer_rate = rate < 0 ? 50.0 : rate;
    tick_timer->setFrameRate(timer_rate);
    frame_ms = timer_rate > 0 ? std::max(1, int(1000.0 / timer_rate)) : 0;
}

// Frame interval in ms derived from the tick rate; 0 when the rate is 0.
int WindowObject::announceIntervalMs() const
{
    return frame_ms;
}

// Renaming the program renames the renderer, whose name carries the program name.
void WindowObject::changeProName(const QString& proName)
{
    pro_name = proName;
    onRenderer([newRendererName = rendererName()](WindowMultiThreaded& window) { window.setName(newRendererName); });
}

void WindowObject::setAspect(int newIndex, double newAspect)
{
    index = newIndex;
    aspect = newAspect;
}

void WindowObject::getAspect(int& outIndex, double& outAspect) const
{
    outIndex = index;
    outAspect = aspect;
}

void WindowObject::getSize(double& outWidth, double& outHeight) const
{
    outWidth = width;
    outHeight = height;
}

void WindowObject::setNdi_web_url(const QString& url)
{
    ndi_web_url = url;
}

void WindowObject::setAudioMixerObject(std::shared_ptr<AudioOutputMixer> pgm, std::shared_ptr<AudioOutputMixer> pvw)
{
    pgmMixer = std::move(pgm);
    pvwMixer = std::move(pvw);
}

// Returns a copy taken under the lock, which keeps the renderer alive while the caller uses it.
QSharedPointer<WindowMultiThreaded> WindowObject::getRenderer() const
{
    QMutexLocker lock(&render_mutex);
    return renderer;
}

// Does nothing unless both mixers are set. The renderer is published before its scene is loaded,
// so onRenderer can reach it at once.
void WindowObject::createWindow()
{
    ASSERT_MAIN_THREAD("WindowObject::createWindow");
    if (!pgmMixer || !pvwMixer)
        return;
    QSharedPointer<WindowMultiThreaded> window(new WindowMultiThreaded);
    window->setId(pro_id, win_id);
    window->setName(rendererName());
    window->resize(static_cast<int>(width), static_cast<int>(height));
    window->setFrameRate(frameRate);
    {
        QMutexLocker lock(&render_mutex);
        renderer = window;
    }

    MediaOutputManager::instance().setWebControl(pro_id, win_id, ndi_web_url);

    // A window made again keeps one connection to itself, which serves its
    // renderer of the moment.
    connect(this, &Preset::positionChanged, this, &WindowObject::followScreen, Qt::UniqueConnection);
    connect(this, &Preset::liveChanged, this, &WindowObject::followOutputType, Qt::UniqueConnection);

    QQmlContext* context = window->getQmlEngine()->rootContext();
    // The scene's handlers run on the engine's thread, this one: every object
    // whose signals it follows lives here and emits them here.
    Q_ASSERT(onThreadOf(pgmMixer.get()) && onThreadOf(pvwMixer.get()) && onThreadOf(SourceManager::instance())
        && onThreadOf(this) && onThreadOf(window->getQmlEngine()));
    context->setContextProperty("audioObject", pgmMixer.get());
    context->setContextProperty("pvwAudioObject", pvwMixer.get());
    context->setContextProperty("winObject", this);
    context->setContextProperty("sourceManager", SourceManager::instance());
    context->setContextProperty("windowId", win_id);
    context->setContextProperty("proId", pro_id);

    qDebug() << "createWindow isMain :" << true << ",g_resPath:" << g_resPath;
    // The scene starts with NDI and screen output off; followScreen and followOutputType switch
    // them later as the position and live state change.
    window->loadQmlFile(g_resPath + "/qml/PanoptraLayout.qml");
    window->createZtEncoder();
    window->setNDIEnable(false);
    window->setScreenOutEnable(false);
}

// A bus window's tile carries out the takes on its bus only while the window
// draws: one that stops or starts drawing ends the take on its bus, which
// no tile carried out meanwhile, so the bus takes sources at once and its
// tile shows from its next pass where that take ends.
void WindowObject::stopBusTake() const
{
    // Windows that are not bus windows have no registry, so nothing happens for them.
    FrameQueueRegistry* registry = FrameQueueRegistry::ofBus(win_id);
    if (!registry)
        return;
    if (const std::shared_ptr<FrameQueue> queue = registry->findFrame(pro_id))
        queue->stopTake();
}

// Whether this bus window draws: a take on its bus while it does not ends at
// once (ProjectObject::runTake), as no tile would carry it out.
void WindowObject::setBusDrawn(bool drawn) const
{
    if (FrameQueueRegistry* registry = FrameQueueRegistry::ofBus(win_id))
        registry->setDrawn(pro_id, drawn);
}

// Calling start on a started window does nothing. The bus is marked drawn before its take is
// ended.
void WindowObject::start()
{
    if (started)
        return;
    setBusDrawn(true);
    stopBusTake();
    onRenderer([](WindowMultiThreaded& window) { window.startRender(); });
    tick_timer->startTimer();
    if (pgmMixer)
        pgmMixer->Open();
    if (pvwMixer)
        pvwMixer->Open();
    started = true;
}

// Marks the bus as not drawn even when the window never started, then returns early in that case.
void WindowObject::stop()
{
    // Said also of a window that never started: a program made or loaded
    // stopped stops its windows without starting them.
    setBusDrawn(false);
    if (!started)
        return;
    // The tick stops first, so no refresh runs while the renderer stops.
    tick_timer->stopTimer();
    stopBusTake();
    onRenderer([](WindowMultiThreaded& window) { window.stopRender(); });
    if (pgmMixer)
        pgmMixer->Close();
    if (pvwMixer)
        pvwMixer->Close();
    started = false;
}

// Called directly on the caller's thread, unlike the onRenderer changes. Without a renderer, it
// only logs a warning.
void WindowObject::enableRender(bool enable)
{
    QSharedPointer<WindowMultiThreaded> window = getRenderer();
    qDebug() << "WindowObject::enableRender" << enable << pro_id << win_id << window.data();
    if (window)
        window->enableRender(enable);
    else
        qWarning() << "WindowObject::enableRender faild. " << window.data() << pro_id << win_id << enable;
}

// Frees the layout use of this window. It then clears the bus state and tears down the renderer,
// and finally drops both mixers.
void WindowObject::destroy()
{
    setUsedState(win_id, false);
    // The tick handler takes render_mutex: stop the tick before taking it.
    tick_timer->stopTimer();
    setBusDrawn(false);
    stopBusTake();
    {
        QMutexLocker lock(&render_mutex);
        if (renderer) {
            renderer->destroy();
            renderer.reset();
        }
    }
    pgmMixer.reset();
    pvwMixer.reset();
    qDebug() << "WindowObject::destroy() done" << win_id;
}

// Fails without changing any field if one of the listed keys is missing; pro_name is optional. The
// tick follows the stored rate, but no renderer is touched here.
bool WindowObject::read(const QJsonObject& file)
{
    const QJsonObject data = file.value("data").toObject();
    for (const char* key : { "pro_id", "win_id", "name", "index", "width", "height", "aspect", "frameRate" }) {
        if (!data.contains(QLatin1String(key))) {
            qDebug() << "[read] failed.";
            return false;
        }
    }
    pro_id = data.value("pro_id").toString();
    pro_name = data.value("pro_name").toString();
    win_id = data.value("win_id").toString();
    name = data.value("name").toString();
    width = data.value("width").toDouble();
    height = data.value("height").toDouble();
    index = data.value("index").toInt();
    aspect = data.value("aspect").toDouble();
    frameRate = data.value("frameRate").toDouble();
    refreshFrameRate(frameRate);
    readPreset(data.value("preset").toObject(), QStringLiteral("win_save"));
    return true;
}

void WindowObject::write(QJsonObject& file) const
{
    file.insert("data",
        QJsonObject {
            { "pro_id", pro_id },
            { "pro_name", pro_name },
            { "win_id", win_id },
            { "name", name },
            { "width", width },
            { "height", height },
            { "index", index },
            { "aspect", aspect },
            { "frameRate", frameRate },
            { "preset", writePreset(QStringLiteral("win_save")) },
        });
}

// Holding render_mutex means destroy cannot reset the renderer in the middle of this refresh.
void WindowObject::requestUpdate()
{
    QMutexLocker lock(&render_mutex);
    if (renderer)
        renderer->refreshUI();
}

void WindowObject::onAudioTypeChanged(int, const QString&) { }

// Grid changes are reported with both ids, so listeners can tell which window changed.
void WindowObject::pushGrid()
{
    emit gridChanged(pro_id, win_id);
}

void WindowObject::onFrameRateChanged(int pos_id, float fps)
{
    setFrameRate(pos_id, fps);
    pushGrid();
}

void WindowObject::onAspectRatioChanged(int pos_id, int xres, int yres)
{
    setAspectRatio(pos_id, xres, yres);
    pushGrid();
}

// Reads the position from the preset, moves the renderer there and tells the mixer the screen
// index.
void WindowObject::followScreen()
{
    int screenIndex = 0;
    bool isFull = false;
    presentScreen(screenIndex, isFull);
    onRenderer([screenIndex, isFull](WindowMultiThreaded& window) { window.onProcessPosition(screenIndex, isFull); });
    changeScreenState(screenIndex, isFull);
}

void WindowObject::followOutputType()
{
    const QString select = presentOutputType();
    onRenderer([select](WindowMultiThreaded& window) { window.onProcessLive(select); });
    changeNDIState(select);
}

// Windows other than the preview bus report to the program mixer. The preview bus, or a window
// without a program mixer, reports to the preview mixer.
void WindowObject::changeScreenState(int screenIndex, bool)
{
    if (win_id != BusId::pvw() && pgmMixer)
        pgmMixer->setScreenState(win_id, screenIndex);
    else if (pvwMixer)
        pvwMixer->setScreenState(win_id, screenIndex);
}

// The preview bus reports to the preview mixer, and every other window to the program mixer;
// nothing happens when that mixer is absent.
void WindowObject::changeNDIState(const QString& select)
{
    const std::shared_ptr<AudioOutputMixer>& mixer = win_id == BusId::pvw() ? pvwMixer : pgmMixer;
    if (mixer)
        mixer->setNDIState(win_id, select);
}
