/*
 * Keeps the update folder: a JSON record describing a ready installer, the installer itself and a
 * part file, with the checks that decide whether what lies there can be used. store_ready_json
 * writes the record, and the pending, staged and clean-up functions read it back and compare it
 * with the running version or an update plan. Contents are judged by their SHA-256 digests, for a
 * whole file or piece by piece. Most functions take a descriptor of the open folder and reach
 * entries relative to it, so they keep working on the same folder even if its path comes to mean
 * something else.
 */
#include "qen/engine/updater/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "corvane/json/record.hpp"
#include "corvane/log.hpp"
#include "corvane/text.hpp"
#include "platform/words.hpp"
#include "qen/engine/updater/message.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::updater {

// All the fields are required, so a record lacking one is not accepted as a Ready with default
// values.
constexpr auto json_record(std::type_identity<Ready>) {
  using namespace corvane::json;
  return record(field("version_name", &Ready::version_name, required),
                field("version_code", &Ready::version_code, required), field("issued", &Ready::issued, required),
                field("size", &Ready::size, required), field("sha256_hex", &Ready::sha256_hex, required),
                field("signature_hex", &Ready::signature_hex, required),
                field("signature_pq_hex", &Ready::signature_pq_hex, required))
      .also_from_array();
}

namespace {

using platform::UniqueFd;

constexpr std::size_t kHashBuffer = 1024 * 1024;

// Reads errno, so call it straight after the failing call, before anything else can change the
// value.
std::error_code last_error() { return {errno, std::generic_category()}; }

// O_NOFOLLOW makes the open fail when the entry itself is a link, and O_NONBLOCK keeps it from
// waiting on a FIFO with no writer. Callers still check with fstat that they got a regular file.
constexpr int kEntryOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in a folder, without "." and "..".
std::expected<std::vector<std::string>, std::error_code> list_names(int folder) {
  // fdopendir takes the descriptor it is given; ours stays with the caller.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Saved before close, which may set errno itself.
    const auto err = last_error();
    ::close(copy);
    return std::unexpected(err);
  }
  // The copy shares the read position of earlier listings through `folder`.
  ::rewinddir(dir);
  // The names are collected in full before anything is returned, so a caller can delete entries
  // without disturbing a listing in progress.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Taken before closedir, which could overwrite it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return names;
}

// A real folder and everything in it; a link inside is removed as itself.
std::expected<void, std::error_code> remove_tree_at(int parent, const std::string& name) {
  // Opened without following links: if the entry has become a link since the caller looked at it,
  // this fails instead of emptying the link's target.
  UniqueFd dir(::openat(parent, name.c_str(), kFolderOpenFlags));
  if (!dir) return std::unexpected(last_error());
  // The folder must be empty before AT_REMOVEDIR can succeed. This call and remove_other_entries
  // recurse into each other, one open descriptor per level of nesting.
  if (auto removed = remove_other_entries(dir.get(), {}); !removed) return removed;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

// Reads from the current position and loops because read may return fewer bytes than asked. After
// an error, part of the buffer may already be filled.
std::expected<void, std::error_code> read_exactly(int fd, std::uint8_t* into, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, into + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    // The file was measured before the read: coming short of it is an error.
    if (got == 0) return std::unexpected(std::error_code(EIO, std::generic_category()));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// write may take only part of the bytes, so the view is shortened by what was accepted and the
// rest is tried again. The error is a bare errno value, ready for file_error_errno.
std::expected<void, int> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The name and the code must agree, and a name that does not parse equals no code. The comparison
// is strict: a record for the running version itself is not newer.
bool is_newer_record(const Ready& r, std::uint32_t running_code) {
  return parse_version_code(r.version_name) == r.version_code && running_code < r.version_code;
}

}  // namespace

std::optional<std::filesystem::path> update_folder_of(const platform::EnvLookup& env) {
  auto base = platform::local_app_data_dir(env);
  if (!base) return std::nullopt;
  return *base / "QenTeams" / "update";
}

std::string installer_file_name(std::string_view version_name) {
  return "qen-desktop-" + std::string(version_name) + "-setup" + std::string(platform::words::kInstallerExtension);
}

// Uses the first 8 digest bytes as 16 hex digits, which ties a partial download to its installer.
// A digest beginning 01 02 03 04 05 06 07 08 gives "pending-0102030405060708.part".
std::string part_file_name(const corvane::Digest32& installer_digest) {
  return "pending-" + corvane::to_hex_lower(corvane::ByteView(installer_digest).first(8)) + ".part";
}

std::expected<std::string, corvane::json::JsonError> write_ready_json(const Ready& ready) {
  auto out = corvane::json::write(ready);
  if (!out) return std::unexpected(out.error());
  return std::string(reinterpret_cast<const char*>(out->data()), out->size());
}

// The parse error is dropped, so a malformed record looks like an absent one to callers.
// prepare_update_folder tells the two apart by looking for the file.
std::optional<Ready> parse_ready_json(std::string_view text) {
  auto r = corvane::json::read<Ready>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kFolderOpenFlags));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

std::optional<Ready> read_ready_json(int folder) {
  UniqueFd fd(::openat(folder, std::string(kReadyFileName).c_str(), kEntryOpenFlags));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The size is checked before the buffer is made, and anything but a regular file is turned away.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxReadyBytes)) {
    return std::nullopt;
  }
  // One byte over the bound tells a file that grew since it was measured.
  std::string text(kMaxReadyBytes + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    // A full buffer means at least kMaxReadyBytes + 1 bytes were there, so the record is over the
    // bound even though fstat accepted its size.
    if (done == text.size()) return std::nullopt;
  }
  text.resize(done);
  return parse_ready_json(text);
}

std::optional<Ready> read_ready_json(const std::filesystem::path& folder) {
  // The record is only read here and trusted after every later check; a link
  // at the folder is refused by the holds, not by this read.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return read_ready_json(fd.get());
}

// Looks at the record alone; the installer is neither opened nor hashed here. find_staged_update
// does that.
std::optional<Ready> read_pending_update(const std::filesystem::path& folder, std::uint32_t running_code) {
  auto r = read_ready_json(folder);
  if (!r || !is_newer_record(*r, running_code)) return std::nullopt;
  return r;
}

// Clears out files that belong to an update already installed or to an unusable record. A folder
// that cannot be opened is left alone.
void prepare_update_folder(const std::filesystem::path& folder, std::uint32_t running_code) {
  auto fd = open_folder(folder);
  if (!fd) return;
  const auto record = read_ready_json(fd->get());
  bool remove = false;
  if (record) {
    remove = !is_newer_record(*record, running_code);
  } else {
    struct stat st {};
    // No usable record was read. If something still has the record's name, even a dangling link,
    // the folder is cleared; if nothing has it, the folder stays, and with it any partial
    // download.
    remove = ::fstatat(fd->get(), std::string(kReadyFileName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (!remove) return;
  fd->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  updater_log().info("update: earlier update files removed");
}

// Writes the record under a temporary name and renames it into place, so a reader finds either the
// earlier record or the complete new one, never half of one.
std::expected<void, UpdateFailure> store_ready_json(int folder, const Ready& ready) {
  auto text = write_ready_json(ready);
  if (!text) return std::unexpected(UpdateFailure::other(text.error().text()));
  const std::string temp(kReadyTempFileName);
  UniqueFd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(file_error_errno(errno));
  if (auto w = write_all_fd(fd.get(), *text); !w) return std::unexpected(file_error_errno(w.error()));
  // The contents must reach the disk before the rename; otherwise a power cut could leave the
  // final name pointing at an incomplete record.
  if (::fsync(fd.get()) != 0) return std::unexpected(file_error_errno(errno));
  fd.reset();
  if (::renameat(folder, temp.c_str(), folder, std::string(kReadyFileName).c_str()) != 0) {
    return std::unexpected(file_error_errno(errno));
  }
  // The rename itself should survive a power cut too.
  (void)::fsync(folder);
  return {};
}

std::optional<std::string> find_staged_update(int folder, const UpdatePlan& plan) {
  const auto record = read_ready_json(folder);
  if (!record) return std::nullopt;
  // These comparisons cost little and come first, so the installer is hashed only when the record
  // is for this very plan.
  if (record->sha256_hex != corvane::to_hex_lower(plan.installer_digest) ||
      record->version_name != plan.version_name) {
    return std::nullopt;
  }
  std::string name = installer_file_name(plan.version_name);
  UniqueFd fd(::openat(folder, name.c_str(), kEntryOpenFlags));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The record is not taken as proof: the installer's own bytes must hash to the digest in the
  // plan.
  const auto digest = sha256_of_file(fd.get());
  if (!digest || !corvane::bytes_equal_ct(*digest, plan.installer_digest)) return std::nullopt;
  return name;
}

// Hashes from the descriptor's current position to the end, without rewinding. Pass a freshly
// opened file, or seek to the start first, to get the digest of the whole file.
std::expected<corvane::Digest32, std::error_code> sha256_of_file(int file) {
  corvane::Sha256 hash;
  std::vector<std::uint8_t> buffer(kHashBuffer);
  for (;;) {
    const ssize_t n = ::read(file, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return hash.digest();
    hash.update(corvane::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Counts the unbroken run of correct pieces from the start of the file. With pieces of 4, 4 and 2
// bytes and a file of 9, the third would need 10 bytes, so at best the result is 2 pieces and 8
// bytes. The read position is left after the last bytes read, which may lie beyond good.bytes.
std::expected<GoodPieces, std::error_code> count_good_pieces(int file, const UpdatePlan& plan) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return std::unexpected(last_error());
  if (::lseek(file, 0, SEEK_SET) < 0) return std::unexpected(last_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  GoodPieces good;
  std::vector<std::uint8_t> buffer(kHashBuffer);
  // Bounded by the digest list as well as the count, so a plan with fewer digests than pieces is
  // not indexed past its end.
  for (std::uint64_t i = 0; i < plan.piece_count && i < plan.piece_digests.size(); ++i) {
    const std::uint64_t length = plan.piece_length(i);
    if (size < good.bytes + length) break;
    corvane::Sha256 hash;
    for (std::uint64_t left = length; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (auto r = read_exactly(file, buffer.data(), n); !r) return std::unexpected(r.error());
      hash.update(corvane::ByteView(buffer.data(), n));
      left -= n;
    }
    // A wrong piece ends the count without being an error. Later pieces are ignored even if
    // correct, because good.bytes describes a prefix.
    if (!corvane::bytes_equal_ct(hash.digest(), plan.piece_digests[i])) break;
    good.bytes += length;
    ++good.count;
  }
  return good;
}

// Names in `keep` are matched exactly, and an empty `keep` empties the folder. It stops at the
// first failure, so some entries may already be gone when an error is returned.
std::expected<void, std::error_code> remove_other_entries(int folder, std::span<const std::string> keep) {
  auto names = list_names(folder);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    struct stat st {};
    // Looks at the entry itself, so a link to a folder is unlinked below and not descended into.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_tree_at(folder, name); !r) return r;
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

// Letter case is ignored for ASCII. A folder that cannot be listed gives false, as does one with
// an extra or missing entry.
bool folder_holds_exactly(int folder, std::string_view a, std::string_view b) {
  const auto names = list_names(folder);
  if (!names || names->size() != 2) return false;
  return std::all_of(names->begin(), names->end(), [&](const std::string& name) {
    return corvane::ascii_iequals(name, a) || corvane::ascii_iequals(name, b);
  });
}

namespace {

// Any failure to open, a missing folder or a link included, is refused as MisplacedFile; only a
// failing fstat is reported as a file error.
std::expected<UniqueFd, UpdateFailure> hold_folder_at(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), kFolderOpenFlags));
  if (!fd) return std::unexpected(UpdateFailure::refused(UpdateError::MisplacedFile));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(UpdateFailure::refused(UpdateError::MisplacedFile));
  return fd;
}

}  // namespace

// Returns open descriptors for the folder and its parent, which refer to those same folders for as
// long as the caller keeps the hold.
std::expected<FolderHold, UpdateFailure> hold_update_folders(const std::filesystem::path& folder) {
  std::filesystem::path p = folder.lexically_normal();
  // A trailing slash leaves an empty last component: "/a/b/" becomes "/a/b" here, with "/a" as the
  // parent. A bare name such as "update" has no parent and "/" has no name, so both are refused
  // below.
  if (!p.has_filename()) p = p.parent_path();
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || p.filename().empty() || parent == p) {
    return std::unexpected(UpdateFailure::refused(UpdateError::MisplacedFile));
  }
  FolderHold hold;
  auto parent_fd = hold_folder_at(AT_FDCWD, parent.string());
  if (!parent_fd) return std::unexpected(parent_fd.error());
  hold.parent = std::move(*parent_fd);
  // Opened relative to the held parent, not by its full path, so the folder is sure to be an entry
  // of the parent just opened.
  auto folder_fd = hold_folder_at(hold.parent.get(), p.filename().string());
  if (!folder_fd) return std::unexpected(folder_fd.error());
  hold.folder = std::move(*folder_fd);
  return hold;
}

}  // namespace qen::engine::updater
