// A small record set for testing the store on its own: a state with a profile
// name and a list of contacts (each in its own meta row), and messages with the
// fields the message table reads. JSON through nlohmann's DOM is good enough
// for a fake; the real records have their own strict codec.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "qen/engine/store/store.hpp"

namespace qen::engine::testing {

// Once the bytes have been moved elsewhere, data is empty and downloaded is true.
struct FakeAttachment {
  corvane::Bytes data;
  bool downloaded = false;
  bool operator==(const FakeAttachment&) const = default;
};

struct FakeMessage {
  std::string id;
  std::string conv;
  std::uint64_t order = 0;
  std::uint64_t timestamp_ms = 0;
  // Empty when the message is not a copy of another one.
  std::string copy_of;
  bool outgoing = false;
  // The functions below look for "sending" and set "sending" or "delivered"; any other text is
  // simply kept.
  std::string status = "received";
  // None means that nothing is ready to be sent. The value "qen_session" marks a session wire, and
  // reseal puts the new wire here.
  std::optional<std::string> wire_kind;
  std::string payload;
  std::optional<FakeAttachment> attachment;
  std::uint64_t chain_index = 0;
  bool older_format = false;
  bool operator==(const FakeMessage&) const = default;
};

// Two contacts may share an id; split_state then gives their rows different names.
struct FakeContact {
  std::string id;
  std::string name;
  bool operator==(const FakeContact&) const = default;
};

struct FakeState {
  std::uint64_t version = 0;
  std::string profile_name;
  std::vector<FakeContact> contacts;
  // When set, the contacts lie in rows of their own and this lists the row names without the
  // "contact/" prefix. None means that the contacts in this state are complete.
  std::optional<std::vector<std::string>> parts;
  std::vector<FakeMessage> messages;  // only in a legacy state
};

// A contact with this name cannot be written, as a record that fails its writer.
inline constexpr std::string_view kUnwritable = "\xff unwritable";

// The record type handed to BasicStore and BasicStoreBatch. It has no data of its own: the
// functions are static and work on the state or message they are given.
struct FakeRecords {
  using State = FakeState;
  using Message = FakeMessage;
  using Json = nlohmann::ordered_json;
  static constexpr std::uint32_t kStateVersion = 3;

  // dump() throws on text that is not valid UTF-8, so the writers below look for kUnwritable
  // before they come here.
  static corvane::SecretBytes bytes_of(const Json& j) {
    const std::string text = j.dump();
    return corvane::SecretBytes(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  static std::expected<Json, StoreError> parse(corvane::ByteView bytes) {
    // The last argument turns exceptions off, so unreadable text comes back as a discarded value.
    // Arrays and bare values are refused as well, because the callers look fields up by key.
    auto j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(StoreError::damaged("not a JSON object"));
    return j;
  }

  static State copy_state(const State& s) { return s; }

  static std::expected<State, StoreError> read_state(corvane::ByteView bytes) {
    auto j = parse(bytes);
    if (!j) return std::unexpected(j.error());
    // Only these two fields must be there. Missing contacts or messages read as empty lists, and
    // missing or null parts mean that the state was not split.
    for (const char* key : {"version", "profile_name"}) {
      if (!j->contains(key)) return std::unexpected(StoreError::damaged(std::string("missing field `") + key + "`"));
    }
    State s;
    s.version = (*j)["version"].get<std::uint64_t>();
    s.profile_name = (*j)["profile_name"].get<std::string>();
    for (const auto& c : j->value("contacts", Json::array())) s.contacts.push_back({c["id"], c["name"]});
    if (j->contains("parts") && !(*j)["parts"].is_null()) {
      s.parts = (*j)["parts"]["contacts"].get<std::vector<std::string>>();
    }
    for (const auto& m : j->value("messages", Json::array())) {
      // A message inside an old state is turned back into bytes and read like a stored one, so
      // both go through the same checks. The first unreadable message refuses the whole state.
      auto read = read_message(bytes_of(m).view());
      if (!read) return std::unexpected(read.error());
      s.messages.push_back(*read);
    }
    return s;
  }

  // Gives a part for each contact, then "presence", then "core", and also changes s: its parts
  // become the names given out here. The order of the names is the order of the contacts, which
  // load_state_parts restores.
  static std::expected<std::vector<StatePart>, StoreError> split_state(State& s) {
    std::vector<StatePart> parts;
    std::vector<std::string> names;
    for (const auto& c : s.contacts) {
      // Answered as an error before the name reaches dump(), which would throw on the byte 0xFF.
      // The state's parts are not yet changed at this point.
      if (c.name == kUnwritable) return std::unexpected(StoreError::damaged("invalid UTF-8 in `name`"));
      std::string name = c.id;
      // Three contacts with the id "a" become "a", "a#2" and "a#3". The search covers the names
      // already given out, so the ids "a", "a#2", "a" also end as "a", "a#2" and "a#3".
      for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n) {
        name = c.id + "#" + std::to_string(n);
      }
      names.push_back(name);
      parts.push_back({"contact/" + name, bytes_of(Json{{"id", c.id}, {"name", c.name}}), std::nullopt});
    }
    parts.push_back({"presence", bytes_of(Json::object()), std::nullopt});
    s.parts = names;
    // The contacts stay empty here, since their rows hold them and the names are what leads back
    // to those rows. The version written is the current one, whatever version s had.
    Json core{{"version", kStateVersion},
              {"profile_name", s.profile_name},
              {"contacts", Json::array()},
              {"parts", {{"contacts", names}}}};
    parts.push_back({"core", bytes_of(core), std::nullopt});
    return parts;
  }

  // Ignores the previous state and the digests and reports the full split as changed. Like
  // split_state, it leaves the new names in s.
  static std::expected<ChangedParts, StoreError> split_changed(const State&, State& s, const PartDigests&) {
    auto parts = split_state(s);
    if (!parts) return std::unexpected(parts.error());
    return ChangedParts{std::move(*parts)};
  }

  static std::uint64_t state_version(const State& s) { return s.version; }
  static void set_state_version(State& s, std::uint32_t v) { s.version = v; }
  // True until load_state_parts has taken the names, that is, while the contacts still have to be
  // fetched from their rows.
  static bool has_parts(const State& s) { return s.parts.has_value(); }

  // Needs has_parts to be true, as the names are used unchecked. They are taken out of s before
  // the first row is read, so after a failure s has no parts and still its earlier contacts.
  static std::expected<void, StoreError> load_state_parts(StoreCore& core, State& s) {
    std::vector<FakeContact> contacts;
    const auto names = std::exchange(s.parts, std::nullopt);
    for (const auto& name : *names) {
      auto body = core.read_meta("contact/" + name);
      // Two different failures: the row could not be read, or the read worked and there is no such
      // row. A name in the core without its row counts as damage.
      if (!body) return std::unexpected(body.error());
      if (!*body) return std::unexpected(StoreError::damaged(std::string(store_text::kPartMissing)));
      auto j = parse((*body)->view());
      if (!j) return std::unexpected(j.error());
      contacts.push_back({(*j)["id"], (*j)["name"]});
    }
    s.contacts = std::move(contacts);
    return {};
  }

  // Leaves the state with an empty list, so a second call gives nothing.
  static std::vector<Message> take_messages(State& s) { return std::exchange(s.messages, {}); }

  static const std::string& message_id(const Message& m) { return m.id; }
  static const std::string& conversation_id(const Message& m) { return m.conv; }
  static const std::string& copy_of(const Message& m) { return m.copy_of; }
  static std::uint64_t order(const Message& m) { return m.order; }
  static std::uint64_t timestamp_ms(const Message& m) { return m.timestamp_ms; }
  static bool has_session_wire(const Message& m) { return m.wire_kind == "qen_session"; }
  // Pending and waiting exclude each other: a pending message has a wire, a waiting copy has none
  // but has a payload to make one from. Giving a waiting copy its wire through reseal makes it
  // pending.
  static bool is_pending(const Message& m) { return m.outgoing && m.status == "sending" && m.wire_kind.has_value(); }
  static bool is_waiting_copy(const Message& m) {
    return m.outgoing && !m.copy_of.empty() && !m.wire_kind && m.status == "sending" && !m.payload.empty();
  }

  // "wire" is written even when there is none, as null, while "attachment" is left out.
  // read_message depends on this: it tests the one for null and the other for being there.
  static Json message_json(const Message& m) {
    Json j{{"id", m.id},          {"conv", m.conv},       {"order", m.order},     {"ts", m.timestamp_ms},
           {"copy_of", m.copy_of}, {"outgoing", m.outgoing}, {"status", m.status}, {"payload", m.payload},
           {"chain_index", m.chain_index}, {"older_format", m.older_format}};
    j["wire"] = m.wire_kind ? Json(*m.wire_kind) : Json(nullptr);
    if (m.attachment) j["attachment"] = {{"data", m.attachment->data}, {"downloaded", m.attachment->downloaded}};
    return j;
  }

  static std::expected<corvane::SecretBytes, StoreError> write_message(const Message& m) {
    // Found here so that it comes back as a StoreError; dump() would throw on it.
    if (m.payload == kUnwritable) return std::unexpected(StoreError::damaged("invalid UTF-8 in `payload`"));
    return bytes_of(message_json(m));
  }

  // A missing id is answered as damage. The other keys are taken to be there because message_json
  // writes them for each message, apart from the attachment.
  static std::expected<Message, StoreError> read_message(corvane::ByteView bytes) {
    auto j = parse(bytes);
    if (!j) return std::unexpected(j.error());
    if (!j->contains("id")) return std::unexpected(StoreError::damaged("missing field `id`"));
    Message m;
    m.id = (*j)["id"];
    m.conv = (*j)["conv"];
    m.order = (*j)["order"];
    m.timestamp_ms = (*j)["ts"];
    m.copy_of = (*j)["copy_of"];
    m.outgoing = (*j)["outgoing"];
    m.status = (*j)["status"];
    m.payload = (*j)["payload"];
    m.chain_index = (*j)["chain_index"];
    m.older_format = (*j)["older_format"];
    if (!(*j)["wire"].is_null()) m.wire_kind = (*j)["wire"].get<std::string>();
    if (j->contains("attachment")) {
      m.attachment = FakeAttachment{(*j)["attachment"]["data"].get<corvane::Bytes>(),
                                    (*j)["attachment"]["downloaded"].get<bool>()};
    }
    return m;
  }

  // None means that the message has no attachment; one whose bytes were moved away gives an empty
  // view. The view points into m and ends with it.
  static std::optional<corvane::ByteView> attachment_data(const Message& m) {
    if (!m.attachment) return std::nullopt;
    return corvane::ByteView(m.attachment->data);
  }
  // The message must have an attachment. The bytes are wiped before clear(), which sets the size
  // to zero but leaves the old contents in memory.
  static void mark_attachment_moved(Message& m) {
    corvane::secure_wipe(m.attachment->data.data(), m.attachment->data.size());
    m.attachment->data.clear();
    m.attachment->downloaded = true;
  }

  // The optional hooks of the resealing queue operations.
  static void reseal(Message& m, std::string wire, std::uint64_t chain_index, bool set_sending) {
    // The wire and its chain index are replaced together, as the index belongs to the new wire.
    // The status changes only on request.
    m.wire_kind = std::move(wire);
    m.chain_index = chain_index;
    if (set_sending) m.status = "sending";
  }
  static void mark_older_format(Message& m) { m.older_format = true; }
  // Without a wire, a payload and the status "sending", the message is neither pending nor a
  // waiting copy any more.
  static void mark_delivered(Message& m) {
    m.status = "delivered";
    m.wire_kind.reset();
    m.payload.clear();
  }
};

// A function with a wrong name or type stops the build here, with the concept named, and not
// somewhere inside the store's templates.
static_assert(StoreRecords<FakeRecords>);

using FakeStore = BasicStore<FakeRecords>;
using FakeBatch = BasicStoreBatch<FakeRecords>;

// A protector that keeps the key as it is behind a fixed prefix, or fails with
// the text it is given.
class FakeProtector final : public KeyProtector {
 public:
  // While one of these is set, the matching call gives it as its error and does not look at its
  // input.
  std::optional<std::string> protect_failure;
  std::optional<std::string> unprotect_failure;
  // When set, unprotect answers this many bytes instead of the kept key.
  std::optional<std::size_t> unprotect_length;

  std::expected<corvane::Bytes, std::string> protect(corvane::ByteView key) override {
    if (protect_failure) return std::unexpected(*protect_failure);
    corvane::Bytes out{'P', 'K'};
    out.insert(out.end(), key.begin(), key.end());
    return out;
  }
  std::expected<corvane::SecretBytes, std::string> unprotect(corvane::ByteView protected_key) override {
    if (unprotect_failure) return std::unexpected(*unprotect_failure);
    // Shorter input has no room for the two prefix bytes, and subspan(2) below would start past
    // its end.
    if (protected_key.size() < 2) return std::unexpected(std::string("not protected by this fake"));
    if (unprotect_length) return corvane::SecretBytes(*unprotect_length);
    return corvane::SecretBytes(protected_key.subspan(2));
  }
};

}  // namespace qen::engine::testing
