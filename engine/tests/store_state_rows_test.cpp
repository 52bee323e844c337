// The State as meta rows: the split, opening from those rows, the saves that
// write only what changed, and the helpers that work on the State as rows.
#include "store/state_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "records_support.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

namespace fs = std::filesystem;

StoredConversation conversation(std::string id, std::string contact_id) {
  StoredConversation c;
  c.id = std::move(id);
  c.contact_id = std::move(contact_id);
  c.root_key = corvane::SecretBytes(corvane::Bytes(32, 0x42));
  return c;
}

Team team(std::string id) {
  Team t;
  t.id = std::move(id);
  t.current = SignedRoster{R"({"v":1})", "ab"};
  t.state = TeamState::Active;
  return t;
}

// Turns a whole state into one text, so that two states can be compared in a single check. A state
// that can't be serialized throws here instead of comparing as empty.
std::string state_text(const State& s) { return text_of(serialize_state_json(s).value()); }

class ProfileStore : public StoreTest {
 public:
  // A core row as given, over an empty profile.
  std::expected<Store, StoreError> open_with_rows(const std::map<std::string, std::string>& rows) {
    {
      // The inner block ends before the profile is opened again, so the first store is closed by
      // then and the second has to read the rows from disk. The rows are put in directly, without
      // the state code, which lets a test plant contents that a normal save would not produce.
      auto store = open();
      for (const auto& [key, json] : rows) EXPECT_TRUE(core_of(store).put_meta(key, view_of(json)));
    }
    // Returned without unwrapping, because some callers expect the opening to fail and check the
    // error.
    return open_store(profile, protector);
  }
};

TEST(StateSplit, RowsAreNamedByIdAndNumberedPerCollection) {
  State empty;
  auto parts = serialize_state(empty);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].key, "presence");
  EXPECT_EQ(text_of((*parts)[0].body), "{}");
  EXPECT_EQ((*parts)[1].key, "core");

  State s;
  // The ids are chosen to collide. The second "a" becomes "a#2", so the contact whose real id is
  // "a#2" finds that name taken and becomes "a#2#2". The id "x" is used in three collections
  // without a number, because the names are counted per collection and the row keys carry the
  // collection's prefix.
  s.contacts = {contact("a"), contact("a"), contact("a#2"), contact("x")};
  s.conversations.push_back(conversation("x", "x"));
  s.teams.push_back(team("x"));
  s.presence["k"] = Presence{"busy", 5, 0};
  parts = serialize_state(s);
  ASSERT_TRUE(parts);
  std::vector<std::string> keys;
  for (const auto& p : *parts) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contact/a", "contact/a#2", "contact/a#2#2", "contact/x", "conversation/x",
                                            "team/x", "presence", "core"}));
  // Serializing also records the chosen row names in the state itself. They follow list order,
  // which is how a reader can tell which row belongs to which contact.
  ASSERT_TRUE(s.parts);
  EXPECT_EQ(s.parts->contacts, (std::vector<std::string>{"a", "a#2", "a#2#2", "x"}));
  // The collections are back in the state; the core row holds none of them.
  EXPECT_EQ(s.contacts.size(), 4u);
  EXPECT_EQ(s.presence.size(), 1u);
  // The core row comes last, after the rows it lists.
  const std::string core = text_of(parts->back().body);
  EXPECT_NE(core.find(R"("contacts":[],"conversations":[],"teams":[])"), std::string::npos) << core;
  EXPECT_NE(core.find(R"("presence":{})"), std::string::npos) << core;
  EXPECT_NE(core.find(R"("parts":{"contacts":["a","a#2","a#2#2","x"],"conversations":["x"],"teams":["x"]})"),
            std::string::npos)
      << core;
  // Index 6 is the presence row: contacts take 0 to 3, the conversation 4 and the team 5.
  EXPECT_EQ(text_of((*parts)[6].body), R"({"k":{"status":"busy","since_ms":5,"expires_ms":0}})");
}

TEST(StateSplit, UnwritableRecordLeavesTheStateAsItWas) {
  State s;
  // The byte 0xff never occurs in valid UTF-8, so the second contact can't be written. The first
  // one can, which makes the failure come partway through the list, when the state must still get
  // everything back.
  s.contacts = {contact("a"), contact("b", "\xff")};
  s.presence["k"] = Presence{"away", 1, 2};
  const auto refused = serialize_state(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Damaged);
  EXPECT_EQ(s.contacts.size(), 2u);
  EXPECT_EQ(s.presence.size(), 1u);
  // Row names are set only by a successful split. Left behind here, they would describe rows that
  // were never produced.
  EXPECT_FALSE(s.parts);
}

TEST_F(ProfileStore, SavedStateOpensAsItWasSaved) {
  std::string saved;
  {
    auto store = open();
    auto batch = store.batch();
    batch.state.profile_name = "me";
    batch.state.contacts = {contact("a"), contact("a", "second"), contact("b")};
    batch.state.conversations.push_back(conversation("v", "a"));
    batch.state.teams.push_back(team("t"));
    batch.state.presence["k"] = Presence{"busy", 5, 0};
    batch.state.messages.push_back(chat("legacy", "v"));  // held in memory, never in a row
    save(store, std::move(batch));
    saved = state_text(store.state());
    const auto core = core_of(store).read_meta("core").value();
    ASSERT_TRUE(core);
    EXPECT_EQ(text_of(*core).find("\"messages\""), std::string::npos);
    // Besides the rows made from the state there are two that this batch did not set,
    // "attachments-in-files" and "order-without-authors". The repeated contact id shows up as the
    // numbered row "contact/a#2".
    EXPECT_EQ(sql_texts(raw(store), "SELECT key FROM meta ORDER BY key"),
              (std::vector<std::string>{"attachments-in-files", "contact/a", "contact/a#2", "contact/b",
                                        "conversation/v", "core", "order-without-authors", "presence", "team/t"}));
  }
  auto store = open();
  EXPECT_EQ(state_text(store.state()), saved);
  // Both contacts have the id "a", so the name shows that each row went back to its own place in
  // the list.
  EXPECT_EQ(store.state().contacts[1].name, "second");
  EXPECT_TRUE(store.state().messages.empty());
  // Opening found every row as the digests say: nothing to write.
  MetaWatch watch(raw(store));
  save(store, store.batch());
  EXPECT_EQ(watch.statements(), 0);
}

TEST_F(ProfileStore, OnlyChangedRowsAreWritten) {
  auto store = open();
  {
    auto batch = store.batch();
    // The repeated "a" is stored as "contact/a#2". The last case below depends on that row being
    // there.
    batch.state.contacts = {contact("a"), contact("b"), contact("c"), contact("a", "second")};
    batch.state.conversations.push_back(conversation("v", "a"));
    batch.state.teams.push_back(team("t"));
    save(store, std::move(batch));
  }
  struct Case {
    const char* what;
    void (*change)(State&);
    std::set<std::string> written;
  };
  // In the expected sets "+" marks a row written and "-" a row deleted. The cases run in order on
  // one store, so each starts from the state the previous one saved.
  const Case cases[] = {
      {"nothing", [](State&) {}, {}},
      {"one contact", [](State& s) { s.contacts[1].name = "renamed"; }, {"+contact/b"}},
      {"one conversation", [](State& s) { s.conversations[0].send_counter = 9; }, {"+conversation/v"}},
      {"one team", [](State& s) { s.teams[0].my_seq = 4; }, {"+team/t"}},
      {"presence",
       [](State& s) {
         s.presence["k"] = Presence{"away", 1, 0};
       },
       {"+presence"}},
      {"core field", [](State& s) { s.profile_name = "p"; }, {"+core"}},
      // The second "a" moves from the numbered row to the plain one.
      {"first of two equal ids removed",
       [](State& s) { s.contacts.erase(s.contacts.begin()); },
       {"+contact/a", "+core", "-contact/a#2"}},
  };
  for (const auto& c : cases) {
    // A new watch for each case keeps earlier writes out of the count.
    MetaWatch watch(raw(store));
    auto batch = store.batch();
    c.change(batch.state);
    save(store, std::move(batch));
    EXPECT_EQ(watch.changes(), c.written) << c.what;
    if (c.written.empty()) {
      EXPECT_EQ(watch.statements(), 0) << c.what;
    }
  }
}

// Commit hook for SQLite: a result other than zero turns the commit into a rollback.
int rows_refuse_commit(void*) { return 1; }

// Goes through the ways code can get at a record for writing, and requires that the rows written
// follow from what actually changed, not from what was touched. A missed change would be lost at
// the next opening, and a false one would cost a needless write.
TEST_F(ProfileStore, EveryWayToReachARecordSavesItsChangeAndNothingElse) {
  std::string saved;
  PartDigests digests;
  {
    auto store = open();
    {
      auto batch = store.batch();
      batch.state.contacts = {contact("a"), contact("b"), contact("c")};
      batch.state.conversations.push_back(conversation("v", "a"));
      batch.state.teams.push_back(team("t"));
      save(store, std::move(batch));
    }
    struct Case {
      const char* what;
      void (*change)(State&);
      std::set<std::string> written;
    };
    // Order matters, since the cases share one store. Replacing the whole list writes only
    // "contact/b" because a and c are still as first created at that point; after the later edits
    // to them it would write those rows too.
    const Case cases[] = {
        {"reached for change, left equal", [](State& s) { (void)s.contacts[1]; }, {}},
        {"every contact reached, none changed",
         [](State& s) {
           // Assigns an equal copy of the name to each contact. That is a real write through a
           // mutable reference, yet no row may follow from it.
           for (auto& c : s.contacts) c.name = std::string(c.name);
         },
         {}},
        {"replaced by an equal record", [](State& s) { s.contacts[1] = contact("b"); }, {}},
        {"whole list replaced, one differs",
         [](State& s) { s.contacts = {contact("a"), contact("b", "new"), contact("c")}; },
         {"+contact/b"}},
        {"index", [](State& s) { s.contacts[0].name = "by index"; }, {"+contact/a"}},
        {"back", [](State& s) { s.contacts.back().verified = true; }, {"+contact/c"}},
        {"front", [](State& s) { s.contacts.front().blocked = true; }, {"+contact/a"}},
        {"range for",
         [](State& s) {
           for (auto& c : s.contacts) {
             if (c.id == "b") c.name = "by loop";
           }
         },
         {"+contact/b"}},
        {"algorithm over iterators",
         [](State& s) {
           // The result is dereferenced without a check for the end, which relies on contact "c"
           // being in the list for every case up to here.
           std::find_if(s.contacts.begin(), s.contacts.end(), [](const auto& c) { return c.id == "c"; })->caps = 7;
         },
         {"+contact/c"}},
        {"lookup", [](State& s) { find_contact(s, "b")->sender_tag = "by lookup"; }, {"+contact/b"}},
        {"reference kept across other reaches",
         [](State& s) {
           // The reference must stay valid while the list is read, grown and shrunk, so this case
           // rests on a list that does not move its records as it grows. The added "d" is removed
           // again, which leaves the row names as they were and keeps the core row out of the
           // expected writes.
           auto& held = s.contacts[2];
           (void)s.contacts[0];
           s.contacts.push_back(contact("d"));
           s.contacts.erase(s.contacts.end() - 1);
           held.name = "held";
         },
         {"+contact/c"}},
        {"conversation", [](State& s) { s.conversations[0].send_counter = 5; }, {"+conversation/v"}},
        {"team lookup", [](State& s) { find_team(s, "t")->my_seq = 6; }, {"+team/t"}},
        {"a copy of the list changed, not the state",
         [](State& s) {
           auto copy = s.contacts;
           copy[0].name = "only in the copy";
         },
         {}},
    };
    for (const auto& c : cases) {
      const std::string before = state_text(store.state());
      MetaWatch watch(raw(store));
      auto batch = store.batch();
      c.change(batch.state);
      // A batch's copy leaves the row names to the store, which keeps its own.
      ASSERT_FALSE(batch.state.parts) << c.what;
      // Lent for the expected text only, so that it is made with the same row names as the
      // store's. They are taken away again before saving, since a batch normally arrives without
      // them. This works because no case changes which ids are in the list.
      batch.state.parts = store.state().parts;
      const std::string expected = state_text(batch.state);
      batch.state.parts.reset();
      save(store, std::move(batch));
      EXPECT_EQ(watch.changes(), c.written) << c.what;
      if (c.written.empty()) {
        EXPECT_EQ(watch.statements(), 0) << c.what;
        EXPECT_EQ(state_text(store.state()), before) << c.what;
      }
      EXPECT_EQ(state_text(store.state()), expected) << c.what;
    }
    saved = state_text(store.state());
    digests = store.part_digests();
  }
  // The rows hold every change, and the digests kept up in memory are the ones
  // of the rows.
  auto store = open();
  EXPECT_EQ(state_text(store.state()), saved);
  EXPECT_EQ(store.part_digests(), digests);
  EXPECT_EQ(store.state().contacts[1].sender_tag, "by lookup");
  EXPECT_EQ(store.state().contacts[2].name, "held");
}

TEST_F(ProfileStore, RefusedCommitOfAnEditInPlaceKeepsStateAndDigests) {
  auto store = open();
  {
    auto batch = store.batch();
    batch.state.contacts = {contact("a"), contact("b")};
    save(store, std::move(batch));
  }
  // Joins each key with its stored bytes in hex, so a row added, removed or rewritten with other
  // bytes shows up in one comparison.
  const auto meta = sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key");
  const auto state = state_text(store.state());
  const auto digests = store.part_digests();

  // Makes the same edit from a new batch at each call. It runs once with the commit refused and
  // once with it allowed, and returns the result so that both outcomes can be checked.
  auto edit = [&] {
    auto batch = store.batch();
    batch.state.contacts[1].name = "changed";
    batch.state.profile_name = "changed";
    return save_state(store, std::move(batch));
  };
  sqlite3_commit_hook(raw(store), &rows_refuse_commit, nullptr);
  auto refused = edit();
  // The hook comes off before the checks, so that it can't refuse the second edit as well.
  sqlite3_commit_hook(raw(store), nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key"), meta);
  EXPECT_EQ(state_text(store.state()), state);
  EXPECT_EQ(store.part_digests(), digests);

  // The same edit again is still a change to the rows.
  MetaWatch watch(raw(store));
  ASSERT_TRUE(edit());
  // If the refused save had moved the digests in memory forward, this save would take the rows as
  // up to date and write nothing, and the edit would be lost without an error.
  EXPECT_EQ(watch.changes(), (std::set<std::string>{"+contact/b", "+core"}));
}

TEST_F(ProfileStore, OpeningFromRows) {
  // Made by the real serializer, so that the good case depends on a contact row in the form the
  // store writes.
  const std::string contact_a = text_of(serialize_stored_contact(contact("a")).value());
  // The parts list names one contact, "a", so opening needs a row "contact/a". The cases keep this
  // core row and vary whether that row is there and whether it can be read.
  const std::string split_core =
      R"({"version":3,"profile_name":"p","contacts":[],"conversations":[],"parts":{"contacts":["a"],)"
      R"("conversations":[],"teams":[]}})";
  struct Case {
    const char* what;
    std::map<std::string, std::string> rows;
    std::optional<std::string> error;  // nothing: it opens
  };
  const Case cases[] = {
      {"split", {{"core", split_core}, {"contact/a", contact_a}}, std::nullopt},
      {"listed contact row missing",
       {{"core", split_core}},
       "the local data is damaged: a part of the stored state is missing"},
      {"contact row with a repeated key",
       {{"core", split_core}, {"contact/a", R"({"id":"a","id":"a"})"}},
       R"(the local data is damaged: repeated key "id")"},
      {"newer format",
       {{"core", R"({"version":4,"profile_name":"p","contacts":[],"conversations":[]})"}},
       "the local data is damaged: the data was written by a newer version of Qen Teams (format 4)"},
      {"older format",
       {{"core", R"({"version":2,"profile_name":"p","contacts":[],"conversations":[]})"}},
       std::nullopt},
      {"core without a required key",
       {{"core", R"({"version":3,"contacts":[],"conversations":[]})"}},
       R"(the local data is damaged: missing key "profile_name")"},
  };
  for (const auto& c : cases) {
    // Gives each case its own profile folder, so no rows carry over from the one before.
    profile = folder.path() / c.what;
    auto store = open_with_rows(c.rows);
    if (c.error) {
      ASSERT_FALSE(store) << c.what;
      EXPECT_EQ(store.error().text(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(store) << c.what << ": " << store.error().text();
      // Also holds for the case whose core row says version 2: an older state is brought up to the
      // current version while it is opened.
      EXPECT_EQ(store->state().version, kStateVersion) << c.what;
      EXPECT_EQ(store->state().profile_name, "p") << c.what;
    }
  }
}

// SQLite can read a name starting with "file:" as a URI, with options after "?" and a fragment
// after "#". A profile folder may legitimately have such a name, and the database must still end
// up inside it.
TEST_F(ProfileStore, FolderNamedLikeAUriIsAPlainFolder) {
  struct InFolder {
    // Changes the working directory, because only a relative path can begin with "file:". The old
    // directory is stored before the change and restored by the destructor, so a failed assertion
    // that leaves the test early doesn't affect later ones. The setting belongs to the whole
    // process.
    explicit InFolder(const fs::path& to) : back(fs::current_path()) { fs::current_path(to); }
    ~InFolder() { fs::current_path(back); }
    fs::path back;
  } in_folder(folder.path());

  const std::string names[] = {
      "file:qen?mode=memory&x=",  // an in-memory database would lose everything
      "file:qen.db?mode=memory",  // an unknown mode would refuse to open
      "file:shared?cache=shared&vfs=unix-none&x=",
      "file:a%20b#part",  // an escape and a fragment would name another file
  };
  for (const auto& name : names) {
    {
      auto store = open_store(fs::path(name), protector);
      ASSERT_TRUE(store) << name << ": " << store.error().text();
      auto batch = store->batch();
      batch.state.profile_name = name;
      save(*store, std::move(batch));
    }
    EXPECT_TRUE(fs::is_regular_file(folder.path() / name / "qen.db")) << name;
    // The first store is closed by now, so finding the name again proves it reached the disk. An
    // in-memory database would have come back empty.
    auto again = open_store(fs::path(name), protector);
    ASSERT_TRUE(again) << name << ": " << again.error().text();
    EXPECT_EQ(again->state().profile_name, name);
  }
  // Nothing was created beside the folders.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(folder.path())) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
}

TEST(StateLookups, FirstMatchInListOrder) {
  State s;
  // Two contacts share the id "a", so the lookup has to settle on the earlier one.
  s.contacts = {contact("a", "first"), contact("a", "second"), contact("b")};
  s.contacts[2].identity.signing_public = corvane::Bytes(32, 0x22);
  s.teams = {team("t")};
  EXPECT_EQ(find_contact(s, "a")->name, "first");
  EXPECT_EQ(find_contact(s, "z"), nullptr);
  EXPECT_EQ(find_contact_by_sender_tag(s, "tag-b")->id, "b");
  EXPECT_EQ(find_contact_by_sender_tag(s, "tag-z"), nullptr);
  const corvane::Bytes key_b(32, 0x22);
  EXPECT_EQ(find_contact_by_signing_key(s, key_b)->id, "b");
  // These 31 bytes are equal to the start of the stored key, so a comparison that ignored the
  // length would match by mistake.
  EXPECT_EQ(find_contact_by_signing_key(s, corvane::Bytes(31, 0x22)), nullptr);
  EXPECT_EQ(find_team(s, "t")->id, "t");
  EXPECT_EQ(find_team(s, "u"), nullptr);
}

TEST_F(ProfileStore, InMeetingSave) {
  struct Case {
    const char* what;
    bool was_in_meeting;
    std::uint64_t sent_ms;
    std::uint64_t now_ms;
    bool in_meeting;
    bool presence_sent;
    bool dirty_after;
    std::set<std::string> written;
  };
  // In the first case 100 s have passed, but the flag is the same, so nothing is saved or sent. In
  // the next two the flag changes: 110,000 - 100,000 = 10 s is too soon, so the presence stays
  // marked as dirty, while 30 s is enough to send it. In the last the clock is behind, and an
  // unsigned 100,000 - 200,000 would wrap to a huge gap. The expected result is to treat it as too
  // soon.
  const Case cases[] = {
      {"unchanged flag", false, 100'000, 200'000, false, false, false, {}},
      {"10 s after the last presence", false, 100'000, 110'000, true, false, true, {"+core"}},
      {"30 s after the last presence", false, 100'000, 130'000, true, true, false, {"+core"}},
      {"clock behind the last presence", true, 200'000, 100'000, false, false, true, {"+core"}},
  };
  for (const auto& c : cases) {
    profile = folder.path() / c.what;
    auto store = open();
    {
      auto batch = store.batch();
      batch.state.in_meeting = c.was_in_meeting;
      batch.state.presence_sent_ms = c.sent_ms;
      save(store, std::move(batch));
    }
    int calls = 0;
    // Stands in for the real sender and works on the batch it is given, so the queued message, the
    // new time and the cleared mark are saved together with the meeting flag.
    const TeamPresenceSender sender = [&](StoreBatch& batch, const IdentityRecord&, std::uint64_t now) {
      ++calls;
      StoredMessage frame = chat("presence-1", "v");
      frame.copy_of = "ctl:presence";
      batch.queue_message(std::move(frame));
      batch.state.presence_sent_ms = now;
      batch.state.presence_dirty = false;
    };
    MetaWatch watch(raw(store));
    IdentityRecord identity;
    ASSERT_TRUE(save_in_meeting(store, identity, c.now_ms, c.in_meeting, sender)) << c.what;
    EXPECT_EQ(calls, c.presence_sent ? 1 : 0) << c.what;
    EXPECT_EQ(store.state().in_meeting, c.in_meeting) << c.what;
    EXPECT_EQ(store.state().presence_dirty, c.dirty_after) << c.what;
    EXPECT_EQ(watch.changes(), c.written) << c.what;
    // The watch reports on meta rows only, so the queued message is counted separately in its own
    // table.
    EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM messages"), c.presence_sent ? 1 : 0) << c.what;
    if (c.written.empty()) {
      EXPECT_EQ(watch.statements(), 0) << c.what;
    }
  }
}

TEST_F(ProfileStore, UnsetContactFlagsAreFilledOnce) {
  struct Row {
    bool from_team;
    bool auto_created;
    std::optional<bool> group_calls;
    std::optional<bool> added_by_user;
    bool group_calls_after;
    bool added_by_user_after;
  };
  // Unset flags are derived from the contact's origin: group calls follow from_team, and
  // added_by_user is true only if the contact is neither from a team nor created automatically.
  // The last row has both flags set against that rule, to show that existing values win.
  const Row rows[] = {
      {false, false, std::nullopt, std::nullopt, false, true},
      {true, false, std::nullopt, std::nullopt, true, false},
      {false, true, std::nullopt, std::nullopt, false, false},
      {true, false, false, true, false, true},  // set flags are kept
  };
  auto store = open();
  {
    auto batch = store.batch();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      StoredContact c = contact("c" + std::to_string(i));
      c.from_team = rows[i].from_team;
      c.auto_created = rows[i].auto_created;
      c.group_calls = rows[i].group_calls;
      c.added_by_user = rows[i].added_by_user;
      batch.state.contacts.push_back(std::move(c));
    }
    save(store, std::move(batch));
  }
  fill_unset_contact_flags(store);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& c = store.state().contacts[i];
    // Compares an optional with a plain bool, so a flag that is still unset fails here even where
    // false is expected.
    EXPECT_EQ(c.group_calls, rows[i].group_calls_after) << i;
    EXPECT_EQ(c.added_by_user, rows[i].added_by_user_after) << i;
  }
  MetaWatch watch(raw(store));
  // With every flag now set, a second pass has nothing to fill in and must not touch the rows.
  fill_unset_contact_flags(store);
  EXPECT_EQ(watch.statements(), 0);
}

}  // namespace
}  // namespace qen::engine::testing
