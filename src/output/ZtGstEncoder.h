#pragma once
// ZtGstEncoder: turns one window's rendered UYVY frames into H.264 and hands
// the NAL units, with a 90 kHz timestamp, to the sink set with setNaluSink
// (the window's browser preview sessions, as the window's builder sets it).
//
// Pipeline: appsrc (fed from a 3-frame queue) ! queue ! videoconvert
// [! videorate] ! encoder [! h264parse] ! capsfilter ! queue ! appsink,
// or a network / file sink for the other sink types. Every queue is bounded
// and drops the oldest data, so encoding stays live.
//
// A state change of the pipeline waits for its streaming threads (a stop
// joins them), and a streaming thread may stop dead: held in a driver, in
// the library, or in the sink we hand units to. So the changes never run on
// the caller's thread: the pipeline, with everything its threads touch, is a
// Stream shared with a thread of its own ("encoder state"), which makes the
// changes in the order they were asked for and, once the encoder goes or is
// built again, takes the pipeline down and ends. Nothing waits for that
// thread while the process runs. A change that has not finished within its
// bound lets the pipeline go: logged once, its thread left to end by
// itself, the Stream kept (never unreffed under a streaming thread), and the
// encoder takes no more changes (letGo tells its owner, who builds a fresh
// one when somebody watches). At shutdown endAll waits for the threads within
// one bound.
//
// Owner: the window's renderer. Threads: constructed, configured, started,
// stopped and destroyed on one thread (the window pipeline's), whose GLib
// main context (Qt's event dispatcher) delivers the bus messages and runs
// the bound's timer; addNewFrame comes from the window's render thread; the
// source's streaming thread takes frames (need-data); the sink's streaming
// thread splits samples and hands units on (new-sample, putH26xNalu), so the
// NAL sink runs there. The caches and the timestamp are touched only on that
// last thread; the state changes only on the Stream's own.
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>
#include <gst/video/video-info.h>

class VideoFrame;

struct _ImageConfig {
    int32_t format = 0; // index into the format table
    int32_t width = 1280;
    int32_t height = 720;
    int32_t fpsNumerator = 25;
    int32_t fpsDenominator = 1;
};

struct _EncodingConfig {
    int32_t encoder = -1; // index into the encoder table
    int32_t profile = 1; // index into the profile table ("main")
    int32_t width = 1280;
    int32_t height = 720;
    float fps = 25.0f;
    int32_t gop = 25;
    int32_t rcMode = 2;
    int32_t bitrate = 4000; // kbit/s
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
};

// The sinks a _MediaSinkConfig type number stands for; any other number
// is the application sink.
enum class SinkType { App = 0, Udp = 1, Srt = 5, File = 7 };

struct _MediaSinkConfig {
    int type = 0; // a SinkType: 0 appsink, 1 MPEG-TS over UDP, 5 MPEG-TS over SRT, 7 file
    std::string uri; // SRT
    std::string host; // UDP
    int port = 0;
    std::map<std::string, std::string> options;
};

class ZtGstEncoder : public QObject {
    Q_OBJECT
public:
    // Where the NAL units go: (pro_id, win_id, unit without start code,
    // length, timestamp, kind, fps). Kind 0 = non-IDR slice, 1 = parameter set
    // resent before an IDR, 2 = IDR slice, 3 = SPS, PPS or SEI as it arrives.
    using NaluSink = std::function<void(const QString&, const QString&, const char*, int, uint32_t, int, int)>;

    ZtGstEncoder();
    // Waits for no streaming thread (as clearData, for a copy at most): the
    // pipeline goes down on the Stream's thread.
    ~ZtGstEncoder() override;

    // False, and nothing changes, unless width >= 1, height >= 1, fps >= 0, format >= 0.
    bool setSrcImagePara(int width, int height, int fps, int format);
    // Sizes of 0, below 0 or above the source's become the source's; the rate
    // is at most the source's.
    bool setEncodePara(int width, int height, int fps, int gop, int bitrate, int rcMode, int encoder);
    void setImageConfig(const _ImageConfig& config);
    bool setEncodingConfig(const _EncodingConfig& config);
    bool setMediaSinkPara(
        int type, const char* uri, const char* host, int port, const std::map<std::string, std::string>* options);
    void setMediaSinkConfig(const _MediaSinkConfig& config);
    bool resetGSTEncoderFps(float fps);
    void setId(const QString& pro_id, const QString& win_id);
    // Set before start(); without a sink the units are dropped.
    void setNaluSink(NaluSink sink);

    // Built again, the encoder takes a fresh pipeline; the old one goes
    // down on its own thread once one ran it.
    bool createEncoderElement();
    // Asks for the change and returns; a stopped pipeline that plays again
    // starts afresh, with a key frame.
    void start();
    void pause();
    void stop();
    // Queues one frame for the encoder; called on the window's render thread.
    void addNewFrame(std::shared_ptr<VideoFrame> frame);
    // Drops the queued frames and waits for a picture being copied from one:
    // once it returns, no thread of the pipeline reads a frame it was given.
    // The copy is a copy of memory only, never a wait.
    void clearData();

    _ImageConfig imageConfig() const;
    _EncodingConfig encodingConfig() const;
    // Stopped as asked: the pipeline may still be on its way down.
    bool isStopped() const;
    size_t queuedFrames();
    // Frames dropped because they could not be pushed or did not fit the source caps.
    uint64_t droppedFrames() const;
    // A new reference to the element of the chain with that name
    // (app_source, H264_filter, ...), or null.
    GstElement* element(const char* name) const;
    // A state change of the pipeline did not finish within its bound: the
    // pipeline was let go and the encoder takes no more changes.
    bool isLetGo() const { return m_letGo; }

    static void putH26xNalu(ZtGstEncoder* encoder, const uint8_t* nal, int length);
    // Calls unit(begin, length) for every unit between Annex B start codes;
    // bytes before the first start code are dropped.
    static void splitNalUnits(const uint8_t* data, size_t size, const std::function<void(const uint8_t*, int)>& unit);

    static const char* encoderName(int index);
    static const char* formatName(int index);
    static const char* profileName(int index);

    // The end of the process's encoders, before the media framework goes:
    // waits up to ms in all for the pipelines handed to their threads to go
    // down and joins those threads. False when one did not (it is logged and
    // let go, and so is one let go before): the framework must then stay.
    static bool endAll(int ms);
    // How many pipelines handed to their threads have not gone down yet.
    static size_t pipelinesUp();

    // What the pipeline's threads touch (below); only an encoder makes one.
    class Stream;

signals:
    // The pipeline was let go (isLetGo); emitted on the encoder's thread.
    void letGo();

private:
    struct Threads;

    // Asks the Stream's thread for state and watches the change's bound.
    void change(GstState state);
    void checkBound();
    // A fresh Stream with this one's settings; the old one goes down.
    void renewStream();
    // Hands the Stream to its end: on its thread once one ran it, here when
    // it never ran (no streaming thread was ever started then).
    void releaseStream();
    void watchBus();

    std::shared_ptr<Stream> m_stream;
    GstBus* m_bus = nullptr;
    gulong m_busHandler = 0;
    QTimer m_bound;
    bool m_letGo = false;
};

// What the pipeline's threads touch: the pipeline and its elements, the frame
// queue, the unit caches, the settings and the counters; and the queue of
// state changes its own thread makes. Shared by the encoder and that thread,
// so it stays as long as either may use it.
class ZtGstEncoder::Stream {
public:
    Stream();
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool createEncoderElement();
    void releaseElement();
    void stopFeeding();
    void addNewFrame(std::shared_ptr<VideoFrame> frame);
    void clearData();
    size_t queuedFrames();
    int encodingFps() const;
    GstElement* element(const char* name) const;

    // Queued for the Stream's thread, started on the first call; false when
    // there was nothing to do (a pipeline never started is already stopped).
    bool post(GstState state, const std::shared_ptr<Stream>& self);
    // The pipeline goes down: on the Stream's thread when it has one, here
    // otherwise. The last call made on the Stream.
    void end();
    // Since when (monotonic ms) the change under way has been running; 0
    // when none is.
    int64_t busySince() const;

    static gboolean gstAppSrcDataCb(GstElement* source, guint length, gpointer stream);
    static GstFlowReturn gstAppSinkSampleCb(GstElement* sink, gpointer stream);
    static void putH26xNalu(Stream* stream, const uint8_t* nal, int length);

    // The steps of createEncoderElement, in the order of the chain.
    void createSource(const char* format);
    bool createEncoder();
    void createConverters();
    void createSink(SinkType type);
    bool linkElements();
    void logElements() const;
    void createBufferPool();
    GstBuffer* pictureBuffer();
    std::shared_ptr<VideoFrame> takeFrame();
    bool copyPicture(const VideoFrame& frame, GstBuffer*& buffer);
    void copyDone();
    void pushPicture(GstElement* source, GstBuffer* buffer);
    void logStatistics();
    void releasePool();
    void freePipeline();
    void runChanges();

    GstElement* m_pipeline = nullptr;
    GstElement* m_source = nullptr;
    GstElement* m_imageQueue = nullptr;
    GstElement* m_rate = nullptr;
    GstElement* m_encoder = nullptr;
    GstElement* m_filter = nullptr;
    GstElement* m_parser = nullptr;
    GstElement* m_muxer = nullptr;
    GstElement* m_mediaQueue = nullptr;
    GstElement* m_sink = nullptr;
    GstElement* m_convert = nullptr;
    // The source's picture layout, known once it is built, and the pool the
    // pushed copies come from.
    GstVideoInfo m_info;
    bool m_described = false;
    GstBufferPool* m_pool = nullptr;

    _ImageConfig m_image;
    _EncodingConfig m_encoding;
    _MediaSinkConfig m_sinkConfig;
    const size_t m_queueLimit = 3;
    QString m_programId;
    QString m_windowId;
    NaluSink m_naluSink;

    std::mutex m_queueMutex;
    std::condition_variable m_queueWake;
    std::deque<std::shared_ptr<VideoFrame>> m_frames;
    // A frame taken from the queue is being copied (need-data).
    bool m_copying = false;
    // No frame is taken: the pipeline is stopped, or on its way down. Set
    // by a stop, cleared by the Stream's thread before it plays again.
    bool m_halted = true;

    uint32_t m_timestamp = 1000;
    static constexpr int kParameterSetCache = 512;
    static constexpr int kSeiCache = 1024;
    uint8_t m_sps[kParameterSetCache];
    int m_spsLength = 0;
    uint8_t m_pps[kParameterSetCache];
    int m_ppsLength = 0;
    uint8_t m_sei[kSeiCache];
    int m_seiLength = 0;

    // Stopped as asked (isStopped).
    std::atomic<bool> m_stopped { true };
    std::atomic<bool> m_paused { false };
    std::atomic<uint64_t> m_sendCount { 0 };
    std::atomic<uint64_t> m_fetchCount { 0 };
    std::atomic<uint64_t> m_freeCount { 0 };
    std::atomic<uint64_t> m_dropped { 0 };
    int64_t m_statisticsTime = 0;

    // The changes asked for and not yet made, at most two (a stop and what
    // follows it), the end once asked for, and whether the thread runs; all
    // under the lock of the process's Stream threads (ZtGstEncoder.cpp).
    std::deque<GstState> m_changes;
    std::condition_variable m_changesWake;
    bool m_ending = false;
    bool m_running = false;
    bool m_ended = false;
    // A change outlasted its bound: the thread is waited for no more.
    bool m_letGo = false;
    int64_t m_busySince = 0;
};
