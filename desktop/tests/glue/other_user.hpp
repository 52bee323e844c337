// Another local user, for the tests that run as root: a forked child that
// drops to that user's ids before it touches anything, so that what it makes
// is that user's and what it listens on answers as that user.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace qen::desktop::glue {

// The ids of "nobody", or nothing when this process cannot take on another
// user's ids (it is not root) or the user is not known.
[[nodiscard]] std::optional<uid_t> other_uid();

// Runs `make` in a child as `uid`, and waits for it: true when it answered
// true. `make` uses plain system calls only (it runs after a fork).
bool run_as(uid_t uid, const std::function<bool()>& make);

// A service in a child running as `uid`: optionally holding the flock of
// `lock_path` (created when missing), and listening on `socket_path`,
// keeping whatever each caller writes. Ends with the object.
class Listener {
 public:
  Listener(uid_t uid, const QString& socket_path, std::optional<QString> lock_path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ready() const { return ready_; }
  // Everything callers wrote until now: the child answers its callers in
  // turn, so a caller of the test's own, sent last, marks the end.
  QByteArray heard();

 private:
  pid_t pid_ = -1;
  int heard_fd_ = -1;
  bool ready_ = false;
  QString socket_path_;
};

}  // namespace qen::desktop::glue
