// Linked into the ThreadSanitizer tree's tests only (tests/CMakeLists.txt).
//
// Qt 5's QMutex takes and releases its lock with atomics and futex calls
// inside the system's Qt library, which is not built for the race detector:
// the detector never sees the lock, and every access our code guards with a
// QMutex reads as a race. The linker sends our code's calls of the functions
// below to these wrappers (--wrap), which call Qt's own function and tell the
// detector what happened, so QMutex users are checked as std::mutex users
// are, lock-order inversions included. Calls made inside Qt's libraries are
// not wrapped and not seen; the run ignores what the detector reports from
// uninstrumented libraries (ignore_noninstrumented_modules in scripts/test.sh).
//
// A functor QMetaObject::invokeMethod hands to another thread runs after
// the post and, for a blocking call, before the caller goes on; Qt orders
// these through its event queue's lock and a semaphore, again unseen. The
// wrapper of the post says so to the detector around the functor's call.
//
// A QThread's end reaches the thread that waits for it (QThread::wait)
// through Qt's own lock, unseen as well: the wrappers of start and wait give
// the detector the edge from the thread's last step (its finished signal) to
// the return of the wait, as a join would.
//
// The C library's pthread_mutex_clocklock, which std::timed_mutex's
// try_lock_until calls, has no interceptor in this detector's runtime: a lock
// taken that way would guard nothing in its eyes. Its wrapper reports it as
// the try-lock it is.
//
// QReadWriteLock is shown as a reader-writer mutex. Its unlock does not say
// which kind it releases: each thread keeps the locks it holds for reading.
//
// QSemaphore is not annotated: no code the race detector's tests run takes
// one.
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include <sanitizer/tsan_interface.h>

class QMutex;
class QReadWriteLock;
class QWaitCondition;

namespace {

void annotateLocked(void* mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

void annotateUnlocked(void* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}

// The read-write locks this thread holds for reading, once per lock taken.
std::vector<const void*>& readLocksHeld()
{
    thread_local std::vector<const void*> held;
    return held;
}

// Runs the posted functor after the detector's view of the post and, when
// the caller waits for it (callerToken on the caller's stack), before its
// view of the caller's return.
class OrderedSlot : public QtPrivate::QSlotObjectBase {
public:
    OrderedSlot(QtPrivate::QSlotObjectBase* inner, void* callerToken)
        : QSlotObjectBase(&OrderedSlot::impl)
        , m_inner(inner)
        , m_callerToken(callerToken)
    {
    }

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret)
    {
        auto* slot = static_cast<OrderedSlot*>(self);
        switch (which) {
        case Destroy:
            slot->m_inner->destroyIfLastRef();
            delete slot;
            break;
        case Call:
            __tsan_acquire(slot);
            slot->m_inner->call(receiver, args);
            if (slot->m_callerToken)
                __tsan_release(slot->m_callerToken);
            break;
        case Compare:
            *ret = slot->m_inner->compare(args);
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase* m_inner;
    void* m_callerToken;
};

} // namespace

// The names are the mangled ones of QMutex::lock(), QMutex::tryLock(int),
// QMutex::unlock() and QWaitCondition::wait(QMutex*, ...); a member function
// takes its object as the first argument.
extern "C" {

void __real__ZN6QMutex4lockEv(QMutex* mutex);
void __real__ZN7QThread5startENS_8PriorityE(QThread* thread, QThread::Priority priority);
bool __real__ZN7QThread4waitE14QDeadlineTimer(QThread* thread, QDeadlineTimer deadline);
bool __real__ZN7QThread4waitEm(QThread* thread, unsigned long time);
void __real__ZN14QReadWriteLock11lockForReadEv(QReadWriteLock* lock);
void __real__ZN14QReadWriteLock12lockForWriteEv(QReadWriteLock* lock);
void __real__ZN14QReadWriteLock6unlockEv(QReadWriteLock* lock);
int __real_pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline);
bool __real__ZN6QMutex7tryLockEi(QMutex* mutex, int timeout);
void __real__ZN6QMutex6unlockEv(QMutex* mutex);
bool __real__ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer(
    QWaitCondition* condition, QMutex* mutex, QDeadlineTimer deadline);
bool __real__ZN14QWaitCondition4waitEP6QMutexm(QWaitCondition* condition, QMutex* mutex, unsigned long time);
bool __real__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret);

void __wrap__ZN6QMutex4lockEv(QMutex* mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __real__ZN6QMutex4lockEv(mutex);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

bool __wrap__ZN6QMutex7tryLockEi(QMutex* mutex, int timeout)
{
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const bool locked = __real__ZN6QMutex7tryLockEi(mutex, timeout);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void __wrap__ZN6QMutex6unlockEv(QMutex* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __real__ZN6QMutex6unlockEv(mutex);
    __tsan_mutex_post_unlock(mutex, 0);
}

// A wait releases the mutex and takes it again inside Qt.
bool __wrap__ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer(
    QWaitCondition* condition, QMutex* mutex, QDeadlineTimer deadline)
{
    annotateUnlocked(mutex);
    const bool woken = __real__ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer(condition, mutex, deadline);
    annotateLocked(mutex);
    return woken;
}

bool __wrap__ZN14QWaitCondition4waitEP6QMutexm(QWaitCondition* condition, QMutex* mutex, unsigned long time)
{
    annotateUnlocked(mutex);
    const bool woken = __real__ZN14QWaitCondition4waitEP6QMutexm(condition, mutex, time);
    annotateLocked(mutex);
    return woken;
}

// QMetaObject::invokeMethodImpl(QObject*, QtPrivate::QSlotObjectBase*,
// Qt::ConnectionType, void*), behind every invokeMethod of a functor.
bool __wrap__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    char callerToken = 0;
    const bool waits = type == Qt::BlockingQueuedConnection;
    auto* ordered = new OrderedSlot(slot, waits ? &callerToken : nullptr);
    __tsan_release(ordered);
    const bool invoked
        = __real__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
            object, ordered, type, ret);
    __tsan_acquire(&callerToken);
    return invoked;
}

// QThread::start(QThread::Priority): the finished signal comes on the
// thread itself, after its last step.
void __wrap__ZN7QThread5startENS_8PriorityE(QThread* thread, QThread::Priority priority)
{
    QObject::connect(
        thread, &QThread::finished, thread, [thread] { __tsan_release(thread); }, Qt::DirectConnection);
    __real__ZN7QThread5startENS_8PriorityE(thread, priority);
}

// QThread::wait(QDeadlineTimer) and QThread::wait(unsigned long): true when
// the thread has ended (or never ran).
bool __wrap__ZN7QThread4waitE14QDeadlineTimer(QThread* thread, QDeadlineTimer deadline)
{
    const bool ended = __real__ZN7QThread4waitE14QDeadlineTimer(thread, deadline);
    if (ended)
        __tsan_acquire(thread);
    return ended;
}

bool __wrap__ZN7QThread4waitEm(QThread* thread, unsigned long time)
{
    const bool ended = __real__ZN7QThread4waitEm(thread, time);
    if (ended)
        __tsan_acquire(thread);
    return ended;
}

int __wrap_pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline)
{
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int result = __real_pthread_mutex_clocklock(mutex, clock, deadline);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (result == 0 ? 0 : __tsan_mutex_try_lock_failed), 0);
    return result;
}

// QReadWriteLock::lockForRead(), lockForWrite() and unlock().
void __wrap__ZN14QReadWriteLock11lockForReadEv(QReadWriteLock* lock)
{
    __tsan_mutex_pre_lock(lock, __tsan_mutex_read_lock);
    __real__ZN14QReadWriteLock11lockForReadEv(lock);
    __tsan_mutex_post_lock(lock, __tsan_mutex_read_lock, 0);
    readLocksHeld().push_back(lock);
}

void __wrap__ZN14QReadWriteLock12lockForWriteEv(QReadWriteLock* lock)
{
    __tsan_mutex_pre_lock(lock, 0);
    __real__ZN14QReadWriteLock12lockForWriteEv(lock);
    __tsan_mutex_post_lock(lock, 0, 0);
}

void __wrap__ZN14QReadWriteLock6unlockEv(QReadWriteLock* lock)
{
    std::vector<const void*>& held = readLocksHeld();
    const auto read = std::find(held.rbegin(), held.rend(), lock);
    const unsigned kind = read == held.rend() ? 0 : __tsan_mutex_read_lock;
    if (read != held.rend())
        held.erase(std::next(read).base());
    __tsan_mutex_pre_unlock(lock, kind);
    __real__ZN14QReadWriteLock6unlockEv(lock);
    __tsan_mutex_post_unlock(lock, kind);
}

} // extern "C"
