/*
 * Turns update errors into text at two levels: short phrases for the technical reason, and full
 * sentences to show a person. File errors come in as an errno value or an error_code and are
 * reduced to a general phrase before being wrapped in an UpdateFailure of kind Other. That phrase
 * is what text() gives back, while update_failure_text replaces it with one fixed sentence.
 */
#include "qen/engine/updater/error.hpp"

#include <cerrno>

namespace qen::engine::updater {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// missing case. The return after it covers values outside the enumeration.
std::string_view update_error_text(UpdateError e) noexcept {
  switch (e) {
    case UpdateError::NoKeys: return "this build has no update keys";
    case UpdateError::UnexpectedAnswer: return "unexpected answer";
    case UpdateError::OtherPlatform: return "the update is for another platform";
    case UpdateError::VersionMismatch: return "version number and name differ";
    case UpdateError::IssuedBeforeBuild: return "the update was issued before this build";
    case UpdateError::TooLarge: return "the update is too large";
    case UpdateError::PiecesDoNotFit: return "the update's pieces do not fit its size";
    case UpdateError::Ed25519Failed: return "signature check failed (Ed25519)";
    case UpdateError::SlhDsaFailed: return "signature check failed (SLH-DSA)";
    case UpdateError::PieceMismatch: return "a piece of the download did not match";
    case UpdateError::MoreThanAnnounced: return "the server sent more than announced";
    case UpdateError::FileMismatch: return "the downloaded file does not match";
    case UpdateError::InstallerVersion: return "the installer's version is not the signed one";
    case UpdateError::MisplacedFile: return "the update file is not where it should be";
    case UpdateError::NotNewer: return "the update is not newer than this version";
  }
  return "unexpected answer";
}

std::string UpdateFailure::text() const {
  switch (kind_) {
    case Kind::Refused: return std::string(update_error_text(error_));
    case Kind::NoAnswer: return "the update service did not answer";
    case Kind::Other: return text_;
  }
  return text_;
}

namespace {

// Works on errno numbers, and several may share a phrase: EACCES and EPERM both read "permission
// denied". A number without a case, 0 included, becomes "other error".
std::string_view error_kind_text(int error) noexcept {
  switch (error) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case ENOSPC: return "no space left";
    case EROFS: return "read-only file system";
    case ELOOP: return "too many links";
    case EBUSY: return "resource busy";
    case EINTR: return "operation interrupted";
    case EINVAL: return "invalid input";
    case EXDEV: return "cross-device link";
    case ENAMETOOLONG: return "name too long";
    case EFBIG: return "file too large";
    case EIO: return "input/output error";
    default: return "other error";
  }
}

}  // namespace

UpdateFailure file_error_errno(int error) {
  return UpdateFailure::other("file error (" + std::string(error_kind_text(error)) + ")");
}

// Only the generic and system categories carry errno numbers here. A value from another category
// could equal an unrelated errno, so it is replaced by 0 and reads "file error (other error)",
// while ENOSPC gives "file error (no space left)".
UpdateFailure file_error(std::error_code error) {
  return file_error_errno(error.category() == std::generic_category() || error.category() == std::system_category()
                              ? error.value()
                              : 0);
}

// Only a refusal shows its reason, for example "The update was refused: the update is too large."
// For Other the stored text is left out of the sentence.
std::string update_failure_text(const UpdateFailure& failure) {
  switch (failure.kind()) {
    case UpdateFailure::Kind::Refused:
      return "The update was refused: " + std::string(update_error_text(failure.error())) + ".";
    case UpdateFailure::Kind::NoAnswer: return "The update service could not be reached. Qen Desktop will try again later.";
    case UpdateFailure::Kind::Other: return "The update could not be saved on this computer.";
  }
  return "The update could not be saved on this computer.";
}

}  // namespace qen::engine::updater
