#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

extern "C" char** environ;

namespace qen::platform {

std::string ProcessError::text() const {
  std::string out;
  switch (kind_) {
    case Kind::Spawn: out = "cannot start "; break;
    case Kind::Wait: out = "cannot wait for "; break;
    case Kind::Kill: out = "cannot stop "; break;
    case Kind::Pipe: out = "cannot use the pipe of "; break;
    case Kind::OutputTooLarge: out = "too much output from "; break;
  }
  out += context_.empty() ? std::string("the child process") : context_;
  if (error_ != 0) {
    out += ": ";
    out += std::strerror(error_);
  }
  return out;
}

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A descriptor below 3 would collide with the child's standard streams: dup2 onto
// itself keeps close-on-exec set and the stream would vanish in the child.
int move_above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{UniqueFd(move_above_stdio(fds[0])), UniqueFd(move_above_stdio(fds[1]))};
  if (!p.read || !p.write) return std::unexpected(errno);
  return p;
}

class SpawnPlan {
 public:
  SpawnPlan() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnPlan() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Our ends of the standard-stream pipes go into the Child; the child's ends stay
// open here until the child has duplicated them.
struct StdioEnds {
  UniqueFd theirs[3];

  // With `open_null`, a stream sent to the null device gets an open descriptor
  // too (a forked child cannot open files after the fork without risk).
  std::expected<void, int> make(const SpawnOptions& options, Child& child, bool open_null) {
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    UniqueFd* ours[3] = {&child.stdin_pipe(), &child.stdout_pipe(), &child.stderr_pipe()};
    for (int stream = 0; stream < 3; ++stream) {
      if (modes[stream] == StdioMode::Pipe) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        if (stream == 0) {
          theirs[0] = std::move(p->read);
          *ours[0] = std::move(p->write);
        } else {
          theirs[stream] = std::move(p->write);
          *ours[stream] = std::move(p->read);
        }
      } else if (open_null) {
        theirs[stream].reset(
            move_above_stdio(::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC)));
        if (!theirs[stream]) return std::unexpected(errno);
      }
    }
    return {};
  }
};

// argv and envp as exec wants them; they point into `options`, which must outlive them.
struct ExecLists {
  ExecLists(const std::string& name, const SpawnOptions& options) {
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Closes every descriptor from 3 up except the two kept ones.
void close_all_but(int keep_a, int keep_b) noexcept {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  unsigned next = 3;
  for (const int keep : {keep_a, keep_b}) {
    if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(next, ~0U, 0);
}

// What a forked child does before its exec; the forked code reads only this.
struct ForkedSteps {
  const StdioEnds* ends = nullptr;  // none: the standard streams stay ours
  const char* working_dir = nullptr;
  bool new_session = false;
  bool set_mask = false;
  mode_t mask = 0;
  bool keep_ignored = false;  // ignored signals stay ignored, as across a plain exec
  int program = -1;           // an open program file to run; -1: `path`
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// The forked child's part: streams, folder, descriptors, signals, then the
// exec. Only async-signal-safe calls; a failure is reported as its errno
// through `report`.
[[noreturn]] void exec_forked(const ForkedSteps& steps, int report) noexcept {
  int err = 0;
  if (steps.new_session) (void)::setsid();
  if (steps.set_mask) ::umask(steps.mask);
  for (int stream = 0; steps.ends != nullptr && stream < 3 && err == 0; ++stream) {
    if (::dup2(steps.ends->theirs[stream].get(), stream) < 0) err = errno;
  }
  if (err == 0 && steps.working_dir != nullptr && ::chdir(steps.working_dir) != 0) err = errno;
  if (err == 0) {
    // A listening socket or a lock of ours must not stay open in the new program.
    close_all_but(steps.program < 0 ? report : steps.program, report);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction now {};
      if (steps.keep_ignored && ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (steps.program >= 0) {
      ::fexecve(steps.program, steps.argv, steps.envp);
    } else {
      ::execve(steps.path, steps.argv, steps.envp);
    }
    err = errno;
  }
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Forks and runs `steps` in the child. Answers the child's pid once its exec
// succeeded; a child whose exec failed is reaped here and its errno answered.
std::expected<pid_t, int> fork_and_exec(const ForkedSteps& steps) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  // Blocked across the fork, so no handler of ours runs in the child before
  // the dispositions are reset there.
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_forked(steps, report->write.get());
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return std::unexpected(fork_err);
  report->write.reset();
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  // The report pipe closes unwritten at a successful exec.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_err);
  }
  return pid;
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

std::expected<Child, ProcessError> Child::spawn(const SpawnOptions& options) {
  const std::string name = options.program.string();
  auto spawn_error = [&](int err) { return std::unexpected(ProcessError(ProcessError::Kind::Spawn, err, name)); };

  SpawnPlan plan;
  if (!plan.ok_) return spawn_error(ENOMEM);

  Child child;
  StdioEnds ends;
  if (auto made = ends.make(options, child, /*open_null=*/false); !made) return spawn_error(made.error());
  for (int stream = 0; stream < 3; ++stream) {
    const int rc = ends.theirs[stream]
                       ? ::posix_spawn_file_actions_adddup2(&plan.actions_, ends.theirs[stream].get(), stream)
                       : ::posix_spawn_file_actions_addopen(&plan.actions_, stream, "/dev/null",
                                                            stream == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return spawn_error(rc);
  }
  // Nothing beyond the three streams is inherited, even descriptors that some
  // other code in this process opened without close-on-exec.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&plan.actions_, 3); rc != 0) return spawn_error(rc);
  if (!options.working_dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&plan.actions_, options.working_dir.c_str()); rc != 0) {
      return spawn_error(rc);
    }
  }

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&plan.attr_, &none);
  // Ignored signals stay ignored across exec; a child that inherited SIGPIPE
  // ignored would behave differently from one started by a shell.
  ::posix_spawnattr_setsigdefault(&plan.attr_, &all);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&plan.attr_, static_cast<short>(flags));

  const ExecLists lists(name, options);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, name.c_str(), &plan.actions_, &plan.attr_, lists.argv.data(), lists.envp.data());
      rc != 0) {
    return spawn_error(rc);
  }
  child.pid_ = pid;
  return child;
}

std::expected<Child, ProcessError> Child::spawn_open_file(const UniqueFd& program, const SpawnOptions& options) {
  const std::string name = options.program.string();
  auto spawn_error = [&](int err) { return std::unexpected(ProcessError(ProcessError::Kind::Spawn, err, name)); };

  // Our own copy above the standard streams, so the dup2 calls cannot land on it.
  UniqueFd exec_fd(::fcntl(program.get(), F_DUPFD_CLOEXEC, 3));
  if (!exec_fd) return spawn_error(errno);
  Child child;
  StdioEnds ends;
  if (auto made = ends.make(options, child, /*open_null=*/true); !made) return spawn_error(made.error());
  const ExecLists lists(name, options);
  const std::string working_dir = options.working_dir.string();
  ForkedSteps steps;
  steps.ends = &ends;
  steps.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
  steps.new_session = options.new_session;
  steps.program = exec_fd.get();
  steps.argv = lists.argv.data();
  steps.envp = lists.envp.data();
  auto pid = fork_and_exec(steps);
  if (!pid) return spawn_error(pid.error());
  child.pid_ = *pid;
  return child;
}

std::expected<pid_t, ProcessError> start_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, bool new_session,
                                                  mode_t mask) {
  const std::string name = program.string();
  std::vector<char*> argv{const_cast<char*>(name.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ForkedSteps steps;
  steps.new_session = new_session;
  steps.set_mask = true;
  steps.mask = mask;
  steps.keep_ignored = true;
  steps.path = name.c_str();
  steps.argv = argv.data();
  steps.envp = environ;
  auto pid = fork_and_exec(steps);
  if (!pid) return std::unexpected(ProcessError(ProcessError::Kind::Spawn, pid.error(), name));
  return *pid;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { abandon(); }

void Child::release() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pid_ = -1;
}

void Child::abandon() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) (void)kill();
  pid_ = -1;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  // A moved-from Child has no pid; waitpid(-1) would reap a stranger.
  if (pid_ <= 0) return std::unexpected(ProcessError(ProcessError::Kind::Wait, ECHILD));
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &raw, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(ProcessError(ProcessError::Kind::Wait, errno));
  if (rc == 0) return std::nullopt;
  status_ = decode(raw);
  return status_;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::wait_for(std::chrono::milliseconds limit,
                                                                        std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = try_wait();
    if (!s || *s) return s;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ProcessError(ProcessError::Kind::Wait, ECHILD));
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &raw, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(ProcessError(ProcessError::Kind::Wait, errno));
  status_ = decode(raw);
  return *status_;
}

std::expected<ExitStatus, ProcessError> Child::kill() {
  if (status_) return *status_;
  // kill(-1) would signal every process we may signal.
  if (pid_ <= 0) return std::unexpected(ProcessError(ProcessError::Kind::Kill, ESRCH));
  // An unreaped child keeps its pid, even as a zombie, so this cannot hit a
  // stranger; ESRCH cannot happen before the reap either.
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(ProcessError(ProcessError::Kind::Kill, errno));
  return wait();
}

std::expected<void, ProcessError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  // Block SIGPIPE on this thread for the write; a SIGPIPE that our write raises
  // then stays pending and is taken back below instead of ending the process.
  sigset_t pipe_only;
  sigset_t old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) return std::unexpected(ProcessError(ProcessError::Kind::Pipe, err));
  return {};
}

std::expected<std::vector<std::uint8_t>, ProcessError> read_to_end(int fd, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError(ProcessError::Kind::Pipe, errno));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return std::unexpected(ProcessError(ProcessError::Kind::OutputTooLarge, 0));
    }
    out.insert(out.end(), buffer, buffer + n);
  }
}

std::expected<UniqueFd, int> sealed_program(std::span<const std::uint8_t> bytes, const char* name) {
  // Kernels that forbid running memory files unless asked know MFD_EXEC;
  // older ones refuse the unknown flag, and run them anyway.
  constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  UniqueFd fd(::memfd_create(name, kFlags | MFD_EXEC));
  if (!fd && errno == EINVAL) fd.reset(::memfd_create(name, kFlags));
  if (!fd) return std::unexpected(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return std::unexpected(written.error().error());
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(errno);
  }
  // A program cannot start from a file that is open for writing, and this
  // descriptor was: start from a read-only one of the same sealed file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  UniqueFd read_only(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!read_only) return std::unexpected(errno);
  return read_only;
}

}  // namespace qen::platform
