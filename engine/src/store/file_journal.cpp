#include "store/file_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "qen/engine/store/sealed.hpp"

namespace qen::engine {

namespace {

constexpr std::string_view kAsideMark = ".was-";
constexpr std::size_t kTokenBytes = 16;

StoreError io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return StoreError::io("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

bool is_token(std::string_view text) noexcept {
  return text.size() == 2 * kTokenBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A rename must reach the disk before the bytes that take the old name's place.
bool flush_folder(const std::filesystem::path& folder) noexcept {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && ::fsync(dir.get()) == 0;
}

bool remove_if_there(const std::filesystem::path& path) noexcept {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

std::string aside_file_name(std::string_view name, std::string_view token) {
  return std::string(name) + std::string(kAsideMark) + std::string(token);
}

std::optional<AsideName> read_aside_file_name(std::string_view file_name) {
  const std::size_t mark = file_name.find(kAsideMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view name = file_name.substr(0, mark);
  const std::string_view token = file_name.substr(mark + kAsideMark.size());
  if (!is_sealed_file_name(name) || !is_token(token)) return std::nullopt;
  return AsideName{std::string(name), std::string(token)};
}

FileJournal::FileJournal(std::filesystem::path profile, bool open, InFlightRecorder record_in_flight)
    : files_(std::move(profile) / "files"), open_(open), record_in_flight_(std::move(record_in_flight)) {}

std::filesystem::path FileJournal::aside_path(const Aside& aside) const {
  return files_ / aside_file_name(aside.name, token_);
}

std::expected<void, StoreError> FileJournal::start() {
  if (!open_) return std::unexpected(StoreError::io("the files of an earlier save are not back in order yet"));
  if (!token_.empty()) return {};
  std::array<std::uint8_t, kTokenBytes> drawn{};
  if (auto filled = corvane::os_random().fill(drawn); !filled) {
    return std::unexpected(StoreError::io("the random number generator failed: " + filled.error()));
  }
  std::string token = corvane::to_hex_lower(drawn);
  if (record_in_flight_) {
    if (auto recorded = record_in_flight_(token); !recorded) return std::unexpected(recorded.error());
  }
  // Nothing calls it again, and a journal left unfinished outlives the save.
  record_in_flight_ = nullptr;
  token_ = std::move(token);
  return {};
}

bool FileJournal::has_set_aside(std::string_view name) const noexcept {
  return std::any_of(asides_.begin(), asides_.end(), [&](const Aside& a) { return a.name == name; });
}

std::expected<void, StoreError> FileJournal::set_aside(std::string_view name) {
  if (!open_) return std::unexpected(StoreError::io("the files of an earlier save are not back in order yet"));
  if (!is_sealed_file_name(name)) return std::unexpected(StoreError::damaged(std::string(store_text::kBadFileName)));
  if (has_set_aside(name)) return {};
  if (auto started = start(); !started) return started;
  if (auto made = platform::create_private_folders(files_); !made) {
    return std::unexpected(StoreError::io(made.error().text()));
  }
  Aside aside{std::string(name), true};
  const auto path = files_ / aside.name;
  const auto kept = aside_path(aside);
  if (::rename(path.c_str(), kept.c_str()) == 0) {
    if (!flush_folder(files_)) {
      const int err = errno;
      (void)::rename(kept.c_str(), path.c_str());
      return std::unexpected(io_error("flush", files_, err));
    }
  } else if (errno == ENOENT) {
    // An empty file stands for "no file": the name is removed when put back.
    aside.had_file = false;
    platform::UniqueFd fd(::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(io_error("create", kept, errno));
  } else {
    return std::unexpected(io_error("set aside", path, errno));
  }
  asides_.push_back(std::move(aside));
  return {};
}

bool FileJournal::finish(bool committed) noexcept {
  std::erase_if(asides_, [&](const Aside& aside) {
    const auto kept = aside_path(aside);
    if (committed) return remove_if_there(kept);
    const auto path = files_ / aside.name;
    if (aside.had_file) return ::rename(kept.c_str(), path.c_str()) == 0 || errno == ENOENT;
    return remove_if_there(path) && remove_if_there(kept);
  });
  return asides_.empty();
}

FileJournal FileJournal::left_in(const std::filesystem::path& profile, std::string_view token) {
  FileJournal journal(profile, true, nullptr);
  journal.token_ = std::string(token);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(profile / "files", ec)) {
    auto aside = read_aside_file_name(entry.path().filename().string());
    if (!aside || aside->token != token) continue;
    std::error_code size_error;
    const auto size = std::filesystem::file_size(entry.path(), size_error);
    // A sealed file is never empty, so an empty one is the stand-in for none.
    journal.asides_.push_back(Aside{std::move(aside->name), size_error || size > 0});
  }
  return journal;
}

}  // namespace qen::engine
