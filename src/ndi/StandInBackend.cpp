/*
 * Implements the backend seam with the StandIn classes. Each handle is a heap object of
 * StandInFinder, StandInReceiver, StandInFrameSync or StandInSender, cast to the opaque handle
 * type on creation and cast back on every call. Creation needs the directory from StandInRegistry
 * and returns null without it. Destroying either deletes the object or hands ownership to its
 * class's release. C strings become QString or std::string on the way in. Metadata text is bounded
 * by its length field, and PTZ commands are turned into one element of attributes that the
 * receiver sends on.
 */
#include "StandInBackend.h"

#include "LinkMessages.h"

#include "StandInFinder.h"
#include "StandInFrameSync.h"
#include "StandInReceiver.h"
#include "StandInRegistry.h"
#include "StandInSender.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// These casts are valid only for handles this backend created; the wrapper has already screened
// out null handles.
StandInFinder* finderOf(NDIlib_find_instance_t h)
{
    return reinterpret_cast<StandInFinder*>(h);
}
StandInReceiver* receiverOf(NDIlib_recv_instance_t h)
{
    return reinterpret_cast<StandInReceiver*>(h);
}
StandInFrameSync* syncOf(NDIlib_framesync_instance_t h)
{
    return reinterpret_cast<StandInFrameSync*>(h);
}
StandInSender* senderOf(NDIlib_send_instance_t h)
{
    return reinterpret_cast<StandInSender*>(h);
}

QString text(const char* s)
{
    // A null C string becomes a null QString, which callers pass on as absent.
    return s ? QString::fromUtf8(s) : QString();
}

// length 0 means the text is terminated; otherwise it bounds the text.
std::string metadataText(const NDIlib_metadata_frame_t& frame)
{
    // strnlen stops at the first terminator within the length. For example, length 5 over "abc"
    // followed by a zero byte gives "abc".
    if (!frame.p_data)
        return {};
    if (frame.length <= 0)
        return frame.p_data;
    return std::string(frame.p_data, strnlen(frame.p_data, size_t(frame.length)));
}

} // namespace

bool StandInBackend::initialize()
{
    // Initialization succeeds only when the registry can name a directory; every create call asks
    // again.
    return !StandInRegistry::directory().isEmpty();
}

const char* StandInBackend::version() const
{
    return "Panoptra local network-video stand-in 1.0.0";
}

bool StandInBackend::waitForDestroyed(uint32_t timeoutMs)
{
    // waitForStoppedLater takes an int, so the timeout is capped: 0xFFFFFFFF ms becomes INT32_MAX
    // ms.
    return LinkLoop::waitForStoppedLater(int(std::min<uint32_t>(timeoutMs, INT32_MAX)));
}

NDIlib_find_instance_t StandInBackend::findCreate(const NDIlib_find_create_t& settings, const char*)
{
    const QString dir = StandInRegistry::directory();
    if (dir.isEmpty())
        return nullptr;
    return reinterpret_cast<NDIlib_find_instance_t>(
        new StandInFinder(dir, text(settings.p_groups), settings.show_local_sources));
}

void StandInBackend::findDestroy(NDIlib_find_instance_t finder)
{
    delete finderOf(finder);
}

bool StandInBackend::findWait(NDIlib_find_instance_t finder, uint32_t timeoutMs)
{
    return finderOf(finder)->waitForSources(timeoutMs);
}

const NDIlib_source_t* StandInBackend::findSources(NDIlib_find_instance_t finder, uint32_t* count)
{
    return finderOf(finder)->currentSources(count);
}

NDIlib_recv_instance_t StandInBackend::recvCreate(const NDIlib_recv_create_t& settings, const char*)
{
    const QString dir = StandInRegistry::directory();
    if (dir.isEmpty())
        return nullptr;
    // The receiver is started before any connect, so a failed start returns null and the
    // unique_ptr deletes the object. A source with neither name nor address leaves it unconnected.
    auto receiver = std::make_unique<StandInReceiver>(dir, settings.bandwidth);
    if (!receiver->start())
        return nullptr;
    const NDIlib_source_t& source = settings.source_to_connect_to;
    if (source.p_ndi_name || source.p_url_address)
        receiver->connect(text(source.p_ndi_name), text(source.p_url_address));
    return reinterpret_cast<NDIlib_recv_instance_t>(receiver.release());
}

void StandInBackend::recvDestroy(NDIlib_recv_instance_t receiver)
{
    // Ownership goes back into a unique_ptr and is passed to StandInReceiver::release, rather than
    // deleting here.
    StandInReceiver::release(std::unique_ptr<StandInReceiver>(receiverOf(receiver)));
}

void StandInBackend::recvConnect(NDIlib_recv_instance_t receiver, const NDIlib_source_t* source)
{
    // A null source turns into an empty name and address.
    receiverOf(receiver)->connect(
        source ? text(source->p_ndi_name) : QString(), source ? text(source->p_url_address) : QString());
}

int StandInBackend::recvConnections(NDIlib_recv_instance_t receiver)
{
    return receiverOf(receiver)->connections();
}

NDIlib_frame_type_e StandInBackend::recvCaptureMetadata(
    NDIlib_recv_instance_t receiver, NDIlib_metadata_frame_t* out, uint32_t timeoutMs)
{
    return receiverOf(receiver)->captureMetadata(out, timeoutMs);
}

void StandInBackend::recvFreeMetadata(NDIlib_recv_instance_t, NDIlib_metadata_frame_t* metadata)
{
    // Metadata records are freed through StandInInbox regardless of which receiver filled them.
    StandInInbox::release(metadata);
}

bool StandInBackend::recvSendMetadata(NDIlib_recv_instance_t receiver, const NDIlib_metadata_frame_t& metadata)
{
    // The synthesize marker is replaced with the current time from linkmsg::now(); any other
    // timecode passes through.
    const int64_t timecode = metadata.timecode == NDIlib_send_timecode_synthesize ? linkmsg::now() : metadata.timecode;
    return receiverOf(receiver)->sendMetadata(metadataText(metadata), timecode);
}

bool StandInBackend::recvSetTally(NDIlib_recv_instance_t receiver, const NDIlib_tally_t& tally)
{
    return receiverOf(receiver)->setTally(tally);
}

const char* StandInBackend::recvWebControl(NDIlib_recv_instance_t receiver)
{
    // The address is copied with new[] and its terminator, so the caller must return it through
    // recvFreeString, which matches it with delete[]. No address gives null.
    const std::string url = receiverOf(receiver)->capabilities().webControl;
    if (url.empty())
        return nullptr;
    char* copy = new char[url.size() + 1];
    std::memcpy(copy, url.c_str(), url.size() + 1);
    return copy;
}

void StandInBackend::recvFreeString(NDIlib_recv_instance_t, const char* text)
{
    delete[] text;
}

bool StandInBackend::recvPtzSupported(NDIlib_recv_instance_t receiver)
{
    // PTZ counts as supported only while connected and while the capabilities report it.
    return receiverOf(receiver)->connections() > 0 && receiverOf(receiver)->capabilities().ptz;
}

bool StandInBackend::recvPtz(NDIlib_recv_instance_t receiver, const NdiPtzCommand& command)
{
    return receiverOf(receiver)->sendPtz(ptzElement(command));
}

// For example, PanTilt with a = 0.5 and b = -0.25 gives <ptz_pan_tilt pan_value="0.5"
// tilt_value="-0.25"/>. RecallPreset with preset 3 and speed 1 gives <ptz_recall_preset
// preset_no="3" speed="1"/>.
std::string StandInBackend::ptzElement(const NdiPtzCommand& command)
{
    struct Shape {
        const char* name;
        const char* a; // attribute names of the values, null when unused
        const char* b;
    };
    // Entries are indexed by NdiPtzCommand::Kind, so their order must follow the enum's order
    // exactly.
    static const Shape shapes[] = {
        { "ptz_zoom", "zoom_value", nullptr },
        { "ptz_zoom_speed", "zoom_speed", nullptr },
        { "ptz_pan_tilt", "pan_value", "tilt_value" },
        { "ptz_pan_tilt_speed", "pan_speed", "tilt_speed" },
        { "ptz_store_preset", nullptr, nullptr },
        { "ptz_recall_preset", "speed", nullptr },
        { "ptz_auto_focus", nullptr, nullptr },
        { "ptz_focus", "focus_value", nullptr },
        { "ptz_focus_speed", "focus_speed", nullptr },
        { "ptz_white_balance_auto", nullptr, nullptr },
        { "ptz_white_balance_indoor", nullptr, nullptr },
        { "ptz_white_balance_outdoor", nullptr, nullptr },
        { "ptz_white_balance_oneshot", nullptr, nullptr },
        { "ptz_white_balance_manual", "red", "blue" },
        { "ptz_exposure_auto", nullptr, nullptr },
        { "ptz_exposure_manual", "exposure_level", nullptr },
    };
    const Shape& shape = shapes[command.kind];
    QString element = QStringLiteral("<%1").arg(QLatin1String(shape.name));
    if (command.kind == NdiPtzCommand::StorePreset || command.kind == NdiPtzCommand::RecallPreset)
        element += QStringLiteral(" preset_no=\"%1\"").arg(command.preset);
    // Values are written with up to six significant digits, so 0.1234567 is sent as 0.123457.
    if (shape.a)
        element += QStringLiteral(" %1=\"%2\"").arg(QLatin1String(shape.a)).arg(double(command.a), 0, 'g', 6);
    if (shape.b)
        element += QStringLiteral(" %1=\"%2\"").arg(QLatin1String(shape.b)).arg(double(command.b), 0, 'g', 6);
    return (element + QStringLiteral("/>")).toStdString();
}

NDIlib_framesync_instance_t StandInBackend::framesyncCreate(NDIlib_recv_instance_t receiver)
{
    // The frame sync reads from the receiver's media store and does not own the receiver.
    return reinterpret_cast<NDIlib_framesync_instance_t>(new StandInFrameSync(receiverOf(receiver)->store()));
}

void StandInBackend::framesyncDestroy(NDIlib_framesync_instance_t framesync)
{
    delete syncOf(framesync);
}

void StandInBackend::framesyncCaptureVideo(
    NDIlib_framesync_instance_t framesync, NDIlib_video_frame_v2_t* video, NDIlib_frame_format_type_e)
{
    // Pictures are handed out as they were sent; fields are not woven or split.
    syncOf(framesync)->captureVideo(video);
}

void StandInBackend::framesyncFreeVideo(NDIlib_framesync_instance_t framesync, NDIlib_video_frame_v2_t* video)
{
    syncOf(framesync)->freeVideo(video);
}

void StandInBackend::framesyncCaptureAudio(
    NDIlib_framesync_instance_t framesync, NDIlib_audio_frame_v2_t* audio, int sampleRate, int channels, int samples)
{
    syncOf(framesync)->captureAudio(audio, sampleRate, channels, samples);
}

void StandInBackend::framesyncFreeAudio(NDIlib_framesync_instance_t framesync, NDIlib_audio_frame_v2_t* audio)
{
    syncOf(framesync)->freeAudio(audio);
}

NDIlib_send_instance_t StandInBackend::sendCreate(const NDIlib_send_create_t& settings, const char*)
{
    // sendCreate does not check the directory itself; whatever StandInSender::create returns, null
    // included, becomes the handle.
    auto sender
        = StandInSender::create(StandInRegistry::directory(), text(settings.p_ndi_name), text(settings.p_groups));
    return reinterpret_cast<NDIlib_send_instance_t>(sender.release());
}

void StandInBackend::sendDestroy(NDIlib_send_instance_t sender)
{
    StandInSender::release(std::unique_ptr<StandInSender>(senderOf(sender)));
}

void StandInBackend::sendVideo(NDIlib_send_instance_t sender, const NDIlib_video_frame_v2_t* video)
{
    // A null frame, which the wrapper forwards as a flush, does nothing here.
    if (video)
        senderOf(sender)->sendVideo(*video);
}

void StandInBackend::sendAudio16(NDIlib_send_instance_t sender, const NDIlib_audio_frame_interleaved_16s_t& audio)
{
    senderOf(sender)->sendAudio(audio);
}

void StandInBackend::sendAddConnectionMetadata(NDIlib_send_instance_t sender, const NDIlib_metadata_frame_t& metadata)
{
    // Timecodes are handled the same way as in recvSendMetadata.
    const int64_t timecode = metadata.timecode == NDIlib_send_timecode_synthesize ? linkmsg::now() : metadata.timecode;
    senderOf(sender)->addConnectionMetadata(metadataText(metadata), timecode);
}

bool StandInBackend::sendTally(NDIlib_send_instance_t sender, NDIlib_tally_t* tally, uint32_t timeoutMs)
{
    // The tally pointer may be null here; the sender decides what that means.
    return senderOf(sender)->tally(tally, timeoutMs);
}

NDIlib_frame_type_e StandInBackend::sendCaptureMetadata(
    NDIlib_send_instance_t sender, NDIlib_metadata_frame_t* out, uint32_t timeoutMs)
{
    return senderOf(sender)->captureMetadata(out, timeoutMs);
}

void StandInBackend::sendFreeMetadata(NDIlib_send_instance_t, NDIlib_metadata_frame_t* metadata)
{
    StandInInbox::release(metadata);
}
