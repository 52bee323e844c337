/*
 * Keeps a copy of one client's cached directory files in a folder under the tor folder, so that
 * another client's cache can start out filled. copy_directory_seed takes the seed from a cache,
 * and seed_client_cache puts it into one. The age of the seed's consensus file steers both: a
 * young seed is not replaced, and one that is too old is deleted instead of used. A single mutex
 * serialises these operations within the process, and the file helpers rely on their caller
 * holding it.
 */
#include "corvane/network/dir_seed.hpp"

#include "corvane/clock.hpp"
#include "corvane/log.hpp"

#include <unistd.h>

#include <array>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

namespace fs = std::filesystem;

// Kept apart from the other documents because a seed cannot do without it, and its write time is
// the seed's age.
constexpr std::string_view kConsensus = "cached-microdesc-consensus";
constexpr std::array<std::string_view, 3> kDocuments{"cached-certs", "cached-microdescs", "cached-microdescs.new"};

// Not recursive: a function that holds it must not call another one that locks it.
std::mutex& seed_lock() {
  static std::mutex m;
  return m;
}

fs::path seed_folder(const fs::path& tor_folder) { return tor_folder / "dirseed"; }

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Copies the documents that `source` holds into `target`; a missing one is
// simply not there yet.
std::expected<void, std::string> copy_documents(const fs::path& source, const fs::path& target) {
  for (std::string_view name : kDocuments) {
    std::error_code ec;
    // A failed check also reads as "not a regular file", so that document is skipped without an
    // error.
    if (!fs::is_regular_file(source / name, ec)) continue;
    fs::copy_file(source / name, target / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("document: " + ec.message());
  }
  return {};
}

void remove_client_copy(const fs::path& cache_folder) {
  std::error_code ignored;
  fs::remove(cache_folder / kConsensus, ignored);
  for (std::string_view name : kDocuments) fs::remove(cache_folder / name, ignored);
}

std::expected<void, std::string> fill_cache(const fs::path& seed, const fs::path& cache_folder) {
  std::error_code ec;
  fs::create_directories(cache_folder, ec);
  if (ec) return std::unexpected("folder: " + ec.message());
  fs::copy_file(seed / kConsensus, cache_folder / kConsensus, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("database: " + ec.message());
  return copy_documents(seed, cache_folder);
}

std::expected<void, std::string> build_seed(const fs::path& tor_folder, const fs::path& cache_folder,
                                            const fs::path& temp) {
  std::error_code ec;
  // Clears what an earlier attempt under the same name may have left.
  remove_quietly(temp);
  fs::create_directories(temp, ec);
  if (ec) return std::unexpected("folder: " + ec.message());
  // The check can be false without an error code, for instance when the name is a folder; the "no
  // such file" text then stands in.
  if (!fs::is_regular_file(cache_folder / kConsensus, ec))
    return std::unexpected("open: " + (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  fs::copy_file(cache_folder / kConsensus, temp / kConsensus, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("open copy: " + ec.message());
  if (auto docs = copy_documents(cache_folder, temp); !docs) return docs;
  // A rename cannot replace a folder that has files in it, so the old seed goes first. This waits
  // until all copies have succeeded, so a failed copy leaves the old seed in place.
  remove_quietly(seed_folder(tor_folder));
  fs::rename(temp, seed_folder(tor_folder), ec);
  if (ec) return std::unexpected("rename: " + ec.message());
  return {};
}

}  // namespace

// Counts from when the seed was taken, since copying gives the file a new write time. No value
// means there is no readable consensus file.
std::optional<std::chrono::milliseconds> seed_age(const fs::path& seed) {
  std::error_code ec;
  auto written = fs::last_write_time(seed / kConsensus, ec);
  if (ec) return std::nullopt;
  auto written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::file_clock::to_sys(written).time_since_epoch())
                        .count();
  auto now = static_cast<long long>(now_ms());
  // A write time ahead of the clock counts as age 0: now 1000 and written 1500 give 0, not -500.
  return std::chrono::milliseconds(now > written_ms ? now - written_ms : 0);
}

bool seed_client_cache(const fs::path& tor_folder, const fs::path& cache_folder) {
  std::lock_guard lock(seed_lock());
  const fs::path seed = seed_folder(tor_folder);
  auto age = seed_age(seed);
  if (!age) return false;
  if (*age > kSeedUsedAtMost) {
    remove_quietly(seed);
    return false;
  }
  auto filled = fill_cache(seed, cache_folder);
  if (filled) return true;
  network_log().warn("tor: the directory seed could not be copied ({}) — this client starts without it",
                     filled.error());
  // A half-filled cache is emptied of these files, including any that were there before the copy.
  remove_client_copy(cache_folder);
  return false;
}

void drop_seed_and_client_copy(const fs::path& tor_folder, const fs::path& cache_folder) {
  // Takes the lock itself, so it must run before the guard below; the other way round would
  // deadlock.
  drop_directory_seed(tor_folder);
  std::lock_guard lock(seed_lock());
  remove_client_copy(cache_folder);
}

void drop_directory_seed(const fs::path& tor_folder) {
  std::lock_guard lock(seed_lock());
  remove_quietly(seed_folder(tor_folder));
}

void copy_directory_seed(const fs::path& tor_folder, const fs::path& cache_folder) {
  std::lock_guard lock(seed_lock());
  // Without a seed there is no age, and the copy goes ahead.
  if (auto age = seed_age(seed_folder(tor_folder)); age && *age < kSeedKeptAtLeast) return;
  // The process id keeps processes apart, as the mutex works only within one. Being in the same
  // parent folder as the seed lets a plain rename put it in place.
  const fs::path temp = tor_folder / ("dirseed.tmp-" + std::to_string(::getpid()));
  auto built = build_seed(tor_folder, cache_folder, temp);
  if (built) {
    network_log().info("tor: directory seed taken from the client that connected");
    return;
  }
  remove_quietly(temp);
  network_log().warn("tor: no directory seed taken: {}", built.error());
}

}  // namespace corvane::network
