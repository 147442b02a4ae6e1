#include "VideoRender.h"

#include "base/BusIds.h"
#include "base/Clock.h"
#include "base/ThreadCheck.h"

#include "OpenGLRenderNode.h"
#include "PreviewFrame.h"
#include "ProgramFrame.h"
#include "RenderNodeInput.h"
#include "media/FrameQueue.h"
#include "media/VideoFrame.h"
#include "sources/MediaConnection.h"
#include "sources/SourceManager.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr int64_t kStatsPeriodMs = 60000;
// Passes without a picture before a shown source counts as loading again.
constexpr int64_t kPlayCountdown = 30;
// A switch to a new source waits this long for its first picture.
constexpr int64_t kSwitchWaitMs = 999;
// A source the table does not know is looked up again at most this often,
// so a pass never queues behind the table for a source that is not there.
constexpr int64_t kRetryMs = 250;
constexpr double kNoLevel = -200.0;

bool hasPicture(const VideoFramePtr& frame)
{
    return frame && frame->frame.p_data;
}

bool singleField(const Media_video_frame_t& frame)
{
    return frame.frame_format_type == NDIlib_frame_format_type_field_0
        || frame.frame_format_type == NDIlib_frame_format_type_field_1;
}

} // namespace

VideoRender::VideoRender(QQuickItem* parent)
    : QQuickItem(parent)
    , m_node(std::make_shared<RenderNodeInput>())
{
    setFlag(QQuickItem::ItemHasContents);
    std::fill(std::begin(m_levels), std::end(m_levels), 0.0);
    m_node->setPassCallback([this] { updateVideo(); });
}

VideoRender::~VideoRender()
{
    stopLiving();
    // From here on no pass reaches this item, even one its node still draws.
    m_node->clearPassCallback();
    QMutexLocker lock(&m_mutex);
    release(m_nextConnection, false);
    release(m_connection, false);
}

// ---- Properties ------------------------------------------------------------

QString VideoRender::proId() const
{
    QMutexLocker lock(&m_mutex);
    return m_proId;
}

void VideoRender::setProId(const QString& id)
{
    QMutexLocker lock(&m_mutex);
    m_proId = id;
}

QString VideoRender::output() const
{
    QMutexLocker lock(&m_mutex);
    return m_output;
}

void VideoRender::setOutput(const QString& output)
{
    QMutexLocker lock(&m_mutex);
    m_output = output;
}

float VideoRender::winW() const
{
    QMutexLocker lock(&m_mutex);
    return m_winW;
}

void VideoRender::setWinW(float w)
{
    QMutexLocker lock(&m_mutex);
    m_winW = w;
}

float VideoRender::winH() const
{
    QMutexLocker lock(&m_mutex);
    return m_winH;
}

void VideoRender::setWinH(float h)
{
    QMutexLocker lock(&m_mutex);
    m_winH = h;
}

float VideoRender::offset() const
{
    QMutexLocker lock(&m_mutex);
    return m_offset;
}

void VideoRender::setOffset(float offset)
{
    QMutexLocker lock(&m_mutex);
    m_offset = offset;
}

float VideoRender::itemX() const
{
    QMutexLocker lock(&m_mutex);
    return m_itemX;
}

void VideoRender::setItemX(float x)
{
    QMutexLocker lock(&m_mutex);
    m_itemX = x;
    m_node->updateCoordinateSystem(m_winW, m_winH, m_offset, m_itemX, m_itemY, width(), height());
}

float VideoRender::itemY() const
{
    QMutexLocker lock(&m_mutex);
    return m_itemY;
}

void VideoRender::setItemY(float y)
{
    QMutexLocker lock(&m_mutex);
    m_itemY = y;
    m_node->updateCoordinateSystem(m_winW, m_winH, m_offset, m_itemX, m_itemY, width(), height());
}

QString VideoRender::borderColor() const
{
    QMutexLocker lock(&m_mutex);
    return m_borderColor;
}

void VideoRender::setBorderColor(const QString& color)
{
    QMutexLocker lock(&m_mutex);
    m_borderColor = color;
    sendOptions();
}

int VideoRender::borderWidth() const
{
    QMutexLocker lock(&m_mutex);
    return m_borderWidth;
}

void VideoRender::setBorderWidth(int width)
{
    QMutexLocker lock(&m_mutex);
    m_borderWidth = width;
    sendOptions();
}

bool VideoRender::showCenterCross() const
{
    QMutexLocker lock(&m_mutex);
    return m_showCenterCross;
}

void VideoRender::setCenterCross(bool show)
{
    QMutexLocker lock(&m_mutex);
    m_showCenterCross = show;
    sendOptions();
}

bool VideoRender::show16x9Area() const
{
    QMutexLocker lock(&m_mutex);
    return m_show16x9Area;
}

void VideoRender::set16x9Area(bool show)
{
    QMutexLocker lock(&m_mutex);
    m_show16x9Area = show;
    sendOptions();
}

QString VideoRender::loadingState() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

int VideoRender::bandwidth() const
{
    QMutexLocker lock(&m_mutex);
    return m_bandwidth;
}

float VideoRender::frameRate() const
{
    QMutexLocker lock(&m_mutex);
    return m_frameRate;
}

// ---- Helpers ---------------------------------------------------------------

void VideoRender::sendOptions()
{
    RenderOptions options;
    options.borderShown = m_borderWidth != 0;
    options.show16x9Area = m_show16x9Area;
    options.showCenterCross = m_showCenterCross;
    const QColor named(m_pgmTally ? QStringLiteral("red") : m_pvwTally ? QStringLiteral("green") : m_borderColor);
    if (named.isValid())
        options.borderColor = named;
    options.borderWidth = m_borderWidth;
    options.tallyState = m_tallyState;
    m_node->setOption(options);
}

void VideoRender::applyBandwidth(const QString& bw)
{
    if (bw.isEmpty())
        return;
    const bool high = bw == QLatin1String("true") || bw == QLatin1String("TRUE") || bw == QLatin1String("high")
        || bw == QLatin1String("HIGH");
    const int mode = high ? 1 : 2;
    if (mode != m_bandwidth) {
        m_prevBandwidth = m_bandwidth;
        m_bandwidth = mode;
    }
}

VideoRender::ConnectionPtr VideoRender::lookUp(const QString& source) const
{
    return SourceManager::instance()->getConnection(source);
}

void VideoRender::attach(const ConnectionPtr& connection, bool full)
{
    connection->stickConnection(false);
    connection->startPlay();
    connection->acquireVideoGetting(MediaConnection::BandWidth_t(m_bandwidth), this);
    if (full)
        setLive(connection, true);
    m_attachTime = monotonicMs();
}

void VideoRender::setLive(const ConnectionPtr& connection, bool live)
{
    if (!connection)
        return;
    connection->setAudioLevel(m_output, m_audioLevel);
    connection->enableAudio(live && m_audioEnabled, this);
    connection->enableTally(m_output, live, this);
}

void VideoRender::release(ConnectionPtr& connection, bool withLevel)
{
    if (!connection)
        return;
    if (withLevel)
        connection->setAudioLevel(m_output, m_audioLevel);
    connection->enableAudio(false, this);
    connection->enableTally(m_output, false, this);
    // Both streams; each closes about a second after its last consumer.
    connection->releaseVideoGetting(MediaConnection::BandWidthBoth, this);
    if (connection.use_count() == 1)
        connection->stopPlay();
    connection.reset();
}

void VideoRender::notify(std::function<void()> emitSignal)
{
    runOnThreadOf(this, std::move(emitSignal));
}

void VideoRender::setLoading(const QString& state, bool always)
{
    if (always || m_state != state)
        notify([this, state] { emit notifyLoading(state, 0); });
    m_state = state;
}

void VideoRender::clearTakeValues()
{
    m_taking = false;
    m_takeBlend = false;
    m_farSource.clear();
    m_take = TakeMove::held(0);
    m_alpha = 0;
    m_moveFrom = 0;
    m_farReady = false;
    m_farLive = false;
    m_farPictureSeen = false;
    m_lastFarPicture.reset();
}

const VideoRender::ConnectionPtr& VideoRender::liveConnection() const
{
    return m_taking && m_farLive ? m_nextConnection : m_connection;
}

bool VideoRender::completing() const
{
    return m_taking && (!m_takeBlend || m_take.completes);
}

bool VideoRender::holding() const
{
    return m_taking && !completing();
}

bool VideoRender::isBusTile() const
{
    return BusId::isBus(m_winType);
}

// The frame holder of the bus this tile feeds (none for other tiles); made
// when make is set, else only one that is there.
std::shared_ptr<FrameQueue> VideoRender::busHolder(bool make) const
{
    FrameQueueRegistry* registry = FrameQueueRegistry::ofBus(m_output);
    if (!registry)
        return nullptr;
    return make ? registry->getFrame(m_proId) : registry->findFrame(m_proId);
}

// The bus window's own tile ends the take flag of its bus once the take it
// carries got where it asked: by the take's serial, so that the end of one
// take never ends a later one still on its way to this tile. The is-taking
// flags go with it (the program tile's takes the preview's too). Only a
// program's queues that are there: a program removed keeps none.
void VideoRender::endTakeFlag()
{
    endTakeFlag(std::exchange(m_takeSerial, 0));
}

void VideoRender::endTakeFlag(int serial)
{
    const std::shared_ptr<FrameQueue> holder = busHolder(false);
    if (!holder)
        return;
    if (serial != 0)
        holder->endTake(serial);
    holder->setIsTaking(false);
    if (m_output == BusId::pgm()) {
        if (const std::shared_ptr<FrameQueue> preview = PreviewFrame::instance()->findFrame(m_proId))
            preview->setIsTaking(false);
    }
}

// ---- Requests from the scene -----------------------------------------------

bool VideoRender::changeSource(QString source, QString bw)
{
    SourceChangeRequest request { std::move(source), std::move(bw), CallerScope::captured(), 0 };
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // A change without a bandwidth leaves the one a superseded change named.
    if (request.bandwidth.isEmpty() && m_request)
        request.bandwidth = std::move(m_request->bandwidth);
    // A waiting take that ends in the exchange is undone by this change
    // after it: the tile ends on this source, and the take's flag ends.
    if (m_takeRequest && m_takeRequest->completes()) {
        m_droppedSerial = m_takeRequest->serial;
        m_takeRequest.reset();
    }
    request.order = ++m_requestOrder;
    m_request = std::move(request);
    m_requestsPending = true;
    return true;
}

void VideoRender::doTake(int time, int type, float progress, bool completes, const QString& source, int serial)
{
    {
        QMutexLocker lock(&m_mutex);
        qDebug() << "doTake " << source << m_proId << m_output << "time" << time << "type" << type << "progress"
                 << progress << "completes" << completes;
    }
    queueTake(TakeRequest { TakeMove { time, progress, completes }, type, source, serial, CallerScope::captured(), 0 });
}

void VideoRender::queueTake(TakeRequest take)
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // A waiting take that ends in the exchange set the tile's own source:
    // it stays as a change to that source, before this take.
    if (m_takeRequest && m_takeRequest->completes()) {
        SourceChangeRequest change { m_takeRequest->source, QString(), m_takeRequest->caller, m_takeRequest->order };
        if (m_request)
            change.bandwidth = m_request->bandwidth;
        m_droppedSerial = m_takeRequest->serial;
        m_request = std::move(change);
    }
    take.order = ++m_requestOrder;
    m_takeRequest = std::move(take);
    m_requestsPending = true;
}

void VideoRender::changeBandWidth(const QString& bw)
{
    QMutexLocker lock(&m_mutex);
    applyBandwidth(bw);
}

void VideoRender::applyRequests()
{
    std::optional<SourceChangeRequest> request;
    std::optional<TakeRequest> take;
    int dropped;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        request.swap(m_request);
        take.swap(m_takeRequest);
        dropped = std::exchange(m_droppedSerial, 0);
        m_requestsPending = false;
    }
    if (dropped != 0)
        endTakeFlag(dropped);
    const bool takeFirst = take && request && take->order < request->order;
    if (take && takeFirst) {
        const CallerScope scope(take->caller);
        applyTake(*take);
    }
    if (request) {
        const CallerScope scope(request->caller);
        insideUpdateSource(request->source, request->bandwidth);
    }
    if (take && !takeFirst) {
        const CallerScope scope(take->caller);
        applyTake(*take);
    }
}

bool VideoRender::insideUpdateSource(const QString& source, const QString& bw)
{
    QMutexLocker lock(&m_mutex);
    applyBandwidth(bw);
    // A transition that ends in its far source has made that source the
    // tile's own: a change comes after it.
    if (completing())
        completeTransition(VideoFramePtr());
    if (source == m_source) {
        qDebug() << "source is not changed" << source;
        return true;
    }
    m_source = source;
    m_node->setSourceName(source);
    if (!m_living) {
        qDebug() << "source is not living." << source;
        return true;
    }

    if (holding()) {
        // A fader holds the bus part way: its own side changes, the hold stays.
        if (source == m_farSource) {
            release(m_connection);
            m_connection = std::move(m_nextConnection);
            setLive(m_connection, true);
            dropFarSide();
            return true;
        }
        release(m_connection);
        if (!source.isEmpty()) {
            m_connection = lookUp(source);
            if (m_connection)
                attach(m_connection, true);
        }
        return true;
    }

    if (source.isEmpty()) {
        release(m_connection);
        m_playCountdown = 0;
        setLoading(QStringLiteral("idle"), true);
        // A tile nothing is routed to any more draws black: a frozen last
        // picture would show a camera that is no longer there.
        m_node->clearPicture();
        return true;
    }
    if (!m_connection) {
        m_connection = lookUp(source);
        if (!m_connection) {
            m_node->clearPicture();
            setLoading(QStringLiteral("failed"), true);
            return true;
        }
        setLoading(QStringLiteral("loading"), true);
        m_playCountdown = 0;
        attach(m_connection, true);
        return true;
    }
    // The source shown goes on until the new one has a picture.
    ConnectionPtr next = lookUp(source);
    if (!next) {
        release(m_connection);
        m_node->clearPicture();
        setLoading(QStringLiteral("failed"), true);
        return true;
    }
    attach(next, false);
    setFarSide(std::move(next), source, false);
    m_takeBlend = false;
    m_take = TakeMove();
    m_alpha = 0;
    qDebug() << "Start smooth transition to new source:" << source << QStringLiteral("%1_%2").arg(m_proId, m_output);
    return true;
}

VideoRender::ConnectionPtr VideoRender::farConnection(
    const QString& source, ConnectionPtr& kept, const QString& keptSource, bool live)
{
    ConnectionPtr connection;
    if (kept && keptSource == source) {
        connection = std::move(kept);
        if (live)
            setLive(connection, true);
        return connection;
    }
    if (source.isEmpty() || !m_living)
        return connection;
    connection = lookUp(source);
    if (connection)
        attach(connection, live);
    return connection;
}

void VideoRender::applyTake(const TakeRequest& take)
{
    QMutexLocker lock(&m_mutex);
    m_transitionType = take.type;
    m_node->setTransitionEffect(take.type);
    // One that ends in the exchange made its far source the tile's own; the
    // former own connection is kept, as this take may turn back to it.
    ConnectionPtr kept;
    QString keptSource;
    if (completing()) {
        keptSource = m_source;
        completeTransition(VideoFramePtr(), &kept);
    }
    const bool completes = take.move.completes;
    m_takeSerial = take.serial;

    if (take.source == m_source) {
        // Both sides the same: nothing to blend, the take is where it asked.
        if (m_taking)
            dropFarSide();
        release(kept);
        endTakeFlag();
        return;
    }
    if (m_taking && m_farSource == take.source) {
        // The same far side: the transition goes on from where it stands.
        if (completes && !m_farLive) {
            setLive(m_connection, false);
            setLive(m_nextConnection, true);
            m_farLive = true;
        }
    } else {
        if (m_taking) {
            // Another far side under a hold: its last picture stays until
            // the new one's first comes (or the wait is over).
            release(m_nextConnection);
        } else {
            m_alpha = 0;
            m_node->clearNextVideo();
        }
        if (completes)
            setLive(m_connection, false);
        setFarSide(farConnection(take.source, kept, keptSource, completes), take.source, completes);
    }
    release(kept);
    m_takeBlend = true;
    m_take = take.move;
    // It sets out from where the tile stands, now or once the far side is ready.
    m_moveFrom = m_alpha;
    m_moveStart = monotonicMs();
    if (const std::shared_ptr<FrameQueue> holder = busHolder(true))
        holder->setIsTaking(true);
    qDebug() << "Start smooth transition to new source:" << take.source
             << QStringLiteral("%1_%2").arg(m_proId, m_output) << "progress" << m_take.progress << "completes"
             << completes << "ms" << m_take.lengthMs();
}

void VideoRender::setFarSide(ConnectionPtr connection, const QString& source, bool live)
{
    m_nextConnection = std::move(connection);
    m_farSource = source;
    m_farLive = live;
    m_farReady = false;
    m_farPictureSeen = false;
    m_farSince = monotonicMs();
    m_lastFarPicture.reset();
    m_taking = true;
}

void VideoRender::dropFarSide()
{
    release(m_nextConnection);
    clearTakeValues();
    m_node->setAlpha(0);
    m_node->clearNextVideo();
}

void VideoRender::completeTransition(const VideoFramePtr& farFrame, ConnectionPtr* kept)
{
    if (kept) {
        setLive(m_connection, false);
        *kept = std::move(m_connection);
    }
    release(m_connection);
    m_connection = std::move(m_nextConnection);
    if (!m_farLive)
        setLive(m_connection, true);
    m_source = m_farSource;
    m_node->setSourceName(m_source);
    clearTakeValues();
    m_node->setAlpha(0);
    m_node->clearNextVideo();
    m_playCountdown = 0;
    m_lastPicture.reset();
    m_lastPictureStamp = 0;
    endTakeFlag();
    // The new source alone from this pass on: its picture, or black where it
    // has none yet (the former source's would show what is no longer there).
    if (hasPicture(farFrame)) {
        m_node->setVideo(farFrame);
    } else if (!m_connection || !hasPicture(m_connection->getVideoFrame(MediaConnection::BandWidth_t(m_bandwidth)))) {
        m_node->clearPicture();
        if (m_source.isEmpty())
            setLoading(QStringLiteral("idle"), true);
    }
}

bool VideoRender::stepTransition(int64_t now, const VideoFramePtr& farFrame)
{
    const float target = m_takeBlend ? m_take.progress : 1.0f;
    // A take its bus window ended when it stopped or started drawing goes
    // to where it ends at once: the bus shows what the program reads back.
    const std::shared_ptr<FrameQueue> holder = m_takeSerial != 0 ? busHolder(false) : nullptr;
    const bool stopped = holder && holder->takeStopped(m_takeSerial);
    if (!m_farReady) {
        // The transition starts with the far side's first picture, or
        // without it once the wait is over.
        if (!stopped && !hasPicture(farFrame) && !m_farSource.isEmpty() && now - m_farSince <= kSwitchWaitMs)
            return false;
        m_farReady = true;
        m_moveFrom = m_alpha;
        m_moveStart = now;
    }
    const double position = stopped || !m_takeBlend
        ? target
        : transitionPosition(m_moveFrom, target, now - m_moveStart, m_take.lengthMs());
    m_alpha = float(position);
    const bool arrived = position == double(target);
    if (arrived && completing()) {
        completeTransition(farFrame);
        return true;
    }
    if (arrived && m_takeSerial != 0)
        endTakeFlag();
    return false;
}

// ---- The render pass -------------------------------------------------------

void VideoRender::updateVideo()
{
    QMutexLocker lock(&m_mutex);
    const int64_t now = monotonicMs();
    if (now - m_statTime < kStatsPeriodMs) {
        ++m_statCount;
    } else {
        if (m_statTime != 0)
            qDebug() << "updateVideo window: " << QStringLiteral("%1_%2").arg(m_proId, m_output)
                     << " fs :" << m_statCount / 60.0;
        m_statTime = now;
        m_statCount = 0;
    }

    if (m_destroyRequested.exchange(false)) {
        qDebug() << "Start closing connections. isMain:" << onMainThread();
        for (ConnectionPtr* connection : { &m_connection, &m_nextConnection }) {
            if (*connection && connection->use_count() == 1)
                (*connection)->stopPlay();
            connection->reset();
        }
        qDebug() << "close connect ptr done. isMain:" << onMainThread();
    }
    if (m_requestsPending)
        applyRequests();

    if (isBusTile()) {
        const std::shared_ptr<FrameQueue> holder = FrameQueueRegistry::ofBus(m_winType)->getFrame(m_proId);
        const std::shared_ptr<VideoFrame> frame = holder->getFrameData();
        if (frame)
            m_node->setVideo(frame);
        if (frame && frame->data()) {
            const int n = frame->frameRateNumerator(), d = frame->frameRateDenominator();
            if (n > 0 && d > 0 && d <= n)
                m_frameRate = float(n) / float(d);
            if (m_playCountdown < 1 && m_state != QLatin1String("play"))
                notify([this] { emit notifyLoading(QStringLiteral("play"), 0); });
            m_state = QStringLiteral("play");
            m_playCountdown = kPlayCountdown;
            sendOptions();
        }
        return;
    }

    // Connect when needed; a source the table does not know is retried. The
    // far side of a transition likewise, with its tally and sound only when
    // the tile answers for it already.
    if (m_living) {
        const auto connect = [&](ConnectionPtr& wanted, const QString& source, bool live) {
            if (source.isEmpty() || wanted || now - m_attachTime < kRetryMs)
                return;
            wanted = lookUp(source);
            m_attachTime = now;
            if (!wanted) {
                if (&wanted == &m_connection && m_state != QLatin1String("failed")) {
                    m_node->clearPicture();
                    setLoading(QStringLiteral("failed"), false);
                }
                return;
            }
            if (&wanted == &m_connection) {
                m_playCountdown = 0;
                setLoading(QStringLiteral("loading"), false);
            }
            attach(wanted, live);
        };
        connect(m_connection, m_source, !(m_taking && m_farLive));
        if (m_taking)
            connect(m_nextConnection, m_farSource, m_farLive);
    }

    if (m_prevBandwidth != 0) {
        for (const ConnectionPtr& connection : { m_nextConnection, m_connection }) {
            if (!connection)
                continue;
            connection->releaseVideoGetting(MediaConnection::BandWidth_t(m_prevBandwidth), this);
            connection->acquireVideoGetting(MediaConnection::BandWidth_t(m_bandwidth), this);
        }
        m_prevBandwidth = 0;
    }

    if (m_living && liveConnection())
        liveConnection()->getVUMeterValues(m_levels);
    else
        std::fill(std::begin(m_levels), std::end(m_levels), kNoLevel);

    if (!m_connection && !m_taking) {
        sendOptions();
        return;
    }
    paint();
}

void VideoRender::paint()
{
    VideoFramePtr farFrame;
    bool switched = false;
    if (m_taking) {
        if (m_nextConnection)
            farFrame = m_nextConnection->getVideoFrame(MediaConnection::BandWidth_t(m_bandwidth));
        switched = stepTransition(monotonicMs(), farFrame);
        if (m_taking) {
            m_node->setAlpha(m_takeBlend ? m_alpha : 0.0f);
            // A far picture not seen before goes to the node's second slot,
            // blended in by the transition.
            if (m_takeBlend && hasPicture(farFrame) && m_lastFarPicture.lock() != farFrame) {
                m_lastFarPicture = farFrame;
                m_farPictureSeen = true;
                m_node->setNextVideo(farFrame);
            }
            // A far side that showed no picture in its wait is black.
            if (m_takeBlend && m_farReady && !m_farPictureSeen)
                m_node->clearNextVideo();
        }
    }

    if (!m_connection)
        return;
    const VideoFramePtr frame = switched && hasPicture(farFrame)
        ? farFrame
        : m_connection->getVideoFrame(MediaConnection::BandWidth_t(m_bandwidth));
    // The connection goes on handing out the last picture of a source that
    // stopped sending: only a picture not seen before counts as one.
    const bool fresh = hasPicture(frame) && isNewPicture(frame);
    if (fresh || (frame && !hasPicture(frame)))
        m_node->setVideo(frame);

    if (fresh) {
        reportFrame(frame);
        return;
    }
    const int64_t before = m_playCountdown--;
    if (before == 0) {
        if (m_state != QLatin1String("loading")) {
            m_resolution[0] = m_resolution[1] = 0;
            m_frameRate = 0;
            notify([this] {
                emit notifyLoading(QStringLiteral("loading"), 0);
                emit frameRateChanged(0, 0, 0);
                emit resolutionChanged(0, 0);
            });
        }
        m_state = QStringLiteral("loading");
    }
}

bool VideoRender::isNewPicture(const VideoFramePtr& frame)
{
    const int64_t stamp = frame->frame.timestamp;
    const bool seen = m_lastPicture.lock() == frame || (stamp != 0 && stamp == m_lastPictureStamp);
    m_lastPicture = frame;
    m_lastPictureStamp = stamp;
    return !seen;
}

void VideoRender::reportFrame(const VideoFramePtr& received)
{
    const Media_video_frame_t& frame = received->frame;
    if (m_playCountdown <= 0 && m_state != QLatin1String("play")) {
        notify([this] { emit notifyLoading(QStringLiteral("play"), 0); });
        m_state = QStringLiteral("play");
    }
    m_playCountdown = kPlayCountdown;
    sendOptions();

    if (frame.frame_rate_D >= 1) {
        const float fps = float(frame.frame_rate_N) / float(frame.frame_rate_D);
        if (fps > 0 && fps != m_frameRate) {
            m_frameRate = fps;
            notify([this, fps, n = frame.frame_rate_N, d = frame.frame_rate_D] { emit frameRateChanged(fps, n, d); });
        }
    }
    // A single field reports the height of the whole picture.
    int height = frame.yres;
    const float aspect = frame.picture_aspect_ratio;
    if (singleField(frame) && aspect > 0 && frame.yres > 0
        && std::fabs(float(frame.xres) / float(frame.yres) - aspect) > 0.1f)
        height = int(float(frame.xres) / aspect);
    if (frame.xres != m_resolution[0] || height != m_resolution[1]) {
        m_resolution[0] = frame.xres;
        m_resolution[1] = height;
        notify([this, width = frame.xres, height] { emit resolutionChanged(width, height); });
    }
    const float shown
        = m_resolution[0] > 0 && m_resolution[1] > 0 ? float(m_resolution[0]) / float(m_resolution[1]) : 0;
    if (std::fabs(m_aspect - shown) > 0.001f) {
        m_aspect = shown;
        notify([this] { emit aspectChanged(); });
    }
}

QSGNode* VideoRender::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*)
{
    QMutexLocker lock(&m_mutex);
    auto* node = static_cast<OpenGLRenderNode*>(oldNode);
    if (!node) {
        node = new OpenGLRenderNode(m_node);
        m_node->setWin_type(m_winType);
        m_node->setSourceName(m_source);
        sendOptions();
    }
    node->sync(this);
    m_node->updateCoordinateSystem(m_winW, m_winH, m_offset, m_itemX, m_itemY, width(), height());
    m_node->setAngle(m_angle);
    return node;
}

// ---- Audio, tally, take ----------------------------------------------------

double VideoRender::getVolume(int channel)
{
    QMutexLocker lock(&m_mutex);
    return channel < 0 ? m_levels[0] : m_levels[channel & 15];
}

int VideoRender::getTallyActive()
{
    QMutexLocker lock(&m_mutex);
    return liveConnection() ? liveConnection()->getVideoTallyValue() : 0;
}

void VideoRender::setAudioLevel(int level)
{
    QMutexLocker lock(&m_mutex);
    m_audioLevel = level == 6 ? 10 : level == 10 ? 6 : level == 20 ? 0 : 20;
    if (liveConnection())
        liveConnection()->setAudioLevel(m_output, m_audioLevel);
}

void VideoRender::enableAudio(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_audioEnabled = on;
    if (liveConnection())
        liveConnection()->enableAudio(on, this);
}

void VideoRender::updateAudio()
{
    QMutexLocker lock(&m_mutex);
    if (m_living && liveConnection())
        liveConnection()->getVUMeterValues(m_levels);
    else
        std::fill(std::begin(m_levels), std::end(m_levels), kNoLevel);
}

void VideoRender::updateTally(const QString& type)
{
    bool start;
    {
        QMutexLocker lock(&m_mutex);
        qDebug() << "updateTally" << type;
        m_winType = type;
        m_node->setWin_type(type);
        m_pvwTally = type == BusId::pvw();
        m_pgmTally = type == BusId::pgm();
        if (liveConnection())
            liveConnection()->enableTally(m_output, true, this);
        sendOptions();
        start = m_pvwTally || m_pgmTally;
    }
    if (start)
        startLiving();
    qDebug() << "updateTally done";
}

void VideoRender::changeTallyState(int state)
{
    {
        QMutexLocker lock(&m_mutex);
        m_tallyState = state;
        sendOptions();
    }
    updateRender();
}

void VideoRender::setTransitionType(int type)
{
    QMutexLocker lock(&m_mutex);
    if (type == m_transitionType)
        return;
    m_transitionType = type;
    m_node->setTransitionEffect(type);
}

void VideoRender::setAngle(int angle)
{
    {
        QMutexLocker lock(&m_mutex);
        if (angle == m_angle)
            return;
        m_angle = angle;
        m_node->setAngle(angle);
    }
    updateRender();
}

void VideoRender::sendRenderUpdate()
{
    updateRender();
}

// The item's window is asked from the item's own thread.
void VideoRender::updateRender()
{
    runOnThreadOf(this, [this] { update(); });
}

// ---- Living ----------------------------------------------------------------

void VideoRender::startLiving()
{
    QMutexLocker lock(&m_mutex);
    qDebug() << "startLiving" << QStringLiteral("%1_%2").arg(m_proId, m_output) << m_source << "m_living:" << m_living;
    if (!m_living) {
        m_living = true;
        if (!(m_frameRate > 0))
            m_frameRate = 25.0f;
        m_playCountdown = 0;
        std::fill(std::begin(m_levels), std::end(m_levels), kNoLevel);
        m_aspect = 0;
        m_resolution[0] = m_resolution[1] = 0;
        emit aspectChanged();
    }
    if (!m_connection && !m_source.isEmpty()) {
        m_connection = lookUp(m_source);
        m_attachTime = monotonicMs();
        if (m_connection) {
            setLoading(QStringLiteral("loading"), true);
            attach(m_connection, true);
        } else {
            m_node->clearPicture();
            setLoading(QStringLiteral("failed"), true);
        }
    } else {
        setLoading(QStringLiteral("idle"), true);
    }
    m_node->enablePass();
    qDebug() << "startLiving done";
}

void VideoRender::stopLiving()
{
    qDebug() << "function stopLiving begin";
    // Disabled first, then a pass in progress is waited for; the item lock
    // is not held here, since a pass takes it.
    m_node->disablePass();
    // The takes that wait for a pass are ones it will not carry out either.
    int waiting, dropped;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        waiting = m_takeRequest ? std::exchange(m_takeRequest->serial, 0) : 0;
        dropped = std::exchange(m_droppedSerial, 0);
    }
    QMutexLocker lock(&m_mutex);
    if (m_living) {
        m_living = false;
        m_node->clearPicture();
        release(m_nextConnection, false);
        release(m_connection, false);
        // A take this tile no longer carries out ends here, not at its bound.
        for (const int serial : { std::exchange(m_takeSerial, 0), waiting, dropped }) {
            if (serial != 0)
                endTakeFlag(serial);
        }
        clearTakeValues();
        m_node->setAlpha(0);
        m_node->clearNextVideo();
        sendOptions();
        std::fill(std::begin(m_levels), std::end(m_levels), kNoLevel);
        m_source.clear();
        m_resolution[0] = m_resolution[1] = 0;
    }
    qDebug() << "stopLiving done";
}

void VideoRender::destroyConnection()
{
    m_destroyRequested = true;
    QMutexLocker lock(&m_mutex);
    qDebug() << "destroyConnection. " << m_proId << m_output << m_source << m_bandwidth << "isMain:" << onMainThread();
}
