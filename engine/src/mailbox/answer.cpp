/*
 * Turns the mailbox's reply, either plain JSON or a binary frame with JSON in front of raw
 * envelope bytes, into a MailboxAnswer. parse_mailbox_answer splits the frame and runs a streaming
 * JSON parse, in which AnswerRoot hands over to AnswerFrame and that one hands the `retired` value
 * to RetiredFrame. The frames fill two plain structs, which are then checked, decoded and moved
 * into the answer. answer_error later turns a refused answer into an error.
 */
#include "qen/engine/mailbox/answer.hpp"

#include <limits>
#include <memory>
#include <set>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/wire.hpp"

namespace qen::engine {

namespace {

using corvane::json::Event;
using corvane::json::EventKind;
using corvane::json::Frame;
using corvane::json::JsonError;
using corvane::json::Reader;
using corvane::json::Status;

// Which optional is needed depends on the transport form: a JSON answer carries the envelope in
// ciphertext, a binary one gives only its length. The parser therefore accepts either being
// absent, and parse_mailbox_answer enforces the right one.
struct RawMessage {
  std::string id;
  std::optional<std::string> ciphertext;
  std::optional<std::uint64_t> len;
};

constexpr auto json_record(std::type_identity<RawMessage>) {
  using namespace corvane::json;
  return record(field("id", &RawMessage::id, required), field("ciphertext", &RawMessage::ciphertext),
                field("len", &RawMessage::len));
}

// Every answer key but `retired`, which may hold any JSON value and is read
// by a frame of its own.
struct RawAnswer {
  std::optional<bool> ok;
  std::optional<std::uint32_t> v;
  std::optional<std::string> id;
  std::optional<bool> more;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::string> boot;
  std::optional<std::string> error;
  std::optional<std::uint64_t> ttl_s;
  std::optional<std::uint64_t> ka_ms;
  std::optional<std::uint64_t> acked;
  std::optional<bool> stored;
  std::optional<std::string> bundle;
  std::optional<std::uint64_t> deleted;
  std::optional<std::vector<RawMessage>> messages;
  std::optional<std::string> username;
  std::optional<bool> wake_any;
  std::optional<std::string> prekey_id;
  std::optional<std::string> credential;
  std::optional<std::uint64_t> server_time;
  std::optional<bool> wake_handled;
};

constexpr auto json_record(std::type_identity<RawAnswer>) {
  using namespace corvane::json;
  using A = RawAnswer;
  return record(field("ok", &A::ok), field("v", &A::v), field("id", &A::id), field("more", &A::more),
                field("urls", &A::urls), field("boot", &A::boot), field("error", &A::error),
                field("ttl_s", &A::ttl_s), field("ka_ms", &A::ka_ms), field("acked", &A::acked),
                field("stored", &A::stored), field("bundle", &A::bundle), field("deleted", &A::deleted),
                field("messages", &A::messages), field("username", &A::username), field("wake_any", &A::wake_any),
                field("prekey_id", &A::prekey_id), field("credential", &A::credential),
                field("server_time", &A::server_time), field("wake_handled", &A::wake_handled));
}

constexpr std::string_view kRetiredKey = "retired";

// What `retired` held: only `true` and the two texts of a proof object matter.
struct RetiredValue {
  bool is_true = false;
  bool is_object = false;
  std::optional<std::string> statement;
  std::optional<std::string> signature;
  // A proof key given twice has no single reading, so no proof is taken from it.
  bool ambiguous = false;
};

// Walks the object or array under `retired`, keeping the proof texts found
// directly inside an object and passing over everything else.
class RetiredFrame final : public Frame {
 public:
  RetiredFrame(RetiredValue* out, bool object) : out_(out), object_(object) {}

  Status on(Event& e, Reader&) override {
    // Below the first level only the nesting is counted, so a "statement" key inside a nested
    // object is not mistaken for the proof's own.
    if (depth_ > 1) {
      if (e.begins()) ++depth_;
      if (e.ends()) --depth_;
      return Status::More;
    }
    if (object_ && !expecting_value_ && e.kind == EventKind::Key) {
      // Any other key leaves a null target, which makes its value pass by without effect.
      key_ = e.view() == "statement" ? &out_->statement : e.view() == "signature" ? &out_->signature : nullptr;
      expecting_value_ = true;
      return Status::More;
    }
    // Nested ends were consumed above, so an end seen here closes the object or array this frame
    // was made for.
    if (e.ends()) return Status::Done;
    // The target is taken and cleared before the value is examined, so it applies to one value
    // only.
    std::optional<std::string>* key = key_;
    key_ = nullptr;
    expecting_value_ = false;
    if (e.begins()) {
      ++depth_;
      if (key != nullptr) kept_non_text(key);
      return Status::More;
    }
    if (key != nullptr) {
      // A second text for the same key finds the slot filled and empties it. A third would fill it
      // again, but ambiguous stays set, so the proof is still refused.
      if (key->has_value() || e.kind != EventKind::String) kept_non_text(key);
      else key->emplace(e.view());
    }
    return Status::More;
  }

 private:
  // A proof key whose value is not one text leaves no usable proof.
  void kept_non_text(std::optional<std::string>* key) {
    out_->ambiguous = true;
    key->reset();
  }

  RetiredValue* out_;
  bool object_;
  // Starts at 1 because AnswerFrame has already consumed the event that opened the container.
  int depth_ = 1;
  bool expecting_value_ = false;
  std::optional<std::string>* key_ = nullptr;
};

// The answer object: declared keys go to the record frame, `retired` to its
// own frame, unknown keys are passed over here so that a key named `retired`
// inside them is never taken for the answer's own.
class AnswerFrame final : public Frame {
 public:
  AnswerFrame(RawAnswer* answer, RetiredValue* retired) : inner_(answer), retired_(retired) {}

  Status on(Event& e, Reader& r) override {
    // Skipping is tested first, so keys inside an unknown value reach none of the checks below.
    if (skip_ >= 0) {
      skip(e);
      return Status::More;
    }
    if (retired_pending_) {
      retired_pending_ = false;
      // A text, number, null or false leaves the default, which reads as not retired.
      if (e.kind == EventKind::Boolean) retired_->is_true = e.boolean;
      if (e.begins()) {
        retired_->is_object = e.kind == EventKind::BeginObject;
        // The new frame takes the events up to the matching end, so this frame next sees the key
        // that follows, or its own end.
        r.push(std::make_unique<RetiredFrame>(retired_, retired_->is_object));
      }
      return Status::More;
    }
    if (!value_pending_ && e.kind == EventKind::Key) {
      if (e.view() == kRetiredKey) {
        // This key bypasses the record frame and the set of unknown keys, so it needs its own
        // check for repeats.
        if (seen_retired_) return r.fail(JsonError::Kind::RepeatedKey, {});
        seen_retired_ = true;
        retired_pending_ = true;
        return Status::More;
      }
      // An index equal to the number of declared fields means that no field has this name.
      if (corvane::json::detail::find_key<RawAnswer>(e.view()) == kDeclared) {
        // A key given twice has no single reading, known to us or not.
        if (!unknown_seen_.emplace(e.view()).second) return r.fail(JsonError::Kind::RepeatedKey, {});
        // Zero means that the skipped value has not begun yet; the next event decides whether it
        // is a scalar or a container.
        skip_ = 0;
        return Status::More;
      }
      value_pending_ = true;
      return inner_.on(e, r);
    }
    value_pending_ = false;
    return inner_.on(e, r);
  }

  // Error paths come from the record frame, which is the one following the declared keys.
  void locate(std::string& path) const override { inner_.locate(path); }

 private:
  static constexpr std::size_t kDeclared = corvane::json::detail::key_names<RawAnswer>().size();

  // Passes over one whole value. For [1,{}] the opening bracket sets skip_ to 1, the number leaves
  // it, the braces take it to 2 and back to 1, and the closing bracket brings it to 0, which
  // becomes -1. A scalar goes straight from 0 to -1.
  void skip(const Event& e) {
    if (skip_ == 0) {
      skip_ = e.begins() ? 1 : -1;
    } else if (e.begins()) {
      ++skip_;
    } else if (e.ends() && --skip_ == 0) {
      skip_ = -1;
    }
  }

  corvane::json::detail::RecordFrame<RawAnswer> inner_;
  RetiredValue* retired_;
  std::set<std::string, std::less<>> unknown_seen_;
  bool seen_retired_ = false;
  bool retired_pending_ = false;
  bool value_pending_ = false;
  // -1 means not skipping, 0 means waiting for the value to start, and a positive number is the
  // depth inside it.
  int skip_ = -1;
};

class AnswerRoot final : public Frame {
 public:
  // The pointers are not owned; both targets must outlive the parse, as the locals in
  // parse_mailbox_answer do.
  AnswerRoot(RawAnswer* answer, RetiredValue* retired) : answer_(answer), retired_(retired) {}

  Status on(Event& e, Reader& r) override {
    if (e.kind != EventKind::BeginObject) return r.fail(JsonError::Kind::WrongType, "an object");
    r.push(std::make_unique<AnswerFrame>(answer_, retired_));
    return Status::More;
  }

 private:
  RawAnswer* answer_;
  RetiredValue* retired_;
};

MailboxError unreadable(std::string_view text) { return MailboxError::unreadable(std::string(text)); }

std::optional<RetireProof> read_retire_proof(const RawAnswer& raw, const RetiredValue& retired) {
  // A proof is looked for only beside one of these two error codes; with any other error, or none,
  // the retired object is ignored.
  if (raw.error != "identity_retired" && raw.error != "recipient_retired") return std::nullopt;
  if (!retired.is_object || retired.ambiguous || !retired.statement || !retired.signature) return std::nullopt;
  auto statement = corvane::decode_base64(*retired.statement);
  auto signature = corvane::from_hex(*retired.signature);
  // The length test must come before the copy below, which writes the whole signature into the
  // proof's own signature storage. The statement is base64 but the signature is hex.
  if (!statement || !signature || signature->size() != 64 || statement->size() > kRetireStatementMaxBytes)
    return std::nullopt;
  RetireProof proof;
  proof.statement = std::move(*statement);
  std::copy(signature->begin(), signature->end(), proof.signature.begin());
  return proof;
}

}  // namespace

std::string MailboxError::text() const {
  switch (kind_) {
    case Kind::Transport: return detail_;
    case Kind::Rejected: return "mailbox rejected the request: " + detail_;
    case Kind::Unreadable: return "unreadable mailbox answer: " + detail_;
    case Kind::Local: return detail_;
    case Kind::Retired: return "the mailbox says this identity was retired by its owner";
  }
  return detail_;
}

std::expected<MailboxAnswer, MailboxError> parse_mailbox_answer(corvane::ByteView bytes) {
  // The first byte alone selects the binary form: a magic byte, a four-byte big-endian JSON
  // length, the JSON, then the envelopes' raw bytes back to back.
  const bool binary = !bytes.empty() && bytes[0] == kBinaryFrameMagic;
  corvane::ByteView json = bytes;
  corvane::ByteView payload;
  if (binary) {
    if (bytes.size() <= 4) return std::unexpected(unreadable("binary answer shorter than its header"));
    const std::uint64_t n = corvane::load_u32_be_at(bytes, 1);
    // n is held in 64 bits, so adding 5 cannot wrap even for a length of 0xFFFFFFFF.
    if (bytes.size() < n + 5) return std::unexpected(unreadable("binary answer: bad JSON length"));
    json = bytes.subspan(5, static_cast<std::size_t>(n));
    payload = bytes.subspan(5 + static_cast<std::size_t>(n));
  }

  RawAnswer raw;
  RetiredValue retired;
  if (auto parsed = corvane::json::parse(json, std::make_unique<AnswerRoot>(&raw, &retired)); !parsed)
    return std::unexpected(MailboxError::unreadable(parsed.error().text()));

  MailboxAnswer answer;
  if (raw.messages) {
    answer.messages.reserve(raw.messages->size());
    std::size_t offset = 0;
    for (RawMessage& m : *raw.messages) {
      FetchedEnvelope& out = answer.messages.emplace_back();
      out.id = std::move(m.id);
      if (binary) {
        if (!m.len) return std::unexpected(unreadable("binary answer: entry without len"));
        const std::uint64_t len = *m.len;
        // offset does not pass payload.size(), so the subtraction cannot wrap. With a payload of
        // 10 bytes, lengths 4 and 6 use it up, while 4 and 7 fail because only 6 remain.
        if (len > payload.size() - offset)
          return std::unexpected(unreadable("binary answer: lengths exceed the frame"));
        const auto part = payload.subspan(offset, static_cast<std::size_t>(len));
        out.envelope.assign(part.begin(), part.end());
        offset += static_cast<std::size_t>(len);
      } else {
        if (!m.ciphertext) return std::unexpected(unreadable("message without ciphertext"));
        auto decoded = corvane::decode_base64(*m.ciphertext);
        if (!decoded) return std::unexpected(unreadable("envelope is not base64"));
        out.envelope = std::move(*decoded);
      }
    }
    // The lengths must account for the payload exactly; a remainder means that the entries and the
    // bytes do not belong together.
    if (binary && offset != payload.size()) return std::unexpected(unreadable("binary answer: bytes left over"));
  } else if (binary && !payload.empty()) {
    return std::unexpected(unreadable("binary answer: bytes without entries"));
  }

  // Keeps an empty message list distinct from an answer that had no list at all, since both leave
  // answer.messages empty.
  answer.has_messages = raw.messages.has_value();
  answer.ok = raw.ok;
  // An answer without a version counts as version 1.
  answer.v = raw.v.value_or(1);
  answer.more = raw.more.value_or(false);
  // Comparing the optional with true makes an absent flag read as false.
  answer.stored = raw.stored == true;
  answer.wake_any = raw.wake_any == true;
  answer.wake_handled = raw.wake_handled == true;
  answer.id = std::move(raw.id);
  answer.urls = std::move(raw.urls);
  answer.boot = std::move(raw.boot);
  answer.ttl_s = raw.ttl_s;
  answer.ka_ms = raw.ka_ms;
  answer.acked = raw.acked;
  answer.bundle = std::move(raw.bundle);
  answer.deleted = raw.deleted;
  answer.username = std::move(raw.username);
  answer.prekey_id = std::move(raw.prekey_id);
  answer.credential = std::move(raw.credential);
  answer.server_time = raw.server_time;
  answer.binary = binary;
  // Uses is_ok(), so it has to come after answer.ok is filled in. A bare `true` under `retired`
  // has no effect unless the answer is also ok.
  answer.retired = answer.is_ok() && retired.is_true;
  // Must run before the next line, because it reads raw.error, which is then moved away.
  answer.retire_proof = read_retire_proof(raw, retired);
  answer.error = std::move(raw.error);
  return answer;
}

MailboxError answer_error(const MailboxAnswer& answer) {
  // A well-formed proof takes precedence over the error text. Here it is only decoded and
  // size-checked; the signature itself is not verified in this code.
  if (answer.retire_proof) return MailboxError::retired(*answer.retire_proof);
  return MailboxError::rejected(answer.error.value_or("unknown"));
}

}  // namespace qen::engine
