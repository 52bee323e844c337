// The error of a read, write or flush on a byte stream.
//
// The kinds that matter to callers are told apart: a link handshake that fails
// with invalid data or an unexpected end counts as a refusal by the server,
// any other failure as a network error; a reset tells a request sender that
// the peer dropped the stream before it had begun to send anything more. `text` is the sentence shown to the
// user, so it never carries key or record bytes.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace corvane::network {

struct IoError {
  enum class Kind : std::uint8_t {
    InvalidData,    // the peer sent something that breaks the protocol
    UnexpectedEof,  // the stream ended where more bytes were due
    WriteZero,      // the stream accepted no byte of a write
    Reset,          // the peer reset the stream, with nothing of a message of it pending
    Other,          // anything the stream itself reported
  };

  Kind kind = Kind::Other;
  std::string text;

  static IoError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
  static IoError unexpected_eof(std::string text) { return {Kind::UnexpectedEof, std::move(text)}; }
  static IoError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static IoError reset(std::string text) { return {Kind::Reset, std::move(text)}; }

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace corvane::network
