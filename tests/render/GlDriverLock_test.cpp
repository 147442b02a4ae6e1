// No two threads are ever inside the GL driver at once: several windows render
// steadily (scene drawn every pass, network and H.264 readbacks) while
// another comes and goes, and every driver call of the process is watched.
//
// The watch does not trust the lock: this executable puts itself in front of
// the driver. It exports the GLX entry points the platform plug-in calls
// (making contexts current, creating and destroying contexts and surfaces,
// swapping) and the lookup through which every GL function is reached, and
// hands out wrappers of the calls that draw, read, upload, map and flush.
// Each wrapper counts the threads inside the driver; a second one inside is an
// overlap, and a call made without the lock held is counted too.
//
// And a thread stuck in the driver holds the GUI thread only within bounds,
// and a pass that waited for the driver past the GUI thread's wait does not
// sync the scene the GUI thread goes on to change.
#include "GlTestContext.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "render/GlDriverLock.h"
#include "render/QuickRenderer.h"
#include "render/WindowMultiThreaded.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QSemaphore>
#include <QThread>

#include <GL/glx.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

std::atomic<bool> watching { false };
std::atomic<int> threads_inside { 0 };
std::atomic<int64_t> driver_calls { 0 };
std::atomic<int64_t> overlaps { 0 };
std::atomic<int64_t> unlocked_calls { 0 };
thread_local int nesting = 0;

std::mutex callers_mutex;
std::set<Qt::HANDLE> callers;

// One driver call on this thread (calls nest: an entry point may call another).
class InDriver {
public:
    InDriver()
        : counted(nesting++ == 0 && watching)
    {
        if (!counted)
            return;
        ++driver_calls;
        if (!GlDriverLock::heldHere())
            ++unlocked_calls;
        if (threads_inside.fetch_add(1) != 0)
            ++overlaps;
        std::lock_guard<std::mutex> lock(callers_mutex);
        callers.insert(QThread::currentThreadId());
    }
    ~InDriver()
    {
        if (counted)
            threads_inside.fetch_sub(1);
        --nesting;
    }
    InDriver(const InDriver&) = delete;
    InDriver& operator=(const InDriver&) = delete;

private:
    const bool counted;
};

template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// A wrapper of one GL function reached through the lookup.
template <int Id, typename R, typename... A> struct Wrapped {
    static inline std::atomic<R (*)(A...)> real { nullptr };
    static R call(A... a)
    {
        InDriver in;
        return real.load()(a...);
    }
    static void (*wrap(void (*fn)()))()
    {
        real = reinterpret_cast<R (*)(A...)>(fn);
        return reinterpret_cast<void (*)()>(&call);
    }
};

struct Entry {
    const char* name;
    void (*(*wrap)(void (*)()))();
};

const Entry kWrapped[] = {
    { "glDrawArrays", &Wrapped<0, void, GLenum, GLint, GLsizei>::wrap },
    { "glDrawElements", &Wrapped<1, void, GLenum, GLsizei, GLenum, const void*>::wrap },
    { "glReadPixels", &Wrapped<2, void, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*>::wrap },
    { "glTexImage2D",
        &Wrapped<3, void, GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*>::wrap },
    { "glTexSubImage2D",
        &Wrapped<4, void, GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*>::wrap },
    { "glClear", &Wrapped<5, void, GLbitfield>::wrap },
    { "glFlush", &Wrapped<6, void>::wrap },
    { "glFinish", &Wrapped<7, void>::wrap },
    { "glMapBufferRange", &Wrapped<8, void*, GLenum, GLintptr, GLsizeiptr, GLbitfield>::wrap },
    { "glUnmapBuffer", &Wrapped<9, GLboolean, GLenum>::wrap },
    { "glBufferData", &Wrapped<10, void, GLenum, GLsizeiptr, const void*, GLenum>::wrap },
    { "glBlitFramebuffer",
        &Wrapped<11, void, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum>::wrap },
    { "glDeleteTextures", &Wrapped<12, void, GLsizei, const GLuint*>::wrap },
    { "glDeleteBuffers", &Wrapped<13, void, GLsizei, const GLuint*>::wrap },
};

using Lookup = void (*(*)(const GLubyte*))();

void (*wrapLookedUp(const GLubyte* name, void (*fn)()))()
{
    if (!fn)
        return fn;
    for (const Entry& entry : kWrapped) {
        if (std::strcmp(reinterpret_cast<const char*>(name), entry.name) == 0)
            return entry.wrap(fn);
    }
    return fn;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void (*glXGetProcAddress(const GLubyte* name))()
{
    static const Lookup real = next<Lookup>("glXGetProcAddress");
    return wrapLookedUp(name, real(name));
}

__attribute__((visibility("default"))) void (*glXGetProcAddressARB(const GLubyte* name))()
{
    static const Lookup real = next<Lookup>("glXGetProcAddressARB");
    return wrapLookedUp(name, real(name));
}

__attribute__((visibility("default"))) Bool glXMakeCurrent(Display* display, GLXDrawable drawable, GLXContext context)
{
    static const auto real = next<Bool (*)(Display*, GLXDrawable, GLXContext)>("glXMakeCurrent");
    InDriver in;
    return real(display, drawable, context);
}

__attribute__((visibility("default"))) Bool glXMakeContextCurrent(
    Display* display, GLXDrawable draw, GLXDrawable read, GLXContext context)
{
    static const auto real = next<Bool (*)(Display*, GLXDrawable, GLXDrawable, GLXContext)>("glXMakeContextCurrent");
    InDriver in;
    return real(display, draw, read, context);
}

__attribute__((visibility("default"))) GLXContext glXCreateNewContext(
    Display* display, GLXFBConfig config, int type, GLXContext share, Bool direct)
{
    static const auto real = next<GLXContext (*)(Display*, GLXFBConfig, int, GLXContext, Bool)>("glXCreateNewContext");
    InDriver in;
    return real(display, config, type, share, direct);
}

__attribute__((visibility("default"))) void glXDestroyContext(Display* display, GLXContext context)
{
    static const auto real = next<void (*)(Display*, GLXContext)>("glXDestroyContext");
    InDriver in;
    real(display, context);
}

__attribute__((visibility("default"))) GLXPbuffer glXCreatePbuffer(
    Display* display, GLXFBConfig config, const int* attributes)
{
    static const auto real = next<GLXPbuffer (*)(Display*, GLXFBConfig, const int*)>("glXCreatePbuffer");
    InDriver in;
    return real(display, config, attributes);
}

__attribute__((visibility("default"))) void glXDestroyPbuffer(Display* display, GLXPbuffer buffer)
{
    static const auto real = next<void (*)(Display*, GLXPbuffer)>("glXDestroyPbuffer");
    InDriver in;
    real(display, buffer);
}

__attribute__((visibility("default"))) void glXSwapBuffers(Display* display, GLXDrawable drawable)
{
    static const auto real = next<void (*)(Display*, GLXDrawable)>("glXSwapBuffers");
    InDriver in;
    real(display, drawable);
}

} // extern "C"

namespace {

std::unique_ptr<WindowMultiThreaded> makeWindow(const QString& win_id)
{
    auto window = std::make_unique<WindowMultiThreaded>();
    window->setId("1", win_id);
    window->setName("Test_" + win_id);
    window->resize(320, 180);
    window->setFrameRate(30);
    window->loadQmlFile(QStringLiteral(PANOPTRA_TEST_DATA_DIR "/render/Tiles.qml"));
    window->createZtEncoder();
    window->setNDIEnable(true);
    return window;
}

// The driver held by a thread of its own (one stuck in it) until release().
class DriverHeldElsewhere {
public:
    DriverHeldElsewhere()
        : holder([this, released = done.get_future()] {
            GlDriverLock::Hold driver;
            held.set_value();
            released.wait();
        })
    {
        held.get_future().wait();
    }
    ~DriverHeldElsewhere() { release(); }
    DriverHeldElsewhere(const DriverHeldElsewhere&) = delete;
    DriverHeldElsewhere& operator=(const DriverHeldElsewhere&) = delete;
    void release()
    {
        if (!holder.joinable())
            return;
        done.set_value();
        holder.join();
    }

private:
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder;
};

// Every tick changes the scene, so every pass draws, converts and reads back.
void tick(WindowMultiThreaded& window, int n)
{
    if (QQuickItem* root = window.rootItem())
        root->setOpacity(n % 2 ? 0.9 : 1.0);
    window.refreshUI();
}

TEST(GlDriverLock, NoTwoThreadsAreEverInsideTheDriverWhileWindowsRenderAndComeAndGo)
{
    QSurfaceFormat::setDefaultFormat(SurfaceSetup::applicationFormat());
    std::vector<std::unique_ptr<WindowMultiThreaded>> steady;
    for (const char* id : { "2", "3", "4" }) {
        steady.push_back(makeWindow(id));
        steady.back()->setH264Viewers(1);
    }
    const GlDriverLock::Record before = GlDriverLock::record();
    watching = true;

    int n = 0;
    const auto passes = [](WindowMultiThreaded& w) { return w.renderer()->stats().drawn; };
    std::vector<int64_t> start;
    start.reserve(steady.size());
    for (auto& window : steady)
        start.push_back(passes(*window));
    // Each steady window draws 150 passes; meanwhile a fourth one is made,
    // renders a few passes and goes, again and again.
    bool allCameUp = true;
    const bool rendered = testsupport::waitFor(
        [&] {
            auto coming = makeWindow("5");
            const bool cameUp = testsupport::waitFor(
                [&] {
                    ++n;
                    tick(*coming, n);
                    for (auto& window : steady)
                        tick(*window, n);
                    return passes(*coming) >= 3;
                },
                20000);
            coming.reset();
            if (!cameUp) {
                allCameUp = false;
                return true;
            }
            for (size_t i = 0; i < steady.size(); ++i) {
                if (passes(*steady[i]) - start[i] < 150)
                    return false;
            }
            return true;
        },
        600000);
    watching = false;
    ASSERT_TRUE(allCameUp) << "a window made while the others rendered never drew";
    ASSERT_TRUE(rendered);
    for (size_t i = 0; i < steady.size(); ++i)
        EXPECT_GE(passes(*steady[i]) - start[i], 150) << i;

    // The watch saw the driver work of the render threads and of this one.
    EXPECT_GT(driver_calls.load(), 1000);
    {
        std::lock_guard<std::mutex> lock(callers_mutex);
        EXPECT_GE(callers.size(), 4u);
    }
    EXPECT_EQ(overlaps.load(), 0) << "of " << driver_calls.load() << " driver calls";
    EXPECT_EQ(unlocked_calls.load(), 0) << "of " << driver_calls.load() << " driver calls";
    const GlDriverLock::Record after = GlDriverLock::record();
    EXPECT_GT(after.holds, before.holds);
    EXPECT_EQ(after.overlaps, 0);
}

// A thread stuck in the driver (a hang, a debugger) holds the GUI thread only
// within its bound: a window made meanwhile gets no context and renders
// nothing, and its end does not wait for the driver; once the driver is free,
// a new window renders.
TEST(GlDriverLock, AThreadStuckInTheDriverHoldsTheGuiThreadOnlyWithinItsBound)
{
    QSurfaceFormat::setDefaultFormat(SurfaceSetup::applicationFormat());
    testsupport::LogCapture log;
    DriverHeldElsewhere stuck;
    auto blocked = makeWindow("6");
    EXPECT_TRUE(log.lines().join('\n').contains("the GL driver stayed busy; the window renders nothing"));
    for (int n = 0; n < 5; ++n)
        tick(*blocked, n);
    blocked.reset();

    stuck.release();
    auto fresh = makeWindow("7");
    int n = 0;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            tick(*fresh, ++n);
            return fresh->renderer()->stats().drawn >= 3;
        },
        20000));
}

// Qt Quick requires the GUI thread to stand still while a pass syncs its
// scene. A pass that got the driver only after the GUI thread's wait ran out
// does not sync (the GUI thread meanwhile removes tiles); the next request
// syncs the changed scene; and a sync already under way when the wait runs
// out is waited for. Every sync is seen where Qt makes it (the scene's own
// synchronising signals, on the render thread) beside whether the GUI thread
// was waiting then.
TEST(GlDriverLock, APassSyncsTheSceneOnlyWhileTheGuiThreadWaitsForIt)
{
    QSurfaceFormat::setDefaultFormat(SurfaceSetup::applicationFormat());
    testsupport::LogCapture log;
    auto window = makeWindow("8");
    QQuickWindow* scene = window->rootItem()->window();
    ASSERT_TRUE(scene);
    std::atomic<bool> guiWaits { false };
    std::atomic<int> syncs { 0 }, synced { 0 }, unwaited { 0 };
    std::atomic<bool> holdSync { false };
    QSemaphore syncMayEnd;
    QObject::connect(
        scene, &QQuickWindow::beforeSynchronizing, scene,
        [&] {
            ++syncs;
            if (!guiWaits)
                ++unwaited;
            if (holdSync.exchange(false))
                syncMayEnd.acquire();
        },
        Qt::DirectConnection);
    QObject::connect(
        scene, &QQuickWindow::afterSynchronizing, scene, [&] { ++synced; }, Qt::DirectConnection);
    // One frame as the window's tick starts it, the GUI thread marked as
    // waiting for as long as it does.
    const auto frame = [&] {
        guiWaits = true;
        window->polishSyncAndRender();
        guiWaits = false;
    };
    const auto drawn = [&] { return window->renderer()->stats().drawn; };
    ASSERT_TRUE(testsupport::waitFor([&] {
        frame();
        return drawn() >= 1;
    }));

    // The driver held past the GUI thread's wait: it gives the pass up and
    // changes the scene. The driver is taken once the window's passes have
    // ended: a pass lets it go while it hands its pictures on, and one taken
    // then would hold that pass in its hand-off, so the frame below would post
    // nothing and wait for nothing.
    ASSERT_TRUE(testsupport::waitFor([&] {
        const QuickRenderer::Stats now = window->renderer()->stats();
        return now.ended == now.requests;
    }));
    DriverHeldElsewhere holder;
    const int64_t drawnBefore = drawn();
    frame();
    EXPECT_TRUE(log.contains("the render thread did not sync within"));
    qDeleteAll(window->rootItem()->childItems());
    holder.release();
    EXPECT_TRUE(testsupport::waitFor([&] {
        frame();
        return drawn() > drawnBefore;
    }));
    EXPECT_EQ(unwaited.load(), 0) << "syncs made while the GUI thread no longer waited";
    EXPECT_GE(window->renderer()->stats().unwaited, 1);

    // A sync held up past the GUI thread's wait: the GUI thread goes on only
    // after it ended. The sync goes on once the wait says it outlasted its
    // bound, or once the GUI thread went on without it.
    bool openAtReturn = false;
    EXPECT_TRUE(testsupport::waitFor([&] {
        const int before = syncs;
        std::atomic<bool> returned { false };
        while (syncMayEnd.tryAcquire()) { }
        holdSync = true;
        std::thread releaser([&] {
            while (!returned && !log.contains("sync outlasted"))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            syncMayEnd.release();
        });
        frame();
        openAtReturn = openAtReturn || syncs != synced;
        returned = true;
        releaser.join();
        holdSync = false;
        return syncs > before;
    }));
    EXPECT_FALSE(openAtReturn) << "the GUI thread went on while a pass was inside its sync";
    EXPECT_GE(window->renderer()->stats().waited_out, 1);
    EXPECT_EQ(unwaited.load(), 0);
}

} // namespace
