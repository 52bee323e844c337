/*
 * Writes and reads the files an installer carries behind its own program. The layout is the
 * program, then for each file its path length, path, mode, size and bytes, and at the very end a
 * trailer with a magic value, the payload's start, its length and the number of files. Reading
 * starts from the trailer and applies the writer's rules for paths, modes and duplicates again.
 */
#include "qen/installer/payload.hpp"

#include <algorithm>
#include <set>

namespace qen::installer {
namespace {

// Well below 65536, so a path's length fits the two bytes append_payload gives it.
constexpr std::size_t kMaxPathBytes = 1024;

// Lowest byte first: 0x0102 in two bytes becomes 02 01. Higher bytes that do not fit are dropped.
void put(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Little-endian reads that never pass the end of what they are given.
class Reader {
 public:
  Reader(ByteView bytes, std::size_t at) : b_(bytes), at_(at) {}
  bool take(std::uint64_t& value, int bytes) {
    // The room left is compared, instead of adding to at_, so a huge length cannot wrap around. A
    // failed take moves nothing.
    if (at_ > b_.size() || b_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{b_[at_ + i]} << (8 * i);
    at_ += bytes;
    return true;
  }
  bool take(ByteView& view, std::uint64_t n) {
    if (at_ > b_.size() || b_.size() - at_ < n) return false;
    view = b_.subspan(at_, n);
    at_ += n;
    return true;
  }
  std::size_t at() const { return at_; }

 private:
  ByteView b_;
  std::size_t at_;
};

}  // namespace

// Parts are checked one by one: "a/b" passes, while "a//b", "a/" and "a/../b" fail on an empty or
// ".." part. A path that passes cannot climb out of the folder it is unpacked into.
bool is_payload_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::expected<Bytes, std::string> append_payload(ByteView program, std::span<const PayloadFile> files) {
  Bytes out(program.begin(), program.end());
  const std::uint64_t payload_at = out.size();
  std::set<std::string> seen;
  for (const auto& file : files) {
    if (!is_payload_path(file.path)) return std::unexpected("cannot carry the path " + file.path);
    if (!seen.insert(file.path).second) return std::unexpected("the path " + file.path + " is given twice");
    if (file.mode != 0755 && file.mode != 0644) return std::unexpected("the mode of " + file.path + " is neither 0755 nor 0644");
    put(out, file.path.size(), 2);
    out.insert(out.end(), file.path.begin(), file.path.end());
    put(out, file.mode, 4);
    put(out, file.bytes.size(), 8);
    out.insert(out.end(), file.bytes.begin(), file.bytes.end());
  }
  const std::uint64_t payload_length = out.size() - payload_at;
  out.insert(out.end(), kTrailerMagic.begin(), kTrailerMagic.end());
  put(out, payload_at, 8);
  put(out, payload_length, 8);
  put(out, files.size(), 8);
  return out;
}

// The entries' bytes are views into `installer`, which must outlive them.
std::expected<std::vector<PayloadEntry>, std::string> read_payload(ByteView installer) {
  if (installer.size() < kTrailerBytes) return std::unexpected("the installer has no payload");
  const std::size_t trailer_at = installer.size() - kTrailerBytes;
  if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), installer.begin() + trailer_at)) {
    return std::unexpected("the installer has no payload");
  }
  Reader trailer(installer, trailer_at + kTrailerMagic.size());
  std::uint64_t at = 0, length = 0, count = 0;
  trailer.take(at, 8);
  trailer.take(length, 8);
  trailer.take(count, 8);
  // The payload has to end exactly at the trailer: with the trailer at 1000 and a start of 900,
  // only a length of 100 passes.
  if (at > trailer_at || trailer_at - at != length) return std::unexpected("the payload does not fit the installer");

  // The reader's view stops at the trailer, so no file can reach into it.
  Reader r(installer.first(trailer_at), at);
  std::vector<PayloadEntry> entries;
  std::set<std::string> seen;
  // No memory is reserved from `count`; one that is too large fails as soon as the bytes run out.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t path_length = 0, mode = 0, size = 0;
    ByteView path, bytes;
    if (!r.take(path_length, 2) || !r.take(path, path_length) || !r.take(mode, 4) || !r.take(size, 8) ||
        !r.take(bytes, size)) {
      return std::unexpected("the payload ends inside a file");
    }
    PayloadEntry entry{std::string(path.begin(), path.end()), static_cast<std::uint32_t>(mode), bytes};
    if (!is_payload_path(entry.path) || !seen.insert(entry.path).second || (mode != 0755 && mode != 0644)) {
      return std::unexpected("the payload holds a file it may not");
    }
    entries.push_back(std::move(entry));
  }
  if (r.at() != trailer_at) return std::unexpected("the payload holds more than its files");
  return entries;
}

}  // namespace qen::installer
