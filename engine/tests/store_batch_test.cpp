/*
 * Checks the changes a store batch queues before they are saved: reads through the batch must
 * answer as if the queue had already been applied over the stored rows. A test commits its
 * starting rows, opens a new batch, queues changes and compares the batch's answers with loaders
 * that read the store or with raw SQL on the same connection. Some tests then go past the store
 * and alter rows or tables by SQL, to tell one unreadable row from a query that fails as a whole.
 * Saving consumes the batch, so whatever is queued afterwards needs a new one.
 */
#include <gtest/gtest.h>

#include "store/message_rows.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

using Batch = StoreTest;

// Takes the store by value and hands it back, so a caller that already holds one moves it in and
// assigns the result. All rows go into a single save, in list order, and rows with new ids get
// their seq in that order.
Store with_rows(StoreTest& t, Store store, std::vector<StoredMessage> rows) {
  auto batch = store.batch();
  for (auto& m : rows) batch.queue_message(std::move(m));
  t.save(store, std::move(batch));
  return store;
}

TEST_F(Batch, ReadsSeeQueuedChangesNewestFirst) {
  auto store = with_rows(*this, open(), {chat("s1", "c"), chat("s2", "c"), chat("s3", "c")});
  auto batch = store.batch();

  // upsert then delete: gone everywhere
  batch.queue_message(chat("n1", "c"));
  batch.queue_message_delete("n1");
  // delete then upsert: back with the queued content
  batch.queue_message_delete("s3");
  // The expected order s1, s3, n2 holds whether s3 keeps its stored place or is appended, because
  // it is queued before n2.
  batch.queue_message(chat("s3", "c", "again"));
  // an update of a stored row stays in place, a new id goes after the stored rows
  batch.queue_message(chat("s1", "c", "edited"));
  batch.queue_message(chat("n2", "c"));
  batch.queue_message_delete("s2");

  EXPECT_FALSE(batch.find_message("n1"));
  EXPECT_FALSE(batch.find_message("s2"));
  EXPECT_EQ(batch.find_message("s3")->text, "again");
  EXPECT_EQ(batch.find_message("s1")->text, "edited");
  EXPECT_FALSE(batch.find_message("nowhere"));
  // The last queued change for an id decides: s2 ends on a delete, while the delete of s3 is
  // overtaken by the later upsert.
  EXPECT_TRUE(batch.has_pending_delete("s2"));
  EXPECT_FALSE(batch.has_pending_delete("s3"));

  const auto listed = batch.load_conversation_messages("c").value();
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"s1", "s3", "n2"}));
  EXPECT_EQ(listed[0].text, "edited");

  save(store, std::move(batch));
  // The committed table must show the same ids in the same order as the batch listed before the
  // save.
  EXPECT_EQ(sql_texts(raw(store), "SELECT id FROM messages ORDER BY seq"),
            (std::vector<std::string>{"s1", "s3", "n2"}));
}

TEST_F(Batch, ConversationProbeCountsQueuedRows) {
  auto store = with_rows(*this, open(), {chat("s1", "stored")});
  auto batch = store.batch();
  // Comparing with true or false checks the value inside the answer. EXPECT_TRUE on the answer
  // itself would pass for a stored false, since it only tests that there is no error.
  EXPECT_EQ(batch.conversation_has_messages("stored"), true);
  EXPECT_EQ(batch.conversation_has_messages("empty"), false);
  batch.queue_message(chat("q1", "empty"));
  EXPECT_EQ(batch.conversation_has_messages("empty"), true);
  // s1 is still in the database here; the queued delete alone must turn the probe to false.
  batch.queue_message_delete("s1");
  EXPECT_EQ(batch.conversation_has_messages("stored"), false);
}

// Each row shows one way the derived columns come out. A qen_session wire or a set copy_of makes a
// row hidden, and an outgoing message in Sending is pending. The post in "ch:t:c" fills o1, o2 and
// o3 with its order, time and id, while the rows of "c" keep 0, 0 and an empty text.
TEST_F(Batch, ColumnsFollowTheMessage) {
  StoredMessage session = chat("h1", "c");
  session.wire = wire("qen_session");
  StoredMessage copy = chat("h2", "c");
  copy.copy_of = "orig";
  StoredMessage sending = chat("p1", "c");
  sending.outgoing = true;
  sending.status = MessageStatus::Sending;
  sending.wire = wire("qen_chat");
  // Differs from p1 only in id and status, so pending going from 1 to 0 comes from the status.
  StoredMessage sent = sending;
  sent.message_id = "p2";
  sent.status = MessageStatus::Sent;
  StoredMessage post = chat("ch1", "ch:t:c");
  post.order = 7;
  post.timestamp_ms = 1234;
  auto store = with_rows(*this, open(), {session, copy, sending, sent, post});
  // An empty column shows as nothing between its spaces: "h1 0 0  1 0 " is o1 0, o2 0, o3 empty,
  // hidden 1, pending 0 and copy_of empty. A NULL in any column would make the whole text NULL,
  // which sql_texts returns as an empty string.
  EXPECT_EQ(sql_texts(raw(store),
                      "SELECT id || ' ' || o1 || ' ' || o2 || ' ' || o3 || ' ' || hidden || ' ' || pending || ' ' ||"
                      " copy_of FROM messages ORDER BY seq"),
            (std::vector<std::string>{"h1 0 0  1 0 ", "h2 0 0  1 0 orig", "p1 0 0  0 1 ", "p2 0 0  0 0 ",
                                      "ch1 7 1234 ch1 0 0 "}));
  auto pending = load_pending_messages(store);
  ASSERT_TRUE(pending);
  EXPECT_EQ(ids(*pending), std::vector<std::string>{"p1"});
}

TEST_F(Batch, ChannelOrderIsOrderThenTimeThenId) {
  auto post = [](std::string id, std::uint64_t order, std::uint64_t ts) {
    StoredMessage m = chat(std::move(id), "ch:t:c");
    m.order = order;
    m.timestamp_ms = ts;
    return m;
  };
  // z comes first because order 6 beats its late time of 999. The others share order 7: c leads
  // with time 0, and a and b tie at time 1, so the id puts a before b although b was saved first.
  auto store = with_rows(*this, open(), {post("b", 7, 1), post("z", 6, 999), post("a", 7, 1), post("c", 7, 0)});
  EXPECT_EQ(sql_texts(raw(store), "SELECT id FROM messages WHERE conv = 'ch:t:c' AND hidden = 0"
                                  " ORDER BY o1, o2, o3, seq"),
            (std::vector<std::string>{"z", "c", "a", "b"}));
}

TEST_F(Batch, PagesWalkTheDisplayOrderNewestFirst) {
  auto post = [](std::string id, std::uint64_t order, std::uint64_t ts) {
    StoredMessage m = chat(std::move(id), "ch:t:c");
    m.order = order;
    m.timestamp_ms = ts;
    return m;
  };
  StoredMessage hidden = post("h", 9, 9);
  // Being a copy hides the row. With order 9 it would otherwise be the newest and lead the first
  // page.
  hidden.copy_of = "ctl:team";
  auto store = with_rows(*this, open(),
                         {post("b", 7, 1), post("z", 6, 999), post("a", 7, 1), hidden, post("c", 7, 0), post("d", 8, 0),
                          chat("other", "c")});
  // The display order is z, c, a, b, d; pages run from the newest.
  std::vector<std::vector<std::string>> pages;
  std::optional<PageCursor> cursor;
  // Five visible rows at two a page take three rounds; the bound ends the test if the cursor never
  // runs out.
  for (int guard = 0; guard < 5; ++guard) {
    auto page = load_message_page(store, "ch:t:c", cursor, 2);
    ASSERT_TRUE(page) << page.error().text();
    pages.push_back(ids(page->messages));
    cursor = page->next;
    if (!cursor) break;
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"d", "b"}, {"a", "c"}, {"z"}}));

  // A damaged row leaves a gap in its page, not an end to the walk.
  sql_exec(raw(store), "UPDATE messages SET body = (SELECT body FROM messages WHERE id = 'z') WHERE id = 'b'");
  auto first = load_message_page(store, "ch:t:c", std::nullopt, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(first->messages), std::vector<std::string>{"d"});
  // A page with fewer messages than its limit is not the last one. The cursor still moves past the
  // damaged b, so the next page is a and c as before; a caller must stop on an empty cursor, not
  // on a short page.
  ASSERT_TRUE(first->next);
  EXPECT_EQ(ids(load_message_page(store, "ch:t:c", first->next, 2)->messages), (std::vector<std::string>{"a", "c"}));
}

TEST_F(Batch, UpdateKeepsSeqReinsertTakesANewOne) {
  auto store = with_rows(*this, open(), {chat("a", "c"), chat("b", "c")});
  // Captures the store by reference and fetches the handle on each call, so it keeps working after
  // the store is moved out and assigned back.
  auto seq = [&](const char* id) { return sql_int(raw(store), std::string("SELECT seq FROM messages WHERE id = '") + id + "'"); };
  const auto a = seq("a"), b = seq("b");
  store = with_rows(*this, std::move(store), {chat("a", "c", "changed")});
  EXPECT_EQ(seq("a"), a);
  {
    auto batch = store.batch();
    // The delete is committed by itself, so the table no longer has the row when "a" is added
    // again.
    batch.queue_message_delete("a");
    save(store, std::move(batch));
  }
  store = with_rows(*this, std::move(store), {chat("a", "c")});
  // "a" was saved before "b", so a seq above b's proves that the old number was not reused.
  EXPECT_GT(seq("a"), b);
}

TEST_F(Batch, CopiesAndTheirFilters) {
  auto waiting = [](std::string id, std::string of) {
    StoredMessage m = chat(std::move(id), "c");
    m.payload = bytes_of("payload");
    m.outgoing = true;
    m.status = MessageStatus::Sending;
    m.copy_of = std::move(of);
    return m;
  };
  StoredMessage sealed_copy = waiting("k3", "orig");
  sealed_copy.status = MessageStatus::Sent;
  auto store = with_rows(*this, open(), {waiting("k1", "orig"), waiting("k2", "orig"), sealed_copy, waiting("x1", "other")});
  auto batch = store.batch();
  StoredMessage empty_payload = waiting("k4", "orig");
  empty_payload.payload.clear();
  batch.queue_message(empty_payload);
  batch.queue_message(waiting("k5", "orig"));
  batch.queue_message_delete("k2");

  // This read keeps copies that are still Sending and have a payload. k3 is already Sent, k4 has
  // an empty payload and k2 is deleted in the queue; x1 stays, as the original does not matter
  // here.
  EXPECT_EQ(ids(batch.load_conversation_copies("c").value()), (std::vector<std::string>{"k1", "x1", "k5"}));
  // This one selects by original alone, so k3 and k4 are back and x1 drops out.
  EXPECT_EQ(ids(batch.load_copies_of("orig").value()), (std::vector<std::string>{"k1", "k3", "k4", "k5"}));
}

TEST_F(Batch, QueueOperationsOnFoundMessagesOnly) {
  StoredMessage failed = chat("f", "c");
  failed.outgoing = true;
  failed.status = MessageStatus::Failed;
  auto store = with_rows(*this, open(), {failed});
  auto batch = store.batch();

  batch.queue_resealed_message("unknown", wire("qen_chat"), 5);
  EXPECT_FALSE(batch.queue_message_mark("unknown"));
  batch.queue_delivered_mark("unknown");
  // Looks at the queue itself, since a stray entry for an unknown id might not show in a read.
  EXPECT_TRUE(batch.pending.empty());

  // The waiting variant must leave a Failed message as it is, while the plain reseal below puts it
  // back to Sending with the new chain index 5. Each call works on the result of the changes
  // queued before it, with no save between them.
  batch.queue_resealed_waiting_message("f", wire("qen_chat"), 4);
  EXPECT_EQ(batch.find_message("f")->status, MessageStatus::Failed);
  batch.queue_resealed_message("f", wire("qen_chat"), 5);
  auto resealed = batch.find_message("f");
  EXPECT_EQ(resealed->status, MessageStatus::Sending);
  EXPECT_EQ(resealed->chain_index, 5u);
  EXPECT_TRUE(batch.queue_message_mark("f"));
  batch.queue_delivered_mark("f");
  auto delivered = batch.find_message("f");
  EXPECT_EQ(delivered->status, MessageStatus::Delivered);
  EXPECT_TRUE(delivered->older_format);
  EXPECT_FALSE(delivered->wire);
  EXPECT_TRUE(delivered->payload.empty());
}

// One damaged row hides only itself: every read keeps the rows beside it,
// and a probe that decides whether a conversation may be removed still counts it.
TEST_F(Batch, DamagedRowHidesOnlyItself) {
  // Each read gets a pair of rows, one to damage and one to stay readable: b beside a, k1 beside
  // k2 for copies, p1 beside p2 for pending messages.
  StoredMessage copy_a = chat("k1", "c");
  copy_a.copy_of = "orig";
  StoredMessage copy_b = copy_a;
  copy_b.message_id = "k2";
  StoredMessage sending = chat("p1", "c");
  sending.outgoing = true;
  sending.status = MessageStatus::Sending;
  sending.wire = wire("qen_chat");
  StoredMessage sending_b = sending;
  sending_b.message_id = "p2";
  auto store = with_rows(*this, open(), {chat("a", "c"), chat("b", "c"), copy_a, copy_b, sending, sending_b});
  // Rows whose body belongs to another row, as after a bad copy on disk.
  for (const char* id : {"b", "k1", "p1"}) {
    // The body taken from "a" is intact in itself; it fails to open because it is bound to the row
    // it was sealed for.
    const std::string sql = "UPDATE messages SET body = (SELECT body FROM messages WHERE id = 'a') WHERE id = '";
    sql_exec(raw(store), sql + id + "'");
  }
  auto batch = store.batch();
  batch.queue_message(chat("q", "c"));
  // k2 is a copy and still listed: this read includes hidden rows, unlike load_message_page.
  EXPECT_EQ(ids(batch.load_conversation_messages("c").value()), (std::vector<std::string>{"a", "k2", "p2", "q"}));
  EXPECT_EQ(ids(batch.load_copies_of("orig").value()), std::vector<std::string>{"k2"});
  EXPECT_EQ(ids(load_pending_messages(store).value()), std::vector<std::string>{"p2"});
  EXPECT_FALSE(batch.find_message("b"));
  EXPECT_TRUE(batch.find_message("a"));

  // Every readable row deleted: the damaged ones are still messages.
  auto clearing = store.batch();
  for (const char* id : {"a", "k2", "p2"}) clearing.queue_message_delete(id);
  // The probe must count rows without opening their bodies. The queued "q" plays no part, as it
  // exists only in the other batch.
  EXPECT_EQ(clearing.conversation_has_messages("c"), true);
  for (const char* id : {"b", "k1", "p1"}) clearing.queue_message_delete(id);
  EXPECT_EQ(clearing.conversation_has_messages("c"), false);

  auto rows = core_of(store).select_messages(MessageQuery::Conversation, "c");
  ASSERT_TRUE(rows);
  // Row 1 is b, saved second. Decoding it directly shows the error that the list reads drop along
  // with the row.
  auto decoded = decode_message_row(core_of(store).key(), (*rows)[1].id, (*rows)[1].body);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "the local data is damaged: a stored value belongs to another row");
}

// A query that fails as a whole is an error, never an empty answer that a
// caller would delete or overwrite on.
TEST_F(Batch, FailingQueryIsReportedNotEmpty) {
  auto store = with_rows(*this, open(), {chat("a", "c")});
  {
    auto batch = store.batch();
    batch.queue_blob_put(parked_blob_key("c"), {'[', ']'});
    save(store, std::move(batch));
  }
  // The connection stays usable, but any statement that names the old tables now fails.
  sql_exec(raw(store), "ALTER TABLE messages RENAME TO gone; ALTER TABLE blobs RENAME TO gone_too");
  auto batch = store.batch();
  // This queued row alone could answer the probe for "c" with yes; the failure must be reported
  // all the same.
  batch.queue_message(chat("q", "c"));
  // Generic because the answers hold different value types. A failed ASSERT leaves only the
  // lambda, so the remaining reads are still checked.
  const auto expect_database = [](const auto& answer, const char* what) {
    ASSERT_FALSE(answer.has_value()) << what;
    EXPECT_EQ(answer.error().kind(), StoreError::Kind::Database) << what;
  };
  expect_database(batch.load_conversation_messages("c"), "conversation");
  expect_database(batch.conversation_has_messages("c"), "probe with queued rows");
  expect_database(batch.conversation_has_messages("other"), "probe");
  expect_database(batch.load_conversation_copies("c"), "copies");
  expect_database(batch.load_copies_of("a"), "copies of");
  expect_database(load_pending_messages(store), "pending");
  expect_database(batch.read_blob("k"), "blob");
  expect_database(batch.load_parked_envelopes("c"), "parked");
}

TEST_F(Batch, BlobsThroughThePendingList) {
  auto store = open();
  {
    auto batch = store.batch();
    batch.queue_blob_put("v4/my-bundle", {1, 2, 3});
    batch.queue_blob_put("other", {9});
    EXPECT_EQ(batch.read_blob("v4/my-bundle").value(), (corvane::Bytes{1, 2, 3}));
    EXPECT_FALSE(read_my_bundle_blob(store));  // not saved yet
    batch.queue_blob_delete("other");
    // The answer succeeds and holds an empty optional: absent is not an error.
    EXPECT_EQ(batch.read_blob("other").value(), std::nullopt);
    save(store, std::move(batch));
  }
  EXPECT_EQ(read_my_bundle_blob(store), (corvane::Bytes{1, 2, 3}));
  // "other" was put and deleted in the same batch, so it leaves no row.
  EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM blobs"), 1);

  // A body moved under another key reads as absent.
  {
    auto batch = store.batch();
    batch.queue_blob_put("second", {4});
    save(store, std::move(batch));
  }
  sql_exec(raw(store), "UPDATE blobs SET body = (SELECT body FROM blobs WHERE key = 'second') WHERE key = 'v4/my-bundle'");
  EXPECT_FALSE(read_my_bundle_blob(store));
  EXPECT_EQ(store.batch().read_blob("v4/my-bundle").value(), std::nullopt);
  // The row read reports the mismatch that read_blob turns into an absent value.
  auto direct = core_of(store).read_blob_row("v4/my-bundle");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().detail(), "a stored value belongs to another row");
}

TEST_F(Batch, ParkedEnvelopeLists) {
  auto store = open();
  auto batch = store.batch();
  EXPECT_TRUE(batch.load_parked_envelopes("c").value().empty());
  const std::vector<ParkedEnvelope> list{{5, {0xe2, 0x03, 0x00}}, {7, {}}};
  auto value = write_parked_envelopes(list);
  ASSERT_TRUE(value);
  // The three bytes e2 03 00 fill exactly four base64 characters, "4gMA", and an empty envelope is
  // kept as an empty string.
  EXPECT_EQ(std::string(value->begin(), value->end()), R"([{"at_ms":5,"bytes":"4gMA"},{"at_ms":7,"bytes":""}])");

  // A missing field, base64 cut to three characters, text after the array or no JSON at all makes
  // the whole list read as empty rather than as an error.
  const struct {
    std::string value;
    std::vector<ParkedEnvelope> read;
  } cases[] = {
      {std::string(value->begin(), value->end()), list},
      {"[]", {}},
      {R"([{"at_ms":5}])", {}},
      {R"([{"at_ms":5,"bytes":"4gM"}])", {}},
      {R"([{"at_ms":5,"bytes":""}] x)", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    // Every case queues over the same key, so the read must see the latest put.
    batch.queue_blob_put(parked_blob_key("c"), corvane::Bytes(c.value.begin(), c.value.end()));
    EXPECT_EQ(batch.load_parked_envelopes("c").value(), c.read) << c.value;
  }
}

}  // namespace
}  // namespace qen::engine::testing
