#include "StandInSender.h"

#include "LinkMessages.h"
#include "LinkSocket.h"
#include "UyvyReducer.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Compares only the program and preview flags, which is all the tally logic tracks.
bool operator!=(const NDIlib_tally_t& a, const NDIlib_tally_t& b)
{
    return a.on_program != b.on_program || a.on_preview != b.on_preview;
}

} // namespace

std::unique_ptr<StandInSender> StandInSender::create(const QString& dir, const QString& name, const QString& groups)
{
    if (dir.isEmpty() || name.isEmpty())
        return nullptr;
    StandInRegistry registry(dir);
    StandInRegistry::Entry entry;
    if (!registry.reserve(name, groups, entry)) {
        qWarning() << "[ndi] sender: socket path too long in" << dir;
        return nullptr;
    }
    const int fd = linksocket::listenOn(entry.socketPath);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<StandInSender> sender(new StandInSender(entry));
    // If the loop does not start, the reserved entry is withdrawn so nothing points at a dead
    // socket.
    if (!sender->m_loop.start(fd)) {
        StandInRegistry::withdraw(entry);
        return nullptr;
    }
    // Announced only once receivers can connect.
    if (!registry.publish(entry)) {
        // The loop is already running here, so it is stopped before the entry is withdrawn.
        sender->m_loop.stop();
        StandInRegistry::withdraw(entry);
        return nullptr;
    }
    return sender;
}

StandInSender::StandInSender(StandInRegistry::Entry entry)
    : m_entry(std::move(entry))
    , m_pool(LinkBufferPool::create())
    , m_loop("ndi-send", *this, m_pool)
{
}

StandInSender::~StandInSender()
{
    // Withdrawing before joining the loop keeps new receivers from finding a sender that is being
    // torn down.
    StandInRegistry::withdraw(m_entry);
    m_loop.stop();
}

void StandInSender::release(std::unique_ptr<StandInSender> sender)
{
    // Withdrawn at once on the caller's thread; only the socket shutdown is left to the loop
    // thread.
    StandInRegistry::withdraw(sender->m_entry);
    StandInSender* ending = sender.release();
    ending->m_loop.stopLater([ending] { delete ending; });
}

void StandInSender::warnHeld() const
{
    // exchange makes the warning fire once even when several threads fail their hand-off at the
    // same time.
    if (!m_warnedHeld.exchange(true))
        qWarning() << "[ndi] sender" << m_entry.name << ": its thread has held it for" << HandOffMutex::kBound.count()
                   << "ms: what is sent is dropped while it does";
}

// Must be called with m_mutex held. The pointer goes stale as soon as m_peers changes.
StandInSender::Peer* StandInSender::findPeer(const LinkChannel& channel)
{
    for (auto& peer : m_peers) {
        if (peer.channel.get() == &channel)
            return &peer;
    }
    return nullptr;
}

void StandInSender::onAccepted(const std::shared_ptr<LinkChannel>& channel)
{
    std::lock_guard<HandOffMutex> lock(m_mutex);
    // A new peer is not ready: it gets no media or metadata and is not counted in tally or
    // connections until its Hello.
    m_peers.push_back(Peer { channel, NDIlib_recv_bandwidth_highest, false, {} });
}

void StandInSender::onClosed(LinkChannel& channel)
{
    std::lock_guard<HandOffMutex> lock(m_mutex);
    m_peers.erase(std::remove_if(m_peers.begin(), m_peers.end(),
                      [&channel](const Peer& p) { return p.channel.get() == &channel; }),
        m_peers.end());
    // Recomputed so that a departing receiver's program or preview flag goes away.
    updateTallyLocked();
}

bool StandInSender::onMessage(LinkChannel& channel, linkwire::Type type, LinkBufferPtr payload)
{
    switch (type) {
    case linkwire::Type::Hello: {
        linkwire::Hello hello;
        if (!linkmsg::readRecord(*payload, hello))
            return false;
        std::lock_guard<HandOffMutex> lock(m_mutex);
        Peer* peer = findPeer(channel);
        // A Hello on a channel with no peer entry is refused.
        if (!peer)
            return false;
        peer->bandwidth = hello.bandwidth;
        peer->tally = { hello.onProgram != 0, hello.onPreview != 0 };
        peer->ready = true;
        // Replay and the ready flag change under the same lock that addConnectionMetadata takes,
        // so each text reaches this receiver exactly once: through the replay or through the later
        // broadcast.
        for (const auto& [text, timecode] : m_connectionMetadata)
            channel.post(LinkChannel::Lane::Control, linkwire::Type::ConnectionMetadata, linkmsg::text(text, timecode));
        updateTallyLocked();
        return true;
    }
    case linkwire::Type::Tally: {
        linkwire::Tally tally;
        if (!linkmsg::readRecord(*payload, tally))
            return false;
        std::lock_guard<HandOffMutex> lock(m_mutex);
        if (Peer* peer = findPeer(channel))
            peer->tally = { tally.onProgram != 0, tally.onPreview != 0 };
        updateTallyLocked();
        return true;
    }
    case linkwire::Type::Metadata: {
        std::string text;
        int64_t timecode = 0;
        if (!linkmsg::readText(*payload, text, timecode))
            return false;
        // Receiver metadata, PTZ command elements among it, goes straight to the inbox without
        // m_mutex.
        m_inbox.push(std::move(text), timecode);
        return true;
    }
    default:
        qWarning() << "[ndi] sender: unexpected message" << uint32_t(type) << "from a receiver";
        return false;
    }
}

void StandInSender::updateTallyLocked()
{
    NDIlib_tally_t combined;
    // ORs the ready peers' flags. Example: one peer on program and another on preview gives both
    // flags set.
    for (const auto& peer : m_peers) {
        if (!peer.ready)
            continue;
        combined.on_program = combined.on_program || peer.tally.on_program;
        combined.on_preview = combined.on_preview || peer.tally.on_preview;
    }
    // Waiters wake only on a real change.
    if (combined != m_tally) {
        m_tally = combined;
        m_tallyChanged.notify_all();
    }
}

bool StandInSender::tally(NDIlib_tally_t* out, uint32_t timeoutMs)
{
    // Fails when the loop thread has held the lock past the hand-off bound; nothing is reported
    // then.
    if (!m_mutex.lockForHandOff()) {
        warnHeld();
        return false;
    }
    std::unique_lock<HandOffMutex> lock(m_mutex, std::adopt_lock);
    // wait_for releases the lock while waiting. It returns early only when the tally differs from
    // what was last reported; with a timeout of 0 it only checks.
    m_tallyChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_tally != m_reportedTally; });
    const bool changed = m_tally != m_reportedTally;
    // Returns true only for a change since the previous call, and out always receives the current
    // tally.
    m_reportedTally = m_tally;
    if (out)
        *out = m_tally;
    return changed;
}

int StandInSender::connections() const
{
    const HandOffLock lock(m_mutex);
    if (!lock) {
        warnHeld();
        return 0;
    }
    return int(
        std::count_if(m_peers.begin(), m_peers.end(), [](const Peer& p) { return p.ready && !p.channel->isClosed(); }));
}

void StandInSender::addConnectionMetadata(const std::string& text, int64_t timecode)
{
    const HandOffLock lock(m_mutex);
    if (!lock) {
        warnHeld();
        return;
    }
    // The list is bounded: with 32 texts already kept, a 33rd evicts the oldest.
    if (m_connectionMetadata.size() >= kConnectionMetadataDepth)
        m_connectionMetadata.erase(m_connectionMetadata.begin());
    m_connectionMetadata.emplace_back(text, timecode);
    // One buffer is shared by every ready peer; peers not yet ready get the text from the Hello
    // replay instead.
    const LinkBufferPtr message = linkmsg::text(text, timecode);
    for (auto& peer : m_peers) {
        if (peer.ready)
            peer.channel->post(LinkChannel::Lane::Control, linkwire::Type::ConnectionMetadata, message);
    }
}

LinkBufferPtr StandInSender::pictureMessage(
    const NDIlib_video_frame_v2_t& frame, int stride, bool reduced, int64_t timestamp)
{
    // Output lines are packed at 2 bytes per UYVY pixel. Example: a full 1920x1080 frame gives
    // 3840 bytes per line and 4147200 pixel bytes after the record.
    const uyvy::Size size = reduced ? uyvy::quarterSize(frame.xres, frame.yres) : uyvy::Size { frame.xres, frame.yres };
    linkwire::Video record {};
    record.xres = size.width;
    record.yres = size.height;
    record.fourcc = NDIlib_FourCC_video_type_UYVY;
    record.frameRateN = frame.frame_rate_N;
    record.frameRateD = frame.frame_rate_D;
    record.aspect = frame.picture_aspect_ratio;
    record.formatType = frame.frame_format_type;
    record.lineStride = size.width * 2;
    // A synthesize request gets the send timestamp as its timecode.
    record.timecode = frame.timecode == NDIlib_send_timecode_synthesize ? timestamp : frame.timecode;
    record.timestamp = timestamp;

    const size_t lineBytes = size_t(record.lineStride);
    LinkBufferPtr message = m_pool->acquire(sizeof record + lineBytes * size_t(size.height));
    std::memcpy(message->data(), &record, sizeof record);
    uint8_t* pixels = message->data() + sizeof record;
    if (reduced) {
        uyvy::quarter(frame.p_data, frame.xres, frame.yres, stride, pixels);
    } else if (size_t(stride) == lineBytes) {
        std::memcpy(pixels, frame.p_data, lineBytes * size_t(size.height));
    } else {
        for (int y = 0; y < size.height; ++y)
            std::memcpy(pixels + size_t(y) * lineBytes, frame.p_data + size_t(y) * size_t(stride), lineBytes);
    }
    return message;
}

void StandInSender::sendVideo(const NDIlib_video_frame_v2_t& frame)
{
    // A frame without pixels flushes; the pixels of earlier frames were
    // copied when they were sent, so there is nothing to wait for.
    if (!frame.p_data)
        return;
    // A stride of 0 or less means packed lines.
    const int stride = frame.line_stride_in_bytes > 0 ? frame.line_stride_in_bytes : frame.xres * 2;
    if (frame.FourCC != NDIlib_FourCC_video_type_UYVY || frame.xres <= 0 || frame.yres <= 0
        || frame.xres > linkwire::kMaxDimension || frame.yres > linkwire::kMaxDimension || stride < frame.xres * 2) {
        const HandOffLock lock(m_mutex);
        // m_warnedFormat is guarded by m_mutex, so the warning is skipped when the lock cannot be
        // had.
        if (lock && !m_warnedFormat) {
            qWarning() << "[ndi] sender" << m_entry.name << ": dropping pictures that are not packed UYVY, e.g."
                       << frame.xres << "x" << frame.yres << "stride" << stride;
            m_warnedFormat = true;
        }
        return;
    }

    // The ready peers are copied so buffers are built and posted outside the lock.
    std::vector<std::pair<std::shared_ptr<LinkChannel>, bool>> targets; // channel, reduced
    {
        const HandOffLock lock(m_mutex);
        if (!lock) {
            warnHeld();
            return;
        }
        for (const auto& peer : m_peers) {
            // Highest bandwidth gets full pictures and lowest gets reduced ones, or full ones when
            // the quarter size would have zero width. Other bandwidths get no pictures.
            if (peer.ready && peer.bandwidth == NDIlib_recv_bandwidth_highest)
                targets.emplace_back(peer.channel, false);
            else if (peer.ready && peer.bandwidth == NDIlib_recv_bandwidth_lowest)
                targets.emplace_back(peer.channel, uyvy::quarterSize(frame.xres, frame.yres).width > 0);
        }
    }
    if (targets.empty())
        return;
    const int64_t timestamp = linkmsg::now();
    // Built lazily: at most one full and one reduced buffer per frame, each shared by every
    // channel that wants it.
    LinkBufferPtr full, reduced;
    for (auto& [channel, wantsReduced] : targets) {
        LinkBufferPtr& message = wantsReduced ? reduced : full;
        if (!message)
            message = pictureMessage(frame, stride, wantsReduced, timestamp);
        channel->post(LinkChannel::Lane::Video, linkwire::Type::Video, message);
    }
}

void StandInSender::sendAudio(const NDIlib_audio_frame_interleaved_16s_t& audio)
{
    if (!audio.p_data || audio.sample_rate <= 0 || audio.sample_rate > linkwire::kMaxSampleRate
        || audio.no_channels <= 0 || audio.no_channels > linkwire::kMaxChannels || audio.no_samples <= 0)
        return;
    std::vector<std::shared_ptr<LinkChannel>> targets;
    {
        const HandOffLock lock(m_mutex);
        if (!lock) {
            warnHeld();
            return;
        }
        for (const auto& peer : m_peers) {
            // Every ready peer except metadata-only ones receives sound.
            if (peer.ready && peer.bandwidth != NDIlib_recv_bandwidth_metadata_only)
                targets.push_back(peer.channel);
        }
    }
    if (targets.empty())
        return;
    const int64_t timestamp = linkmsg::now();
    linkwire::Audio record {};
    record.sampleRate = audio.sample_rate;
    record.channels = audio.no_channels;
    record.samples = audio.no_samples;
    record.referenceLevel = audio.reference_level;
    record.timecode = audio.timecode == NDIlib_send_timecode_synthesize ? timestamp : audio.timecode;
    record.timestamp = timestamp;
    // Interleaved 16-bit samples. Example: 1600 samples of 2 channels give 6400 bytes, copied once
    // and shared by every target.
    const size_t bytes = size_t(audio.no_samples) * size_t(audio.no_channels) * sizeof(int16_t);
    LinkBufferPtr message = m_pool->acquire(sizeof record + bytes);
    std::memcpy(message->data(), &record, sizeof record);
    std::memcpy(message->data() + sizeof record, audio.p_data, bytes);
    for (auto& channel : targets)
        channel->post(LinkChannel::Lane::Audio, linkwire::Type::Audio, message);
}
