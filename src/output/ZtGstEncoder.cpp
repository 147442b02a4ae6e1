#include "ZtGstEncoder.h"

#include "base/Clock.h"
#include "base/LogOnce.h"
#include "base/ProcessExit.h"

#include "media/VideoFrame.h"

#include <QDebug>
#include <QString>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include <pthread.h>

namespace {

const char* const g_encoder_name[]
    = { "auto", "nvh264enc", "vaapienc", "vtenc_h264", "openh264enc", "x264enc", "omxh264enc" };
const char* const g_format_name[]
    = { "RGBA", "I420", "YUV422P", "YUV444P", "YV12", "YUV420SP", "YUV422SP", "YUV444SP", "NV12", "UYVY" };
const char* const g_profile_name[] = { "baseline", "main", "high" };

template <size_t N> const char* row(const char* const (&table)[N], int index)
{
    return index >= 0 && size_t(index) < N ? table[index] : nullptr;
}

int currentLevel(GstElement* queue)
{
    if (!queue)
        return 0;
    guint level = 0;
    g_object_get(queue, "current-level-buffers", &level, nullptr);
    return int(level);
}

} // namespace

const char* ZtGstEncoder::encoderName(int index)
{
    return row(g_encoder_name, index);
}

const char* ZtGstEncoder::formatName(int index)
{
    return row(g_format_name, index);
}

const char* ZtGstEncoder::profileName(int index)
{
    return row(g_profile_name, index);
}

// The process's Stream threads, each kept with its Stream until it has ended
// and been joined. Made once and never destroyed: a thread let go may still
// run when the process ends, and must meet no destructor of its Stream.
struct ZtGstEncoder::Threads {
    struct Entry {
        std::thread thread;
        std::shared_ptr<Stream> stream;
    };
    std::mutex mutex;
    // Notified when a Stream thread has ended.
    std::condition_variable ended;
    std::list<Entry> entries;

    static Threads& instance()
    {
        static Threads* const threads = new Threads;
        return *threads;
    }

    // Takes the entries whose threads have ended out of the list, so that
    // they are joined, and their Streams freed, without the lock.
    std::list<Entry> takeEnded()
    {
        std::list<Entry> done;
        for (auto it = entries.begin(); it != entries.end();) {
            const auto next = std::next(it);
            if (it->stream->m_ended)
                done.splice(done.end(), entries, it);
            it = next;
        }
        return done;
    }

    static void join(std::list<Entry>& done)
    {
        for (Entry& entry : done)
            entry.thread.join();
    }
};

namespace {

gboolean busMessage(GstBus*, GstMessage* message, gpointer user)
{
    auto* self = static_cast<ZtGstEncoder*>(user);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        qDebug() << "msg bus GST_MESSAGE_EOS End of stream";
        // Stopped like stop() does, so that start() plays again.
        if (self)
            self->stop();
        break;
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
        const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        GError* err = nullptr;
        gchar* debug = nullptr;
        if (error)
            gst_message_parse_error(message, &err, &debug);
        else
            gst_message_parse_warning(message, &err, &debug);
        qWarning() << (error ? "GStreamer error:" : "GStreamer Warning:") << (err ? err->message : "");
        if (debug)
            qWarning() << (error ? "Error Details:" : "Debug Details:") << debug;
        if (error)
            qWarning() << "msg bus GST_MESSAGE_ERROR";
        if (err)
            g_error_free(err);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
        qDebug() << "msg bus GST_MESSAGE_STATE_CHANGED";
        break;
    case GST_MESSAGE_ASYNC_DONE:
        qDebug() << "msg bus GST_MESSAGE_ASYNC_DONE";
        break;
    default:
        break;
    }
    return TRUE;
}

// How long one state change of a pipeline may take. A stop waits for the
// picture being encoded; one that takes longer waits for a thread that is
// not coming back.
int changeBoundMs()
{
    return ProcessExit::boundMs(ProcessExit::kThreadStopMs);
}

} // namespace

ZtGstEncoder::ZtGstEncoder()
    : m_stream(std::make_shared<Stream>())
{
    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, &ZtGstEncoder::checkBound);
    watchBus();
}

ZtGstEncoder::~ZtGstEncoder()
{
    releaseStream();
    qDebug() << "ZtGstEncoder::~ZtGstEncoder() done";
}

void ZtGstEncoder::watchBus()
{
    if (!m_stream->m_pipeline)
        return;
    m_bus = gst_pipeline_get_bus(GST_PIPELINE(m_stream->m_pipeline));
    gst_bus_add_signal_watch(m_bus);
    m_busHandler = g_signal_connect(m_bus, "message", G_CALLBACK(busMessage), this);
}

void ZtGstEncoder::releaseStream()
{
    // The bus's messages come on this thread, so none is under way here.
    if (m_bus) {
        gst_bus_remove_signal_watch(m_bus);
        g_signal_handler_disconnect(m_bus, m_busHandler);
        gst_object_unref(m_bus);
        m_bus = nullptr;
    }
    m_bound.stop();
    m_stream->stopFeeding();
    // The frames are the window's: none is read once the encoder is gone.
    m_stream->clearData();
    m_stream->end();
    m_stream.reset();
}

void ZtGstEncoder::renewStream()
{
    auto fresh = std::make_shared<Stream>();
    fresh->m_image = m_stream->m_image;
    fresh->m_encoding = m_stream->m_encoding;
    fresh->m_sinkConfig = m_stream->m_sinkConfig;
    fresh->m_programId = m_stream->m_programId;
    fresh->m_windowId = m_stream->m_windowId;
    fresh->m_naluSink = m_stream->m_naluSink;
    releaseStream();
    m_stream = std::move(fresh);
    m_letGo = false;
    watchBus();
}

bool ZtGstEncoder::setSrcImagePara(int width, int height, int fps, int format)
{
    if (width < 1 || height < 1 || fps < 0 || format < 0)
        return false;
    _ImageConfig& image = m_stream->m_image;
    image.format = format;
    image.width = width;
    image.height = height;
    image.fpsNumerator = fps;
    image.fpsDenominator = 1;
    return true;
}

bool ZtGstEncoder::setEncodePara(int width, int height, int fps, int gop, int bitrate, int rcMode, int encoder)
{
    const _ImageConfig& image = m_stream->m_image;
    _EncodingConfig& encoding = m_stream->m_encoding;
    encoding.encoder = std::max(encoder, 0);
    // 0 cannot be negotiated: the encoder would never output a picture.
    encoding.width = width >= 1 && width <= image.width ? width : image.width;
    encoding.height = height >= 1 && height <= image.height ? height : image.height;
    const float sourceFps
        = image.fpsDenominator >= 1 ? float(image.fpsNumerator) / float(image.fpsDenominator) : float(fps);
    // A negative rate cannot be negotiated; 0 stands for "as it comes".
    encoding.fps = std::max(0.0f, std::min(float(fps), sourceFps));
    if (gop >= 1)
        encoding.gop = gop;
    if (bitrate >= 1)
        encoding.bitrate = bitrate;
    if (rcMode >= 0)
        encoding.rcMode = rcMode;
    encoding.reserved1 = 0;
    encoding.reserved2 = 0;
    return true;
}

void ZtGstEncoder::setImageConfig(const _ImageConfig& config)
{
    m_stream->m_image = config;
}

bool ZtGstEncoder::setEncodingConfig(const _EncodingConfig& config)
{
    const int profile = m_stream->m_encoding.profile;
    setEncodePara(
        config.width, config.height, int(config.fps), config.gop, config.bitrate, config.rcMode, config.encoder);
    m_stream->m_encoding.profile = profile;
    return true;
}

bool ZtGstEncoder::setMediaSinkPara(
    int type, const char* uri, const char* host, int port, const std::map<std::string, std::string>* options)
{
    _MediaSinkConfig& sink = m_stream->m_sinkConfig;
    sink.type = std::max(type, 0);
    if (uri)
        sink.uri = uri;
    if (host)
        sink.host = host;
    if (port >= 1)
        sink.port = port;
    if (options)
        sink.options = *options;
    return true;
}

void ZtGstEncoder::setMediaSinkConfig(const _MediaSinkConfig& config)
{
    m_stream->m_sinkConfig = config;
}

bool ZtGstEncoder::resetGSTEncoderFps(float fps)
{
    m_stream->m_encoding.fps = fps;
    return true;
}

void ZtGstEncoder::setId(const QString& pro_id, const QString& win_id)
{
    m_stream->m_programId = pro_id;
    m_stream->m_windowId = win_id;
}

void ZtGstEncoder::setNaluSink(NaluSink sink)
{
    m_stream->m_naluSink = std::move(sink);
}

bool ZtGstEncoder::createEncoderElement()
{
    // Built again: the previous chain goes first (names are unique in a
    // bin), with its pipeline, which may have streamed.
    const Stream& s = *m_stream;
    if (s.m_source || s.m_encoder || s.m_sink || s.m_pool)
        renewStream();
    return m_stream->createEncoderElement();
}

_ImageConfig ZtGstEncoder::imageConfig() const
{
    return m_stream->m_image;
}

_EncodingConfig ZtGstEncoder::encodingConfig() const
{
    return m_stream->m_encoding;
}

bool ZtGstEncoder::isStopped() const
{
    return m_stream->m_stopped;
}

uint64_t ZtGstEncoder::droppedFrames() const
{
    return m_stream->m_dropped;
}

GstElement* ZtGstEncoder::element(const char* name) const
{
    return m_stream->element(name);
}

void ZtGstEncoder::addNewFrame(std::shared_ptr<VideoFrame> frame)
{
    m_stream->addNewFrame(std::move(frame));
}

void ZtGstEncoder::clearData()
{
    m_stream->clearData();
}

size_t ZtGstEncoder::queuedFrames()
{
    return m_stream->queuedFrames();
}

void ZtGstEncoder::putH26xNalu(ZtGstEncoder* encoder, const uint8_t* nal, int length)
{
    if (encoder)
        Stream::putH26xNalu(encoder->m_stream.get(), nal, length);
}

void ZtGstEncoder::start()
{
    // A paused encoder plays on too; a playing one is left alone.
    Stream& s = *m_stream;
    const bool wasPaused = s.m_paused.exchange(false);
    if (s.m_pipeline && (s.m_stopped.exchange(false) || wasPaused))
        change(GST_STATE_PLAYING);
    qDebug() << "ZtGstEncoder::start" << this;
}

void ZtGstEncoder::pause()
{
    if (m_stream->m_pipeline) {
        m_stream->m_paused = true;
        change(GST_STATE_PAUSED);
    }
    qDebug() << "ZtGstEncoder::pause";
}

void ZtGstEncoder::stop()
{
    if (m_stream->m_pipeline) {
        m_stream->m_stopped = true;
        change(GST_STATE_NULL);
    }
    qDebug() << "ZtGstEncoder::stop";
}

void ZtGstEncoder::change(GstState state)
{
    if (m_letGo || !m_stream->post(state, m_stream))
        return;
    if (!m_bound.isActive())
        m_bound.start(changeBoundMs());
}

void ZtGstEncoder::checkBound()
{
    const int bound = changeBoundMs();
    const int64_t since = m_stream->busySince();
    if (since == 0)
        return;
    const int64_t left = since + bound - monotonicMs();
    if (left > 0) {
        m_bound.start(int(left));
        return;
    }
    m_letGo = true;
    {
        std::lock_guard<std::mutex> lock(Threads::instance().mutex);
        m_stream->m_letGo = true;
    }
    qCWarning(logOnce).noquote() << QStringLiteral("encoder %1_%2:").arg(m_stream->m_programId, m_stream->m_windowId)
                                 << "a state change of its pipeline did not finish within" << bound
                                 << "ms; the pipeline is let go, its thread left to end by itself";
    emit letGo();
}

bool ZtGstEncoder::endAll(int ms)
{
    Threads& threads = Threads::instance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    std::list<Threads::Entry> done;
    bool all = true;
    {
        std::unique_lock<std::mutex> lock(threads.mutex);
        // One let go before is not waited for again.
        threads.ended.wait_until(lock, deadline, [&] {
            return std::all_of(threads.entries.begin(), threads.entries.end(),
                [](const Threads::Entry& e) { return e.stream->m_ended || e.stream->m_letGo; });
        });
        done = threads.takeEnded();
        for (Threads::Entry& e : threads.entries) {
            all = false;
            if (e.stream->m_letGo)
                continue;
            e.stream->m_letGo = true;
            qCWarning(logOnce).noquote()
                << QStringLiteral("encoder %1_%2:").arg(e.stream->m_programId, e.stream->m_windowId)
                << "its pipeline did not go down within" << ms << "ms; it is let go, its thread left to end by itself";
        }
    }
    Threads::join(done);
    if (!all)
        ProcessExit::skipExitHandlers(QStringLiteral("an encoder pipeline was let go"));
    return all;
}

size_t ZtGstEncoder::pipelinesUp()
{
    Threads& threads = Threads::instance();
    std::lock_guard<std::mutex> lock(threads.mutex);
    return size_t(std::count_if(
        threads.entries.begin(), threads.entries.end(), [](const Threads::Entry& e) { return !e.stream->m_ended; }));
}

ZtGstEncoder::Stream::Stream()
{
    // A pipeline without an initialised framework would abort inside GLib;
    // without one the encoder stays inert and only queues frames.
    if (gst_is_initialized())
        m_pipeline = gst_pipeline_new(nullptr);
    if (!m_pipeline)
        qWarning() << "Error in: new pipeline";
}

ZtGstEncoder::Stream::~Stream()
{
    clearData();
}

bool ZtGstEncoder::Stream::post(GstState state, const std::shared_ptr<Stream>& self)
{
    if (!m_pipeline)
        return false;
    Threads& threads = Threads::instance();
    std::list<Threads::Entry> done;
    {
        std::lock_guard<std::mutex> lock(threads.mutex);
        if (!m_running) {
            if (state == GST_STATE_NULL)
                return false;
            done = threads.takeEnded();
            m_running = true;
            threads.entries.push_back({ std::thread([this] { runChanges(); }), self });
        }
        // A stop undoes whatever was still to come, and halts the feeding at
        // once, under this lock, so that the thread cannot undo that for a
        // change it took before; anything else follows the stop before it,
        // so that the stream starts afresh.
        if (state == GST_STATE_NULL) {
            m_changes.clear();
            stopFeeding();
        } else if (!m_changes.empty() && m_changes.back() != GST_STATE_NULL)
            m_changes.pop_back();
        m_changes.push_back(state);
        if (m_busySince == 0)
            m_busySince = monotonicMs();
        m_changesWake.notify_one();
    }
    Threads::join(done);
    return true;
}

void ZtGstEncoder::Stream::end()
{
    {
        std::lock_guard<std::mutex> lock(Threads::instance().mutex);
        if (m_running) {
            m_ending = true;
            m_changes.clear();
            // Halted again under this lock, as a stop does: a start the
            // thread took before may have let the feeding go on since the
            // encoder halted it, and its need-data callback would then wait
            // for a frame that never comes, holding the source's stream
            // while the teardown waits for it.
            stopFeeding();
            if (m_busySince == 0)
                m_busySince = monotonicMs();
            m_changesWake.notify_one();
            return;
        }
    }
    // Never started: no streaming thread ever ran.
    freePipeline();
}

int64_t ZtGstEncoder::Stream::busySince() const
{
    std::lock_guard<std::mutex> lock(Threads::instance().mutex);
    return m_busySince;
}

void ZtGstEncoder::Stream::runChanges()
{
    pthread_setname_np(pthread_self(), "encoder state");
    Threads& threads = Threads::instance();
    std::unique_lock<std::mutex> lock(threads.mutex);
    for (;;) {
        m_changesWake.wait(lock, [this] { return m_ending || !m_changes.empty(); });
        if (m_ending)
            break;
        const GstState state = m_changes.front();
        m_changes.pop_front();
        if (state != GST_STATE_NULL) {
            // The stop before it has ended: frames are taken again.
            std::lock_guard<std::mutex> queue(m_queueMutex);
            m_halted = false;
        }
        lock.unlock();
        if (gst_element_set_state(m_pipeline, state) == GST_STATE_CHANGE_FAILURE)
            qWarning() << "ZtGstEncoder: the pipeline did not change to" << gst_element_state_get_name(state)
                       << m_programId << m_windowId;
        lock.lock();
        // The next change's time runs from now.
        m_busySince = m_changes.empty() && !m_ending ? 0 : monotonicMs();
    }
    lock.unlock();
    freePipeline();
    lock.lock();
    m_busySince = 0;
    m_ended = true;
    threads.ended.notify_all();
}

void ZtGstEncoder::Stream::stopFeeding()
{
    m_stopped = true;
    {
        // Under the queue lock, so a waiting need-data callback sees the
        // flag and leaves before the state change joins its thread.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_halted = true;
    }
    m_queueWake.notify_all();
}

int ZtGstEncoder::Stream::encodingFps() const
{
    return int(m_encoding.fps);
}

GstElement* ZtGstEncoder::Stream::element(const char* name) const
{
    return m_pipeline ? gst_bin_get_by_name(GST_BIN(m_pipeline), name) : nullptr;
}

void ZtGstEncoder::Stream::releaseElement()
{
    for (GstElement** e : { &m_source, &m_encoder, &m_filter, &m_convert, &m_rate, &m_parser, &m_muxer, &m_imageQueue,
             &m_mediaQueue, &m_sink }) {
        if (*e && m_pipeline)
            gst_bin_remove(GST_BIN(m_pipeline), *e);
        *e = nullptr;
    }
    releasePool();
}

void ZtGstEncoder::Stream::releasePool()
{
    if (m_pool) {
        // Buffers still out go back to the heap when their last user lets go.
        gst_buffer_pool_set_active(m_pool, FALSE);
        gst_object_unref(m_pool);
        m_pool = nullptr;
    }
    m_described = false;
}

void ZtGstEncoder::Stream::freePipeline()
{
    if (!m_pipeline)
        return;
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    releasePool();
    for (GstElement** e : { &m_source, &m_encoder, &m_filter, &m_convert, &m_rate, &m_parser, &m_muxer, &m_imageQueue,
             &m_mediaQueue, &m_sink })
        *e = nullptr;
    qDebug() << "ZtGstEncoder::freePipeline() ";
}

void ZtGstEncoder::Stream::addNewFrame(std::shared_ptr<VideoFrame> frame)
{
    if (!frame || !frame->data()) {
        qDebug() << "addNewFrame is null.";
        return;
    }
    logStatistics();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_frames.push_back(std::move(frame));
        while (m_frames.size() > m_queueLimit)
            m_frames.pop_front();
    }
    m_queueWake.notify_all();
}

void ZtGstEncoder::Stream::logStatistics()
{
    const int64_t now = monotonicMs();
    if (m_statisticsTime == 0) {
        m_statisticsTime = now;
        return;
    }
    if (now - m_statisticsTime < 60000)
        return;
    m_statisticsTime = now;
    guint64 sourceLevel = 0;
    if (m_source)
        sourceLevel = gst_app_src_get_current_level_buffers(GST_APP_SRC(m_source));
    qDebug() << QStringLiteral(
        "GstEncoder statistics. send:%1 free:%2 fetch:%3 gst buffer:[appsrc:%4 image_queue:%5, media_queue:%6] "
        "queue:%7 key:%8_%9")
                    .arg(m_sendCount.load())
                    .arg(m_freeCount.load())
                    .arg(m_fetchCount.load())
                    .arg(sourceLevel)
                    .arg(currentLevel(m_imageQueue))
                    .arg(currentLevel(m_mediaQueue))
                    .arg(queuedFrames())
                    .arg(m_programId, m_windowId)
             << this;
    if (const uint64_t dropped = m_dropped.load())
        qDebug() << "GstEncoder dropped frames:" << dropped << m_programId << m_windowId;
}

void ZtGstEncoder::Stream::clearData()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_frames.clear();
    // A picture being copied is one of the window's frames too.
    m_queueWake.wait(lock, [this] { return !m_copying; });
}

size_t ZtGstEncoder::Stream::queuedFrames()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_frames.size();
}

gboolean ZtGstEncoder::Stream::gstAppSrcDataCb(GstElement* source, guint, gpointer user)
{
    auto* self = static_cast<Stream*>(user);
    if (!source || !self) {
        qWarning() << "Error: Invaild para!";
        return FALSE;
    }
    // The source waits for a buffer once this returns, and only this
    // callback pushes: so it returns without one only when stopping, and a
    // frame it cannot use makes it take the next one. The buffer is taken
    // before the frame, so that only the copy runs while one of the
    // window's frames is in use here.
    for (;;) {
        GstBuffer* buffer = self->pictureBuffer();
        const std::shared_ptr<VideoFrame> frame = self->takeFrame();
        if (!frame) {
            if (buffer)
                gst_buffer_unref(buffer);
            break;
        }
        const bool copied = self->copyPicture(*frame, buffer);
        self->copyDone();
        if (copied) {
            self->pushPicture(source, buffer);
            break;
        }
        if (buffer)
            gst_buffer_unref(buffer);
        if (self->m_dropped == 0 && frame->size() != 0)
            qWarning() << "GstEncoder drops a frame of" << frame->width() << "x" << frame->height() << "size"
                       << frame->size() << "that does not fit the source" << self->m_programId << self->m_windowId;
        ++self->m_dropped;
    }
    ++self->m_sendCount;
    return TRUE;
}

GstBuffer* ZtGstEncoder::Stream::pictureBuffer()
{
    if (!m_described)
        return nullptr;
    GstBuffer* buffer = nullptr;
    if (!m_pool || gst_buffer_pool_acquire_buffer(m_pool, &buffer, nullptr) != GST_FLOW_OK)
        buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&m_info), nullptr);
    return buffer;
}

std::shared_ptr<VideoFrame> ZtGstEncoder::Stream::takeFrame()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    // Sleeps until a frame comes or a stop wakes it: an encoder without
    // pictures keeps no thread awake. Frames queued meanwhile are for the
    // stream after the stop.
    while (m_frames.empty() && !m_halted)
        m_queueWake.wait(lock);
    if (m_halted)
        return nullptr;
    std::shared_ptr<VideoFrame> frame = std::move(m_frames.front());
    m_frames.pop_front();
    m_copying = true;
    return frame;
}

void ZtGstEncoder::Stream::copyDone()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_copying = false;
    }
    m_queueWake.notify_all();
}

// Copies the picture into buffer, laid out as the source's caps describe
// (or into a buffer made here when they describe nothing); false when the
// frame was not copied. A frame of another size than the source was
// configured for cannot be encoded by this pipeline: it is dropped rather
// than handed to the converter, which would stop the stream with an error.
// Runs while the frame is in use: nothing here waits or logs.
bool ZtGstEncoder::Stream::copyPicture(const VideoFrame& frame, GstBuffer*& buffer)
{
    if (frame.size() == 0)
        return false;
    if (!m_described) {
        buffer = gst_buffer_new_allocate(nullptr, frame.size(), nullptr);
        gst_buffer_fill(buffer, 0, frame.data(), frame.size());
        return true;
    }
    const GstVideoInfo& info = m_info;
    const size_t rowBytes = size_t(GST_VIDEO_INFO_COMP_STRIDE(&info, 0));
    const bool packed = GST_VIDEO_INFO_N_PLANES(&info) == 1;
    const size_t stride = frame.stride() ? frame.stride() : rowBytes;
    const bool fits = int(frame.width()) == GST_VIDEO_INFO_WIDTH(&info)
        && int(frame.height()) == GST_VIDEO_INFO_HEIGHT(&info)
        && (packed ? stride >= rowBytes && size_t(frame.size()) >= stride * (frame.height() - 1) + rowBytes
                   : size_t(frame.size()) >= GST_VIDEO_INFO_SIZE(&info));
    GstMapInfo map;
    if (!fits || !buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE))
        return false;
    if (!packed || stride == rowBytes) {
        memcpy(map.data, frame.data(), GST_VIDEO_INFO_SIZE(&info));
    } else {
        for (uint32_t y = 0; y < frame.height(); ++y)
            memcpy(map.data + y * rowBytes, frame.data() + y * stride, rowBytes);
    }
    gst_buffer_unmap(buffer, &map);
    return true;
}

void ZtGstEncoder::Stream::pushPicture(GstElement* source, GstBuffer* buffer)
{
    // The source takes the buffer. A refusal (flushing while stopping, or a
    // pipeline that has not negotiated) costs this frame only.
    const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    if (ret != GST_FLOW_OK) {
        ++m_dropped;
        qWarning() << "g_signal_emit_by_name error" << gst_flow_get_name(ret) << m_programId << m_windowId;
    }
}

GstFlowReturn ZtGstEncoder::Stream::gstAppSinkSampleCb(GstElement* sink, gpointer user)
{
    auto* self = static_cast<Stream*>(user);
    if (!sink || !self) {
        qWarning() << "appsink is nullptr.";
        return GST_FLOW_CUSTOM_ERROR;
    }
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        qWarning() << "appsink is nullptr.";
        return GST_FLOW_CUSTOM_ERROR;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        qWarning() << "gst_buffer_map error";
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    ++self->m_fetchCount;
    splitNalUnits(map.data, map.size, [self](const uint8_t* unit, int length) { putH26xNalu(self, unit, length); });
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void ZtGstEncoder::splitNalUnits(const uint8_t* data, size_t size, const std::function<void(const uint8_t*, int)>& unit)
{
    const uint8_t* begin = nullptr;
    size_t i = 0;
    while (i < size) {
        size_t code = 0;
        if (data[i] == 0) {
            const size_t left = size - i;
            if (left >= 4 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
                code = 4;
            else if (left >= 3 && data[i + 1] == 0 && data[i + 2] == 1)
                code = 3;
        }
        if (code == 0) {
            ++i;
            continue;
        }
        if (begin && data + i > begin)
            unit(begin, int(data + i - begin));
        i += code;
        begin = data + i;
    }
    if (begin && data + size > begin)
        unit(begin, int(data + size - begin));
}

void ZtGstEncoder::Stream::putH26xNalu(Stream* self, const uint8_t* nal, int length)
{
    if (!self || !nal || length < 1)
        return;
    const int fps = self->encodingFps();
    // A rate below 1 would divide by zero; the sessions count it as 25 too.
    const uint32_t step = uint32_t(90000 / (fps >= 1 ? fps : 25));
    const auto send = [self, fps](const uint8_t* data, int size, int kind) {
        const char* bytes = reinterpret_cast<const char*>(data);
        if (self->m_naluSink)
            self->m_naluSink(self->m_programId, self->m_windowId, bytes, size, self->m_timestamp, kind, fps);
    };
    // A unit too long for its cache is still sent, but never resent in place
    // of a newer one: the cache is emptied instead.
    const auto cache = [](uint8_t* store, int capacity, int& stored, const uint8_t* data, int size) {
        if (size <= capacity) {
            memcpy(store, data, size_t(size));
            stored = size;
        } else {
            stored = 0;
        }
    };
    switch (nal[0] & 0x1F) {
    case 1:
        send(nal, length, 0);
        self->m_timestamp += step;
        break;
    case 5:
        if (self->m_spsLength != 0)
            send(self->m_sps, self->m_spsLength, 1);
        if (self->m_ppsLength != 0)
            send(self->m_pps, self->m_ppsLength, 1);
        send(nal, length, 2);
        self->m_timestamp += step;
        break;
    case 6:
        cache(self->m_sei, kSeiCache, self->m_seiLength, nal, length);
        send(nal, length, 3);
        break;
    case 7:
        cache(self->m_sps, kParameterSetCache, self->m_spsLength, nal, length);
        send(nal, length, 3);
        break;
    case 8:
        cache(self->m_pps, kParameterSetCache, self->m_ppsLength, nal, length);
        send(nal, length, 3);
        break;
    default:
        break;
    }
}
