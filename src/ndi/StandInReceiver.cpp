#include "StandInReceiver.h"

#include "LinkMessages.h"
#include "LinkSocket.h"
#include "NdiAudioConvert.h"
#include "StandInRegistry.h"

#include <QDebug>

StandInReceiver::StandInReceiver(QString dir, NDIlib_recv_bandwidth_e bandwidth)
    : m_dir(std::move(dir))
    , m_bandwidth(bandwidth)
    , m_pool(LinkBufferPool::create())
    , m_store(std::make_shared<StandInMediaStore>())
    , m_loop("ndi-recv", *this, m_pool)
{
}

StandInReceiver::~StandInReceiver()
{
    m_loop.stop();
}

void StandInReceiver::release(std::unique_ptr<StandInReceiver> receiver)
{
    // Ownership passes from the unique_ptr to the lambda, which the loop thread runs as it ends,
    // so the caller never waits for that thread.
    StandInReceiver* ending = receiver.release();
    ending->m_loop.stopLater([ending] { delete ending; });
}

void StandInReceiver::dropChannelLocked()
{
    if (m_channel)
        m_channel->close();
    m_channel.reset();
    // Capabilities belong to the dropped sender; clearing them stops sendPtz from offering PTZ to
    // a sender that is gone.
    m_capabilities = {};
}

void StandInReceiver::attemptLocked(bool now)
{
    if (connectedLocked() || (m_targetName.isEmpty() && m_targetUrl.isEmpty()))
        return;
    const auto clock = std::chrono::steady_clock::now();
    // Unless forced, attempts are throttled. m_nextAttempt is set before the scan, so a failed
    // scan or connect also waits kRetry before the next try.
    if (!now && clock < m_nextAttempt)
        return;
    m_nextAttempt = clock + kRetry;

    StandInRegistry registry(m_dir);
    const StandInRegistry::Entry* match = nullptr;
    const std::vector<StandInRegistry::Entry> entries = registry.scan();
    // An entry matching both name and URL wins at once. Otherwise the first entry with the same
    // name is kept, and a URL alone counts only when no name was given. Example: target ("A",
    // "u2") against entries ("A", "u1") then ("A", "u2") first keeps ("A", "u1"), then breaks on
    // ("A", "u2").
    for (const auto& entry : entries) {
        const bool sameName = !m_targetName.isEmpty() && entry.name == m_targetName;
        const bool sameUrl = !m_targetUrl.isEmpty() && entry.url == m_targetUrl;
        if (sameName && sameUrl) {
            match = &entry;
            break;
        }
        if (!match && (sameName || (m_targetName.isEmpty() && sameUrl)))
            match = &entry;
    }
    if (!match)
        return;
    const int fd = linksocket::connectTo(match->socketPath);
    // A refused connection leaves no channel, so the next poll after kRetry tries again.
    if (fd < 0)
        return;
    m_channel = m_loop.adopt(fd);
    linkwire::Hello hello {};
    hello.bandwidth = m_bandwidth;
    hello.onProgram = m_tally.on_program;
    hello.onPreview = m_tally.on_preview;
    // The Hello carries the tally so the sender counts this receiver's program and preview state
    // from the start.
    m_channel->post(LinkChannel::Lane::Control, linkwire::Type::Hello, linkmsg::record(hello));
}

void StandInReceiver::connect(const QString& name, const QString& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (name == m_targetName && url == m_targetUrl) {
        // Same target: keep any live link and only retry, throttled.
        attemptLocked(false);
        return;
    }
    // A new target discards the old link and whatever it delivered, so no picture or metadata from
    // the previous sender surfaces. Empty name and URL end here disconnected, because
    // attemptLocked returns at once.
    dropChannelLocked();
    m_store->clear();
    m_inbox.clear();
    m_targetName = name;
    m_targetUrl = url;
    attemptLocked(true);
}

int StandInReceiver::connections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    attemptLocked(false);
    return connectedLocked() ? 1 : 0;
}

NDIlib_frame_type_e StandInReceiver::captureMetadata(NDIlib_metadata_frame_t* out, uint32_t timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        attemptLocked(false);
    }
    // The wait happens outside m_mutex: onMessage needs that lock for connection metadata and
    // would otherwise stall the loop thread for up to timeoutMs.
    return m_inbox.take(out, timeoutMs);
}

bool StandInReceiver::sendMetadata(const std::string& text, int64_t timecode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return connectedLocked()
        && m_channel->post(LinkChannel::Lane::Control, linkwire::Type::Metadata, linkmsg::text(text, timecode));
}

bool StandInReceiver::setTally(const NDIlib_tally_t& tally)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The tally is kept even when disconnected, so the next Hello reports it.
    m_tally = tally;
    if (connectedLocked()) {
        linkwire::Tally record {};
        record.onProgram = tally.on_program;
        record.onPreview = tally.on_preview;
        m_channel->post(LinkChannel::Lane::Control, linkwire::Type::Tally, linkmsg::record(record));
    }
    return true;
}

StandInCapabilities StandInReceiver::capabilities() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capabilities;
}

bool StandInReceiver::sendPtz(const std::string& element)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!connectedLocked() || !m_capabilities.ptz)
            return false;
    }
    // The lock is released first because sendMetadata takes the non-recursive m_mutex itself and
    // checks the connection again.
    return sendMetadata(element, linkmsg::now());
}

bool StandInReceiver::onMessage(LinkChannel& channel, linkwire::Type type, LinkBufferPtr payload)
{
    {
        // A message still in flight from a sender we have left is dropped.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_channel.get() != &channel)
            return true;
    }
    switch (type) {
    case linkwire::Type::Video: {
        linkwire::Video record;
        if (!linkmsg::readVideo(*payload, record))
            break;
        // The whole checked payload, header included, becomes the newest picture in the store.
        m_store->setPicture(std::move(payload));
        return true;
    }
    case linkwire::Type::Audio: {
        linkwire::Audio record;
        const int16_t* samples = nullptr;
        if (!linkmsg::readAudio(*payload, record, samples))
            break;
        // m_samples is reused across messages on the loop thread. Example: 480 samples of 2
        // channels give 960 floats.
        const size_t count = size_t(record.samples) * size_t(record.channels);
        m_samples.resize(count);
        ndiaudio::toFloat(samples, count, record.referenceLevel, m_samples.data());
        m_store->pushAudio(record.sampleRate, record.channels, m_samples.data(), record.samples);
        return true;
    }
    case linkwire::Type::ConnectionMetadata: {
        std::string text;
        int64_t timecode = 0;
        if (!linkmsg::readText(*payload, text, timecode))
            break;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Capabilities are parsed before the text is queued, so a caller who reads the
            // metadata already sees them applied.
            m_capabilities.apply(QByteArray::fromStdString(text));
        }
        m_inbox.push(std::move(text), timecode);
        return true;
    }
    default:
        break;
    }
    // Unknown types and records that fail to parse both end here.
    qWarning() << "[ndi] receiver: dropping a sender that sent a bad message, type" << uint32_t(type) << "size"
               << payload->size();
    return false;
}

void StandInReceiver::onClosed(LinkChannel& channel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_channel.get() != &channel)
        return;
    m_channel.reset();
    m_capabilities = {};
    // Zeroing m_nextAttempt lets the next poll reconnect without waiting, and markError lets a
    // capture report the loss.
    m_nextAttempt = {};
    m_inbox.markError();
}
