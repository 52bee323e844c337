#include "corvane/json/reader.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace corvane::json {
namespace {

// Only the parser is used, never the document type: its string type is the
// wiping one, so the parser's own token buffer wipes what it leaves behind.
using Parser = nlohmann::basic_json<std::map, std::vector, JsonText>;

class Handler {
 public:
  explicit Handler(Reader& r) : r_(r) {}

  bool null() { return send(EventKind::Null); }
  bool boolean(bool v) {
    Event e{EventKind::Boolean};
    e.boolean = v;
    return take(e);
  }
  bool number_integer(Parser::number_integer_t v) {
    Event e{EventKind::Signed};
    e.sint = v;
    return take(e);
  }
  bool number_unsigned(Parser::number_unsigned_t v) {
    Event e{EventKind::Unsigned};
    e.uint = v;
    return take(e);
  }
  bool number_float(Parser::number_float_t, const JsonText& written) {
    Event e{EventKind::Float};
    e.text = &written;
    return take(e);
  }
  // Only the binary formats call these forms; JSON text never does.
  template <class Other>
  bool number_float(Parser::number_float_t, const Other&) {
    return false;
  }
  bool binary(Parser::binary_t&) { return false; }

  bool string(JsonText& s) { return text_event(EventKind::String, s); }
  bool key(JsonText& s) { return text_event(EventKind::Key, s); }
  bool start_object(std::size_t) { return deeper() && send(EventKind::BeginObject); }
  bool end_object() {
    --depth_;
    return send(EventKind::EndObject);
  }
  bool start_array(std::size_t) { return deeper() && send(EventKind::BeginArray); }
  bool end_array() {
    --depth_;
    return send(EventKind::EndArray);
  }

  // The parser's own message quotes the input, so it is dropped; the token
  // copy it hands over may hold part of a secret and is made for us alone.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception&) {
    secure_wipe(const_cast<char*>(last_token.data()), last_token.size());
    // The parser counts the offending byte as read.
    r_.fail_malformed(position > 0 ? position - 1 : 0);
    return false;
  }

 private:
  bool send(EventKind kind) {
    Event e{kind};
    return take(e);
  }
  bool take(Event& e) { return r_.dispatch(e) != Status::Failed; }
  bool deeper() {
    if (++depth_ <= kMaxNesting) return true;
    r_.fail_too_deep();
    return false;
  }
  bool text_event(EventKind kind, JsonText& s) {
    Event e{kind};
    e.text = &s;
    const bool ok = take(e);
    secure_wipe(s.data(), s.size());
    return ok;
  }

  Reader& r_;
  std::size_t depth_ = 0;
};

}  // namespace

Status Reader::dispatch(Event& e) {
  if (error_ || frames_.empty()) return Status::Failed;
  Frame* frame = frames_.back().get();
  const Status s = frame->on(e, *this);
  // A frame that replays kept events has pushed and popped above itself by now.
  if (s == Status::Done && frames_.back().get() == frame) frames_.pop_back();
  return s;
}

Status Reader::fail(JsonError::Kind kind, std::string detail) {
  if (!error_) {
    std::string path;
    for (const auto& frame : frames_) frame->locate(path);
    error_.emplace(kind, std::move(path), std::move(detail));
  }
  return Status::Failed;
}

void Reader::fail_malformed(std::size_t offset) {
  if (!error_) error_.emplace(JsonError::Kind::Malformed, std::string(), "at byte " + std::to_string(offset));
}

void Reader::fail_too_deep() {
  if (!error_) {
    error_.emplace(JsonError::Kind::Malformed, std::string(),
                   "nested more than " + std::to_string(kMaxNesting) + " levels deep");
  }
}

void Reader::append_key(std::string& path, std::string_view name) {
  if (!path.empty()) path += '.';
  path += name;
}

std::expected<void, JsonError> parse(ByteView json, std::unique_ptr<Frame> root) {
  Reader r;
  r.push(std::move(root));
  Handler h(r);
  bool ok = false;
  try {
    ok = Parser::sax_parse(json.data(), json.data() + json.size(), &h, Parser::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::detail::exception&) {
    ok = false;
  }
  if (ok && !r.error()) return {};
  if (!r.error()) r.fail_malformed(json.size());
  return std::unexpected(std::move(*r.error()));
}

}  // namespace corvane::json
