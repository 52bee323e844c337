/*
 * Covers two moves of older data into the present layout, both run by opening a store: a sealed
 * state.bin becomes database rows, and attachments held inline in message rows become sealed
 * files. The fixture puts a known key in the folder first, so a test can seal a legacy file by
 * hand that the store is able to read. Each test then opens the store, looks at rows and files,
 * closes it by leaving a scope and opens it again to see that the result lasts. The failure tests
 * check that a refused import leaves its source alone and that a broken migration is taken up
 * again later.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "store/message_rows.hpp"
#include "store/opening.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

namespace fs = std::filesystem;

const corvane::Bytes kKey(32, 0x11);

class LegacyImport : public StoreTest {
 public:
  // The key file must be there before the first open, so that the store works under kKey, the key
  // legacy_file() seals with by default, and does not make one of its own.
  LegacyImport() {
    corvane::Bytes protected_key{'P', 'K'};
    protected_key.insert(protected_key.end(), kKey.begin(), kKey.end());
    std::ofstream(folder.path() / "key.dpapi", std::ios::binary)
        .write(reinterpret_cast<const char*>(protected_key.data()), static_cast<std::streamsize>(protected_key.size()));
  }

  // Opening the stream truncates the file, so each call replaces the earlier content as a whole.
  void write_state_bin(const corvane::Bytes& bytes) {
    std::ofstream(folder.path() / "state.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // A legacy state as that version wrote it: the messages lay inside the
  // state, a key no writer of today emits.
  static std::string legacy_json(const State& state, const std::vector<StoredMessage>& messages) {
    std::string json = text_of(serialize_state_json(state).value());
    // Takes off the closing brace so that one more key can be appended to the object; the return
    // puts it back.
    json.pop_back();
    json += R"(,"messages":[)";
    for (const auto& m : messages) json += text_of(serialize_stored_message_json(m).value()) + ",";
    // Turns the comma after the last message into the closing bracket. The list must hold at least
    // one message, since with none this would overwrite the opening bracket.
    json.back() = ']';
    return json + "}";
  }

  // Lays out the file as the five bytes QENT1, then nonce, tag and ciphertext. Passing another key
  // gives a well-formed file that the store cannot decrypt.
  static corvane::Bytes legacy_file(const std::string& json, const corvane::Bytes& key = kKey) {
    auto sealed = corvane::encrypt_with_key(
        corvane::SecretBytes(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())),
        corvane::SecretBytes(corvane::ByteView(key)));
    corvane::Bytes out{'Q', 'E', 'N', 'T', '1'};
    out.insert(out.end(), sealed->nonce.begin(), sealed->nonce.end());
    out.insert(out.end(), sealed->tag.begin(), sealed->tag.end());
    out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    return out;
  }
};

TEST_F(LegacyImport, BadFilesBlockTheOpenAndStayInPlace) {
  auto valid = legacy_file(R"({"version":3,"profile_name":"p","contacts":[],"conversations":[]})");
  auto other_magic = valid;
  // Turns QENT1 into QENT2 and leaves the sealed part intact, so the refusal can come from the
  // header alone.
  other_magic[4] = '2';
  const struct {
    const char* what;
    corvane::Bytes file;
    const char* text;
  } cases[] = {
      {"44 bytes", corvane::Bytes(valid.begin(), valid.begin() + 44),
       "the local data is damaged: state.bin is not an Qen Teams state file"},
      {"other magic", other_magic, "the local data is damaged: state.bin is not an Qen Teams state file"},
      {"other key", legacy_file(R"({"version":3,"profile_name":"p"})", corvane::Bytes(32, 0x12)),
       "cannot unlock the local data: state.bin does not decrypt under the store key"},
      {"not a state", legacy_file(R"({"version":3})"), R"(the local data is damaged: missing key "profile_name")"},
  };
  for (const auto& c : cases) {
    write_state_bin(c.file);
    auto refused = try_open();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().text(), c.text) << c.what;
    // The whole file is compared, as the user's only copy must survive a refused import byte for
    // byte.
    EXPECT_EQ(read_profile_file(folder.path() / "state.bin"), c.file) << c.what;
    EXPECT_FALSE(fs::exists(folder.path() / "state.bin.imported")) << c.what;
  }
}

TEST_F(LegacyImport, MovesStateAndMessagesIntoRowsOnce) {
  State legacy;
  legacy.version = 7;  // imported and stored as the current version
  legacy.profile_name = "old";
  // Two contacts share an id, so the second needs a row key of its own: contact/a and contact/a#2.
  legacy.contacts = {contact("a", "A"), contact("a", "twin")};
  StoredConversation conversation;
  conversation.id = "c";
  conversation.contact_id = "a";
  legacy.conversations.push_back(std::move(conversation));
  // The messages run against the order of their ids, which shows that seq follows their order in
  // the file. The sizes 1025 and 1024 sit on both sides of the limit for a separate file.
  write_state_bin(legacy_file(
      legacy_json(legacy, {chat("m3", "c"), with_attachment("m2", 1025), with_attachment("m1", 1024)})));

  {
    auto store = open();
    EXPECT_EQ(store.state().version, 3u);
    EXPECT_EQ(store.state().profile_name, "old");
    EXPECT_TRUE(store.state().messages.empty());
    // Two contacts, one conversation, the core and the presence.
    EXPECT_EQ(store.part_digests().size(), 5u);
    EXPECT_EQ(sql_texts(raw(store), "SELECT id FROM messages ORDER BY seq"),
              (std::vector<std::string>{"m3", "m2", "m1"}));
    EXPECT_EQ(sql_texts(raw(store), "SELECT key FROM meta WHERE key LIKE 'contact/%' ORDER BY key"),
              (std::vector<std::string>{"contact/a", "contact/a#2"}));
    // Only the attachment of 1025 bytes went into a file.
    EXPECT_TRUE(fs::exists(folder.path() / "files" / "m2"));
    EXPECT_FALSE(fs::exists(folder.path() / "files" / "m1"));
  }
  EXPECT_FALSE(fs::exists(folder.path() / "state.bin"));
  EXPECT_TRUE(fs::exists(folder.path() / "state.bin.imported"));

  auto again = open();
  EXPECT_EQ(named(again.state()), (std::vector<std::pair<std::string, std::string>>{{"a", "A"}, {"a", "twin"}}));
  EXPECT_EQ(again.state().conversations.size(), 1u);
  // Empty data together with the downloaded flag is how a row says that its bytes lie in a sealed
  // file.
  const auto moved = again.batch().find_message("m2")->attachment.value();
  EXPECT_TRUE(moved.data.empty());
  EXPECT_TRUE(moved.downloaded);
}

// Rows written before attachments lived in files, with their data inline.
void write_inline_rows(Store& store, int count, std::size_t size) {
  SaveWrites writes;
  for (int i = 0; i < count; ++i) {
    auto row = seal_message_row(core_of(store).key(), with_attachment("old" + std::to_string(i), size));
    ASSERT_TRUE(row);
    writes.rows.push_back(std::move(*row));
  }
  ASSERT_TRUE(core_of(store).apply(writes));
}

// SQLite calls this before each commit; returning zero lets the commit go through.
int count_commits(void* n) {
  ++*static_cast<int*>(n);
  return 0;
}

TEST_F(LegacyImport, AttachmentMigrationRunsInChunksUntilMarked) {
  {
    auto store = open();
    write_inline_rows(store, 70, 1500);
    // Opening has already set the marker, so it is removed to make the migration run again.
    sql_exec(raw(store), "DELETE FROM meta WHERE key = 'attachments-in-files'");
    int commits = 0;
    sqlite3_commit_hook(raw(store), &count_commits, &commits);
    corvane::log::ScopedCapture log;
    auto moved = migrate_attachments_into_files(store);
    // The hook holds a pointer to a local counter, so it is taken off once the counting is done.
    sqlite3_commit_hook(raw(store), nullptr, nullptr);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 70u);
    // Three chunks (32, 32, 6), each between the commits that note its files'
    // token in flight and then finished; then the marker.
    EXPECT_EQ(commits, 3 * 3 + 1);
    EXPECT_TRUE(log.contains("moved 70 attachments into sealed files"));
    // Each attachment had 1500 bytes, so a longest body under 1400 shows that no row still carries
    // its data.
    EXPECT_EQ(sql_int(raw(store), "SELECT MAX(length(body)) FROM messages") < 1400, true);
    auto again = migrate_attachments_into_files(store);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
  auto store = open();
  auto m = store.batch().find_message("old69");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->attachment->data.empty());
  EXPECT_TRUE(m->attachment->downloaded);
  auto file = read_sealed_file(folder.path(), core_of(store).key(), "old69");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 1500u);
}

TEST_F(LegacyImport, FailedMigrationKeepsEarlierChunksAndRetriesAtTheNextOpen) {
  {
    auto store = open();
    // Makes chunks of 32 and 8, so old35, refused below, falls into the second.
    write_inline_rows(store, 40, 1500);
    sql_exec(raw(store), "DELETE FROM meta WHERE key = 'attachments-in-files'");
    // The second chunk cannot be written.
    sql_exec(raw(store),
             "CREATE TRIGGER refuse_late BEFORE UPDATE ON messages WHEN NEW.id = 'old35'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  {
    // Capturing starts before the open, because the migration runs and logs inside it.
    corvane::log::ScopedCapture log;
    auto store = open();
    EXPECT_TRUE(log.contains("could not move attachments into sealed files yet: local database error: refused"));
    EXPECT_TRUE(fs::exists(folder.path() / "files" / "old0"));
    // old33 shares the chunk of the refused old35, so no file of it may remain although its own
    // row was not the one refused.
    EXPECT_FALSE(fs::exists(folder.path() / "files" / "old33"));
    EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM meta WHERE key = 'attachments-in-files'"), 0);
    // A trigger is stored in the database and would refuse the next open's attempt too.
    sql_exec(raw(store), "DROP TRIGGER refuse_late");
  }
  auto store = open();
  EXPECT_TRUE(fs::exists(folder.path() / "files" / "old39"));
  EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM meta WHERE key = 'attachments-in-files'"), 1);
}

}  // namespace
}  // namespace qen::engine::testing
