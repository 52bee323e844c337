#include "qen/engine/store/sealed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "file_io.hpp"
#include "primitives.hpp"

namespace qen::engine {

namespace {

StoreError sealed_io_error(int err, const std::string& what) {
  return StoreError::io(what + ": " + std::strerror(err));
}

}  // namespace

std::string meta_row_label(std::string_view key) {
  if (key == "core") return "core";
  return "meta:" + std::string(key);
}

std::expected<corvane::Bytes, StoreError> seal_stored_value(corvane::ByteView key, std::string_view label,
                                                            corvane::ByteView body) {
  corvane::SecretBytes plain;
  plain.reserve(4 + label.size() + body.size());
  const auto n = static_cast<std::uint32_t>(label.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<std::uint8_t>(n >> shift));
  plain.append({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
  plain.append(body);
  auto sealed = detail::seal_xchacha(key, plain.view());
  if (!sealed) return std::unexpected(StoreError::damaged(sealed.error()));
  return std::move(*sealed);
}

std::expected<corvane::SecretBytes, StoreError> open_stored_value(corvane::ByteView key, std::string_view label,
                                                                  corvane::ByteView sealed) {
  if (sealed.size() < kSealedOverhead) return std::unexpected(StoreError::damaged(std::string(store_text::kValueTruncated)));
  auto plain = detail::open_xchacha_parts(key, sealed.subspan(0, detail::kNonceBytes),
                                           sealed.subspan(detail::kNonceBytes, detail::kTagBytes),
                                           sealed.subspan(kSealedOverhead));
  if (!plain) return std::unexpected(StoreError::key_failed(std::string(store_text::kValueNotDecrypting)));
  const auto& p = *plain;
  bool ok = p.size() >= 4;
  if (ok) {
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    ok = n == label.size() && p.size() - 4 >= n && std::memcmp(p.data() + 4, label.data(), n) == 0;
  }
  // The plaintext is wiped by its owner on every way out.
  if (!ok) return std::unexpected(StoreError::damaged(std::string(store_text::kValueOtherRow)));
  return corvane::SecretBytes(p.view().subspan(4 + label.size()));
}

bool is_sealed_file_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxSealedFileName) return false;
  for (unsigned char c : name) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path sealed_file_path(const std::filesystem::path& profile, std::string_view name) {
  return profile / "files" / std::string(name);
}

std::expected<void, StoreError> write_file_replacing(const std::filesystem::path& path, corvane::ByteView bytes) {
  auto written = platform::write_file_replacing(path, bytes);
  if (!written) return std::unexpected(StoreError::io(written.error().text()));
  return {};
}

std::expected<void, StoreError> write_sealed_file(const std::filesystem::path& profile, corvane::ByteView key,
                                                  std::string_view name, corvane::ByteView body) {
  if (!is_sealed_file_name(name)) return std::unexpected(StoreError::damaged(std::string(store_text::kBadFileName)));
  if (auto made = platform::create_private_folders(profile / "files"); !made) {
    return std::unexpected(StoreError::io(made.error().text()));
  }
  auto sealed = seal_stored_value(key, sealed_file_label(name), body);
  if (!sealed) return std::unexpected(sealed.error());
  return write_file_replacing(sealed_file_path(profile, name), *sealed);
}

std::expected<corvane::SecretBytes, StoreError> read_sealed_file(const std::filesystem::path& profile,
                                                                 corvane::ByteView key, std::string_view name) {
  if (!is_sealed_file_name(name)) return std::unexpected(StoreError::damaged(std::string(store_text::kBadFileName)));
  auto bytes = detail::read_whole_file(sealed_file_path(profile, name));
  if (!bytes) return std::unexpected(bytes.error());
  return open_stored_value(key, sealed_file_label(name), *bytes);
}

namespace detail {

std::expected<corvane::Bytes, StoreError> read_whole_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sealed_io_error(errno, "cannot open " + path.string()));
  corvane::Bytes bytes;
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sealed_io_error(errno, "cannot read " + path.string()));
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

}  // namespace detail

}  // namespace qen::engine
