// The tests' own connection to the X server the program draws on: finding
// the program's window and its state, asking it to close as a window
// manager's close button does, hearing the messages the program sends to the
// root window, and taking a picture of the screen. There is no window
// manager: top-level windows are the root's own children.
#pragma once

#include <xcb/xcb.h>

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace qen::desktop::glue {

class Display {
 public:
  struct RootMessage {
    QByteArray type;
    xcb_window_t window;
    std::uint32_t data32[5];
  };

  Display();
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool connected() const { return c_ != nullptr; }
  int fd() const;

  // The top-level window of process `pid` titled `title`.
  std::optional<xcb_window_t> find_window(qint64 pid, const QString& title);
  bool viewable(xcb_window_t window);
  QByteArray text_property(xcb_window_t window, const char* name);
  // WM_DELETE_WINDOW, as a close button sends it.
  void ask_to_close(xcb_window_t window);

  // Takes in what arrived; the startup-notification messages are joined into
  // their texts.
  void drain();
  const std::vector<RootMessage>& root_messages() const { return messages_; }
  const std::vector<QByteArray>& startup_texts() const { return startup_texts_; }

  QImage screen();

 private:
  xcb_atom_t atom(const char* name);
  QByteArray atom_name(xcb_atom_t atom);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<RootMessage> messages_;
  std::vector<QByteArray> startup_texts_;
  QByteArray startup_piece_;
};

}  // namespace qen::desktop::glue
