#include "store/state_rows.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "corvane/json/record.hpp"
#include "qen/engine/records/contact.hpp"
#include "qen/engine/records/conversation.hpp"
#include "qen/engine/records/presence.hpp"
#include "qen/engine/records/team.hpp"

namespace qen::engine {

namespace json = corvane::json;

namespace {

StoreError damaged(const json::JsonError& error) { return StoreError::damaged(error.text()); }

// The first of id, id#2, id#3, ... not yet given in this collection.
std::string row_name(const std::string& id, std::set<std::string>& taken) {
  std::string name = id;
  for (unsigned n = 2; taken.contains(name); ++n) name = id + "#" + std::to_string(n);
  taken.insert(name);
  return name;
}

// The rows of one collection as last written: the records and their row names.
template <class Record>
struct StoredRows {
  const RecordList<Record>* records = nullptr;
  const std::vector<std::string>* names = nullptr;
  const PartDigests* digests = nullptr;

  // The digest of row `key`, when record i is the one last written there.
  std::optional<PartDigest> known(const RecordList<Record>& now, std::size_t i, const std::string& name,
                                  const std::string& key) const {
    if (!records || i >= records->size() || i >= names->size() || (*names)[i] != name) return std::nullopt;
    const auto digest = digests->find(key);
    if (digest == digests->end()) return std::nullopt;
    if (!now.shares(i, *records, i) && !json::equal((*records)[i], now[i])) return std::nullopt;
    return digest->second;
  }
};

template <class Record>
std::optional<json::JsonError> add_rows(const RecordList<Record>& records, std::string_view prefix,
                                        std::vector<std::string>& names, std::vector<StatePart>& parts,
                                        const StoredRows<Record>& stored) {
  std::set<std::string> taken;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = std::as_const(records)[i];
    std::string name = row_name(record.id, taken);
    std::string key = std::string(prefix) + name;
    if (auto digest = stored.known(records, i, name, key)) {
      parts.push_back(StatePart{std::move(key), {}, *digest});
    } else {
      auto body = json::write(record);
      if (!body) return std::move(body.error());
      parts.push_back(StatePart{std::move(key), std::move(*body), std::nullopt});
    }
    names.push_back(std::move(name));
  }
  return std::nullopt;
}

// Reads one row of each listed name; the plaintext is wiped as it goes.
template <class Record, class Read>
std::expected<std::vector<Record>, StoreError> load_rows(StoreCore& core, const std::vector<std::string>& names,
                                                         std::string_view prefix, Read read) {
  std::vector<Record> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto body = core.read_meta(std::string(prefix) + name);
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::unexpected(StoreError::damaged(std::string(store_text::kPartMissing)));
    auto record = read((*body)->view());
    (*body)->wipe();
    if (!record) return std::unexpected(damaged(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

struct StoredState {
  const State* state = nullptr;
  const PartDigests* digests = nullptr;

  template <class Record>
  StoredRows<Record> rows(const RecordList<Record>& records, const std::vector<std::string>& names) const {
    return StoredRows<Record>{&records, &names, digests};
  }
};

// The collections leave the state while the core row is written and come
// back whatever happens.
struct Taken {
  State& state;
  RecordList<StoredContact> contacts = std::exchange(state.contacts, {});
  RecordList<StoredConversation> conversations = std::exchange(state.conversations, {});
  RecordList<Team> teams = std::exchange(state.teams, {});
  PresenceMap presence = std::exchange(state.presence, {});
  ~Taken() {
    state.contacts = std::move(contacts);
    state.conversations = std::move(conversations);
    state.teams = std::move(teams);
    state.presence = std::move(presence);
  }
};

std::expected<std::vector<StatePart>, StoreError> split(State& state, StoredState stored) {
  Taken taken{state};

  StoredRows<StoredContact> stored_contacts;
  StoredRows<StoredConversation> stored_conversations;
  StoredRows<Team> stored_teams;
  if (stored.state && stored.state->parts) {
    const State& s = *stored.state;
    stored_contacts = stored.rows(s.contacts, s.parts->contacts);
    stored_conversations = stored.rows(s.conversations, s.parts->conversations);
    stored_teams = stored.rows(s.teams, s.parts->teams);
  }

  std::vector<StatePart> parts;
  parts.reserve(taken.contacts.size() + taken.conversations.size() + taken.teams.size() + 2);
  CoreParts names;
  if (auto failed = add_rows(taken.contacts, "contact/", names.contacts, parts, stored_contacts)) {
    return std::unexpected(damaged(*failed));
  }
  if (auto failed = add_rows(taken.conversations, "conversation/", names.conversations, parts, stored_conversations)) {
    return std::unexpected(damaged(*failed));
  }
  if (auto failed = add_rows(taken.teams, "team/", names.teams, parts, stored_teams)) {
    return std::unexpected(damaged(*failed));
  }

  auto presence = json::write(taken.presence);
  if (!presence) return std::unexpected(damaged(presence.error()));
  parts.push_back(StatePart{"presence", std::move(*presence), std::nullopt});

  state.parts = std::move(names);
  auto core = serialize_state_json(state);
  if (!core) return std::unexpected(damaged(core.error()));
  parts.push_back(StatePart{std::string(kCoreKey), std::move(*core), std::nullopt});
  return parts;
}

// Whether every record keeps the row name it has in `stored`: names follow
// from the sequence of ids alone, so the same count with the same id at every
// place is enough. A record still shared with `stored` has its id unlooked-at.
template <class Record>
bool keeps_row_names(const RecordList<Record>& now, const RecordList<Record>& stored,
                     const std::vector<std::string>& names) {
  if (now.size() != stored.size() || names.size() != stored.size()) return false;
  for (std::size_t i = now.first_unshared(stored, 0); i < now.size(); i = now.first_unshared(stored, i + 1)) {
    if (std::as_const(now)[i].id != stored[i].id) return false;
  }
  return true;
}

// The rows of the records handed out for change that now differ.
template <class Record>
std::optional<json::JsonError> add_changed_rows(const RecordList<Record>& now, const RecordList<Record>& stored,
                                                const std::vector<std::string>& names, std::string_view prefix,
                                                std::vector<StatePart>& parts) {
  for (std::size_t i = now.first_unshared(stored, 0); i < now.size(); i = now.first_unshared(stored, i + 1)) {
    const auto& record = std::as_const(now)[i];
    if (json::equal(record, stored[i])) continue;
    auto body = json::write(record);
    if (!body) return std::move(body.error());
    parts.push_back(StatePart{std::string(prefix) + names[i], std::move(*body), std::nullopt});
  }
  return std::nullopt;
}

// The fields the core row holds for itself: not the collections and presence,
// which have rows of their own, nor the row names, nor the legacy messages,
// which are never written. Taken from the record's table, so that a field
// added to the State is compared without anyone remembering to.
bool same_core_fields(const State& a, const State& b) {
  static constexpr std::string_view kElsewhere[] = {"contacts", "conversations", "teams",
                                                    "presence", "parts",         "messages"};
  auto same = [&](const auto& f) {
    if (std::ranges::find(kElsewhere, std::string_view(f.key)) != std::end(kElsewhere)) return true;
    return json::equal(a.*f.member, b.*f.member);
  };
  return std::apply([&](const auto&... f) { return (same(f) && ...); }, json::record_table<State>.fields);
}

// The parts of a change that kept every row name, `stored` being the state
// the rows hold. A record no one reached for change is skipped without a look.
std::expected<ChangedParts, StoreError> split_kept_rows(const State& stored, State& state) {
  const CoreParts& names = *stored.parts;
  ChangedParts out;
  out.whole = false;
  if (auto failed = add_changed_rows(state.contacts, stored.contacts, names.contacts, "contact/", out.parts)) {
    return std::unexpected(damaged(*failed));
  }
  if (auto failed = add_changed_rows(state.conversations, stored.conversations, names.conversations, "conversation/",
                                     out.parts)) {
    return std::unexpected(damaged(*failed));
  }
  if (auto failed = add_changed_rows(state.teams, stored.teams, names.teams, "team/", out.parts)) {
    return std::unexpected(damaged(*failed));
  }
  if (!json::equal(state.presence, stored.presence)) {
    auto presence = json::write(state.presence);
    if (!presence) return std::unexpected(damaged(presence.error()));
    out.parts.push_back(StatePart{"presence", std::move(*presence), std::nullopt});
  }
  // The names stay the stored ones: the save moves them over after the
  // commit, and they are copied here only for a core row that is written.
  state.parts.reset();
  if (!same_core_fields(state, stored)) {
    state.parts = names;
    Taken taken{state};
    auto core = serialize_state_json(state);
    if (!core) return std::unexpected(damaged(core.error()));
    out.parts.push_back(StatePart{std::string(kCoreKey), std::move(*core), std::nullopt});
  }
  return out;
}

}  // namespace

std::expected<std::vector<StatePart>, StoreError> serialize_state(State& state) { return split(state, {}); }

std::expected<ChangedParts, StoreError> serialize_changed_state(const State& stored, State& state,
                                                                const PartDigests& digests) {
  // Digests describe every row of `stored` once there are any; with none, the
  // save writes every part and needs them all.
  if (!digests.empty() && stored.parts && keeps_row_names(state.contacts, stored.contacts, stored.parts->contacts) &&
      keeps_row_names(state.conversations, stored.conversations, stored.parts->conversations) &&
      keeps_row_names(state.teams, stored.teams, stored.parts->teams)) {
    return split_kept_rows(stored, state);
  }
  auto parts = split(state, StoredState{&stored, &digests});
  if (!parts) return std::unexpected(parts.error());
  return ChangedParts{std::move(*parts)};
}

std::expected<void, StoreError> load_state_parts(StoreCore& core, State& state) {
  auto parts = std::exchange(state.parts, std::nullopt);
  if (!parts) return {};

  auto contacts = load_rows<StoredContact>(core, parts->contacts, "contact/", deserialize_stored_contact);
  if (!contacts) return std::unexpected(contacts.error());
  auto conversations =
      load_rows<StoredConversation>(core, parts->conversations, "conversation/",
                                    [](corvane::ByteView b) { return json::read<StoredConversation>(b); });
  if (!conversations) return std::unexpected(conversations.error());
  auto teams = load_rows<Team>(core, parts->teams, "team/", read_team);
  if (!teams) return std::unexpected(teams.error());

  PresenceMap presence;
  auto body = core.read_meta("presence");
  if (!body) return std::unexpected(body.error());
  if (*body) {
    auto read = json::read<PresenceMap>((*body)->view());
    (*body)->wipe();
    if (!read) return std::unexpected(damaged(read.error()));
    presence = std::move(*read);
  }

  state.contacts = std::move(*contacts);
  state.conversations = std::move(*conversations);
  state.teams = std::move(*teams);
  state.presence = std::move(presence);
  return {};
}

std::expected<State, StoreError> read_state(corvane::ByteView bytes) {
  auto state = deserialize_state(bytes);
  if (!state) return std::unexpected(damaged(state.error()));
  return std::move(*state);
}

}  // namespace qen::engine
