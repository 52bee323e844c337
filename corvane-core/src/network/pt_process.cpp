// Supervising the bridge program.
//
// The program's standard output is read by a plain thread of its own, not by a
// task: the start that waits for the method list blocks its thread anyway, and
// after the start the output still has to be drained so the program never
// stalls on a full pipe.
#include "corvane/network/pt_process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane/log.hpp"
#include "corvane/network/address.hpp"
#include "corvane/text.hpp"
#include "network/lossy_text.hpp"
#include "network/pt_output.hpp"
#include "platform/process.hpp"
#include "network/network_log.hpp"

namespace corvane::network {

using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kKeptLine = 4096;
constexpr auto kStopGrace = 2s;
constexpr auto kExitPoll = 50ms;

void send_line(LineChannel& channel, const std::string& kept) {
  std::string_view text = kept;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  channel.send(utf8_lossy(text));
}

}  // namespace

void read_bridge_output(qen::platform::UniqueFd out, std::shared_ptr<LineChannel> channel) {
  pthread_setname_np(pthread_self(), "qen-pt-stdout");
  std::vector<char> buffer(kReadBuffer);
  std::string line;
  bool in_line = false;
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      in_line = true;
      if (c == '\n') {
        send_line(*channel, line);
        line.clear();
        in_line = false;
      } else if (line.size() < kKeptLine) {
        line += c;
      }
    }
  }
  if (in_line) send_line(*channel, line);
  out.reset();
  channel->close();
}

namespace {

struct RunningBridgeProgram {
  qen::platform::Child child;
  qen::platform::UniqueFd input;
  std::thread reader;
  std::filesystem::path program;
  BridgeMethods methods;
};

void stop_running_program(std::unique_ptr<RunningBridgeProgram> running) {
  if (!running) return;
  running->input.reset();  // the program exits when its input ends
  auto exited = running->child.wait_for(kStopGrace, kExitPoll);
  if (!exited || !*exited) (void)running->child.kill();
  if (running->reader.joinable()) running->reader.join();
}

// Process-wide, and never destroyed: at exit the program's input simply closes
// with our process and it ends by itself.
struct Supervisor {
  std::mutex mutex;
  std::unique_ptr<RunningBridgeProgram> running;
  std::atomic<bool> stop_requested{false};
  std::atomic<std::int64_t> answer_limit_ms{20000};

  std::mutex registry_mutex;
  std::function<bool()> any_registered;
};

Supervisor& supervisor() {
  static Supervisor* s = new Supervisor;
  return *s;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "a.b.c.d:port" or "[v6]:port" on this device.
std::optional<tcp::endpoint> local_socket_address(std::string_view text) {
  const auto endpoint = parse_address_port(text);
  if (!endpoint) return std::nullopt;
  const asio::ip::address address = endpoint->address();
  const bool here = address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127
                                    : address.to_v6() == asio::ip::address_v6::loopback();
  if (!here) return std::nullopt;
  return endpoint;
}

std::vector<std::string> program_environment(const std::filesystem::path& state_folder,
                                             std::span<const std::string_view> transports) {
  std::vector<std::string> env;
  // The temporary folders are all the program may learn of ours.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::string list;
  for (auto t : transports) {
    if (!list.empty()) list += ',';
    list += t;
  }
  env.push_back("TOR_PT_MANAGED_TRANSPORT_VER=1");
  env.push_back("TOR_PT_CLIENT_TRANSPORTS=" + list);
  env.push_back("TOR_PT_STATE_LOCATION=" + state_folder.string());
  env.push_back("TOR_PT_EXIT_ON_STDIN_CLOSE=1");
  return env;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

// Reads the method list; answers the methods, or the failure text.
std::expected<BridgeMethods, std::string> read_method_list(LineChannel& channel, std::vector<std::string>& problems) {
  const std::int64_t limit_ms = supervisor().answer_limit_ms.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  BridgeMethods methods;
  for (;;) {
    std::string line;
    const auto status = channel.receive(deadline, line);
    if (status == LineChannel::Status::closed) return std::unexpected(std::string("bridge program exited during start-up"));
    if (status == LineChannel::Status::timed_out) {
      return std::unexpected(fmt::format("bridge program did not answer within {} s", limit_ms / 1000));
    }
    const auto words = words_of(line);
    if (words.empty()) continue;
    const std::string_view first = words[0];
    if (first == "VERSION") {
      const std::string_view version = words.size() > 1 ? words[1] : std::string_view();
      if (version != "1") return std::unexpected(fmt::format("bridge program speaks protocol version {}", version));
    } else if (first == "ENV-ERROR" || first == "VERSION-ERROR") {
      return std::unexpected(fmt::format("bridge program refused: {}", trim(line)));
    } else if (first == "CMETHOD") {
      if (words.size() < 4) {
        problems.emplace_back("malformed CMETHOD");
        continue;
      }
      const auto address = local_socket_address(words[3]);
      if (!ascii_iequals(words[2], "socks5") || !address) {
        problems.push_back(fmt::format("{}: not SOCKS5 on this device", words[1]));
        continue;
      }
      methods[std::string(words[1])] = *address;
    } else if (first == "CMETHOD-ERROR") {
      problems.emplace_back(words.size() > 1 ? words[1] : "?");
    } else if (first == "CMETHODS" && words.size() > 1 && words[1] == "DONE") {
      return methods;
    }
  }
}

std::filesystem::path bridge_state_folder(const std::filesystem::path& tor_folder) {
  return tor_folder / "pt_state" / "qen-pt";
}

void set_bridge_clients_registered(std::function<bool()> any_registered) {
  Supervisor& s = supervisor();
  std::lock_guard lock(s.registry_mutex);
  s.any_registered = std::move(any_registered);
}

void set_bridge_program_answer_limit(std::chrono::milliseconds limit) { supervisor().answer_limit_ms.store(limit.count()); }

std::optional<pid_t> running_bridge_program() {
  Supervisor& s = supervisor();
  std::lock_guard lock(s.mutex);
  if (!s.running) return std::nullopt;
  return s.running->child.pid();
}

std::expected<BridgeMethods, std::string> start_bridge_program(const std::filesystem::path& program,
                                                               const std::filesystem::path& state_folder,
                                                               std::span<const std::string_view> transports) {
  Supervisor& s = supervisor();
  auto& log = tor_client_log();
  std::lock_guard lock(s.mutex);

  if (s.running) {
    auto status = s.running->child.try_wait();
    const bool runs = status && !*status;
    if (runs && s.running->program == program) return s.running->methods;
    if (!runs) log.warn("tor: the bridge program had exited — starting it again");
    stop_running_program(std::move(s.running));
  }
  s.stop_requested.store(false);

  std::error_code ec;
  std::filesystem::create_directories(state_folder, ec);
  if (ec) return std::unexpected("bridge program state folder: " + ec.message());

  qen::platform::SpawnOptions options;
  options.program = program;
  options.env = program_environment(state_folder, transports);
  options.stdin_mode = qen::platform::StdioMode::Pipe;
  options.stdout_mode = qen::platform::StdioMode::Pipe;
  options.stderr_mode = qen::platform::StdioMode::Null;
  auto spawned = qen::platform::Child::spawn(options);
  if (!spawned) {
    return std::unexpected("cannot start the bridge program: " + std::generic_category().message(spawned.error().error()));
  }
  auto running = std::make_unique<RunningBridgeProgram>(RunningBridgeProgram{std::move(*spawned), {}, {}, program, {}});
  running->input = std::move(running->child.stdin_pipe());
  if (!running->child.stdout_pipe()) {
    (void)running->child.kill();
    return std::unexpected(std::string("bridge program has no output"));
  }

  auto channel = std::make_shared<LineChannel>();
  try {
    running->reader = std::thread(read_bridge_output, std::move(running->child.stdout_pipe()), channel);
  } catch (const std::system_error& e) {
    stop_running_program(std::move(running));
    return std::unexpected(std::string("bridge program reader: ") + e.what());
  }

  std::vector<std::string> problems;
  auto methods = read_method_list(*channel, problems);
  channel->drop_receiver();  // later output is read and thrown away
  if (!methods) {
    stop_running_program(std::move(running));
    return std::unexpected(std::move(methods.error()));
  }
  if (methods->empty()) {
    stop_running_program(std::move(running));
    return std::unexpected(std::string("bridge program offers no transport"));
  }
  if (!problems.empty()) log.warn("tor: bridge program could not start: {}", joined(problems));
  std::vector<std::string> names;
  for (const auto& [name, address] : *methods) names.push_back(name);
  log.info("tor: bridge program started ({})", joined(names));

  if (s.stop_requested.exchange(false)) {
    stop_running_program(std::move(running));
    return std::unexpected(std::string("Tor was shut down while the bridge program started"));
  }
  running->methods = *methods;
  s.running = std::move(running);
  return std::move(*methods);
}

void stop_bridge_program() {
  Supervisor& s = supervisor();
  {
    std::lock_guard lock(s.registry_mutex);
    if (s.any_registered && s.any_registered()) return;
  }
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    s.stop_requested.store(true);
    return;
  }
  std::unique_ptr<RunningBridgeProgram> running = std::move(s.running);
  lock.unlock();
  // The caller never waits for the program's grace period.
  if (running) std::thread(stop_running_program, std::move(running)).detach();
}

}  // namespace corvane::network
