// The error of an exchange with the server over a server stream: a kind that
// callers branch on (did the connect fail, did the write time out, did the
// stream end before the answer) and the sentence that is logged or shown.
// The sentence is for people and may be reworded; no caller reads it.
//
// Pure; any thread.
#pragma once

#include "corvane/network/io_error.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace qen::engine {

class NetError {
 public:
  enum class Kind : std::uint8_t {
    Connect,               // the stream could not be opened or linked: "connect: ..."
    RequestTooLarge,       // "request too large"
    WriteTimeout,          // "write timeout"
    FirstByteTimeout,      // "no answer within the first-byte deadline"
    ClosedBeforeAnswer,    // "stream closed before the answer"
    RequestNotWritten,     // "request not written"
    ReadLengthTimeout,     // "read length timeout"
    ResponseTooLarge,      // "Response too large"
    ReadBodyTimeout,       // "read body timeout"
    ClosedInsideAnswer,    // "stream closed before the whole response arrived"
    ReadChunkTimeout,      // "read chunk timeout"
    HttpResponseTooLarge,  // "HTTP response too large"
    TotalTimeout,          // "total request timeout"
    Stream,                // the stream's own read or write error, with its text
  };

  // One of the kinds with a fixed sentence (not Connect or Stream).
  static NetError of(Kind kind);
  // "connect: " and why.
  static NetError connect(std::string why);
  // A Connect error whose stream reached the server but whose server link
  // failed or was refused: "connect: " and the link's error.
  static NetError link(std::string why);
  static NetError stream(corvane::network::IoError error);

  Kind kind() const noexcept { return kind_; }
  // For Stream: what the stream reported; Other for every other kind.
  corvane::network::IoError::Kind io_kind() const noexcept { return io_kind_; }
  // The server could not be reached securely (see `link`).
  bool link_failed() const noexcept { return link_failed_; }
  // The sentence.
  const std::string& detail() const noexcept { return detail_; }
  // As the core's network errors read: "Network error: {sentence}".
  std::string text() const;

  bool operator==(const NetError&) const = default;

 private:
  NetError(Kind kind, corvane::network::IoError::Kind io_kind, std::string detail)
      : kind_(kind), io_kind_(io_kind), detail_(std::move(detail)) {}

  Kind kind_;
  corvane::network::IoError::Kind io_kind_;
  std::string detail_;
  bool link_failed_ = false;
};

template <class T>
using NetResult = std::expected<T, NetError>;

}  // namespace qen::engine
