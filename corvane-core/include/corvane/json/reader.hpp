// The event machinery under the record reader.
//
// nlohmann-json's SAX parser turns the text into events; a stack of frames,
// one per open object or array, takes them. Each frame writes straight into
// the value it fills, so nothing is ever held as a document: a document would
// keep the last of two equal keys and copy every secret into its strings.
// Scalars need no frame: the frame that expects a value takes it at once.
//
// Strings reach the reader in a wiping string type, and the parser's copy is
// overwritten once its event has been taken; what a byte field decodes to goes
// straight into its Bytes or SecretBytes.
// Not synchronised: one reader per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/error.hpp"
#include "corvane/secret.hpp"

namespace corvane::json {

// The string type the parser fills: its storage is wiped when it grows or goes.
using JsonText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

enum class EventKind : std::uint8_t {
  Null,
  Boolean,
  Signed,    // a negative integer (or -0)
  Unsigned,  // a non-negative integer that fits 64 bits
  Float,     // a fraction, an exponent, or an integer too large for 64 bits; text holds it as written
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
};

struct Event {
  EventKind kind = EventKind::Null;
  bool boolean = false;
  std::int64_t sint = 0;
  std::uint64_t uint = 0;
  const JsonText* text = nullptr;  // String, Key and Float; overwritten once the event is taken

  std::string_view view() const noexcept { return text ? std::string_view(text->data(), text->size()) : std::string_view(); }
  bool begins() const noexcept { return kind == EventKind::BeginObject || kind == EventKind::BeginArray; }
  bool ends() const noexcept { return kind == EventKind::EndObject || kind == EventKind::EndArray; }
};

enum class Status : std::uint8_t { More, Done, Failed };

class Reader;

// One open object or array of the input.
class Frame {
 public:
  virtual ~Frame() = default;
  // The next event inside this frame's value; Done when it closed the value.
  virtual Status on(Event& e, Reader& r) = 0;
  // Appends where inside this value the reader stands, for error paths.
  virtual void locate(std::string& path) const { (void)path; }
};

class Reader {
 public:
  // Gives the event to the innermost open value and pops it when it closes.
  Status dispatch(Event& e);
  void push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }
  // Records the first failure, with the path read off the open frames.
  Status fail(JsonError::Kind kind, std::string detail);
  bool failed(JsonError::Kind kind, std::string detail) {
    fail(kind, std::move(detail));
    return false;
  }
  void fail_malformed(std::size_t offset);
  void fail_too_deep();
  std::optional<JsonError>& error() noexcept { return error_; }

  // Appends one step to a path: ".name" (or "name" at the start).
  static void append_key(std::string& path, std::string_view name);

 private:
  std::vector<std::unique_ptr<Frame>> frames_;
  std::optional<JsonError> error_;
};

// Objects and arrays may nest this deep, counting the outermost; a deeper
// text is refused as malformed, whatever keys hold it.
inline constexpr std::size_t kMaxNesting = 128;

// Runs the parser over one JSON text, strictly: a single value, only white
// space after it, no comments, nesting at most kMaxNesting deep. root takes
// the events of that value.
std::expected<void, JsonError> parse(ByteView json, std::unique_ptr<Frame> root);

}  // namespace corvane::json
