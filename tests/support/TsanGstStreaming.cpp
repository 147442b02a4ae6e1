// Linked into the ThreadSanitizer tree's tests only (tests/CMakeLists.txt).
//
// GStreamer calls our signal handlers (an app source's need-data, an app
// sink's new-sample) on its streaming threads. It takes those threads from
// GLib's thread pool and hands each its work through GLib's own mutexes and
// conditions: futex calls inside libraries not built for the race detector.
// The detector does not see that a handler starts only after the state
// change that started the streaming: a handler run on a pooled thread that
// served an earlier pipeline reads as racing with the construction of the
// object it was given.
//
// The linker sends our code's calls of the two functions below to these
// wrappers (--wrap), which tell the detector what GStreamer guarantees:
// - gst_element_set_state, from NULL or READY (no streaming thread runs for
//   the element then) up to PAUSED or PLAYING: whatever the caller did
//   before it happens before every handler of the element, or of an element
//   inside it, that starts later. A change between PAUSED and PLAYING gives
//   no such edge: streaming may go on across it.
// - g_signal_connect_data (behind g_signal_connect): a handler connected to
//   a GStreamer object runs behind a marshal guard that takes that edge on
//   entry, for the emitter and each bin it sits in.
// The way back needs no help: the handlers we connect run under their pad's
// stream lock, a GLib recursive mutex built on a pthread mutex, which the
// detector sees, and the change down to READY takes that lock once the
// streaming has stopped. Handlers are not ordered among themselves by this: two
// streaming threads of one pipeline still race in the detector's eyes where
// they race in ours. Calls made inside GStreamer's libraries are not wrapped
// and not seen.
#include <gst/gst.h>

#include <sanitizer/tsan_interface.h>

namespace {

// The address the detector keys the edge's clock by, one per element that
// was started; it lives as long as the element. Never written: the
// element's last reference may go on any thread, and its deletion there
// must not read as racing with its making.
struct StartEdge {
    char token;
};

GQuark edgeQuark()
{
    static const GQuark quark = g_quark_from_static_string("panoptra-tsan-start-edge");
    return quark;
}

void deleteEdge(gpointer edge)
{
    delete static_cast<StartEdge*>(edge);
}

StartEdge* edgeOf(GstObject* object)
{
    return static_cast<StartEdge*>(g_object_get_qdata(G_OBJECT(object), edgeQuark()));
}

StartEdge* makeEdge(GstObject* object)
{
    auto* edge = new StartEdge;
    // Two threads starting one element at once keep the first.
    if (!g_object_replace_qdata(G_OBJECT(object), edgeQuark(), nullptr, edge, &deleteEdge, nullptr))
        delete edge;
    return edgeOf(object);
}

// Acquires the start edge of the emitter and of each bin above it.
void handlerStarts(gpointer emitter, GClosure*)
{
    GstObject* level = GST_OBJECT(gst_object_ref(emitter));
    while (level) {
        if (StartEdge* edge = edgeOf(level))
            __tsan_acquire(&edge->token);
        GstObject* parent = gst_object_get_parent(level);
        gst_object_unref(level);
        level = parent;
    }
}

// GLib takes guards in pairs; nothing is to be said on return.
void handlerReturns(gpointer, GClosure*) { }

} // namespace

extern "C" {

GstStateChangeReturn __real_gst_element_set_state(GstElement* element, GstState state);
gulong __real_g_signal_connect_data(gpointer instance, const gchar* detailedSignal, GCallback handler, gpointer data,
    GClosureNotify destroyData, GConnectFlags flags);

GstStateChangeReturn __wrap_gst_element_set_state(GstElement* element, GstState state)
{
    if (GST_IS_ELEMENT(element) && state >= GST_STATE_PAUSED) {
        GstState current = GST_STATE_VOID_PENDING;
        gst_element_get_state(element, &current, nullptr, 0);
        if (current <= GST_STATE_READY)
            __tsan_release(&makeEdge(GST_OBJECT(element))->token);
    }
    return __real_gst_element_set_state(element, state);
}

// Connects as GLib itself does (a C closure, swapped when asked, marshalled
// as the signal says), with the guards added. The emitter is not referenced
// by the guards' data: they run only while it emits.
gulong __wrap_g_signal_connect_data(gpointer instance, const gchar* detailedSignal, GCallback handler, gpointer data,
    GClosureNotify destroyData, GConnectFlags flags)
{
    if (!GST_IS_OBJECT(instance))
        return __real_g_signal_connect_data(instance, detailedSignal, handler, data, destroyData, flags);
    GClosure* closure = (flags & G_CONNECT_SWAPPED) ? g_cclosure_new_swap(handler, data, destroyData)
                                                    : g_cclosure_new(handler, data, destroyData);
    g_closure_add_marshal_guards(closure, instance, &handlerStarts, instance, &handlerReturns);
    return g_signal_connect_closure(instance, detailedSignal, closure, (flags & G_CONNECT_AFTER) != 0);
}

} // extern "C"
