// The bridge program supervisor against the stand-in program and against the
// real bridge program, obfs4proxy.
#include "corvane/network/pt_process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include "corvane/log.hpp"
#include "corvane/network/censorship.hpp"
#include "qen/testing/fake_bridge_program.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using qen::testing::fake_bridge_program_path;
using qen::testing::fake_output;
using qen::testing::write_fake_script;

constexpr std::string_view kRealProgram = "/usr/bin/obfs4proxy";

// Polls every 5 ms until the condition holds or the limit has passed. The condition is tested
// before the clock, so it is tried at least once and a late success still counts. Callers decide
// whether a false result is a failure.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Signal 0 sends nothing and only asks whether the process exists. A child that has ended but was
// not yet reaped still exists, so this turns true only after the supervisor has reaped it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Ended and waitable by us, its parent, without reaping it here.
bool process_ended(pid_t pid) {
  // With WNOHANG the call also returns 0 when the child is still running. The zeroed structure
  // tells the cases apart: the pid is filled in only if there is an ended child to report.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
    // string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "qen-pt-XXXXXX").string();
    tor_folder = ::mkdtemp(pattern.data());
    state = bridge_state_folder(tor_folder);
    // The answer limit and the log filter are set through free functions and outlast the fixture,
    // so the destructor sets both again for the tests that follow.
    set_bridge_program_answer_limit(5s);
    log::set_filter(log::Filter::parse("corvane_core::network::tor_client=debug"));
  }
  ~SupervisorTest() override {
    // The callback goes first, because one that still reports registered clients would make the
    // stop below leave the program running. The pid is read before the stop, since afterwards no
    // program counts as running.
    set_bridge_clients_registered(nullptr);
    const auto pid = running_bridge_program();
    stop_bridge_program();
    if (pid) eventually([&] { return process_gone(*pid); });
    set_bridge_program_answer_limit(20s);
    log::set_filter(log::Filter::parse(log::Filter::kDefault));
    // The folder is removed last, once the program that uses it has had time to go. The error code
    // keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(tor_folder, ec);
  }

  std::expected<BridgeMethods, std::string> start_fake(const std::vector<std::string>& script) {
    write_fake_script(state, script);
    return start_bridge_program(fake_bridge_program_path(), state, runnable_transports());
  }

  std::filesystem::path tor_folder;
  std::filesystem::path state;
  log::ScopedCapture capture;
};

TEST_F(SupervisorTest, StartsWithOnlyTheManagedEnvironmentAndReadsTheMethods) {
  auto methods = start_fake({"say VERSION 1", "say CMETHOD obfs4 socks5 {socks}", "say CMETHOD meek_lite socks5 {socks}",
                             "say CMETHOD-ERROR webtunnel no such transport is supported", "say CMETHODS DONE"});
  ASSERT_TRUE(methods) << methods.error();
  ASSERT_EQ(methods->size(), 2u);
  EXPECT_EQ(methods->at("obfs4").address().to_string(), "127.0.0.1");
  EXPECT_TRUE(capture.contains("tor: bridge program could not start: webtunnel"));
  // The names are listed in sorted order, not in the order the program announced them.
  EXPECT_TRUE(capture.contains("tor: bridge program started (meek_lite, obfs4)"));
  EXPECT_EQ(state, tor_folder / "pt_state" / "qen-pt");

  std::vector<std::string> env = fake_output(state, "env");
  // These three depend on the machine the test runs on, so they are dropped. Anything else the
  // program got beyond the expected list makes the comparison fail, which is how an inherited
  // variable would show.
  std::erase_if(env, [](const std::string& v) { return v.starts_with("TMPDIR=") || v.starts_with("TEMP=") || v.starts_with("TMP="); });
  // Sorting makes the comparison independent of the order of the environment. The expected list is
  // in byte order, where capitals come before the lower-case argv1.
  std::sort(env.begin(), env.end());
  const std::vector<std::string> expected = {
      "TOR_PT_CLIENT_TRANSPORTS=obfs4,meek_lite,webtunnel", "TOR_PT_EXIT_ON_STDIN_CLOSE=1",
      "TOR_PT_MANAGED_TRANSPORT_VER=1",                     "TOR_PT_STATE_LOCATION=" + state.string(),
      "argv1=",
  };
  EXPECT_EQ(env, expected);

  // A second start finds it running from the same path: nothing new starts.
  const auto pid = running_bridge_program();
  ASSERT_TRUE(pid);
  auto again = start_bridge_program(fake_bridge_program_path(), state, runnable_transports());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *methods);
  EXPECT_EQ(running_bridge_program(), pid);
}

TEST_F(SupervisorTest, MethodListOutcomes) {
  // Longer than the 4096 bytes kept of one line. The prefix "CMETHOD-ERROR " takes 14 of them, so
  // 4082 letters are left in the warning.
  const std::string long_word(10000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string error;                     // empty: the start works
    std::vector<std::string> names = {};   // the methods then
    std::string warning = {};
  };
  // In "some usable" one unusable line does not spoil the rest. An address off this device, a
  // SOCKS4 method and a line without its fields are each named in the warning, and an error line
  // without a name shows as a question mark. SOCKS5 in capitals is accepted, and a CMETHODS line
  // other than DONE does not end the list.
  const std::vector<Case> cases = {
      {"version 2", {"say VERSION 2"}, "bridge program speaks protocol version 2"},
      {"version missing", {"say VERSION"}, "bridge program speaks protocol version "},
      {"environment refused", {"say   ENV-ERROR no state here  "}, "bridge program refused: ENV-ERROR no state here"},
      {"version refused", {"say VERSION-ERROR no-version"}, "bridge program refused: VERSION-ERROR no-version"},
      {"nothing offered", {"say VERSION 1", "say CMETHOD-ERROR obfs4 broken", "say CMETHODS DONE"},
       "bridge program offers no transport"},
      {"gone early", {"say VERSION 1", "exit"}, "bridge program exited during start-up"},
      {"some usable",
       {"say VERSION 1", "say CMETHOD obfs4 socks5 192.0.2.1:1080", "say CMETHOD meek_lite socks5 {socks}",
        "say CMETHOD webtunnel SOCKS5 {socks}", "say CMETHOD snowflake", "say CMETHOD x socks4 {socks}",
        "say CMETHOD-ERROR", "say CMETHODS NOT-YET", "say CMETHODS DONE"},
       "",
       {"meek_lite", "webtunnel"},
       "tor: bridge program could not start: obfs4: not SOCKS5 on this device, malformed CMETHOD, x: not SOCKS5 on "
       "this device, ?"},
      {"a long line is cut and the next one read",
       {"say CMETHOD-ERROR " + long_word, "say CMETHOD obfs4 socks5 {socks}", "say CMETHODS DONE"},
       "",
       {"obfs4"},
       "tor: bridge program could not start: " + std::string(4096 - std::string_view("CMETHOD-ERROR ").size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a warning logged for an earlier case could satisfy the check for this one.
    capture.clear();
    auto methods = start_fake(c.script);
    if (!c.error.empty()) {
      ASSERT_FALSE(methods);
      EXPECT_EQ(methods.error(), c.error);
      EXPECT_FALSE(running_bridge_program());  // stopped before the error came back
      continue;
    }
    ASSERT_TRUE(methods) << methods.error();
    std::vector<std::string> names;
    for (const auto& [name, address] : *methods) names.push_back(name);
    EXPECT_EQ(names, c.names);
    const auto lines = capture.lines();
    // The warning must be there and must not be followed by another x, so a long line cut one byte
    // too late, with 4083 letters, fails as well.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.warning) != std::string::npos && l.find(c.warning + "x") == std::string::npos;
    })) << c.warning.substr(0, 80);
    const auto pid = running_bridge_program();
    // A program left running would be found by the next start under the same path, which would
    // return these methods again and never read the next script.
    stop_bridge_program();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
  }
}

TEST_F(SupervisorTest, StartFailures) {
  auto missing = start_bridge_program(tor_folder / "no-such-program", state, runnable_transports());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start the bridge program: No such file or directory");

  // A regular file stands where a parent folder is needed, so the state folder cannot be made. The
  // rest of the message is the system's text, so only its beginning is checked.
  std::ofstream(tor_folder / "file") << "x";
  auto no_folder = start_bridge_program(fake_bridge_program_path(), tor_folder / "file" / "qen-pt", runnable_transports());
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("bridge program state folder: ")) << no_folder.error();
}

TEST_F(SupervisorTest, SilentProgramTimesOutAndIsKilledAfterItsGrace) {
  set_bridge_program_answer_limit(1s);
  const auto started = std::chrono::steady_clock::now();
  // The program says nothing and outlives the closing of its input, so the start returns after 1 s
  // of waiting plus 2 s of grace. Only the lower bound of 3 s is checked, as a loaded machine may
  // take longer.
  auto methods = start_fake({"keep-running", "sleep 60000"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(methods);
  EXPECT_EQ(methods.error(), "bridge program did not answer within 1 s");
  EXPECT_GE(took, 3s);  // the answer limit, then the 2 s grace before the kill
  EXPECT_FALSE(running_bridge_program());
}

TEST_F(SupervisorTest, ProgramKilledFromOutsideIsStartedAgain) {
  const std::vector<std::string> script = {"say VERSION 1", "say CMETHOD obfs4 socks5 {socks}", "say CMETHODS DONE"};
  auto first = start_fake(script);
  ASSERT_TRUE(first) << first.error();
  const auto pid = running_bridge_program();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Starting again before the process has ended could find it still running and return the old
  // methods. Waiting for it to be gone would not work here, since it stays a zombie until the
  // supervisor reaps it.
  ASSERT_TRUE(eventually([&] { return process_ended(*pid); }));
  auto second = start_fake(script);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(capture.contains("tor: the bridge program had exited — starting it again"));
  EXPECT_NE(running_bridge_program(), pid);
  // The new program listens at another address, so the methods must be read anew and not carried
  // over from the first start.
  EXPECT_NE(second->at("obfs4"), first->at("obfs4"));
}

TEST_F(SupervisorTest, StopWaitsForTheLastBridgeClient) {
  auto methods = start_fake({"say VERSION 1", "say CMETHOD obfs4 socks5 {socks}", "say CMETHODS DONE"});
  ASSERT_TRUE(methods) << methods.error();
  const auto pid = running_bridge_program();
  ASSERT_TRUE(pid);

  // As long as the callback reports a registered client, a stop request leaves the program alone.
  // The 100 ms pause gives a wrongful stop time to show.
  set_bridge_clients_registered([] { return true; });
  stop_bridge_program();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running_bridge_program(), pid);
  EXPECT_FALSE(process_gone(*pid));

  // Changing the answer stops nothing by itself; the stop has to be asked for again. The 1900 ms
  // limit below lies under the 2 s grace, so an exit within it came from the closed input and not
  // from a kill.
  set_bridge_clients_registered([] { return false; });
  const auto asked = std::chrono::steady_clock::now();
  stop_bridge_program();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);  // the caller never waits for the program
  EXPECT_FALSE(running_bridge_program());
  // Closing its input is enough: it is gone well within the grace period.
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }, 1900ms));
}

TEST_F(SupervisorTest, StopDuringStartEndsThatStart) {
  // The script is silent for its first 800 ms, so the stop at 300 ms meets a start that is still
  // waiting for its first line.
  write_fake_script(state, {"sleep 800", "say VERSION 1", "say CMETHOD obfs4 socks5 {socks}", "say CMETHODS DONE"});
  // The launch policy is needed: a deferred call would not begin until get(), long after the stop,
  // and would simply succeed.
  auto start = std::async(std::launch::async,
                          [&] { return start_bridge_program(fake_bridge_program_path(), state, runnable_transports()); });
  std::this_thread::sleep_for(300ms);
  stop_bridge_program();  // the start holds the lock: it is asked to stop instead
  auto methods = start.get();
  ASSERT_FALSE(methods);
  EXPECT_EQ(methods.error(), "Tor was shut down while the bridge program started");
  EXPECT_FALSE(running_bridge_program());
}

TEST_F(SupervisorTest, RealBridgeProgramOffersItsTransportsAndExitsWhenInputCloses) {
  // The program is optional on a test machine, so its absence skips the test and does not fail it.
  if (::access(std::string(kRealProgram).c_str(), X_OK) != 0) GTEST_SKIP() << "no obfs4proxy";
  auto methods = start_bridge_program(std::filesystem::path(kRealProgram), state, runnable_transports());
  ASSERT_TRUE(methods) << methods.error();
  ASSERT_TRUE(methods->contains("obfs4"));
  ASSERT_TRUE(methods->contains("meek_lite"));
  EXPECT_FALSE(methods->contains("webtunnel"));  // this version has none: a failing transport
  EXPECT_TRUE(capture.contains("tor: bridge program could not start: webtunnel"));
  EXPECT_TRUE(capture.contains("tor: bridge program started (meek_lite, obfs4)"));

  // Its ports are SOCKS5 servers that ask for user/password authentication.
  const auto obfs4 = methods->at("obfs4");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The endpoint gives port and address in host byte order, while the socket structure wants
  // network order.
  a.sin_port = htons(obfs4.port());
  a.sin_addr.s_addr = htonl(obfs4.address().to_v4().to_uint());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Version 5, one method offered, and that method is number 2, user and password. A server that
  // accepts it answers with the version and the same method number.
  const std::uint8_t hello[3] = {5, 1, 2};
  // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would end the
  // whole test program.
  ASSERT_EQ(::send(fd, hello, 3, MSG_NOSIGNAL), 3);
  std::uint8_t answer[2] = {};
  // The two bytes may arrive apart, so the call waits for both.
  EXPECT_EQ(::recv(fd, answer, 2, MSG_WAITALL), 2);
  EXPECT_EQ(answer[0], 5);
  EXPECT_EQ(answer[1], 2);
  ::close(fd);

  const auto pid = running_bridge_program();
  ASSERT_TRUE(pid);
  stop_bridge_program();
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }, 1900ms));
}

}  // namespace
}  // namespace corvane::network
