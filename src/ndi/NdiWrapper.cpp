// The interface functions of NdiWrapper.h: argument checks, defaults for
// missing settings, and the hand-over to the backend seam.
#include "NdiWrapper.h"

#include "NdiAudioConvert.h"
#include "NdiBackend.h"

namespace {

// Every entry point reaches the backend through this accessor, so they all share the one instance
// that NdiBackend::instance() makes on first use.
NdiBackend& backend()
{
    return NdiBackend::instance();
}

// A null receiver yields false without touching the backend. Fields left out of the braced command
// keep their defaults of 0, so a command with one value carries b = 0 and preset = 0.
bool ptz(NDIlib_recv_instance_t receiver, NdiPtzCommand command)
{
    return receiver && backend().recvPtz(receiver, command);
}

} // namespace

bool NDIlib_initialize()
{
    // Success is whatever the backend reports; nothing here caches it.
    return backend().initialize();
}

const char* NDIlib_version()
{
    return backend().version();
}

bool NDIlib_wait_for_destroyed(uint32_t timeout_ms)
{
    // The timeout goes through unchanged; any clamping to the backend's own range happens there.
    return backend().waitForDestroyed(timeout_ms);
}

NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t* settings, const char* config_data)
{
    // Null settings become a value-initialized struct, so the backend always gets a settings
    // record to read. config_data is passed on as given, null included.
    return backend().findCreate(settings ? *settings : NDIlib_find_create_t {}, config_data);
}

void NDIlib_find_destroy(NDIlib_find_instance_t finder)
{
    if (finder)
        backend().findDestroy(finder);
}

bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t finder, uint32_t timeout_ms)
{
    // A null finder reports that no sources arrived, without waiting.
    return finder && backend().findWait(finder, timeout_ms);
}

const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t finder, uint32_t* no_sources)
{
    // The count is zeroed before anything else, so a caller with a null finder still reads 0
    // alongside the null list. The backend may then overwrite it.
    if (no_sources)
        *no_sources = 0;
    return finder ? backend().findSources(finder, no_sources) : nullptr;
}

NDIlib_recv_instance_t NDIlib_recv_create_v4(const NDIlib_recv_create_t* settings, const char* config_data)
{
    // Null settings get the same value-initialized default as NDIlib_find_create_v3.
    return backend().recvCreate(settings ? *settings : NDIlib_recv_create_t {}, config_data);
}

void NDIlib_recv_destroy(NDIlib_recv_instance_t receiver)
{
    if (receiver)
        backend().recvDestroy(receiver);
}

void NDIlib_recv_connect(NDIlib_recv_instance_t receiver, const NDIlib_source_t* source)
{
    // A null source is passed on, not rejected: the backend treats it as a request to disconnect.
    if (receiver)
        backend().recvConnect(receiver, source);
}

int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t receiver)
{
    return receiver ? backend().recvConnections(receiver) : 0;
}

NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t receiver, NDIlib_video_frame_v2_t* video,
    NDIlib_audio_frame_v2_t* audio, NDIlib_metadata_frame_t* metadata, uint32_t timeout_ms)
{
    // Video and audio records are cleared on every call, before the handle check, because this
    // path only ever delivers metadata. A caller that passes them always gets empty frames back.
    if (video)
        *video = NDIlib_video_frame_v2_t {};
    if (audio)
        *audio = NDIlib_audio_frame_v2_t {};
    if (!receiver)
        return NDIlib_frame_type_error;
    // A missing metadata record means there is nothing to wait for, so the result is none rather
    // than an error.
    if (!metadata)
        return NDIlib_frame_type_none;
    // The record is emptied before the backend runs, so a timeout leaves no stale pointer that a
    // later free could act on.
    metadata->p_data = nullptr;
    metadata->length = 0;
    return backend().recvCaptureMetadata(receiver, metadata, timeout_ms);
}

void NDIlib_recv_free_metadata(NDIlib_recv_instance_t receiver, NDIlib_metadata_frame_t* metadata)
{
    if (receiver && metadata)
        backend().recvFreeMetadata(receiver, metadata);
}

bool NDIlib_recv_send_metadata(NDIlib_recv_instance_t receiver, const NDIlib_metadata_frame_t* metadata)
{
    // Metadata without text is refused here, so the backend only sees records with a non-null
    // p_data.
    return receiver && metadata && metadata->p_data && backend().recvSendMetadata(receiver, *metadata);
}

bool NDIlib_recv_set_tally(NDIlib_recv_instance_t receiver, const NDIlib_tally_t* tally)
{
    // A null tally becomes a value-initialized tally and is still sent, instead of being refused.
    return receiver && backend().recvSetTally(receiver, tally ? *tally : NDIlib_tally_t {});
}

const char* NDIlib_recv_get_web_control(NDIlib_recv_instance_t receiver)
{
    return receiver ? backend().recvWebControl(receiver) : nullptr;
}

void NDIlib_recv_free_string(NDIlib_recv_instance_t receiver, const char* text)
{
    // Nothing is freed for a null string. Only the backend knows how text it handed out was
    // allocated.
    if (receiver && text)
        backend().recvFreeString(receiver, text);
}

bool NDIlib_recv_ptz_is_supported(NDIlib_recv_instance_t receiver)
{
    return receiver && backend().recvPtzSupported(receiver);
}

bool NDIlib_recv_ptz_zoom(NDIlib_recv_instance_t receiver, float zoom_value)
{
    // Each PTZ entry packs its values into NdiPtzCommand positionally: first value into a, second
    // into b, then preset.
    return ptz(receiver, { NdiPtzCommand::Zoom, zoom_value });
}

bool NDIlib_recv_ptz_zoom_speed(NDIlib_recv_instance_t receiver, float zoom_speed)
{
    return ptz(receiver, { NdiPtzCommand::ZoomSpeed, zoom_speed });
}

bool NDIlib_recv_ptz_pan_tilt(NDIlib_recv_instance_t receiver, float pan_value, float tilt_value)
{
    return ptz(receiver, { NdiPtzCommand::PanTilt, pan_value, tilt_value });
}

bool NDIlib_recv_ptz_pan_tilt_speed(NDIlib_recv_instance_t receiver, float pan_speed, float tilt_speed)
{
    return ptz(receiver, { NdiPtzCommand::PanTiltSpeed, pan_speed, tilt_speed });
}

bool NDIlib_recv_ptz_store_preset(NDIlib_recv_instance_t receiver, int preset_no)
{
    // The preset number is the third field, so a and b are spelled out as 0 to reach it.
    return ptz(receiver, { NdiPtzCommand::StorePreset, 0.0f, 0.0f, preset_no });
}

bool NDIlib_recv_ptz_recall_preset(NDIlib_recv_instance_t receiver, int preset_no, float speed)
{
    // The speed goes into a and the preset number into preset. For example, preset 3 at speed 0.5
    // becomes {RecallPreset, 0.5, 0, 3}.
    return ptz(receiver, { NdiPtzCommand::RecallPreset, speed, 0.0f, preset_no });
}

bool NDIlib_recv_ptz_auto_focus(NDIlib_recv_instance_t receiver)
{
    // Commands without values send only the kind; a, b and preset stay 0.
    return ptz(receiver, { NdiPtzCommand::AutoFocus });
}

bool NDIlib_recv_ptz_focus(NDIlib_recv_instance_t receiver, float focus_value)
{
    return ptz(receiver, { NdiPtzCommand::Focus, focus_value });
}

bool NDIlib_recv_ptz_focus_speed(NDIlib_recv_instance_t receiver, float focus_speed)
{
    return ptz(receiver, { NdiPtzCommand::FocusSpeed, focus_speed });
}

bool NDIlib_recv_ptz_white_balance_auto(NDIlib_recv_instance_t receiver)
{
    return ptz(receiver, { NdiPtzCommand::WhiteBalanceAuto });
}

bool NDIlib_recv_ptz_white_balance_indoor(NDIlib_recv_instance_t receiver)
{
    return ptz(receiver, { NdiPtzCommand::WhiteBalanceIndoor });
}

bool NDIlib_recv_ptz_white_balance_outdoor(NDIlib_recv_instance_t receiver)
{
    return ptz(receiver, { NdiPtzCommand::WhiteBalanceOutdoor });
}

bool NDIlib_recv_ptz_white_balance_oneshot(NDIlib_recv_instance_t receiver)
{
    return ptz(receiver, { NdiPtzCommand::WhiteBalanceOneshot });
}

bool NDIlib_recv_ptz_white_balance_manual(NDIlib_recv_instance_t receiver, float red, float blue)
{
    return ptz(receiver, { NdiPtzCommand::WhiteBalanceManual, red, blue });
}

bool NDIlib_recv_ptz_exposure_auto(NDIlib_recv_instance_t receiver)
{
    return ptz(receiver, { NdiPtzCommand::ExposureAuto });
}

bool NDIlib_recv_ptz_exposure_manual(NDIlib_recv_instance_t receiver, float exposure_level)
{
    return ptz(receiver, { NdiPtzCommand::ExposureManual, exposure_level });
}

NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t receiver)
{
    // Without a receiver there is no frame sync to make, so the result is null.
    return receiver ? backend().framesyncCreate(receiver) : nullptr;
}

void NDIlib_framesync_destroy(NDIlib_framesync_instance_t framesync)
{
    if (framesync)
        backend().framesyncDestroy(framesync);
}

void NDIlib_framesync_capture_video(
    NDIlib_framesync_instance_t framesync, NDIlib_video_frame_v2_t* video, NDIlib_frame_format_type_e field_type)
{
    // With no record there is nothing to fill. A null frame sync instead yields an empty frame, so
    // the caller never reads uninitialized fields. field_type is forwarded untouched.
    if (!video)
        return;
    if (!framesync) {
        *video = NDIlib_video_frame_v2_t {};
        return;
    }
    backend().framesyncCaptureVideo(framesync, video, field_type);
}

void NDIlib_framesync_free_video(NDIlib_framesync_instance_t framesync, NDIlib_video_frame_v2_t* video)
{
    if (framesync && video)
        backend().framesyncFreeVideo(framesync, video);
}

void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t framesync, NDIlib_audio_frame_v2_t* audio,
    int sample_rate, int no_channels, int no_samples)
{
    if (!audio)
        return;
    // This mirrors video capture: a null frame sync gives an empty audio record. The requested
    // rate, channels and sample count only reach the backend.
    if (!framesync) {
        *audio = NDIlib_audio_frame_v2_t {};
        return;
    }
    backend().framesyncCaptureAudio(framesync, audio, sample_rate, no_channels, no_samples);
}

void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t framesync, NDIlib_audio_frame_v2_t* audio)
{
    if (framesync && audio)
        backend().framesyncFreeAudio(framesync, audio);
}

void NDIlib_util_audio_to_interleaved_32f_v2(
    const NDIlib_audio_frame_v2_t* src, NDIlib_audio_frame_interleaved_32f_t* dst)
{
    // The conversion does not involve the backend at all; it needs both records, and a missing one
    // does nothing.
    if (src && dst)
        ndiaudio::planarToInterleaved32f(*src, *dst);
}

void NDIlib_util_audio_to_interleaved_16s_v2(
    const NDIlib_audio_frame_v2_t* src, NDIlib_audio_frame_interleaved_16s_t* dst)
{
    if (src && dst)
        ndiaudio::planarToInterleaved16s(*src, *dst);
}

NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* settings, const char* config_data)
{
    // Unlike find and receive creation, null settings do not fall back to defaults here: they
    // yield a null sender.
    return settings ? backend().sendCreate(*settings, config_data) : nullptr;
}

void NDIlib_send_destroy(NDIlib_send_instance_t sender)
{
    if (sender)
        backend().sendDestroy(sender);
}

void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t sender, const NDIlib_video_frame_v2_t* video)
{
    // A null video frame is still forwarded, since the backend contract reads it as a flush.
    if (sender)
        backend().sendVideo(sender, video);
}

void NDIlib_util_send_send_audio_interleaved_16s(
    NDIlib_send_instance_t sender, const NDIlib_audio_frame_interleaved_16s_t* audio)
{
    // Without audio there is nothing to send; the record is passed on by reference.
    if (sender && audio)
        backend().sendAudio16(sender, *audio);
}

void NDIlib_send_add_connection_metadata(NDIlib_send_instance_t sender, const NDIlib_metadata_frame_t* metadata)
{
    // Metadata without text is dropped silently, because this function returns nothing to report a
    // refusal.
    if (sender && metadata && metadata->p_data)
        backend().sendAddConnectionMetadata(sender, *metadata);
}

bool NDIlib_send_get_tally(NDIlib_send_instance_t sender, NDIlib_tally_t* tally, uint32_t timeout_ms)
{
    // A null sender clears the caller's tally to value-initialized flags and reports false without
    // waiting. Otherwise the tally pointer reaches the backend even if it is null.
    if (!sender) {
        if (tally)
            *tally = NDIlib_tally_t {};
        return false;
    }
    return backend().sendTally(sender, tally, timeout_ms);
}

NDIlib_frame_type_e NDIlib_send_capture(
    NDIlib_send_instance_t sender, NDIlib_metadata_frame_t* metadata, uint32_t timeout_ms)
{
    // Unlike NDIlib_recv_capture_v2, a null handle gives none rather than error here.
    if (!sender || !metadata)
        return NDIlib_frame_type_none;
    // The record is cleared first, so a timeout returns an empty record.
    metadata->p_data = nullptr;
    metadata->length = 0;
    return backend().sendCaptureMetadata(sender, metadata, timeout_ms);
}

void NDIlib_send_free_metadata(NDIlib_send_instance_t sender, NDIlib_metadata_frame_t* metadata)
{
    // Both the handle and the record are required before the backend is asked to free anything.
    if (sender && metadata)
        backend().sendFreeMetadata(sender, metadata);
}
