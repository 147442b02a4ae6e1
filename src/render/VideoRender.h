#pragma once
// VideoRender: the QML item ("Renderer" in "SceneGraphRendering" 1.0) that
// shows one tile of a window: a live source, or, as a bus tile (window type
// "pvw"/"pgm"), the program's own preview or program picture from its frame
// holder.
//
// A source tile holds a share of the source's MediaConnection (from the
// source table), registered as a consumer of its low or high stream, and
// pulls the newest frame once per render pass. Source changes asked for on
// the GUI thread are applied at the start of the next pass on the render
// thread, the newest one only: it undoes whatever those before it would set
// up, and a window that is not rendered (its program not started) makes no
// passes, so keeping them all would keep every name a caller ever sent. The
// tile of a bus window's own position ("output" "pvw" or "pgm") lights its
// source's tally, carries the take (preview to program) and ends the take
// flag of its bus's frame holder.
//
// A take, and a switch to another source while one is shown, give the tile
// a far side: a second connection whose pictures the node blends in by the
// take's transition kind and progress. A take that ends in the exchange of
// the buses plays over its time (at once for a cut) and then leaves the far
// source alone; one short of it (a fader) holds where it says until the
// next take moves it. Where the transition stands is read from the clock
// since it set out, so a take of any length moves evenly and ends on time.
// The transition waits for the far side's first picture at most
// kSwitchWaitMs, then goes on. A take that the bus window's stop or start
// ended (FrameQueue::stopTake) goes to its end at once. From the moment
// a take that ends in the exchange is applied, the far source is the one
// the tile answers for (tally and sound), as the program reads it back;
// a held take leaves them with the tile's own source. A plain switch is the
// same road without blending: it cuts once the new source has a picture.
//
// Owner: the QML scene of its window. Thread: made and driven on the GUI
// thread; updatePaintNode (during the scene graph's sync) and updateVideo
// (from its node's render) run on the window's render thread. Its signals
// are emitted on the GUI thread, where the scene's handlers run. Everything the
// node needs goes through a shared RenderNodeInput, so the item never touches
// a node the scene graph has freed and the node never runs a pass on a
// deleted item (the destructor clears the pass callback, which waits for a
// pass in progress).
//
// Locks: m_mutex (recursive) guards the item's state and is held for a whole
// pass; m_requestMutex guards only the waiting source change. The pass lock
// of the node input is taken before m_mutex on the render thread, so the GUI
// thread never waits for it while holding m_mutex.
#include "RenderOptions.h"
#include "base/CallerScope.h"
#include "media/TakeMove.h"
#include "sources/MediaFrameWrapper.h"

#include <QQuickItem>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class FrameQueue;
class MediaConnection;
class RenderNodeInput;

class VideoRender : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString pro_id READ proId WRITE setProId)
    Q_PROPERTY(QString output READ output WRITE setOutput)
    Q_PROPERTY(float winW READ winW WRITE setWinW)
    Q_PROPERTY(float winH READ winH WRITE setWinH)
    Q_PROPERTY(float offset READ offset WRITE setOffset)
    Q_PROPERTY(float item_x READ itemX WRITE setItemX)
    Q_PROPERTY(float item_y READ itemY WRITE setItemY)
    Q_PROPERTY(QString borderColor READ borderColor WRITE setBorderColor)
    Q_PROPERTY(int borderWidth READ borderWidth WRITE setBorderWidth)
    Q_PROPERTY(bool showCenterCross READ showCenterCross WRITE setCenterCross)
    Q_PROPERTY(bool show16x9Area READ show16x9Area WRITE set16x9Area)
public:
    explicit VideoRender(QQuickItem* parent = nullptr);
    ~VideoRender() override;

    QString proId() const;
    void setProId(const QString& id);
    QString output() const;
    void setOutput(const QString& output);
    float winW() const;
    void setWinW(float w);
    float winH() const;
    void setWinH(float h);
    float offset() const;
    void setOffset(float offset);
    float itemX() const;
    void setItemX(float x);
    float itemY() const;
    void setItemY(float y);
    QString borderColor() const;
    void setBorderColor(const QString& color);
    int borderWidth() const;
    void setBorderWidth(int width);
    bool showCenterCross() const;
    void setCenterCross(bool show);
    bool show16x9Area() const;
    void set16x9Area(bool show);

    // What the item last reported; for the scene's owner and for tests.
    QString loadingState() const;
    int bandwidth() const;
    // What the item hands its node (made with the item, never replaced).
    std::shared_ptr<RenderNodeInput> nodeInput() const { return m_node; }
    float frameRate() const;

    Q_INVOKABLE bool changeSource(QString m_source, QString m_bw);
    Q_INVOKABLE void changeBandWidth(const QString& bw);
    Q_INVOKABLE double getVolume(int channel);
    Q_INVOKABLE int getTallyActive();
    Q_INVOKABLE void setAudioLevel(int level);
    // Whether this tile listens to its source's sound (the position's
    // "audio_enable"); a source nobody listens to sends nothing to the mixes.
    Q_INVOKABLE void enableAudio(bool on);
    Q_INVOKABLE void updateTally(const QString& type);
    Q_INVOKABLE void startLiving();
    Q_INVOKABLE void stopLiving();
    Q_INVOKABLE void setTransitionType(int type);
    // The take on this tile: from its own source towards source by the
    // transition type, over time seconds (0: at once) to progress; one
    // that completes makes source the tile's own. The values are the
    // program's, as it read them from the take's caller (TakeMove). serial
    // is the take flag the tile ends once it got there
    // (FrameQueue::endTake); 0 for none.
    Q_INVOKABLE void doTake(int time, int type, float progress, bool completes, const QString& source, int serial = 0);
    Q_INVOKABLE void destroyConnection();
    Q_INVOKABLE void changeTallyState(int state);
    Q_INVOKABLE void setAngle(int angle);
    Q_INVOKABLE void sendRenderUpdate();

signals:
    void aspectChanged();
    void notifyLoading(QString state, int progress);
    void frameRateChanged(float frameRate, int n, int d);
    void resolutionChanged(int xres, int yres);
    void restoreSize();
    void frameReady();

public slots:
    // One render pass of the tile; called by its node on the render thread.
    void updateVideo();
    void updateAudio();
    void updateRender();
    bool insideUpdateSource(const QString& source, const QString& bw);

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;

private:
    struct SourceChangeRequest {
        QString source;
        QString bandwidth;
        // Whom the change was asked for: its lines on the render thread
        // count against that caller (CallerScope).
        std::optional<CallerScope::Caller> caller;
        // When it was asked, against a waiting take.
        uint64_t order = 0;
    };
    struct TakeRequest {
        TakeMove move;
        int type = 1;
        QString source;
        int serial = 0;
        std::optional<CallerScope::Caller> caller;
        uint64_t order = 0;
        bool completes() const { return move.completes; }
    };
    using ConnectionPtr = std::shared_ptr<MediaConnection>;

    void applyBandwidth(const QString& bw);
    ConnectionPtr lookUp(const QString& source) const;
    void attach(const ConnectionPtr& connection, bool full);
    void release(ConnectionPtr& connection, bool withLevel = true);
    void setLoading(const QString& state, bool always);
    // Emits on the item's own thread, where the scene's handlers run: a
    // notice a pass sends from the render thread is queued to the item, so
    // one still on its way when the item goes is dropped with it.
    void notify(std::function<void()> emitSignal);
    void sendOptions();
    void clearTakeValues();
    void applyRequests();
    // Waits a take for the next pass, after what waits before it.
    void queueTake(TakeRequest take);
    void applyTake(const TakeRequest& take);
    // The far side's connection for source, a kept one where it is the
    // same source; given the tally and sound when live.
    ConnectionPtr farConnection(const QString& source, ConnectionPtr& kept, const QString& keptSource, bool live);
    // Gives the connection the tally and the sound, or takes them back.
    void setLive(const ConnectionPtr& connection, bool live);
    // The connection the tile answers for (tally, sound, levels).
    const ConnectionPtr& liveConnection() const;
    // A transition that ends in its far source: true while one runs.
    bool completing() const;
    bool holding() const;
    // Moves the running transition on by the clock; true when it ended.
    bool stepTransition(int64_t now, const VideoFramePtr& farFrame);
    // The far source becomes the tile's own. The former own connection
    // goes to *kept when given (the caller may need it again), else is let go.
    void completeTransition(const VideoFramePtr& farFrame, ConnectionPtr* kept = nullptr);
    // The far side becomes connection (possibly none yet) for source.
    void setFarSide(ConnectionPtr connection, const QString& source, bool live);
    // The far side goes; the tile shows its own source alone.
    void dropFarSide();
    std::shared_ptr<FrameQueue> busHolder(bool make) const;
    // Ends the take flag this tile carries, once.
    void endTakeFlag();
    // Ends the take flag of the take with this serial on the tile's bus.
    void endTakeFlag(int serial);
    void paint();
    void reportFrame(const VideoFramePtr& frame);
    bool isNewPicture(const VideoFramePtr& frame);
    bool isBusTile() const;

    mutable QRecursiveMutex m_mutex;
    bool m_living = false;
    QString m_source;
    int m_bandwidth = 2;
    ConnectionPtr m_connection;
    ConnectionPtr m_nextConnection;
    int64_t m_playCountdown = 0;
    int64_t m_attachTime = 0;
    bool m_audioEnabled = true;
    int m_audioLevel = 20;
    bool m_pvwTally = false;
    bool m_pgmTally = false;
    QString m_winType;
    int m_resolution[2] = { 0, 0 };
    float m_aspect = 0;
    float m_frameRate = 25.0f;
    double m_levels[16];
    int m_prevBandwidth = 0;
    std::shared_ptr<RenderNodeInput> m_node;
    QString m_borderColor;
    int m_borderWidth = 0;
    bool m_showCenterCross = false;
    bool m_show16x9Area = false;
    int m_tallyState = 0;
    float m_itemX = 0, m_itemY = 0, m_winW = 0, m_winH = 0, m_offset = 0;
    QString m_output;
    QString m_proId;
    // The far side: set by a take or a switch (m_taking), its source and
    // whether it is blended in (a take) or only cut to (a switch).
    bool m_taking = false;
    bool m_takeBlend = false;
    QString m_farSource;
    // Where the transition goes (progress), whether it ends in its far
    // source there, and how long it takes from 0 to 1: the take as asked.
    TakeMove m_take = TakeMove::held(0);
    int m_transitionType = 1;
    // Where it stands; where and when it set out (its position is read
    // from the clock since then).
    float m_alpha = 0;
    float m_moveFrom = 0;
    int64_t m_moveStart = 0;
    // When the far side was set; it showed a picture, or waited long enough for one.
    int64_t m_farSince = 0;
    bool m_farReady = false;
    bool m_farPictureSeen = false;
    // The far connection has the tally and the sound.
    bool m_farLive = false;
    int m_takeSerial = 0;
    std::weak_ptr<MediaFrameWrapper<Media_video_frame_t, MediaInstancePtr>> m_lastFarPicture;
    int m_angle = 0;
    QString m_state;
    // The last picture taken from the connection, to tell a new one.
    std::weak_ptr<MediaFrameWrapper<Media_video_frame_t, MediaInstancePtr>> m_lastPicture;
    int64_t m_lastPictureStamp = 0;
    int64_t m_statTime = 0;
    int m_statCount = 0;

    std::atomic<bool> m_requestsPending { false };
    std::mutex m_requestMutex;
    // The newest change not applied yet: it supersedes those before it. The
    // newest take likewise, except that a take ending in the exchange that
    // a later one finds waiting is folded into a change to its source, so
    // the tile's own source is what it would have been.
    std::optional<SourceChangeRequest> m_request;
    std::optional<TakeRequest> m_takeRequest;
    uint64_t m_requestOrder = 0;
    // The flag of a take that a later change superseded before any pass.
    int m_droppedSerial = 0;
    std::atomic<bool> m_destroyRequested { false };
};
