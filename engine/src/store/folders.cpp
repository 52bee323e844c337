#include "qen/engine/store/folders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "corvane/clock.hpp"

namespace qen::engine {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 4> kMin{0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The last normal component, as a path's own name: trailing separators and "."
// do not count, and a path ending in ".." (or the root alone) has none.
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Present, readable and not a folder.
bool is_plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

std::string get_profile_folder_name(const std::filesystem::path& path) {
  auto last = last_component(path);
  if (!last || !valid_utf8(*last)) return std::string(kDefaultProfileFolderName);
  return *last;
}

bool is_retired_entry_name(const std::filesystem::path& path) {
  return get_profile_folder_name(path).find(kRetiredMark) != std::string::npos;
}

bool is_new_identity_entry_name(const std::filesystem::path& path) {
  return get_profile_folder_name(path).ends_with(kNewIdentitySuffix);
}

std::filesystem::path with_file_name(const std::filesystem::path& path, std::string_view name) {
  if (!last_component(path)) return path / std::string(name);
  // Drop trailing separators and "." so the name replaces the real last part.
  std::filesystem::path trimmed = path;
  while (!trimmed.has_filename() || trimmed.filename() == ".") {
    const auto parent = trimmed.parent_path();
    if (parent == trimmed) break;
    trimmed = parent;
  }
  return trimmed.parent_path() / std::string(name);
}

std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  return with_file_name(path, get_profile_folder_name(path) + std::string(suffix));
}

bool is_identity_folder(const std::filesystem::path& folder) {
  return is_plain_file(folder / "key.dpapi") && is_plain_file(folder / "qen.db");
}

bool is_folder_suffix(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::optional<RetiredArchive> next_retired_archive(std::filesystem::directory_iterator& listing,
                                                   std::string_view prefix) {
  const std::filesystem::directory_iterator end;
  std::error_code ec;
  for (; listing != end; listing.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *listing;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !is_folder_suffix(std::string_view(name).substr(prefix.size()))) continue;
    if (!is_identity_folder(entry.path())) continue;
    RetiredArchive found{name, name.substr(prefix.size(), 10)};
    listing.increment(ec);
    if (ec) listing = end;
    return found;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_switch_marker_folder(std::filesystem::directory_iterator& listing,
                                                               std::string_view prefix) {
  const std::filesystem::directory_iterator end;
  std::error_code ec;
  for (; listing != end; listing.increment(ec)) {
    if (ec) return std::nullopt;
    const std::filesystem::path path = listing->path();
    if (!get_profile_folder_name(path).starts_with(prefix)) continue;
    if (!is_plain_file(path / kSwitchMarker)) continue;
    listing.increment(ec);
    if (ec) listing = end;
    return path;
  }
  return std::nullopt;
}

std::vector<RetiredArchive> list_retired_profiles(const std::filesystem::path& profile) {
  std::vector<RetiredArchive> out;
  const std::string prefix = get_profile_folder_name(profile) + std::string(kRetiredMark);
  auto parent = with_file_name(profile, "").parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::directory_iterator listing(parent, ec);
  if (ec) return out;
  while (auto entry = next_retired_archive(listing, prefix)) out.push_back(std::move(*entry));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.folder < b.folder; });
  return out;
}

std::string utc_date_text(std::uint64_t now_ms) {
  // Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's method).
  const std::int64_t z = static_cast<std::int64_t>(now_ms / 86'400'000) + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  return text;
}

std::expected<std::filesystem::path, StoreError> unique_retired_path(const std::filesystem::path& profile,
                                                                     std::uint64_t now_ms,
                                                                     corvane::RandomSource& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string date = utc_date_text(now_ms);
  for (;;) {
    std::array<std::uint8_t, 2> bytes{};
    if (auto filled = random.fill(bytes); !filled) {
      return std::unexpected(StoreError::io("the random number generator failed: " + filled.error()));
    }
    std::string hex;
    for (auto b : bytes) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    auto candidate = sibling_with_suffix(profile, std::string(kRetiredMark) + date + "-" + hex);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(candidate, ec);
    if (status.type() == std::filesystem::file_type::not_found) return candidate;
    // A folder that cannot be looked into would never yield a free name.
    if (ec) return std::unexpected(StoreError::io("cannot look for " + candidate.string() + ": " + ec.message()));
  }
}

std::expected<std::filesystem::path, StoreError> unique_retired_path(const std::filesystem::path& profile) {
  return unique_retired_path(profile, corvane::now_ms(), corvane::os_random());
}

std::expected<void, std::error_code> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {

// One rename that leaves whatever is at the target alone: an empty folder
// there is as much in the way as a full one.
std::expected<void, std::error_code> rename_without_replacing(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(std::error_code(errno, std::generic_category()));
  // A file system without the flag: look first. Only another process renaming
  // onto the same name at the same moment slips between the look and the move.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::generic_category()));
  return rename_path(from, to);
}

}  // namespace

namespace detail {

std::expected<void, std::error_code> rename_with_retry(const std::filesystem::path& from,
                                                       const std::filesystem::path& to, const RenameSteps& steps) {
  using namespace std::chrono_literals;
  const auto start = steps.now();
  for (;;) {
    auto done = steps.rename(from, to);
    if (done) return {};
    const auto err = done.error();
    if (steps.now() - start >= 15s) return std::unexpected(err);
    // A folder in the way says "not empty" where a file says "exists"; both are taken.
    if (err == std::errc::no_such_file_or_directory || err == std::errc::file_exists ||
        err == std::errc::directory_not_empty) {
      return std::unexpected(err);
    }
    steps.sleep(250ms);
  }
}

}  // namespace detail

std::expected<void, std::error_code> rename_with_retry(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  static const detail::RenameSteps steps{
      rename_without_replacing, [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return detail::rename_with_retry(from, to, steps);
}

}  // namespace qen::engine
