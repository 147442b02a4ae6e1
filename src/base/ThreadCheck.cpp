/*
 * Each check compares the current thread with the one wanted and answers false when there is
 * nothing to compare (no application, null object, default id). runOnThreadOf calls fn directly
 * there, otherwise queues it.
 */
#include "ThreadCheck.h"

#include "CallerScope.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool onThreadOf(const QObject* object)
{
    return object && QThread::currentThread() == object->thread();
}

bool onThread(std::thread::id thread)
{
    return thread != std::thread::id() && thread == std::this_thread::get_id();
}

void runOnThreadOf(QObject* object, std::function<void()> fn)
{
    if (onThreadOf(object)) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(object, CallerScope::carried([object, fn = std::move(fn)] {
        // The queued call runs in the object's event loop, so the assert confirms delivery landed
        // on its thread.
        ASSERT_THREAD_OF(object, "runOnThreadOf");
        fn();
    }),
        Qt::QueuedConnection);
}
