// The private Tor network of tornet.sh, held by a test or a benchmark: started
// in a folder of its own, read once it is ready, and stopped when the holder
// lets it go.
//
// The script stays in the foreground for as long as it keeps the network, and
// its standard input is a pipe from us: when we close it (or die) the script
// stops every program it started. Test code only.
//
// Concurrency: one owner thread.
#pragma once

#include "platform/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qen::testing {

struct PrivateNetworkOptions {
  // Made if missing; must be empty. Everything of the network lives in it.
  std::filesystem::path folder;
  // The program that the onion service stands in front of.
  std::filesystem::path server_double;
  std::chrono::seconds ready_limit{240};
};

class PrivateNetwork {
 public:
  // Builds the network and waits until clients can use it; on failure the
  // error carries the script's own account, with the end of each log.
  static std::expected<std::unique_ptr<PrivateNetwork>, std::string> start(const PrivateNetworkOptions& options);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Stops the network and waits for the script to end (killing it after
  // 30 s); answers the ids of the programs it had started that still run.
  std::vector<pid_t> stop();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  // The onion service's name, without ".onion".
  const std::string& onion() const noexcept { return onion_; }
  // An obfs4 bridge line for the bridge relay, without the "Bridge" word.
  const std::string& bridge_line() const noexcept { return bridge_line_; }
  // The link pins of the double behind the onion service.
  const std::string& pins() const noexcept { return pins_; }
  // What a client of this network needs: TestingTorNetwork and the authorities.
  const std::vector<std::pair<std::string, std::string>>& client_options() const noexcept { return client_options_; }
  // From the script's start until it said the network was ready.
  std::chrono::steady_clock::duration ready_after() const noexcept { return ready_after_; }
  // The programs the script started that still run (the script's own record).
  std::vector<pid_t> running_programs() const;

 private:
  PrivateNetwork() = default;

  std::filesystem::path folder_;
  std::optional<qen::platform::Child> script_;
  std::thread drain_;
  std::string onion_, bridge_line_, pins_;
  std::vector<std::pair<std::string, std::string>> client_options_;
  std::chrono::steady_clock::duration ready_after_{};
};

// What the script wrote down for clients of a network that is ready.
struct NetworkDescription {
  // The onion service's name, without ".onion".
  std::string onion;
  // An obfs4 bridge line for the bridge relay, without the "Bridge" word.
  std::string bridge_line;
  // The link pins of the double behind the onion service.
  std::string pins;
  // What a client of this network needs: TestingTorNetwork and the authorities.
  std::vector<std::pair<std::string, std::string>> client_options;
};

// Read from the network's folder; refused when any part is missing.
std::expected<NetworkDescription, std::string> read_network_description(const std::filesystem::path& folder);

// A fresh folder under the temporary folder, made private.
std::filesystem::path make_temp_folder(const std::string& prefix);

// When a running process began (field 22 of /proc/<pid>/stat): with the id it
// names one process for good, since ids are reused. Empty once it has ended
// (a zombie counts as ended).
std::string process_start_time(pid_t pid);

}  // namespace qen::testing
