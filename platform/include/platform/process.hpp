// Starting a helper program (the bridge program, the update verifier) with
// exactly the environment, arguments and standard streams we choose.
//
// `Child::spawn` runs the program file named, without a search of PATH, with
// argv[0] set to that path and the given arguments after it. The child's
// environment is exactly `SpawnOptions::env`: nothing of ours leaks in. Each
// standard stream is a pipe to us or the null device. No other descriptor of
// ours reaches the child, whether or not it was opened close-on-exec; our own
// pipe ends are close-on-exec, so a later child never holds them open either.
// Signal dispositions and the signal mask are reset to defaults in the child.
//
// A `Child` owns the process: destroying one that still runs kills it (SIGKILL)
// and reaps it, so a helper never outlives its check. The process is reaped
// once; after that `kill` does nothing, so a reused pid is never signalled.
//
// `spawn_open_file` forks instead: only async-signal-safe calls run between the
// fork and the exec, so it is safe in a threaded process.
//
// `sealed_program` copies bytes into an anonymous memory file and seals it
// against every change, so a program started from that descriptor is exactly
// the bytes that were checked: nothing can rewrite, grow, shrink or replace it,
// unlike a file whose owner may still write to it after the check.
//
// Concurrency: a `Child` has one owner thread for spawn, wait and kill. Its pipe
// ends may be taken out and served by other threads (one thread per pipe).
// `write_all` and `read_to_end` may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qen::platform {

class ProcessError {
 public:
  enum class Kind {
    Spawn,           // the program could not be started
    Wait,            // asking for the child's status failed
    Kill,            // the child could not be signalled
    Pipe,            // reading or writing one of its pipes failed
    OutputTooLarge,  // a pipe carried more than the reader allows
  };

  ProcessError(Kind kind, int error, std::string context = {})
      : kind_(kind), error_(error), context_(std::move(context)) {}

  Kind kind() const noexcept { return kind_; }
  // The errno of the failed call; 0 for OutputTooLarge.
  int error() const noexcept { return error_; }
  // For example "cannot start /usr/bin/x: No such file or directory".
  std::string text() const;

 private:
  Kind kind_;
  int error_;
  std::string context_;
};

enum class StdioMode { Pipe, Null };

struct SpawnOptions {
  std::filesystem::path program{};
  std::vector<std::string> args{};         // argv[1..]
  std::vector<std::string> env{};          // "NAME=value" each; the child sees these only
  std::filesystem::path working_dir{};     // empty: ours
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // The child leads a session of its own, so nothing sent to ours reaches it.
  bool new_session = false;
};

struct ExitStatus {
  bool exited = false;  // true: ended by exit with `code`; false: ended by `signal`
  int code = 0;
  int signal = 0;

  bool success() const noexcept { return exited && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  static std::expected<Child, ProcessError> spawn(const SpawnOptions& options);
  // Runs the program file open as `program` instead of the file at
  // `options.program` (which is only the child's argv[0] then): the file that
  // was checked through the descriptor is the file that runs, even if its path
  // names another file by now. The descriptor stays ours; the child does not
  // inherit it.
  static std::expected<Child, ProcessError> spawn_open_file(const UniqueFd& program, const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }

  // Our ends of the pipes (invalid for a stream sent to the null device, or once
  // taken). Closing the stdin pipe tells the child its input ended.
  UniqueFd& stdin_pipe() noexcept { return stdin_; }
  UniqueFd& stdout_pipe() noexcept { return stdout_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_; }

  // Whether the child has ended, without waiting.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits up to `limit`, asking every `poll`; nothing when it still runs then.
  std::expected<std::optional<ExitStatus>, ProcessError> wait_for(
      std::chrono::milliseconds limit, std::chrono::milliseconds poll = std::chrono::milliseconds(5));
  std::expected<ExitStatus, ProcessError> wait();
  // SIGKILL, then reaps. On a child already reaped it answers the kept status.
  std::expected<ExitStatus, ProcessError> kill();
  // Gives the process up: it runs on after this Child is dropped and is
  // neither killed nor reaped here. For a program that must outlive us.
  void release() noexcept;

 private:
  Child() = default;
  void abandon() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts `program` with `args` as a program of its own rather than a Child:
// it shares this process's standard streams and environment, keeps no other
// descriptor of ours, starts with no signal blocked and the handlers we set
// back at their defaults (signals we ignore stay ignored), under `mask` as its
// umask, and in a session of its own with `new_session`. Answers its pid once
// the exec succeeded; the caller reaps it.
[[nodiscard]] std::expected<pid_t, ProcessError> start_detached(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                bool new_session, mode_t mask);

// The bytes in a sealed anonymous file, readable and executable, or the errno.
// `name` is what the process list shows for a program started from it.
[[nodiscard]] std::expected<UniqueFd, int> sealed_program(std::span<const std::uint8_t> bytes, const char* name);

// Writes every byte, retrying short writes. A reader that has gone away gives
// ProcessError Pipe with EPIPE; the SIGPIPE that the write raises is taken back
// on this thread, so the process does not die of it.
std::expected<void, ProcessError> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads until end of file. More than `limit` bytes gives OutputTooLarge, and the
// reading stops there.
std::expected<std::vector<std::uint8_t>, ProcessError> read_to_end(int fd, std::size_t limit);

}  // namespace qen::platform
