// What the Argon2id benchmarks measure beside our own derivations: Debian's
// `argon2` command run with the same parameters, and the peak memory a piece of
// work adds in a forked child. A plain fork, so that a child's peak starts from
// this process's present size rather than its past peak.
//
// For benchmarks only; call from one thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "corvane/secret.hpp"

namespace qen::test_support {

inline constexpr const char* kArgon2Tool = "/usr/bin/argon2";

inline double mib_of(long kib) { return static_cast<double>(kib) / 1024.0; }

inline long peak_kib_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `prepare` in a forked child, then the work it answers: how far the
// child's peak resident memory rose during the work above where it stood
// after `prepare`; -1 when the work failed. What `prepare` sets up (a
// profile, an engine) is so left out of the figure.
inline double added_mib_after_prepare(const std::function<std::function<bool()>()>& prepare) {
  int result[2];
  if (pipe(result) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    // The child ends without unwinding: the work's threads may still run.
    const std::function<bool()> work = prepare();
    const long before = peak_kib_so_far();
    const long added = work() ? peak_kib_so_far() - before : -1;
    const bool sent = write(result[1], &added, sizeof added) == static_cast<ssize_t>(sizeof added);
    _exit(sent ? 0 : 1);
  }
  close(result[1]);
  long added = -1;
  if (child < 0 || read(result[0], &added, sizeof added) != static_cast<ssize_t>(sizeof added)) added = -1;
  close(result[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return added < 0 ? -1 : mib_of(added);
}

// Runs `work` in a forked child: how far the child's peak resident memory
// rose above what it inherited; -1 when the work failed.
inline double added_mib_in_child(const std::function<bool()>& work) {
  return added_mib_after_prepare([&work] { return work; });
}

// Runs the tool once (Argon2id, 3 passes, 64 MiB, 64 bytes out) with `salt`,
// `lanes` and the password on its standard input; false when it could not be
// run or failed.
inline bool run_argon2_tool(const char* salt, const char* lanes, corvane::ByteView password, rusage& usage) {
  int input[2];
  if (pipe(input) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    const int null_out = open("/dev/null", O_WRONLY);
    if (dup2(input[0], STDIN_FILENO) < 0 || null_out < 0 || dup2(null_out, STDOUT_FILENO) < 0) _exit(127);
    close(input[0]);
    close(input[1]);
    const char* argv[] = {kArgon2Tool, salt, "-id", "-t", "3", "-m", "16", "-p", lanes, "-l", "64", "-r", nullptr};
    execv(kArgon2Tool, const_cast<char**>(argv));
    _exit(127);
  }
  close(input[0]);
  const bool written =
      child > 0 && write(input[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  close(input[1]);
  if (child < 0) return false;
  int status = 0;
  if (wait4(child, &status, 0, &usage) != child) return false;
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qen::test_support
