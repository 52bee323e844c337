// Why the updater refused or failed: `UpdateError`, the fixed refusal codes of
// every check, and `UpdateFailure`, the error of a check, a download or a
// hand-off, with the line text for the log and the sentence for the user.
//
// Callers branch on the code or the kind; the texts are for logs and people.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qen::engine::updater {

enum class UpdateError : std::uint8_t {
  NoKeys = 0,
  UnexpectedAnswer = 1,
  OtherPlatform = 2,
  VersionMismatch = 3,
  IssuedBeforeBuild = 4,
  TooLarge = 5,
  PiecesDoNotFit = 6,
  Ed25519Failed = 7,
  SlhDsaFailed = 8,
  PieceMismatch = 9,
  MoreThanAnnounced = 10,
  FileMismatch = 11,
  InstallerVersion = 12,
  MisplacedFile = 13,
  NotNewer = 14,
};

std::string_view update_error_text(UpdateError e) noexcept;

class UpdateFailure {
 public:
  enum class Kind : std::uint8_t { Refused, NoAnswer, Other };

  static UpdateFailure refused(UpdateError e) { return UpdateFailure(Kind::Refused, e, {}); }
  static UpdateFailure no_answer() { return UpdateFailure(Kind::NoAnswer, UpdateError::NoKeys, {}); }
  static UpdateFailure other(std::string text) { return UpdateFailure(Kind::Other, UpdateError::NoKeys, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // Meaningful for Refused only.
  UpdateError error() const noexcept { return error_; }
  bool is_refused(UpdateError e) const noexcept { return kind_ == Kind::Refused && error_ == e; }
  // The text for log lines.
  std::string text() const;

  bool operator==(const UpdateFailure&) const = default;

 private:
  UpdateFailure(Kind kind, UpdateError error, std::string text)
      : kind_(kind), error_(error), text_(std::move(text)) {}

  Kind kind_;
  UpdateError error_;
  std::string text_;
};

// Other("file error (<kind>)"), the kind being a short description of the
// error's class, never the path or the system's own wording.
UpdateFailure file_error(std::error_code error);
UpdateFailure file_error_errno(int error);

// The user's sentence for a failure.
std::string update_failure_text(const UpdateFailure& failure);

}  // namespace qen::engine::updater
