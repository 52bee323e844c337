// The error of all attachment work (uploads, downloads, decryption) and its
// conversion into the engine's error: the two limits become refusals, the
// rest failures, and either way the user sees exactly this error's sentence.
//
// Plain values; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "qen/engine/common/error.hpp"

namespace qen::engine {

class FileError {
 public:
  enum class Kind : std::uint8_t { TooLarge, DailyLimit, ServerUnreachable, UploadRefused, Storage, BadFile };

  static FileError too_large() { return FileError(Kind::TooLarge, {}, 0); }
  static FileError daily_limit(std::uint64_t wait_ms) { return FileError(Kind::DailyLimit, {}, wait_ms); }
  static FileError server_unreachable(std::string text) { return FileError(Kind::ServerUnreachable, std::move(text), 0); }
  static FileError upload_refused(std::string text) { return FileError(Kind::UploadRefused, std::move(text), 0); }
  static FileError storage(std::string text) { return FileError(Kind::Storage, std::move(text), 0); }
  static FileError bad_file() { return FileError(Kind::BadFile, {}, 0); }

  Kind kind() const noexcept { return kind_; }
  // The carried text of ServerUnreachable, UploadRefused and Storage.
  const std::string& detail() const noexcept { return detail_; }
  // How long DailyLimit asks to wait.
  std::uint64_t wait_ms() const noexcept { return wait_ms_; }

  // `file_error_text`.
  std::string text() const;

  bool operator==(const FileError&) const = default;

 private:
  FileError(Kind kind, std::string detail, std::uint64_t wait_ms)
      : kind_(kind), detail_(std::move(detail)), wait_ms_(wait_ms) {}

  Kind kind_;
  std::string detail_;
  std::uint64_t wait_ms_;
};

inline constexpr std::string_view kFileGoneText =
    "the file is no longer stored (uploads are removed after about 8 days); ask the sender to send it again";

[[nodiscard]] EngineError wrap_file_error(const FileError& error);

}  // namespace qen::engine
