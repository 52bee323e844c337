/*
 * Forks children that give up root for another uid, which then either run one callback or serve a
 * Unix socket. Control comes back through the child's exit status in run_as and through a one-byte
 * pipe in Listener, whose constructor blocks until the child is listening or gone. What callers
 * write goes from the socket through the child into a second pipe, which fills until heard()
 * drains it. The child serves until the destructor kills it.
 */
#include "other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace qen::desktop::glue {
namespace {

constexpr char kEndMark[] = "\x01end-of-test";

gid_t group_of(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  // A uid without a passwd entry gets the group of the same number, so a child can still leave
  // group 0.
  return pw != nullptr ? pw->pw_gid : gid_t(uid);
}

// In the child, before anything else: from here on it is that user.
bool become(uid_t uid, gid_t gid) {
  // The uid goes last: once setuid has given up root, the process may no longer clear its groups
  // or change its gid.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

bool fill_address(sockaddr_un& address, const QByteArray& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, so that the zeroed array keeps a
  // terminating null: with 108 bytes the longest path taken is 107.
  if (std::size_t(path.size()) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  return true;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= std::size_t(n);
  }
}

}  // namespace

std::optional<uid_t> other_uid() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return pw->pw_uid;
}

bool run_as(uid_t uid, const std::function<bool()>& make) {
  // Looked up before the fork, as getpwuid is not among the calls a forked child may rely on.
  const gid_t gid = group_of(uid);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // `make` does not run unless the ids were taken on. _exit skips the exit handlers and stdio
  // buffers copied from the parent.
  if (pid == 0) ::_exit(become(uid, gid) && make() ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Listener::Listener(uid_t uid, const QString& socket_path, std::optional<QString> lock_path)
    : socket_path_(socket_path) {
  const gid_t gid = group_of(uid);
  const QByteArray socket_name = socket_path.toLocal8Bit();
  const QByteArray lock_name = lock_path ? lock_path->toLocal8Bit() : QByteArray();
  sockaddr_un address;
  if (!fill_address(address, socket_name)) return;
  int ready[2];
  int heard[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(heard, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(heard[0]);
    if (!become(uid, gid)) ::_exit(1);
    if (lock_path) {
      const int lock = ::open(lock_name.constData(), O_RDWR | O_CREAT, 0644);
      // LOCK_NB makes a lock held elsewhere end the child at once instead of hanging the
      // constructor. The descriptor stays open, so the lock lasts as long as the child.
      if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    }
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 16) != 0) {
      ::_exit(1);
    }
    // Open to every caller, as a careless or hostile service would leave it.
    ::chmod(socket_name.constData(), 0777);
    write_all(ready[1], "R", 1);
    // One caller is read to its end before the next is accepted, so the bytes of two callers never
    // mix.
    while (true) {
      const int caller = ::accept(server, nullptr, nullptr);
      if (caller < 0) continue;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(caller, buffer, sizeof buffer)) > 0) write_all(heard[1], buffer, std::size_t(n));
      ::close(caller);
    }
  }
  ::close(ready[1]);
  ::close(heard[1]);
  heard_fd_ = heard[0];
  char mark = 0;
  // The parent has closed its own write end, so a child that exits early gives end of file here,
  // not an endless wait.
  ready_ = pid_ > 0 && ::read(ready[0], &mark, 1) == 1 && mark == 'R';
  ::close(ready[0]);
}

Listener::~Listener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (heard_fd_ >= 0) ::close(heard_fd_);
  ::unlink(socket_path_.toLocal8Bit().constData());
}

QByteArray Listener::heard() {
  if (!ready_) return {};
  sockaddr_un address;
  fill_address(address, socket_path_.toLocal8Bit());
  const int last = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (last < 0 || ::connect(last, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (last >= 0) ::close(last);
    return QByteArray("(the listener cannot be reached)");
  }
  write_all(last, kEndMark, sizeof kEndMark - 1);
  ::close(last);
  QByteArray all;
  // The mark may arrive split over two reads, so the test is on everything gathered, not on the
  // last buffer.
  while (!all.endsWith(kEndMark)) {
    pollfd p{heard_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return all + QByteArray("(the listener did not answer)");
    char buffer[4096];
    const ssize_t n = ::read(heard_fd_, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, n);
  }
  all.chop(sizeof kEndMark - 1);
  return all;
}

}  // namespace qen::desktop::glue
