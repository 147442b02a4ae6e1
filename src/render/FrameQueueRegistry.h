#pragma once
// FrameQueueRegistry: one FrameQueue per program id. PreviewFrame and
// ProgramFrame are its two process-wide instances (the "pvw" and the "pgm"
// window's picture of every program).
//
// Whether a program's bus window draws is kept here, not in its queue: the
// queue goes with the window's renderer and is made anew, the state stays.
//
// Thread-safe: the registry lock covers the map and that state only.
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>

#include <memory>

class FrameQueue;

class FrameQueueRegistry {
public:
    // The program's queue, made on first use; never null.
    std::shared_ptr<FrameQueue> getFrame(const QString& pro_id);
    // The program's queue where there is one; null otherwise (none is made).
    std::shared_ptr<FrameQueue> findFrame(const QString& pro_id);
    // Forgets the program's queue; whoever still holds it keeps it (and its
    // frame), and the next getFrame makes a new one.
    void removeItem(const QString& pro_id);
    // Whether the program's bus window draws, and so carries out the takes
    // on its bus; true until said otherwise.
    void setDrawn(const QString& pro_id, bool drawn);
    bool isDrawn(const QString& pro_id) const;
    // The registry of the bus ("pgm": ProgramFrame, "pvw": PreviewFrame);
    // null for any other name.
    static FrameQueueRegistry* ofBus(const QString& bus);

protected:
    FrameQueueRegistry() = default;
    ~FrameQueueRegistry() = default;

private:
    QMap<QString, std::shared_ptr<FrameQueue>> queues;
    QSet<QString> undrawn;
    mutable QMutex queues_mutex;
};
