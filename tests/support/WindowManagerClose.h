#pragma once
// A window closed as a window manager closes it: a WM_PROTOCOLS message
// carrying WM_DELETE_WINDOW, which the X server hands to the client that
// made the window. For the tests that close a window of their own or one of
// the application's (they link xcb).
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace testsupport {

template <typename T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

inline xcb_atom_t internAtom(xcb_connection_t* x, const char* name)
{
    const XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Sends the close on connection x, and returns once the X server has taken
// it. A request still unread when its client hangs up is dropped with the
// connection: on a busy machine a message sent just before a disconnect is
// lost now and then, and the window never hears of it.
inline void sendWindowManagerClose(xcb_connection_t* x, xcb_window_t window)
{
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = internAtom(x, "WM_PROTOCOLS");
    message.data.data32[0] = internAtom(x, "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    // A request with a reply: the server answers it after the one before.
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
}

} // namespace testsupport
