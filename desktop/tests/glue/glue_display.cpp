/*
 * Looks at the X server and acts on it over one xcb connection. Queries send a request and block
 * for its reply, while messages to the root window wait as events until `drain` sorts them into
 * lists that only grow. A failed connection leaves `c_` null; `fd` then gives -1, but the queries
 * and `drain` pass `c_` on unchecked, so `connected` has to be asked first.
 */
#include "glue_display.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qen::desktop::glue {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

}  // namespace

Display::Display() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    // xcb hands back an object even when connecting fails, and it still has to be released.
    xcb_disconnect(c);
    return;
  }
  c_ = c;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  // Client messages sent to the root reach whoever selected one of their masks.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c_);
}

Display::~Display() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

// Waiting for a reply can move events into xcb's own queue with nothing left to read here, so
// `drain` must also be called without a wake-up from this descriptor.
int Display::fd() const { return c_ != nullptr ? xcb_get_file_descriptor(c_) : -1; }

xcb_atom_t Display::atom(const char* name) {
  auto reply = own(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

QByteArray Display::atom_name(xcb_atom_t a) {
  auto reply = own(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
  if (!reply) return {};
  return QByteArray(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

QByteArray Display::text_property(xcb_window_t window, const char* name) {
  auto reply = own(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
  // A property that is not set comes back with format 0 and gives an empty text. The length asked
  // for counts 4-byte units, so at most 16384 bytes are read.
  if (!reply || reply->format != 8) return {};
  return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                    xcb_get_property_value_length(reply.get()));
}

std::optional<xcb_window_t> Display::find_window(qint64 pid, const QString& title) {
  auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const xcb_atom_t pid_atom = atom("_NET_WM_PID");
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const xcb_window_t w = children[i];
    auto owner = own(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // One CARDINAL is 4 bytes. A window without the property has length 0, and one destroyed since
    // the tree was read gives no reply.
    if (!owner || xcb_get_property_value_length(owner.get()) != 4) continue;
    if (*static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())) != static_cast<std::uint32_t>(pid)) {
      continue;
    }
    if (QString::fromUtf8(text_property(w, "_NET_WM_NAME")) == title) return w;
  }
  return std::nullopt;
}

bool Display::viewable(xcb_window_t window) {
  auto reply = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

void Display::ask_to_close(xcb_window_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // An empty event mask sends the message to the client that created the window. No reply is
  // awaited, so the flush is what gets it out.
  xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c_);
}

void Display::drain() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
    // The top bit marks events made by a send request: 0xA1 becomes 33, a client message.
    if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
      RootMessage got{atom_name(m->type), m->window, {}};
      std::memcpy(got.data32, m->data.data32, sizeof got.data32);
      if (got.type == "_NET_STARTUP_INFO_BEGIN") startup_piece_.clear();
      if (got.type == "_NET_STARTUP_INFO_BEGIN" || got.type == "_NET_STARTUP_INFO") {
        const auto* bytes = reinterpret_cast<const char*>(m->data.data8);
        const qsizetype end = qsizetype(::strnlen(bytes, 20));
        startup_piece_.append(bytes, end);
        // A zero byte within the 20 ends the text: 45 bytes come as 20, 20 and 5, and a text of
        // exactly 40 ends with a third, empty piece.
        if (end < 20) startup_texts_.push_back(std::exchange(startup_piece_, QByteArray()));
      }
      messages_.push_back(got);
    }
    std::free(event);
  }
}

QImage Display::screen() {
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  auto image = own(xcb_get_image_reply(
      c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u),
      nullptr));
  if (!image || xcb_get_image_data_length(image.get()) < s->width_in_pixels * s->height_in_pixels * 4) return {};
  QImage shot(xcb_get_image_data(image.get()), s->width_in_pixels, s->height_in_pixels, QImage::Format_RGB32);
  // `shot` only borrows the reply's memory, which is freed on return, so the caller gets a deep
  // copy.
  return shot.copy();
}

}  // namespace qen::desktop::glue
