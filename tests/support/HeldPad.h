#pragma once
// The streaming thread that carries buffers through one pad of a pipeline,
// held in a probe as a driver, the library or a sink that stops dead would
// hold it: a state change down from playing then waits to join it. Held from
// arm() until release(), or for a long budget at most, so that a test of code
// that waits for the held thread fails (gaveUp) instead of hanging.
#include "TimeBudget.h"

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace testsupport {

class HeldPad {
public:
    HeldPad(GstElement* element, const char* padName)
        : m_state(std::make_shared<State>())
    {
        if (element)
            m_pad = gst_element_get_static_pad(element, padName);
        if (!m_pad)
            return;
        {
            std::lock_guard<std::mutex> lock(registryMutex());
            registry()[m_pad] = m_state;
        }
        m_probe = gst_pad_add_probe(m_pad, GST_PAD_PROBE_TYPE_BUFFER, &HeldPad::onBuffer, nullptr, nullptr);
    }
    HeldPad(const HeldPad&) = delete;
    HeldPad& operator=(const HeldPad&) = delete;
    ~HeldPad()
    {
        release();
        if (m_pad) {
            gst_pad_remove_probe(m_pad, m_probe);
            {
                std::lock_guard<std::mutex> lock(registryMutex());
                registry().erase(m_pad);
            }
            gst_object_unref(m_pad);
        }
    }

    bool attached() const { return m_pad != nullptr; }
    // The next buffer through the pad holds its thread.
    void arm()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->armed = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->armed = false;
        m_state->changed.notify_all();
    }
    // A streaming thread waits in the probe now.
    bool holding()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->holding;
    }
    // The hold ended by its own time, not by release().
    bool gaveUp()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->gaveUp;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool holding = false;
        bool gaveUp = false;
    };

    // The states by pad, found by the probe under a lock of ours: the probe
    // is called through GStreamer's own locks, which the race detector does
    // not see, and a call still under way keeps its state.
    static std::mutex& registryMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<GstPad*, std::shared_ptr<State>>& registry()
    {
        static std::map<GstPad*, std::shared_ptr<State>> states;
        return states;
    }

    static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo*, gpointer)
    {
        std::shared_ptr<State> found;
        {
            std::lock_guard<std::mutex> lock(registryMutex());
            const auto it = registry().find(pad);
            if (it == registry().end())
                return GST_PAD_PROBE_OK;
            found = it->second;
        }
        State& state = *found;
        std::unique_lock<std::mutex> lock(state.mutex);
        if (!state.armed)
            return GST_PAD_PROBE_OK;
        state.holding = true;
        if (!state.changed.wait_for(lock, std::chrono::milliseconds(budgetMs(40000)), [&] { return !state.armed; }))
            state.gaveUp = true;
        state.armed = false;
        state.holding = false;
        return GST_PAD_PROBE_OK;
    }

    std::shared_ptr<State> m_state;
    GstPad* m_pad = nullptr;
    gulong m_probe = 0;
};

} // namespace testsupport
