#include "ThreadCheck.h"

#include <QCoreApplication>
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
