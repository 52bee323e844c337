// The Tor folder of a profile around the connect attempts: its layout, its
// preparation before an attempt (earlier client folders removed once per
// process, the saved state cleaned up after failed attempts, damaged state
// files removed), and the per-process bootstrap record of each Tor folder
// that decides those clean-ups.
//
// Layout: `cache` and `state` of the direct client (the tor program's own
// state files lie in `state` itself), `cache-<route>-<n>` and
// `state-<route>-<n>` of bridge client n, `cache-directcheck` of the second
// direct try, `dirseed` (and its temporary copies `dirseed.tmp-<pid>`),
// `pt_state` and `connect.json`.
//
// Concurrency: any thread. The record table and the set of folders already
// swept each sit behind a process-wide mutex held only for a look-up or an
// update; the disk work runs outside it and blocks, so call
// `prepare_tor_folder` off the scheduler's threads (spawn_blocking).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/network/censorship.hpp"

namespace corvane::network {

// The folder's path text without trailing "/" or "\"; it keys the tables.
std::string tor_folder_key(const std::filesystem::path& tor_folder);

// The tor program keeps its whole saved state (guards and circuit-build
// timing estimates alike) in one text file of keyword lines, `state`, in its
// state folder.
inline constexpr std::string_view kSavedStateFile = "state";

struct FolderBootstrapRecord {
  std::uint32_t attempts_running = 0;
  std::uint32_t clients_alive = 0;
  std::uint32_t failed_attempts = 0;
  std::uint32_t state_access_failures = 0;
  bool cleaned = false;
  bool state_unusable = false;
  bool wiped = false;
  bool operator==(const FolderBootstrapRecord&) const = default;
};

// A copy of the folder's record (all zero before its first use).
FolderBootstrapRecord folder_bootstrap_record(const std::filesystem::path& tor_folder);

class ClientAlive;

// Held by an attempt that prepared the folder; dropped without a success, it
// counts a failed attempt.
class AttemptHandle {
 public:
  AttemptHandle() = default;
  explicit AttemptHandle(std::string key) : key_(std::move(key)) {}
  AttemptHandle(AttemptHandle&& other) noexcept;
  AttemptHandle& operator=(AttemptHandle&& other) noexcept;
  ~AttemptHandle();
  const std::string& key() const noexcept { return key_; }

 private:
  friend ClientAlive note_attempt_success(AttemptHandle attempt);
  void release() noexcept;
  std::string key_;
  bool succeeded_ = false;
};

// Held with a connected client (inside its `ConnectedClient`): the folder
// counts the client alive until this is dropped.
class ClientAlive {
 public:
  ClientAlive() = default;
  explicit ClientAlive(std::string key) : key_(std::move(key)) {}
  ClientAlive(ClientAlive&& other) noexcept;
  ClientAlive& operator=(ClientAlive&& other) noexcept;
  ~ClientAlive();

 private:
  void release() noexcept;
  std::string key_;
};

struct PreparedFolder {
  AttemptHandle attempt;
  // No other attempt on this folder runs and no connected client of it is held.
  bool sole_user = false;
};

PreparedFolder prepare_tor_folder(const std::filesystem::path& tor_folder);

// Removes every saved-state file of `state_folder`.
void remove_saved_state_files(const std::filesystem::path& state_folder);

enum class StateFailure : std::uint8_t { Access, Corrupted };
void record_state_failure(const AttemptHandle& attempt, StateFailure failure);

ClientAlive note_attempt_success(AttemptHandle attempt);

struct ClientFolders {
  std::filesystem::path cache;
  std::filesystem::path state;
};
ClientFolders client_folders(const std::filesystem::path& tor_folder, Route route, std::uint64_t number);

}  // namespace corvane::network
