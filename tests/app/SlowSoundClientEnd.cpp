// Preloaded into the application by a test: once the sound-server client
// lets its connection go, every free on the client's own main-loop thread
// takes 3 ms longer, so that the thread's walk over the events that
// connection leaves behind overlaps whatever the letting-go thread does
// meanwhile. The process plays as before until then.
#include <atomic>
#include <cstring>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_lettingGo { false };

template <typename F> F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

struct pa_context;

void pa_context_disconnect(pa_context* context)
{
    static const auto real = next<void (*)(pa_context*)>("pa_context_disconnect");
    g_lettingGo = true;
    real(context);
}

void pa_xfree(void* p)
{
    static const auto real = next<void (*)(void*)>("pa_xfree");
    real(p);
    if (!g_lettingGo)
        return;
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    if (std::strcmp(name, "threaded-ml") == 0)
        ::usleep(3000);
}

} // extern "C"
