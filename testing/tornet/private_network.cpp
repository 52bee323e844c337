/*
 * Runs the network script as a child process and turns its output, and the files it leaves in the
 * network's folder, into an object the holder can query and stop. Starting waits for the ready
 * line, then gives both output pipes to a drain thread, which owns and closes them, and only then
 * reads the description files. Stopping closes the script's input, waits for its end, joins the
 * drain thread and checks the script's list of process ids. An id counts only together with its
 * start time.
 */
#include "tornet/private_network.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace qen::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Room for the script's own limits to speak first.
constexpr auto kReadyGrace = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::milliseconds(30'000);

// Splits at the first '=', so a value may hold more of them: "PINS=a=b" gives "a=b". Lines without
// one are skipped, a later line replaces an earlier one of the same name, and an unreadable file
// gives an empty map.
std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A list and not a map, because order matters to nobody but repeats do: a tor option such as
// DirAuthority may stand on several lines, and each must be kept.
std::vector<std::pair<std::string, std::string>> read_options(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

// Reads what the script writes until it says "ready", ends, or time runs out.
struct ReadyWait {
  bool ready = false;
  std::string account;  // its standard error, for a failure's text
};

// Ends on the ready line, at the deadline, on a failed poll, or when both pipes have ended; only
// the first sets ready.
ReadyWait wait_ready(int out_fd, int err_fd, Clock::time_point deadline) {
  ReadyWait wait;
  std::string out;
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  int open = 2;
  while (open > 0 && !wait.ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      wait.account += "\n(no word from the network script in time)";
      break;
    }
    // Sleeps for a second at most, which also keeps the remaining time within poll's int.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::array<char, 4096> buf{};
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got <= 0) {
        // poll skips negative descriptors, so an ended pipe no longer wakes the loop. Only this
        // copy is changed; the pipe itself is closed later by the drain thread.
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? out : wait.account).append(buf.data(), static_cast<std::size_t>(got));
    }
    // Searches all output so far, since one read may end in "rea" and the next begin with "dy".
    wait.ready = out.find("ready\n") != std::string::npos;
  }
  return wait;
}

}  // namespace

std::expected<NetworkDescription, std::string> read_network_description(const fs::path& folder) {
  // Looking up a missing name yields an empty string, so an absent file, an absent name and an
  // empty value are all refused by the one check below.
  auto env = read_env(folder / "network.env");
  NetworkDescription d{env["ONION"], env["BRIDGE"], env["PINS"], read_options(folder / "client.torrc")};
  if (d.onion.empty() || d.bridge_line.empty() || d.pins.empty() || d.client_options.empty())
    return std::unexpected("the private Tor network's description in " + folder.string() + " is incomplete");
  return d;
}

std::string process_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program's name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last ") ".
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string state, field;
  if (!(fields >> state) || state == "Z" || state == "X") return {};
  // The state just read is field 3; nineteen more reads go from field 4 to field 22.
  for (int i = 1; i < 20 && fields >> field; ++i) {
  }
  return field;
}

fs::path make_temp_folder(const std::string& prefix) {
  // mkdtemp writes the chosen name over the X's, so it needs a string it may change. An empty path
  // means failure.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::expected<std::unique_ptr<PrivateNetwork>, std::string> PrivateNetwork::start(
    const PrivateNetworkOptions& options) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<PrivateNetwork> net(new PrivateNetwork);
  net->folder_ = options.folder;
  qen::platform::SpawnOptions spawn;
  spawn.program = "/bin/bash";
  spawn.args = {QEN_TORNET_SCRIPT,
                "up",
                options.folder.string(),
                "--double",
                options.server_double.string(),
                "--ready-limit",
                std::to_string(options.ready_limit.count())};
  spawn.env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + options.folder.string(), "LC_ALL=C"};
  const auto began = Clock::now();
  auto child = qen::platform::Child::spawn(spawn);
  if (!child) return std::unexpected("the network script could not be started: " + child.error().text());
  net->script_.emplace(std::move(*child));

  const int out_fd = net->script_->stdout_pipe().release();
  const int err_fd = net->script_->stderr_pipe().release();
  // With the default limit of 240 s this waits up to 300 s from the start.
  ReadyWait wait = wait_ready(out_fd, err_fd, began + options.ready_limit + kReadyGrace);
  net->ready_after_ = Clock::now() - began;
  // The script keeps talking on its way down; someone must keep reading.
  net->drain_ = std::thread([out_fd, err_fd] {
    std::array<char, 4096> buf{};
    for (int fd : {err_fd, out_fd}) {
      ssize_t got;
      while ((got = ::read(fd, buf.data(), buf.size())) > 0 || (got < 0 && errno == EINTR)) {
        // Only standard error is passed on to ours; standard output is read and dropped.
        if (fd == err_fd && got > 0) std::fwrite(buf.data(), 1, static_cast<std::size_t>(got), stderr);
      }
      ::close(fd);
    }
  });
  if (!wait.ready) {
    net->stop();
    return std::unexpected("the private Tor network did not come up:\n" + wait.account);
  }

  auto description = read_network_description(options.folder);
  if (!description) {
    net->stop();
    return std::unexpected(description.error());
  }
  net->onion_ = std::move(description->onion);
  net->bridge_line_ = std::move(description->bridge_line);
  net->pins_ = std::move(description->pins);
  net->client_options_ = std::move(description->client_options);
  return net;
}

PrivateNetwork::~PrivateNetwork() { stop(); }

// May be called again, as the destructor does: the script and thread are then gone, and only the
// list of running programs is read anew.
std::vector<pid_t> PrivateNetwork::stop() {
  if (script_) {
    // Must come before the wait, because the closed input is what tells the script to stop.
    script_->stdin_pipe().reset();
    auto ended = script_->wait_for(kStopLimit, std::chrono::milliseconds(50));
    if (!ended || !*ended) (void)script_->kill();
    script_.reset();
  }
  if (drain_.joinable()) drain_.join();
  return running_programs();
}

std::vector<pid_t> PrivateNetwork::running_programs() const {
  std::vector<pid_t> out;
  std::ifstream in(folder_ / "pids");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    pid_t pid = 0;
    std::string name, began;
    // For a line "4321 tor 98765", process 4321 counts only while its start time is 98765. An
    // ended process gives an empty time, which matches no recorded one.
    if (fields >> pid >> name >> began && pid > 0 && began != "0" && process_start_time(pid) == began) out.push_back(pid);
  }
  return out;
}

}  // namespace qen::testing
