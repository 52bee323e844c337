/*
 * Runs real system programs as children and checks what they receive (environment, arguments,
 * folder, descriptors), how their pipes carry data, and how they end and are reaped. Several tests
 * go through a helper that spawns, feeds and drains the pipes at the same time and only then
 * waits; the others hold the child themselves to look at one step, reading its output before
 * waiting for it. Programs are started by path or from an already open descriptor, including one
 * that holds a sealed copy. The checks rely on Linux features such as /proc.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "temp_folder.hpp"

namespace qen::platform {
namespace {

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a child to its end, feeding `input` and collecting both outputs on
// threads of their own so that no pipe can fill and stall the others.
Output run(const SpawnOptions& options, std::string input = {}) {
  auto child = Child::spawn(options);
  // EXPECT and an early return, because ASSERT only works in a function returning void. The
  // streamed error text is evaluated only on failure, so error() is not called on a successful
  // spawn.
  EXPECT_TRUE(child) << child.error().text();
  if (!child) return {};
  Output o;
  std::thread writer;
  if (child->stdin_pipe()) {
    // The thread takes over the write end, so the descriptor goes away with it and the child can
    // see end of input. That holds for empty input too. `input` is only referenced, which is sound
    // because the thread is joined before this function returns.
    writer = std::thread([fd = std::move(child->stdin_pipe()), &input]() mutable {
      (void)write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    });
  }
  std::thread err_reader;
  if (child->stderr_pipe()) {
    err_reader = std::thread([fd = std::move(child->stderr_pipe()), &o]() {
      // The thread touches only `err` while the calling thread fills `out`, so no lock is needed.
      // A failed read, such as more than 1 MiB, leaves `err` empty.
      if (auto e = read_to_end(fd.get(), 1 << 20)) o.err = text_of(*e);
    });
  }
  if (child->stdout_pipe()) {
    if (auto out = read_to_end(child->stdout_pipe().get(), 8 << 20)) o.out = text_of(*out);
  }
  // A thread exists only where the child had that pipe, hence the joinable checks. Both must end
  // before `o` and `input` go out of scope.
  if (writer.joinable()) writer.join();
  if (err_reader.joinable()) err_reader.join();
  auto status = child->wait();
  EXPECT_TRUE(status);
  if (status) o.status = *status;
  return o;
}

SpawnOptions shell(std::string script, std::vector<std::string> env = {}) {
  return SpawnOptions{.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::move(env)};
}

TEST(Spawn, ChildSeesOnlyTheGivenEnvironment) {
  ::setenv("QEN_SHOULD_NOT_LEAK", "1", 1);
  // With no arguments, env prints its environment in order, one variable per line, so the output
  // shows exactly what was passed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"TOR_PT_MANAGED_TRANSPORT_VER=1", "TEMP=/tmp/x y"}, "TOR_PT_MANAGED_TRANSPORT_VER=1\nTEMP=/tmp/x y\n"},
  };
  for (const auto& [env, expected] : cases) {
    auto o = run(SpawnOptions{.program = "/usr/bin/env", .env = env});
    EXPECT_TRUE(o.status.success());
    EXPECT_EQ(o.out, expected);
  }
  ::unsetenv("QEN_SHOULD_NOT_LEAK");
}

TEST(Spawn, PassesArgumentsAsGiven) {
  // After -c and the script, sh takes the next argument as $0 and the rest as $1 onwards. The
  // first case has none, so $# is 0. In the second, printf repeats its format for "zero", "two
  // words", the empty string and an unexpanded "*".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-c", "echo $#"}, "0\n"},
      {{"-c", "printf '%s|' \"$0\" \"$@\"", "zero", "two words", "", "*"}, "zero|two words||*|"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(run(SpawnOptions{.program = "/bin/sh", .args = args}).out, expected);
  }
}

TEST(Spawn, PipesCarryLargeStreamsBothWays) {
  std::string input(3 << 20, '\0');
  // The shifted term adds one every 4096 bytes, so neighbouring blocks differ (byte 0 is 0, byte
  // 4096 is 1) and a lost or swapped block shows up.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 + (i >> 12));
  auto o = run(SpawnOptions{.program = "/bin/cat"}, input);
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 3 MiB strings.
  EXPECT_TRUE(o.out == input);

  auto split = run(shell("read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 7"), "hello\n");
  EXPECT_EQ(split.out, "out:hello\n");
  EXPECT_EQ(split.err, "err:hello\n");
  EXPECT_EQ(split.status, (ExitStatus{.exited = true, .code = 7}));
}

TEST(Spawn, NullStreamsAndWorkingFolder) {
  // cat must meet end of input at once and add nothing. The last echo decides the exit status, so
  // success also shows that standard error could be written to.
  auto options = shell("pwd; cat; echo gone >&2");
  options.working_dir = "/";
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_FALSE(child->stdin_pipe());
  EXPECT_FALSE(child->stderr_pipe());
  auto out = read_to_end(child->stdout_pipe().get(), 4096);
  ASSERT_TRUE(out);
  EXPECT_EQ(text_of(*out), "/\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, ChildInheritsNoOtherDescriptor) {
  // Opened without close-on-exec on purpose: the spawn must keep it out anyway.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // ls runs as a child of the shell and lists the shell's descriptors, not its own.
  auto o = run(shell("ls /proc/$$/fd"));
  ::close(stray);
  EXPECT_EQ(o.out, "0\n1\n2\n");
}

TEST(Spawn, MissingProgramIsASpawnError) {
  auto child = Child::spawn(SpawnOptions{.program = "/nonexistent/qen-pt"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ProcessError::Kind::Spawn);
  // The failed start is reported by the spawn itself, with the path and the system's error text,
  // not as an exit code of a child.
  EXPECT_EQ(child.error().text(), "cannot start /nonexistent/qen-pt: No such file or directory");
}

// The file checked through a descriptor is the one that runs: a program swapped
// in at its path afterwards must not be started in its place.
TEST(SpawnOpenFile, RunsTheHeldFileNotWhatThePathNamesNow) {
  TempFolder dir;
  const auto path = dir.path() / "prog";
  std::filesystem::copy_file("/bin/sh", path);
  UniqueFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  std::filesystem::copy_file("/bin/true", dir.path() / "other");
  // The rename points the path at another file and leaves the held one untouched. Writing into the
  // existing file instead would have changed what the descriptor refers to.
  std::filesystem::rename(dir.path() / "other", path);

  SpawnOptions options{.program = path, .args = {"-c", "echo \"$A\"; pwd; ls /proc/$$/fd"}, .env = {"A=1"}};
  options.working_dir = "/";
  options.stderr_mode = StdioMode::Null;
  auto child = Child::spawn_open_file(held, options);
  ASSERT_TRUE(child) << child.error().text();
  auto out = read_to_end(child->stdout_pipe().get(), 4096);
  ASSERT_TRUE(out);
  // The variable given, the folder given, and no descriptor beyond the three.
  EXPECT_EQ(text_of(*out), "1\n/\n0\n1\n2\n");
  EXPECT_TRUE(child->wait()->success());
  // Spawning leaves the caller's descriptor with the caller.
  EXPECT_TRUE(held);
}

TEST(SpawnOpenFile, AFileThatCannotRunIsASpawnError) {
  TempFolder dir;
  const auto path = dir.path() / "data";
  { std::ofstream(path) << "not a program"; }
  // The execute permission is granted so that the refusal comes from the contents, not from the
  // file mode.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  UniqueFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto child = Child::spawn_open_file(held, SpawnOptions{.program = path});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ProcessError::Kind::Spawn);
}

// The stream buffer iterator reads raw bytes without skipping white space. A file that cannot be
// opened gives an empty vector.
std::vector<std::uint8_t> program_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(SealedProgram, RunsAsItIsAndCannotBeChanged) {
  const auto t = sealed_program(program_bytes("/bin/true"), "qen-test");
  ASSERT_TRUE(t) << t.error();
  const std::uint8_t x = 0;
  EXPECT_LT(::write(t->get(), &x, 1), 0);
  const std::string self = "/proc/self/fd/" + std::to_string(t->get());
  // Opening through /proc makes a fresh descriptor with its own access mode, so this tests the
  // file itself and not just the first descriptor's mode. Either the open is refused, or both
  // writing and truncating must be.
  UniqueFd writable(::open(self.c_str(), O_RDWR | O_CLOEXEC));
  if (writable) {
    EXPECT_LT(::write(writable.get(), &x, 1), 0);
    EXPECT_NE(::ftruncate(writable.get(), 1), 0);
  }
  // Two programs with different exit codes show that the sealed bytes are what runs.
  for (const auto& [program, code] : {std::pair{"/bin/true", 0}, std::pair{"/bin/false", 1}}) {
    const auto sealed = sealed_program(program_bytes(program), "qen-test");
    ASSERT_TRUE(sealed);
    auto child = Child::spawn_open_file(*sealed, SpawnOptions{.program = program});
    ASSERT_TRUE(child) << child.error().text();
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, code) << program;
  }
}

TEST(ChildLifetime, TimeoutThenKill) {
  auto child = Child::spawn(SpawnOptions{.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  // Two layers: the outer value says the query worked, the empty inner one that the child is still
  // running.
  EXPECT_FALSE(*early);
  auto waited = child->wait_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);

  auto killed = child->kill();
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, (ExitStatus{.exited = false, .signal = SIGKILL}));
  // Reaped once; asking again answers the kept status without signalling.
  EXPECT_EQ(*child->kill(), *killed);
  EXPECT_EQ(**child->try_wait(), *killed);
}

TEST(ChildLifetime, WaitForSeesAnEarlyExit) {
  auto child = Child::spawn(shell("exit 3"));
  ASSERT_TRUE(child);
  // The minute is only a ceiling; a status instead of an empty result shows that the exit was
  // noticed.
  auto status = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status);
  EXPECT_EQ(**status, (ExitStatus{.exited = true, .code = 3}));
}

TEST(ChildLifetime, DroppingARunningChildKillsAndReapsIt) {
  // Kept outside the block so that it can be checked after both owners are gone.
  pid_t pid;
  {
    auto child = Child::spawn(SpawnOptions{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    Child moved = std::move(*child);
    // The moved-from owner has no process left to wait for or signal.
    EXPECT_FALSE(child->try_wait());
    EXPECT_FALSE(child->kill());
  }
  // Reaped: the pid no longer names any process of ours, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Pipes, WritingToAGoneReaderIsAnErrorNotADeath) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const std::vector<std::uint8_t> data(100, 7);
  auto written = write_all(fds[1], data);
  ::close(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error(), EPIPE);
  // A write to a pipe without a reader raises SIGPIPE, which by default ends the process. Had it
  // merely been blocked, it would still be pending here.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Pipes, ReadStopsAtTheLimit) {
  auto child = Child::spawn(shell("printf '0123456789abc'"));
  ASSERT_TRUE(child);
  // Thirteen bytes against a limit of ten must give an error, not a shortened result. Exactly ten
  // still fit, so the limit is inclusive.
  auto out = read_to_end(child->stdout_pipe().get(), 10);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ProcessError::Kind::OutputTooLarge);
  auto exact = Child::spawn(shell("printf '0123456789'"));
  ASSERT_TRUE(exact);
  auto fits = read_to_end(exact->stdout_pipe().get(), 10);
  ASSERT_TRUE(fits);
  EXPECT_EQ(text_of(*fits), "0123456789");
}

}  // namespace
}  // namespace qen::platform
