#include "AudioPlayback.h"

#include "base/Clock.h"
#include "base/ProcessExit.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

struct AudioPlayback::Core {
    explicit Core(const QAudioFormat& f)
        : format(f)
        , context(new QObject)
    {
    }

    // These run on the playback thread.
    void applyDevice(const QAudioDeviceInfo& device);
    void openOutput(const QAudioDeviceInfo& device);
    void closeOutput();
    void drain();
    // Queues job for the playback thread; false (dropped) once stop() began.
    bool post(std::function<void()> job);
    // Posts a device change, counted in changing until the job has applied it.
    void postChange(std::function<void()> job);

    const QAudioFormat format;
    QThread thread;
    std::unique_ptr<QObject> context; // lives on thread; jobs are posted to it
    QAudioOutput* output = nullptr; // playback thread only
    QIODevice* io = nullptr; // playback thread only
    std::atomic<bool> open { false };
    std::atomic<int> changing { 0 }; // device changes posted and not yet applied
    std::atomic<int> bufferSize { 0 };
    std::atomic<long long> dropped { 0 };

    std::mutex postMutex; // held through every post; guards ending
    bool ending = false; // stop() began: nothing is posted any more

    std::mutex queueMutex; // guards the queue and the drain flag
    std::deque<std::vector<char>> queue;
    bool drainPosted = false;

    mutable std::mutex deviceMutex;
    QAudioDeviceInfo chosen; // under deviceMutex
};

namespace {

using Core = AudioPlayback::Core;

// The playbacks stopped whose threads may still run: each is kept here until
// its thread has ended, and freed then by whoever looks next (a playback
// made or stopped, the check at its bound, the shutdown), never on its own
// thread, whose end still uses it.
struct Ending {
    std::shared_ptr<Core> core;
    int64_t letGoAtMs = 0; // its bound runs out
    int boundMs = 0;
    bool letGo = false;
};

std::mutex g_endingMutex;

// Never destroyed: a let-go thread may still use what it holds when the
// process ends.
std::vector<Ending>& endingList()
{
    static auto* list = new std::vector<Ending>;
    return *list;
}

void logLetGo(const Ending& ending, const char* when)
{
    qWarning().noquote() << "audio playback: its thread did not end within" << ending.boundMs << "ms" << when
                         << "(the sound server does not answer): let go, nothing waits for it";
}

// Frees the ended ones and lets go of those past their bound; returns how
// many are left. Waits for nothing: a thread that has not finished whole
// stays in the list.
int freeEnded()
{
    std::vector<std::shared_ptr<Core>> ended;
    int left = 0;
    {
        const std::lock_guard<std::mutex> lock(g_endingMutex);
        std::vector<Ending>& list = endingList();
        const int64_t now = monotonicMs();
        for (auto it = list.begin(); it != list.end();) {
            if (it->core->thread.wait(0)) {
                ended.push_back(std::move(it->core));
                it = list.erase(it);
                continue;
            }
            if (!it->letGo && now >= it->letGoAtMs) {
                it->letGo = true;
                logLetGo(*it, "of its stop");
            }
            ++it;
        }
        left = int(list.size());
    }
    // The ended threads and their contexts go here, outside the lock.
    ended.clear();
    return left;
}

} // namespace

AudioPlayback::AudioPlayback(const QAudioFormat& format)
    : m_core(std::make_shared<Core>(format))
{
    freeEnded();
    Core* core = m_core.get();
    core->thread.setObjectName("audio playback");
    core->context->moveToThread(&core->thread);
    // The output goes on its own thread as the thread ends, after the last
    // job its loop took, whoever ends it and whenever.
    QObject::connect(
        &core->thread, &QThread::finished, core->context.get(), [core] { core->closeOutput(); }, Qt::DirectConnection);
    core->thread.start();
}

AudioPlayback::~AudioPlayback()
{
    stop();
}

bool Core::post(std::function<void()> job)
{
    // A post wakes the thread's loop after its job is queued, and the
    // thread, awake anyway, may take the job at once. Under this lock,
    // which stop() takes before it ends the thread, every post is over
    // before the thread's end begins.
    const std::lock_guard<std::mutex> lock(postMutex);
    if (ending)
        return false;
    QMetaObject::invokeMethod(context.get(), std::move(job), Qt::QueuedConnection);
    return true;
}

void Core::postChange(std::function<void()> job)
{
    ++changing;
    if (!post(std::move(job)))
        --changing;
}

void AudioPlayback::setDevice(const QAudioDeviceInfo& device)
{
    Core* core = m_core.get();
    core->postChange([core, device] { core->applyDevice(device); });
}

void AudioPlayback::setDefaultDevice()
{
    Core* core = m_core.get();
    core->postChange([core] {
        const QList<QAudioDeviceInfo> devices = QAudioDeviceInfo::availableDevices(QAudio::AudioOutput);
        if (devices.isEmpty()) {
            qDebug() << "There is no available device!";
            --core->changing;
            return;
        }
        const QAudioDeviceInfo preferred = QAudioDeviceInfo::defaultOutputDevice();
        core->applyDevice(preferred.deviceName().isEmpty() ? devices.first() : preferred);
    });
}

void AudioPlayback::stop()
{
    Core* core = m_core.get();
    {
        const std::lock_guard<std::mutex> lock(core->postMutex);
        if (core->ending)
            return;
        core->ending = true;
    }
    // Ended from here, never by a job of its own: a job that quits the
    // thread lets it end, and take down its loop, while the post of that
    // job is still waking the loop. QThread::quit wakes it under the
    // thread's lock, which the thread's end takes before its loop goes.
    // Jobs not taken yet are dropped; the output closes as it ends, which
    // nobody waits for here: a device call that does not return costs this
    // playback only.
    core->thread.quit();
    core->changing = 0;
    const int bound = ProcessExit::threadStopMs();
    {
        const std::lock_guard<std::mutex> lock(g_endingMutex);
        endingList().push_back(Ending { m_core, monotonicMs() + bound, bound, false });
    }
    // Looked at again once its bound has run out, on the application's
    // thread (started there), where the thread is then freed or let go.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [bound] { QTimer::singleShot(bound, QCoreApplication::instance(), [] { freeEnded(); }); },
            Qt::QueuedConnection);
    }
    freeEnded();
}

bool AudioPlayback::waitForEnds(int ms)
{
    const QDeadlineTimer deadline(ms);
    std::vector<std::shared_ptr<Core>> waited;
    {
        const std::lock_guard<std::mutex> lock(g_endingMutex);
        for (const Ending& ending : endingList()) {
            if (!ending.letGo)
                waited.push_back(ending.core);
        }
    }
    bool allEnded = true;
    for (const std::shared_ptr<Core>& core : waited)
        allEnded = core->thread.wait(deadline) && allEnded;
    if (!allEnded) {
        const std::lock_guard<std::mutex> lock(g_endingMutex);
        for (Ending& ending : endingList()) {
            if (!ending.letGo && !ending.core->thread.wait(0)) {
                ending.letGo = true;
                logLetGo(ending, "at shutdown");
            }
        }
    }
    waited.clear();
    freeEnded();
    return allEnded;
}

int AudioPlayback::stillEnding()
{
    return freeEnded();
}

void Core::applyDevice(const QAudioDeviceInfo& device)
{
    closeOutput();
    {
        const std::lock_guard<std::mutex> lock(deviceMutex);
        chosen = device;
    }
    openOutput(device);
    --changing;
}

void Core::openOutput(const QAudioDeviceInfo& device)
{
    if (device.isNull() || !device.isFormatSupported(format)) {
        qDebug() << "audio playback: no usable device" << device.deviceName();
        return;
    }
    // Said first: a server that stops answering holds the thread in the start.
    qDebug() << "audio playback: opening" << device.deviceName();
    auto* made = new QAudioOutput(device, format);
    made->setBufferSize(kBufferBytes);
    QIODevice* started = made->start();
    if (!started || made->error() != QAudio::NoError || made->state() == QAudio::StoppedState) {
        // Qt lists ALSA devices even where no sound server answers: such an
        // output fails here and the mixer runs without playback.
        qWarning() << "audio playback: cannot open" << device.deviceName() << "error" << made->error();
        made->stop();
        delete made;
        return;
    }
    output = made;
    io = started;
    QObject::connect(made, &QAudioOutput::stateChanged, context.get(), [this, made](QAudio::State state) {
        const QAudio::Error error = made->error();
        if (made != output || state != QAudio::StoppedState || error == QAudio::NoError)
            return;
        qWarning() << "audio playback: device failed, error" << error;
        // Deleting the output from inside its own signal is not safe: later.
        open = false;
        post([this, made] {
            if (made == output)
                closeOutput();
        });
    });
    bufferSize = made->bufferSize();
    open = true;
    qDebug() << "audio playback: playing on" << device.deviceName() << "buffer" << made->bufferSize();
}

void Core::closeOutput()
{
    open = false;
    bufferSize = 0;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        queue.clear();
    }
    if (!output)
        return;
    QAudioOutput* closing = output;
    output = nullptr;
    io = nullptr;
    closing->stop();
    delete closing;
}

bool AudioPlayback::write(const char* data, int len)
{
    Core* core = m_core.get();
    if (!isOpen() || !data || len <= 0)
        return false;
    {
        const std::lock_guard<std::mutex> lock(core->queueMutex);
        if (core->queue.size() >= kQueueFrames) {
            core->queue.pop_front();
            core->dropped.fetch_add(1, std::memory_order_relaxed);
        }
        core->queue.emplace_back(data, data + len);
        if (core->drainPosted)
            return true;
        core->drainPosted = true;
    }
    core->post([core] { core->drain(); });
    return true;
}

void Core::drain()
{
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        drainPosted = false;
    }
    // What the device cannot take yet waits for the next block's drain. The
    // queue lock is never held across a device call.
    while (output && io) {
        const qint64 free = output->bytesFree();
        std::vector<char> block;
        {
            const std::lock_guard<std::mutex> lock(queueMutex);
            if (queue.empty() || free < qint64(queue.front().size()))
                return;
            block = std::move(queue.front());
            queue.pop_front();
        }
        io->write(block.data(), qint64(block.size()));
    }
}

bool AudioPlayback::isOpen() const
{
    return m_core->open.load(std::memory_order_acquire);
}

bool AudioPlayback::isChanging() const
{
    return m_core->changing.load(std::memory_order_acquire) > 0;
}

int AudioPlayback::bufferSize() const
{
    return m_core->bufferSize.load(std::memory_order_acquire);
}

long long AudioPlayback::dropped() const
{
    return m_core->dropped.load(std::memory_order_relaxed);
}

QAudioDeviceInfo AudioPlayback::device() const
{
    const std::lock_guard<std::mutex> lock(m_core->deviceMutex);
    return m_core->chosen;
}
