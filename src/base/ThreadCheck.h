#pragma once
// The one check of which thread code runs on, for log lines and for the
// affinity asserts of debug builds. Callable from any thread.
#include <QtGlobal>

#include <functional>
#include <thread>

class QObject;

// True on the thread of the application object; false while there is none
// (before it is made or after it has gone), since then no code can be on it.
bool onMainThread();
// True on the thread the object lives on (its thread affinity).
bool onThreadOf(const QObject* object);
// True on the given thread; false for a thread that never started or has
// been joined. For threads that are no QThread (a loop's std::thread).
bool onThread(std::thread::id thread);

// Runs fn on the object's thread: at once when called there, else queued to
// it in the caller's scope (CallerScope::carried), and dropped if the object
// goes first. For signals that a script engine follows, which must be
// emitted on the engine's thread whichever thread asked for the change.
void runOnThreadOf(QObject* object, std::function<void()> fn);

// Debug builds stop at a call made on the wrong thread, naming the method;
// release builds check nothing.
#define ASSERT_MAIN_THREAD(where) Q_ASSERT_X(onMainThread(), where, "not called on the GUI thread")
#define ASSERT_THREAD_OF(object, where) Q_ASSERT_X(onThreadOf(object), where, "not called on the object's thread")
#define ASSERT_ON_THREAD(thread, where) Q_ASSERT_X(onThread(thread), where, "not called on its own thread")
#define ASSERT_OFF_THREAD(thread, where) Q_ASSERT_X(!onThread(thread), where, "called on a thread it would wait for")
