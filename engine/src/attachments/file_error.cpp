/*
 * Words a file failure as a sentence and converts it into the engine's general error.
 */
#include "qen/engine/attachments/file_error.hpp"

namespace qen::engine {

namespace {
constexpr std::uint64_t kHourMs = 3'600'000;
}

std::string FileError::text() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "files can be at most 100 MB";
    case Kind::DailyLimit: {
      // Whole hours, rounded down but never below 1: a wait of 5,400,000 ms reads as 1 h, and so
      // does one of 600,000 ms.
      const std::uint64_t hours = std::max<std::uint64_t>(wait_ms_ / kHourMs, 1);
      return "you have used today's 20 file uploads; the next is possible in about " + std::to_string(hours) + " h";
    }
    case Kind::ServerUnreachable:
      return "the Qen server could not be reached: " + detail_;
    case Kind::UploadRefused:
      return "the Qen server refused the upload: " + detail_;
    case Kind::Storage:
      return "file storage: " + detail_;
    case Kind::BadFile:
      return "the file did not decrypt (damaged, or not the file that was sent)";
  }
  return {};
}

EngineError wrap_file_error(const FileError& error) {
  // Only the size and daily limits become refusals; a server's refused upload counts as an
  // ordinary error.
  const bool by_policy = error.kind() == FileError::Kind::TooLarge || error.kind() == FileError::Kind::DailyLimit;
  return by_policy ? EngineError::refused(error.text()) : EngineError::other(error.text());
}

}  // namespace qen::engine
