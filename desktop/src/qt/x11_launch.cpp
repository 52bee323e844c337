/*
 * Speaks raw XCB over Qt's own X connection to link a window with a startup id. One call writes
 * the id and its click time onto the window as properties; the later one sends client messages to
 * the root window, asking for focus and then announcing the launch's end. Both parse the time from
 * the same id and return early when there is no X11 connection.
 */
#include "qt/x11_launch.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace qen::desktop {
namespace {

xcb_connection_t* connection() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Waits for a server round trip, creating the atom if it does not exist yet. A failed request
// gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

xcb_window_t root_of(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// The time of the launch's click, when the launcher wrote it into the id.
std::uint32_t launch_time(const QByteArray& id) {
  // "app_TIME42" gives 42; "app_TIME42x", an empty number or one past 32 bits gives
  // XCB_CURRENT_TIME, since the digits must run to the end.
  const qsizetype at = id.lastIndexOf("_TIME");
  if (at < 0) return XCB_CURRENT_TIME;
  std::uint32_t t = XCB_CURRENT_TIME;
  const char* first = id.constData() + at + 5;
  const char* last = id.constData() + id.size();
  auto r = std::from_chars(first, last, t);
  return r.ec == std::errc() && r.ptr == last ? t : XCB_CURRENT_TIME;
}

void send_to_root(xcb_connection_t* c, std::uint32_t mask, const xcb_client_message_event_t& event) {
  xcb_send_event(c, 0, root_of(c), mask, reinterpret_cast<const char*>(&event));
}

}  // namespace

void tie_to_launch(QWidget& window, const QByteArray& startup_id) {
  xcb_connection_t* c = connection();
  if (c == nullptr) return;
  // winId() creates the native window if there is none yet, so the properties can be set before it
  // is shown.
  const auto w = static_cast<xcb_window_t>(window.winId());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_STARTUP_ID"), atom(c, "UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(startup_id.size()), startup_id.constData());
  // A user time of zero would ask the window manager not to focus the window, so an unknown time
  // is left unset.
  if (const std::uint32_t t = launch_time(startup_id); t != XCB_CURRENT_TIME) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1, &t);
  }
  xcb_flush(c);
}

void end_launch(QWidget& window, const QByteArray& startup_id) {
  xcb_connection_t* c = connection();
  if (c == nullptr) return;
  const auto w = static_cast<xcb_window_t>(window.winId());

  xcb_client_message_event_t active{};
  active.response_type = XCB_CLIENT_MESSAGE;
  active.format = 32;
  active.window = w;
  active.type = atom(c, "_NET_ACTIVE_WINDOW");
  active.data.data32[0] = 1;  // asked for by an application
  active.data.data32[1] = launch_time(startup_id);
  send_to_root(c, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT, active);

  // The id is quoted, as the protocol reads values, and the message goes in
  // pieces of 20 bytes, its closing NUL included.
  QByteArray text = "remove: ID=\"";
  for (char ch : startup_id) {
    if (ch == '"' || ch == '\\') text += '\\';
    text += ch;
  }
  text += '"';
  text += '\0';
  xcb_client_message_event_t piece{};
  piece.response_type = XCB_CLIENT_MESSAGE;
  piece.format = 8;
  piece.window = w;
  piece.type = atom(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
  // A 10-character id without escapes makes 24 bytes: pieces of 20 and 4. Only the first carries
  // the BEGIN type.
  for (qsizetype sent = 0; sent < text.size(); sent += 20) {
    // Keeps the previous piece's bytes out of a short last one.
    std::memset(piece.data.data8, 0, sizeof piece.data.data8);
    std::memcpy(piece.data.data8, text.constData() + sent, static_cast<std::size_t>(std::min<qsizetype>(20, text.size() - sent)));
    send_to_root(c, XCB_EVENT_MASK_PROPERTY_CHANGE, piece);
    piece.type = more;
  }
  // XCB buffers requests, so they are pushed out now.
  xcb_flush(c);
}

}  // namespace qen::desktop
