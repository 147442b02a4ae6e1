// The element chain of the encoder: source, converters and encoder, sink,
// and the links and buffer pool between them. Every element is named, so
// tests and logs find it by name.
#include "ZtGstEncoder.h"

#include "ZtFindGstEncoder.h"
#include "base/Globals.h"

#include <QDebug>
#include <QString>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <vector>

namespace {

// Sets a property from its text form when the element has it; elements of
// other versions or vendors may lack one, which is logged instead of
// tripping a GLib critical.
void setGstProperty(GstElement* element, const char* name, const QString& value)
{
    // A null element, as make() returns on failure, is passed over without a message, so callers
    // may configure an element before checking whether it was made.
    if (!element)
        return;
    // Looking the name up on the class first means a missing property costs one debug line instead
    // of a GLib critical from the set call below.
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), name)) {
        qDebug() << "element" << GST_OBJECT_NAME(element) << "has no property" << name;
        return;
    }
    // gst_util_set_object_arg parses the text into whatever type the property has, so one path
    // serves enums by nick (such as "downstream"), integers and booleans.
    gst_util_set_object_arg(G_OBJECT(element), name, value.toUtf8().constData());
}

// Numbers travel as their decimal text, so 3 is set as "3" and parsed back by the property's own
// type.
void setGstProperty(GstElement* element, const char* name, qint64 value)
{
    setGstProperty(element, name, QString::number(value));
}

void setGstProperty(GstElement* element, const char* name, bool value)
{
    // Booleans are set through the words "true" and "false", which the boolean parse of
    // gst_util_set_object_arg accepts.
    setGstProperty(element, name, QString(value ? "true" : "false"));
}

// A new element, owned by the pipeline; null when it cannot be made or
// added (the pipeline then disposes of it).
GstElement* make(GstElement* pipeline, const char* factory, const char* name)
{
    // gst_element_factory_make gives null when the factory is not installed; gst_bin_add fails
    // when, for instance, the bin already holds an element of that name, and the caller then gets
    // null as well.
    GstElement* element = gst_element_factory_make(factory, name);
    if (element && !gst_bin_add(GST_BIN(pipeline), element))
        return nullptr;
    return element;
}

void configureQueue(GstElement* queue, int buffers)
{
    // Buffer count is the working limit; a time limit of 0 turns the time bound off, and
    // "downstream" leakiness makes a full queue drop its oldest buffers rather than block the
    // element feeding it.
    setGstProperty(queue, "max-size-buffers", qint64(buffers));
    setGstProperty(queue, "max-size-bytes", qint64(52428800));
    setGstProperty(queue, "max-size-time", qint64(0));
    setGstProperty(queue, "leaky", QStringLiteral("downstream"));
}

// The element names of the encoders found, compared without case.
bool sameElement(const QString& element, const char* name)
{
    // For example, an encoder element named "X264_ENC" matches the profile "x264_enc".
    return element.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// One property an encoder is given: a fixed value in its text form, or a
// number of the encoding settings.
struct EncoderProperty {
    // Text entries use the text field; Gop and RcMode entries leave it null and take
    // m_encoding.gop or m_encoding.rcMode when createEncoder runs.
    enum From { Text, Gop, RcMode };
    const char* name;
    From from;
    const char* text;
};

// What each known encoder is given besides its bitrate, which it takes in
// kilobits per second times bitrateScale.
struct EncoderProfile {
    // Matched against the object name of the element ZtFindGstEncoder returns, not against its
    // factory.
    const char* element;
    std::vector<EncoderProperty> properties;
    // For example, a setting of 4000 kbit/s is given as 4000 to every listed encoder except
    // openh264_enc, which gets 4000000.
    qint64 bitrateScale;
};

const std::vector<EncoderProfile>& encoderProfiles()
{
    // Built once, on the first call, as a function-local static. nvh264_enc gets a fixed gop-size
    // of "5" rather than the settings' gop; the other encoders take the gop from the settings.
    static const std::vector<EncoderProfile> profiles {
        { "nvh264_enc", { { "gop-size", EncoderProperty::Text, "5" }, { "rc-mode", EncoderProperty::RcMode, nullptr } },
            1 },
        { "vt264_enc",
            { { "max-keyframe-interval", EncoderProperty::Gop, nullptr },
                { "allow-frame-reordering", EncoderProperty::Text, "false" },
                { "realtime", EncoderProperty::Text, "true" } },
            1 },
        // Live preview: no look-ahead, one slice per picture (each slice
        // advances the sessions' RTP clock), and a preset a core keeps up with.
        { "x264_enc",
            { { "key-int-max", EncoderProperty::Gop, nullptr }, { "b-adapt", EncoderProperty::Text, "false" },
                { "b-pyramid", EncoderProperty::Text, "false" }, { "bframes", EncoderProperty::Text, "0" },
                { "tune", EncoderProperty::Text, "zerolatency" }, { "threads", EncoderProperty::Text, "1" },
                { "speed-preset", EncoderProperty::Text, "superfast" } },
            1 },
        // This encoder counts bits per second, the setting kilobits.
        { "openh264_enc", { { "gop-size", EncoderProperty::Gop, nullptr } }, 1000 },
    };
    // A reference to the static table, so the pointers encoderProfile hands out stay valid for the
    // rest of the run.
    return profiles;
}

// Linear search; the first matching name wins.
const EncoderProfile* encoderProfile(const QString& element)
{
    for (const EncoderProfile& profile : encoderProfiles()) {
        if (sameElement(element, profile.element))
            return &profile;
    }
    // An encoder without a profile gets only its bitrate, unscaled.
    return nullptr;
}

SinkType sinkTypeOf(int type)
{
    // Maps the raw integer from the sink settings. Any value other than Udp, Srt or File,
    // out-of-range values included, becomes App.
    switch (type) {
    case int(SinkType::Udp):
    case int(SinkType::Srt):
    case int(SinkType::File):
        return SinkType(type);
    default:
        return SinkType::App;
    }
}

// The network sinks carry MPEG-TS.
bool needsMuxer(SinkType type)
{
    // File writes the bare H.264 byte stream and App hands samples to a callback, so only the two
    // network sinks get an mpegtsmux.
    return type == SinkType::Udp || type == SinkType::Srt;
}

} // namespace

bool ZtGstEncoder::Stream::createEncoderElement()
{
    if (!m_pipeline)
        return false;
    // formatName may give null for an unknown index; the source is still made without caps, and
    // the check below then rejects the chain.
    const char* format = formatName(m_image.format);
    createSource(format);
    // Must come before createConverters, which reads the encoder's object name to choose the
    // output caps and whether a parser is needed.
    if (!createEncoder())
        return false;
    createConverters();
    const SinkType sink = sinkTypeOf(m_sinkConfig.type);
    createSink(sink);

    // Each create step logs its own failure and carries on, so every missing element is reported
    // before this single check rejects the chain. m_parser is left out because only vt264_enc gets
    // one, and the muxer is required only for the network sinks. m_rate is required here even
    // though linkElements may drop it.
    if (!m_source || !format || !m_imageQueue || !m_convert || !m_rate || !m_encoder || !m_filter || !m_mediaQueue
        || !m_sink || (needsMuxer(sink) && !m_muxer)) {
        releaseElement();
        qWarning() << "ERROR: Some gstreamer elements were created fail!";
        return false;
    }
    if (!linkElements()) {
        releaseElement();
        qWarning() << "pipeline link error.";
        return false;
    }
    logElements();
    // Built after linking. A failed pool leaves m_pool null but does not fail the chain.
    createBufferPool();
    // Connected only once the chain is complete and linked, so gstAppSrcDataCb is never attached
    // to a stream whose build failed.
    g_signal_connect(m_source, "need-data", G_CALLBACK(gstAppSrcDataCb), this);
    return true;
}

void ZtGstEncoder::Stream::createSource(const char* format)
{
    m_source = make(m_pipeline, "appsrc", "app_source");
    if (!m_source) {
        qWarning() << "WARNING: Failed create element 'appsrc' (app_source)!";
        return;
    }
    // Without a format the appsrc stays in the pipeline unconfigured, and the check in
    // createEncoderElement fails on the null format.
    if (!format) {
        qWarning() << "WARNING: no source format of index" << m_image.format;
        return;
    }
    // Computed in 64 bits. For 1920x1080 that is 2073600 pixels: blocksize 8294400 (4 bytes per
    // pixel) and max-bytes 41472000 (20 bytes per pixel).
    const qint64 pixels = qint64(m_image.width) * m_image.height;
    setGstProperty(m_source, "is-live", true);
    setGstProperty(m_source, "blocksize", pixels * 4);
    setGstProperty(m_source, "max-bytes", pixels * 20);
    setGstProperty(m_source, "max-buffers", qint64(3));
    setGstProperty(m_source, "do-timestamp", true);
    setGstProperty(m_source, "block", false);
    // Times are GstClockTime nanoseconds: max-time is one second and max-latency half a second.
    setGstProperty(m_source, "max-time", qint64(1000000000));
    setGstProperty(m_source, "max-latency", qint64(500000000));
    setGstProperty(m_source, "stream-type", QStringLiteral("stream"));
    setGstProperty(m_source, "format", QStringLiteral("time"));
    setGstProperty(m_source, "min-percent", qint64(0));
    // The denominator is raised to at least 1, so a zero or negative one gives, for example, 30/1
    // instead of an invalid fraction.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
        m_image.width, "height", G_TYPE_INT, m_image.height, "framerate", GST_TYPE_FRACTION, m_image.fpsNumerator,
        std::max(m_image.fpsDenominator, 1), nullptr);
    g_object_set(m_source, "caps", caps, nullptr);
    // m_described records whether the caps parse into m_info; createBufferPool uses m_info's frame
    // size and does nothing when this is false.
    m_described = gst_video_info_from_caps(&m_info, caps);
    gst_caps_unref(caps);
}

bool ZtGstEncoder::Stream::createEncoder()
{
    const char* name = encoderName(m_encoding.encoder);
    qDebug() << "encode mode is :" << (name ? name : "");
    // A null name skips the lookup and fails like an encoder that could not be found.
    GstElement* encoder = name ? ZtFindGstEncoder::getInstance().findGstEncoderByName(name) : nullptr;
    if (!encoder || !gst_bin_add(GST_BIN(m_pipeline), encoder)) {
        // Releases what is already in the pipeline, since the source has been created before this
        // point.
        releaseElement();
        qWarning() << "ERROR: No encoder was created! " << m_encoding.encoder;
        return false;
    }
    m_encoder = encoder;
    const QString element = QString::fromUtf8(GST_OBJECT_NAME(m_encoder));
    qDebug() << "encode name:" << element;
    const EncoderProfile* profile = encoderProfile(element);
    // The setting is in kilobits per second and is scaled only when a profile matches.
    qint64 bitrate = m_encoding.bitrate;
    if (profile) {
        qDebug() << "use" << profile->element;
        // Properties are applied in table order; the bitrate follows last.
        for (const EncoderProperty& property : profile->properties) {
            if (property.from == EncoderProperty::Gop)
                setGstProperty(m_encoder, property.name, qint64(m_encoding.gop));
            else if (property.from == EncoderProperty::RcMode)
                setGstProperty(m_encoder, property.name, qint64(m_encoding.rcMode));
            else
                setGstProperty(m_encoder, property.name, QString::fromLatin1(property.text));
        }
        bitrate *= profile->bitrateScale;
    }
    // Set even without a profile; an encoder lacking a "bitrate" property only logs it.
    setGstProperty(m_encoder, "bitrate", bitrate);
    return true;
}

void ZtGstEncoder::Stream::createConverters()
{
    m_imageQueue = make(m_pipeline, "queue", "img_queue");
    if (m_imageQueue) {
        // Three frames of leeway, leaky downstream, so a slow encoder costs old pictures instead
        // of stalling the appsrc.
        configureQueue(m_imageQueue, 3);
        qDebug() << "Info: create element 'queue' (img_queue) success!";
    } else {
        qWarning() << "WARNING: Failed create element 'queue' (img_queue)!";
    }
    m_convert = make(m_pipeline, "videoconvert", "video_convert");
    if (!m_convert)
        qWarning() << "WARNING: Failed create element 'videoconvert' (video_convert)!";
    m_rate = make(m_pipeline, "videorate", "video_rate");
    // Caps the output at the encoding rate; linkElements drops this element when the rates already
    // agree.
    if (m_rate)
        setGstProperty(m_rate, "max-rate", qint64(encodingFps()));
    else
        qWarning() << "WARNING: Failed create element 'videorate' (video_rate)!";
    m_filter = make(m_pipeline, "capsfilter", "H264_filter");
    if (!m_filter)
        qWarning() << "WARNING: Failed create element 'capsfilter' (H264_filter)!";

    // m_encoder is non-null here because createEncoderElement stops when createEncoder fails.
    const QString element = QString::fromUtf8(GST_OBJECT_NAME(m_encoder));
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    GstCaps* h264 = nullptr;
    // Holds when the runtime reports major ≤ 1 and minor ≤ 18, e.g. 1.18.x or 1.16.x (1.20 takes
    // the other branch). Those versions get only baseline byte-stream caps, with no size or rate.
    if (sameElement(element, "openh264_enc") && major <= 1 && minor <= 18) {
        h264 = gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, "baseline", "stream-format", G_TYPE_STRING,
            "byte-stream", nullptr);
    } else {
        const char* profile = profileName(m_encoding.profile);
        // An unknown profile index falls back to "main". Size comes from the encoding settings and
        // the rate is encodingFps()/1, so the encoder is asked for exactly these.
        h264 = gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, profile ? profile : "main", "width",
            G_TYPE_INT, m_encoding.width, "height", G_TYPE_INT, m_encoding.height, "framerate", GST_TYPE_FRACTION,
            encodingFps(), 1, "stream-format", G_TYPE_STRING, "byte-stream", nullptr);
    }
    // h264parse can convert between H.264 stream formats. It is linked between the encoder and the
    // caps filter, which asks for byte-stream.
    if (sameElement(element, "vt264_enc")) {
        m_parser = make(m_pipeline, "h264parse", "avc_to_bs_parser");
        if (!m_parser)
            qWarning() << "WARNING: Failed create element 'h264parse' (avc_to_bs_parser)!";
    }
    // Caps objects are reference counted; the filter keeps its own reference, so this one is
    // dropped either way.
    if (m_filter && h264)
        g_object_set(m_filter, "caps", h264, nullptr);
    if (h264)
        gst_caps_unref(h264);
}

void ZtGstEncoder::Stream::createSink(SinkType type)
{
    // The muxer is made before the sink so that both exist when linkElements chains the queue to
    // the muxer and then the sink.
    if (needsMuxer(type)) {
        m_muxer = make(m_pipeline, "mpegtsmux", "_mpegtsmux");
        if (m_muxer)
            setGstProperty(m_muxer, "alignment", qint64(7));
        else
            qWarning() << "WARNING: Failed create element 'mpegtsmux' (_mpegtsmux)!";
    }
    switch (type) {
    case SinkType::Udp:
        m_sink = make(m_pipeline, "udpsink", "udp_sink");
        if (m_sink) {
            setGstProperty(m_sink, "host", QString::fromStdString(m_sinkConfig.host));
            setGstProperty(m_sink, "port", qint64(m_sinkConfig.port));
            // sync false sends packets as they come instead of waiting on the clock, and async
            // false keeps the sink from holding up state changes for preroll.
            setGstProperty(m_sink, "sync", false);
            setGstProperty(m_sink, "async", false);
        }
        break;
    case SinkType::Srt:
        m_sink = make(m_pipeline, "srtsink", "srt_sink");
        if (m_sink)
            setGstProperty(m_sink, "uri", QString::fromStdString(m_sinkConfig.uri));
        break;
    case SinkType::File:
        m_sink = make(m_pipeline, "filesink", "file_sink");
        if (m_sink) {
            // The file is named <g_savePath>/encoder_<programId>_<windowId>.h264; for example,
            // "/tmp", "3" and "1" give "/tmp/encoder_3_1.h264".
            const QString file = QStringLiteral("%1/encoder_%2_%3.h264").arg(g_savePath, m_programId, m_windowId);
            setGstProperty(m_sink, "location", file);
            qDebug() << "save file h264";
        } else {
            qWarning() << "WARNING: Failed create element 'filesink' (file_sink)!";
        }
        break;
    case SinkType::App:
        m_sink = make(m_pipeline, "appsink", "app_sink");
        if (m_sink) {
            // emit-signals must be on for "new-sample" to fire. With drop on and max-buffers 5, a
            // slow consumer loses the oldest samples instead of stalling the encoder.
            setGstProperty(m_sink, "emit-signals", true);
            setGstProperty(m_sink, "sync", false);
            setGstProperty(m_sink, "drop", true);
            setGstProperty(m_sink, "max-buffers", qint64(5));
            g_signal_connect(m_sink, "new-sample", G_CALLBACK(gstAppSinkSampleCb), this);
        } else {
            qWarning() << "WARNING: Failed create element 'appsink' (app_sink)!";
        }
        break;
    }
    // Lookups by name must use "meida_queue" as spelled here; the log lines say media_queue.
    m_mediaQueue = make(m_pipeline, "queue", "meida_queue");
    if (m_mediaQueue) {
        configureQueue(m_mediaQueue, 10);
        qDebug() << "INFO: Create element 'queue' (media_queue) success!";
    } else {
        qWarning() << "WARNING: Failed create element 'queue' (media_queue)!";
    }
}

bool ZtGstEncoder::Stream::linkElements()
{
    // Integer frames per second, so 30000/1001 gives 29, and a denominator below 1 gives 0.
    const int sourceFps = m_image.fpsDenominator >= 1 ? m_image.fpsNumerator / m_image.fpsDenominator : 0;
    // For example, a 60/1 source encoded at 30 keeps videorate, while 30/1 at 30 removes it;
    // m_rate is nulled so the loop below skips it.
    const bool useRate = encodingFps() != sourceFps;
    if (!useRate) {
        gst_bin_remove(GST_BIN(m_pipeline), m_rate);
        m_rate = nullptr;
    }
    // The fixed head of the chain; every element after it is optional to the loop.
    bool linked = gst_element_link_many(m_source, m_imageQueue, m_convert, nullptr);
    GstElement* previous = m_convert;
    // Each element that exists is linked to the last one linked, so absent elements (rate, parser,
    // muxer) are bridged. For x264 to an app sink this gives
    // convert→encoder→filter→meida_queue→sink. After the first failed link the rest are skipped
    // and false is returned.
    for (GstElement* next : { m_rate, m_encoder, m_parser, m_filter, m_mediaQueue, m_muxer, m_sink }) {
        if (!next || !linked)
            continue;
        linked = gst_element_link(previous, next);
        previous = next;
    }
    return linked;
}

void ZtGstEncoder::Stream::logElements() const
{
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(m_pipeline));
    GValue item = G_VALUE_INIT;
    // The loop also ends on GST_ITERATOR_RESYNC, which the iterator returns if the bin changes
    // meanwhile, so the listing may then be partial.
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(e);
        const char* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
        qDebug() << "Element name:" << GST_OBJECT_NAME(e) << " element_type:" << (klass ? klass : "Unknown")
                 << " this:" << this;
        // Drops the reference the iterator put in item before the next element is fetched.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void ZtGstEncoder::Stream::createBufferPool()
{
    // Pictures are copied into pooled buffers: a fresh multi-megabyte
    // allocation per frame costs the kernel a page fault per page.
    if (!m_described)
        return;
    m_pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(m_pool);
    // Every pooled buffer holds one raw frame as described by m_info; a minimum and maximum of 0
    // leave the buffer count unbounded.
    gst_buffer_pool_config_set_params(config, nullptr, guint(GST_VIDEO_INFO_SIZE(&m_info)), 0, 0);
    // Either failure frees the pool and leaves m_pool null.
    if (!gst_buffer_pool_set_config(m_pool, config) || !gst_buffer_pool_set_active(m_pool, TRUE)) {
        gst_object_unref(m_pool);
        m_pool = nullptr;
    }
}
