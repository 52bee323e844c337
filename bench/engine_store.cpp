// The profile store: a save that changes one contact among many (and the bare
// SQLite transaction it is read against), opening a store with many message
// rows or many attachment files, and one page of a very long conversation.
// Every store lies in a fresh folder under the temporary folder; the large
// message tables are built once per run, with batched saves.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "corvane/json/record.hpp"
#include "qen/engine/store/sealed.hpp"
#include "qen/engine/store/store.hpp"
#include "stored_contact.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qen::engine;

using KeptKey = qen::test_support::PlainProtector;

class Folder : public qen::test_support::TempFolder {
 public:
  Folder() : TempFolder("qen-bench") {}
};

StoredContact contact(std::size_t i) {
  StoredContact c = stored_contact(i);
  c.added_at_ms = 1'700'000'000'000;
  return c;
}

StoredMessage message(std::size_t i, const std::string& conv) {
  StoredMessage m;
  m.message_id = "m-" + std::to_string(i);
  m.conversation_id = conv;
  m.timestamp_ms = 1'700'000'000'000 + i;
  m.status = MessageStatus::Received;
  m.text = "a message of an ordinary length, about as long as most of them are";
  return m;
}

Store open_in(const fs::path& folder) {
  KeptKey key;
  auto store = open_store(folder, key);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    std::abort();
  }
  return std::move(*store);
}

void save_or_abort(Store& store, StoreBatch batch) {
  if (auto saved = save_state(store, std::move(batch)); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().text().c_str());
    std::abort();
  }
}

// A profile of `messages` rows in one conversation, built once per run.
const fs::path& message_profile(std::size_t messages) {
  static std::map<std::size_t, std::unique_ptr<Folder>> built;
  auto& slot = built[messages];
  if (!slot) {
    slot = std::make_unique<Folder>();
    auto store = open_in(slot->path());
    constexpr std::size_t kRowsPerSave = 10'000;
    for (std::size_t start = 0; start < messages; start += kRowsPerSave) {
      auto batch = store.batch();
      for (std::size_t i = start; i < std::min(messages, start + kRowsPerSave); ++i) {
        batch.queue_message(message(i, "conv"));
      }
      save_or_abort(store, std::move(batch));
    }
  }
  return slot->path();
}

// The whole save of one changed contact: opening the batch (the copy of the
// State), the change, and save_state with its transaction.
void BM_SaveOneChangedContact(benchmark::State& state) {
  const auto contacts = static_cast<std::size_t>(state.range(0));
  Folder folder;
  auto store = open_in(folder.path());
  {
    auto batch = store.batch();
    for (std::size_t i = 0; i < contacts; ++i) batch.state.contacts.push_back(contact(i));
    save_or_abort(store, std::move(batch));
  }
  std::size_t round = 0;
  for (auto _ : state) {
    auto batch = store.batch();
    batch.state.contacts[contacts / 2].name = "renamed " + std::to_string(++round);
    save_or_abort(store, std::move(batch));
  }
  state.counters["contacts"] = static_cast<double>(contacts);
}
BENCHMARK(BM_SaveOneChangedContact)->ArgName("contacts")->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The floor under that save: a bare SQLite transaction that rewrites one row
// among as many, of a sealed contact row's size, in a database of the store's
// settings (WAL, synchronous FULL, secure_delete) on the same file system.
void BM_BareSqliteOneRowTransaction(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  Folder folder;
  sqlite3* db = nullptr;
  auto ok = [&](int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
      std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
      std::abort();
    }
  };
  ok(sqlite3_open_v2((folder.path() / "bare.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  ok(sqlite3_exec(db,
                  "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;"
                  "CREATE TABLE meta (key TEXT PRIMARY KEY, body BLOB NOT NULL);",
                  nullptr, nullptr, nullptr));
  sqlite3_stmt* upsert = nullptr;
  ok(sqlite3_prepare_v2(db,
                        "INSERT INTO meta (key, body) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET body = excluded.body",
                        -1, &upsert, nullptr));
  // As large as the sealed row of a stored contact.
  const std::size_t row_bytes = [] {
    auto written = corvane::json::write(contact(0));
    return written ? written->size() + 40 : 2048;
  }();
  std::vector<std::uint8_t> body(row_bytes, 0x5C);
  auto put = [&](const std::string& key) {
    ok(sqlite3_bind_text(upsert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT));
    ok(sqlite3_bind_blob(upsert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT));
    ok(sqlite3_step(upsert));
    ok(sqlite3_reset(upsert));
  };
  ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
  for (std::size_t i = 0; i < rows; ++i) put("contact/contact-" + std::to_string(i));
  ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  const std::string changed = "contact/contact-" + std::to_string(rows / 2);
  std::uint8_t round = 0;
  for (auto _ : state) {
    body[0] = ++round;
    ok(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr));
    put(changed);
    ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  }
  sqlite3_finalize(upsert);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_BareSqliteOneRowTransaction)->ArgName("rows")->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Warm: the profile's pages are in the page cache after the first open.
void BM_OpenStoreOfMessages(benchmark::State& state) {
  const auto& profile = message_profile(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto store = open_in(profile);
    benchmark::DoNotOptimize(store.state().version);
  }
}
BENCHMARK(BM_OpenStoreOfMessages)->ArgName("messages")->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A profile of `files` messages whose attachments lie in sealed files, built
// once per run. The rows are saved as a save leaves them once it moved their
// data into the files; the files are sealed as a save seals them but written
// without flushing each to the disk, so that 100,000 of them take seconds to
// make, not many minutes.
const fs::path& attachment_profile(std::size_t files) {
  static std::map<std::size_t, std::unique_ptr<Folder>> built;
  auto& slot = built[files];
  if (!slot) {
    slot = std::make_unique<Folder>();
    auto store = open_in(slot->path());
    const SealedFileAccess access = sealed_file_access(store);
    fs::create_directories(slot->path() / "files");
    const corvane::Bytes data(1025, 7);
    constexpr std::size_t kFilesPerSave = 10'000;
    for (std::size_t start = 0; start < files; start += kFilesPerSave) {
      auto batch = store.batch();
      for (std::size_t i = start; i < std::min(files, start + kFilesPerSave); ++i) {
        StoredMessage m = message(i, "conv");
        auto sealed = seal_stored_value(access.key.view(), sealed_file_label(m.message_id), data);
        if (!sealed) std::abort();
        std::FILE* out = std::fopen(sealed_file_path(slot->path(), m.message_id).c_str(), "wb");
        if (!out || std::fwrite(sealed->data(), 1, sealed->size(), out) != sealed->size() || std::fclose(out) != 0)
          std::abort();
        StoredAttachment a;
        a.mime = "application/octet-stream";
        a.name = "f.bin";
        a.size = data.size();
        a.downloaded = true;
        m.attachment = std::move(a);
        batch.queue_message(std::move(m));
      }
      save_or_abort(store, std::move(batch));
    }
  }
  return slot->path();
}

// Warm, and with no save cut short: opening reads no row for a file, so the
// time stays flat in the number of files.
void BM_OpenStoreOfAttachmentFiles(benchmark::State& state) {
  const auto& profile = attachment_profile(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto store = open_in(profile);
    benchmark::DoNotOptimize(store.state().version);
  }
}
BENCHMARK(BM_OpenStoreOfAttachmentFiles)
    ->ArgName("files")
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

void BM_PageOf200FromAMillionRows(benchmark::State& state) {
  const auto& profile = message_profile(1'000'000);
  auto store = open_in(profile);
  // The newest page, and a page from the middle of the conversation.
  std::optional<PageCursor> middle;
  if (state.range(0) == 1) middle = PageCursor{0, 0, "", 500'000};
  for (auto _ : state) {
    auto page = load_message_page(store, "conv", middle, 200);
    if (!page || page->messages.size() != 200) std::abort();
    benchmark::DoNotOptimize(page->messages.data());
  }
}
BENCHMARK(BM_PageOf200FromAMillionRows)->ArgName("from_middle")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
