#include "corvane/network/tor_folder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A guard is kept for about this long; saved state older than that is not
// worth keeping.
constexpr auto kGuardLifetime = std::chrono::hours(24 * 120);

struct RecordTable {
  std::mutex mutex;
  std::map<std::string, FolderBootstrapRecord, std::less<>> records;
  std::set<std::string, std::less<>> swept;
};

RecordTable& table() {
  static RecordTable t;
  return t;
}

enum class GuardsState { Missing, Old, Present };
enum class Cleanup { None, Partial, Full };

std::optional<std::uint64_t> mtime_ms(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

GuardsState guards_state(const fs::path& state_folder) {
  const fs::path file = state_folder / kSavedStateFile;
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return GuardsState::Missing;
  auto written = mtime_ms(file);
  if (!written) return GuardsState::Present;
  const std::uint64_t now = now_ms();
  if (*written < now && now - *written > static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::milliseconds>(kGuardLifetime).count()))
    return GuardsState::Old;
  return GuardsState::Present;
}

std::string age_text(const fs::path& state_folder) {
  std::error_code ec;
  fs::directory_iterator it(state_folder, ec);
  if (ec) return "unknown";
  std::optional<std::uint64_t> newest;
  for (const auto& entry : it) {
    if (auto t = mtime_ms(entry.path())) newest = std::max(newest.value_or(0), *t);
  }
  const std::uint64_t now = now_ms();
  if (!newest || *newest > now) return "unknown";
  return fmt::format("{} h", (now - *newest) / 3'600'000);
}

void sweep_earlier_client_folders(const fs::path& tor_folder) {
  std::error_code ec;
  fs::directory_iterator it(tor_folder, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with("cache-") || name.starts_with("state-") || name.starts_with("dirseed.tmp-"))
      doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) network_log().warn("tor: could not remove an earlier bridge folder: {}", rm.message());
  }
}

void remove_logged(const fs::path& p, std::string_view what) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    network_log().warn("tor: could not clear the Tor {}: {}", what, ec.message());
}

// The circuit-build timing estimates are lines of the saved state; the
// guards beside them are kept.
bool is_timing_line(std::string_view line) {
  return line.starts_with("CircuitBuildAbandonedCount") || line.starts_with("CircuitBuildTimeBin") ||
         line.starts_with("TotalBuildTimes");
}

void remove_circuit_timeouts(const fs::path& state_folder) {
  const fs::path file = state_folder / kSavedStateFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;  // nothing saved yet
  std::string kept;
  std::string line;
  bool changed = false;
  while (std::getline(in, line)) {
    if (is_timing_line(line)) {
      changed = true;
      continue;
    }
    kept += line;
    kept += '\n';
  }
  in.close();
  if (!changed) return;
  const fs::path tmp = state_folder / "state.qen-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kept;
    if (!out.flush()) {
      network_log().warn("tor: could not clear the Tor circuit timeouts: {}", "the saved state cannot be written");
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    network_log().warn("tor: could not clear the Tor circuit timeouts: {}", ec.message());
  }
}

void clear_tor_state(const fs::path& tor_folder, Cleanup kind) {
  const fs::path state = tor_folder / "state";
  const std::string age = age_text(state);
  if (kind == Cleanup::Partial) {
    network_log().warn(
        "tor: the previous bootstrap on this data directory failed — clearing the directory cache and timing "
        "estimates; the guards are kept (saved state last changed {} ago)",
        age);
    remove_logged(tor_folder / "cache", "cache");
    remove_circuit_timeouts(state);
  } else {
    network_log().warn(
        "tor: the previous bootstrap on this data directory failed and the saved state is not worth keeping (none "
        "yet, older than a guard's lifetime, or unreadable) — starting from a clean Tor state and cache (saved state "
        "last changed {} ago)",
        age);
    remove_logged(tor_folder / "cache", "cache");
    remove_logged(state, "state");
  }
}

// A saved state that the program would read wrongly: empty, or with a line
// that is neither a comment nor a keyword and its value.
bool damaged_state(const std::string& text) {
  if (text.empty()) return true;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const char c = line[0];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return true;
    if (line.find('\0') != std::string::npos) return true;
  }
  return false;
}

void remove_damaged_state_files(const fs::path& state_folder) {
  const fs::path file = state_folder / kSavedStateFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;  // missing or unreadable: left alone
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  in.close();
  const std::string text = buf.str();
  if (!damaged_state(text)) return;
  std::error_code ec;
  fs::remove(file, ec);
  const std::string name(kSavedStateFile);
  if (ec)
    network_log().warn("tor: saved state file {} is damaged and could not be removed: {}", name, ec.message());
  else
    network_log().warn("tor: saved state file {} was damaged ({} B, not readable) — removed, Tor rebuilds it", name,
                       text.size());
}

}  // namespace

std::string tor_folder_key(const fs::path& tor_folder) {
  std::string key = tor_folder.string();
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key;
}

FolderBootstrapRecord folder_bootstrap_record(const fs::path& tor_folder) {
  RecordTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.records.find(tor_folder_key(tor_folder));
  return it == t.records.end() ? FolderBootstrapRecord{} : it->second;
}

AttemptHandle::AttemptHandle(AttemptHandle&& other) noexcept
    : key_(std::exchange(other.key_, {})), succeeded_(other.succeeded_) {}
AttemptHandle& AttemptHandle::operator=(AttemptHandle&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
    succeeded_ = other.succeeded_;
  }
  return *this;
}
AttemptHandle::~AttemptHandle() { release(); }

void AttemptHandle::release() noexcept {
  if (key_.empty() || succeeded_) return;
  RecordTable& t = table();
  std::lock_guard lock(t.mutex);
  FolderBootstrapRecord& r = t.records[key_];
  if (r.failed_attempts < UINT32_MAX) ++r.failed_attempts;
  if (r.attempts_running > 0) --r.attempts_running;
  key_.clear();
}

ClientAlive::ClientAlive(ClientAlive&& other) noexcept : key_(std::exchange(other.key_, {})) {}
ClientAlive& ClientAlive::operator=(ClientAlive&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}
ClientAlive::~ClientAlive() { release(); }

void ClientAlive::release() noexcept {
  if (key_.empty()) return;
  RecordTable& t = table();
  std::lock_guard lock(t.mutex);
  FolderBootstrapRecord& r = t.records[key_];
  if (r.clients_alive > 0) --r.clients_alive;
  key_.clear();
}

PreparedFolder prepare_tor_folder(const fs::path& tor_folder) {
  const std::string key = tor_folder_key(tor_folder);
  bool sweep = false;
  {
    RecordTable& t = table();
    std::lock_guard lock(t.mutex);
    sweep = t.swept.insert(key).second;
  }
  if (sweep) sweep_earlier_client_folders(tor_folder);

  const fs::path state = tor_folder / "state";
  const GuardsState guards = guards_state(state);

  Cleanup cleanup = Cleanup::None;
  bool sole = false;
  {
    RecordTable& t = table();
    std::lock_guard lock(t.mutex);
    FolderBootstrapRecord& r = t.records[key];
    const std::uint32_t running_before = r.attempts_running++;
    if (r.failed_attempts == 0) {
      sole = running_before == 0 && r.clients_alive == 0;
    } else if (running_before != 0 || r.clients_alive != 0) {
      sole = false;
    } else {
      sole = true;
      if (r.state_unusable && !r.wiped) {
        cleanup = Cleanup::Full;
        r.cleaned = r.wiped = true;
      } else if (!r.cleaned) {
        cleanup = guards == GuardsState::Present ? Cleanup::Partial : Cleanup::Full;
        r.cleaned = true;
        if (cleanup == Cleanup::Full) r.wiped = true;
      }
    }
  }
  if (cleanup != Cleanup::None) clear_tor_state(tor_folder, cleanup);
  if (sole) remove_damaged_state_files(state);
  return PreparedFolder{AttemptHandle(key), sole};
}

void remove_saved_state_files(const fs::path& state_folder) {
  std::error_code ec;
  fs::remove(state_folder / kSavedStateFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    network_log().warn("tor: could not remove a saved state file: {}", ec.message());
}

void record_state_failure(const AttemptHandle& attempt, StateFailure failure) {
  if (attempt.key().empty()) return;
  RecordTable& t = table();
  std::lock_guard lock(t.mutex);
  FolderBootstrapRecord& r = t.records[attempt.key()];
  if (failure == StateFailure::Access) {
    if (r.state_access_failures++ != 0) r.state_unusable = true;
  } else {
    r.state_unusable = true;
  }
}

ClientAlive note_attempt_success(AttemptHandle attempt) {
  std::string key = attempt.key_;
  attempt.succeeded_ = true;
  if (key.empty()) return {};
  {
    RecordTable& t = table();
    std::lock_guard lock(t.mutex);
    FolderBootstrapRecord& r = t.records[key];
    if (r.attempts_running > 0) --r.attempts_running;
    r.failed_attempts = 0;
    r.state_access_failures = 0;
    r.cleaned = r.state_unusable = r.wiped = false;
    ++r.clients_alive;
  }
  return ClientAlive(std::move(key));
}

ClientFolders client_folders(const fs::path& tor_folder, Route route, std::uint64_t number) {
  return {tor_folder / fmt::format("cache-{}-{}", route_name(route), number),
          tor_folder / fmt::format("state-{}-{}", route_name(route), number)};
}

}  // namespace corvane::network
