// Blocking, verifying, the contact list, names, and the conversation list
// with opening and typing.
#include <gtest/gtest.h>

#include "contacts_fixture.hpp"
#include "qen/engine/engine/contacts/contact_standing.hpp"
#include "qen/engine/engine/contacts/conversations.hpp"

namespace qen::engine {
namespace {

using testing::keys_from;

// Runs the contact and conversation operations against a real engine and checks three things after
// each: the returned view or error, the stored state, and the published events. A test stores its
// contacts with add, uses change to put the store into a state the operations would not reach by
// themselves, and then waits for each operation through run. Draining takes the events out, so a
// later drain sees only what came after it.
class StandingTest : public testing::ContactsTest {
 protected:
  // The fill byte decides the key pair, so contacts in one test need different bytes to be
  // different people. With accepted false the contact stays a request. The returned id is what the
  // operations take.
  std::string add(std::uint8_t fill, std::string name, bool accepted = true) {
    return store_contact(my_public_identity(keys_from(fill)), std::move(name), accepted);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
};

// The request flag in the view depends on both stored facts: a blocked contact does not show as a
// request, and unblocking brings the request back because blocking never marked it as accepted.
// Each of the two calls publishes one event.
TEST_F(StandingTest, BlockingAndUnblockingShowInTheViewAndRequestComesBack) {
  const std::string id = add(0x21, "Bea", false);
  auto blocked = run(block_contact(*engine(), id, true));
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(blocked->blocked);
  EXPECT_FALSE(blocked->request);
  auto unblocked = run(block_contact(*engine(), id, false));
  ASSERT_TRUE(unblocked.has_value());
  EXPECT_FALSE(unblocked->blocked);
  EXPECT_TRUE(unblocked->request) << "never accepted";
  EXPECT_EQ(drained<ContactEvent>().size(), 2u);
}

// Copies waiting to go to a contact are deleted when it is blocked; the
// conversation's own messages stay.
TEST_F(StandingTest, BlockingAContactDeletesTheCopiesWaitingForIt) {
  const std::string id = add(0x21, "Bea");
  // An empty copy_of makes the row a message of its own conversation; otherwise it names the
  // message this row is a copy of.
  auto row = [](std::string message_id, std::string conversation_id, std::string copy_of) {
    StoredMessage m;
    m.message_id = std::move(message_id);
    m.conversation_id = std::move(conversation_id);
    m.outgoing = true;
    m.copy_of = std::move(copy_of);
    m.payload = {1};
    return m;
  };
  // Three outgoing rows, of which blocking Bea may delete just one: "post" lies in another
  // conversation, "text" is in hers but is no copy, and "copy" is both in hers and a copy of
  // "post".
  change([&](StoreBatch& b) {
    const std::string conv = find_conversation_of_contact(b.state, id)->id;
    b.queue_message(row("post", "ch:t:c", ""));
    b.queue_message(row("copy", conv, "post"));
    b.queue_message(row("text", conv, ""));
    return 0;
  });
  auto exists = [&](std::string message_id) {
    // The lambda captures nothing and takes the engine and id as parameters, which the coroutine
    // frame keeps across the wait for the store lock.
    return runtime.block_on([](Engine& e, std::string m) -> asio::awaitable<bool> {
      auto store = co_await e.store.lock();
      co_return store->batch().find_message(m).has_value();
    }(*engine(), std::move(message_id)));
  };
  // Bea is not blocked yet, so this call changes nothing about her standing and still succeeds.
  ASSERT_TRUE(run(block_contact(*engine(), id, false)).has_value());
  EXPECT_TRUE(exists("copy")) << "unblocking deletes nothing";
  ASSERT_TRUE(run(block_contact(*engine(), id, true)).has_value());
  EXPECT_FALSE(exists("copy"));
  EXPECT_TRUE(exists("text"));
  EXPECT_TRUE(exists("post"));
  EXPECT_TRUE(log.contains("1 held copy(ies) deleted: their contact was blocked"));
}

TEST_F(StandingTest, VerifyingWaitsForThePostQuantumKeyWhileProtocolV4Runs) {
  const std::string id = add(0x21, "Bea");
  // The wait needs all of this together: protocol v4 on, our own full v4 capability, a contact
  // that announces its capabilities, and no stored key hash for that contact.
  change([&](StoreBatch& b) {
    b.state.proofs.v4_on = true;
    b.state.proofs.own_caps |= caps::kV4Full;
    find_contact_for_change(b.state, id)->caps = caps::kAll;
    return 0;
  });
  // The last argument tells a phrase confirmation (true) from a comparison of the words (false).
  // Only the comparison depends on the post-quantum key, so this one is refused, with nothing
  // stored and no event.
  auto waiting = run(set_contact_verified(*engine(), id, true, false));
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().text(), "Waiting for Bea's post-quantum key");
  EXPECT_FALSE(contact(id)->verified);
  EXPECT_TRUE(drained<ContactEvent>().empty());

  auto withdrawn = run(set_contact_verified(*engine(), id, false, false));
  ASSERT_TRUE(withdrawn.has_value()) << "withdrawing never waits";

  auto by_phrase = run(set_contact_verified(*engine(), id, true, true));
  ASSERT_TRUE(by_phrase.has_value());
  EXPECT_TRUE(by_phrase->verified);
  EXPECT_FALSE(contact(id)->proto.v4.words_note) << "a phrase confirmation leaves the words note";

  // Now both sides have a key hash, 32 bytes each and different from one another. Verified is
  // reset because the phrase confirmation set it, and the next call has to set it anew.
  change([&](StoreBatch& b) {
    auto& c = *find_contact_for_change(b.state, id);
    c.verified = false;
    c.proto.v4.dsa_hash = corvane::Bytes(32, 7);
    c.proto.v4.pq_source = "server";
    b.state.proofs.dsa_hash = corvane::Bytes(32, 8);
    return 0;
  });
  auto compared = run(set_contact_verified(*engine(), id, true, false));
  ASSERT_TRUE(compared.has_value()) << compared.error().text();
  EXPECT_TRUE(compared->verified);
  EXPECT_FALSE(compared->words_changed);
  // The comparison raises the key's source from "server" to "code" and sets the words note, which
  // the phrase confirmation above left unset.
  EXPECT_EQ(contact(id)->proto.v4.pq_source, "code");
  EXPECT_TRUE(contact(id)->proto.v4.words_note);
}

// The four operations share one error text, and a failed lookup ends them before any event is
// published.
TEST_F(StandingTest, UnknownContactsAreNotFoundAndPublishNothing) {
  EXPECT_EQ(run(block_contact(*engine(), "nope", true)).error().text(), "contact not found");
  EXPECT_EQ(run(set_contact_verified(*engine(), "nope", true, false)).error().text(), "contact not found");
  EXPECT_EQ(run(rename_contact(*engine(), "nope", "X")).error().text(), "contact not found");
  EXPECT_EQ(run(open_conversation(*engine(), "nope")).error().text(), "contact not found");
  EXPECT_TRUE(drain().empty());
}

// The key is for byte comparison, and lower-casing may change its length: the two bytes of U+0130
// become three. The sigma depends on its place: the first becomes U+03C3, the one ending the word
// U+03C2.
TEST(ContactSortKey, FullLowerCaseWithoutLanguageRules) {
  EXPECT_EQ(contact_sort_key("\xc4\xb0stanbul"), "i\xcc\x87stanbul");  // U+0130: i and a combining dot
  EXPECT_EQ(contact_sort_key("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");  // final sigma
  EXPECT_EQ(contact_sort_key("ALICE"), "alice");
}

TEST_F(StandingTest, ContactListIsSortedByLowerCaseBytesAndKeepsTiesInStoredOrder) {
  // "Alice" and "alice" share the key "alice", so they keep the order they were stored in. "al"
  // comes before them and "ALICE2" after them because a prefix sorts first. The accented name
  // starts with byte 0xC3, above "z" at 0x7A, and so comes last.
  const char* names[] = {"bob", "\xc3\x89mile", "Alice", "alice", "ALICE2", "zed", "al"};
  for (std::uint8_t i = 0; i < std::size(names); ++i) add(static_cast<std::uint8_t>(0x30 + i), names[i]);
  std::vector<std::string> listed;
  for (const auto& v : run(list_contacts(*engine()))) listed.push_back(v.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"al", "Alice", "alice", "ALICE2", "bob", "zed", "\xc3\x89mile"}));
}

TEST_F(StandingTest, NamesAreCleanedCutAndLocal) {
  const std::string id = add(0x21, "Bea");
  // Both marks are set by hand so that the rename below can be seen to clear them.
  change([&](StoreBatch& b) {
    auto& c = *find_contact_for_change(b.state, id);
    c.from_team = true;
    c.auto_created = true;
    return 0;
  });
  // Cleaning removes the spaces, the tab and the control character, which leaves nothing. The old
  // name stays and no event goes out, so the count of one further down belongs to the successful
  // rename alone.
  auto empty = run(rename_contact(*engine(), id, " \x01\t "));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "a name cannot be empty");
  EXPECT_EQ(contact(id)->name, "Bea");

  ASSERT_TRUE(run(rename_contact(*engine(), id, std::string(70, 'x'))).has_value());
  EXPECT_EQ(contact(id)->name, std::string(64, 'x'));
  EXPECT_FALSE(contact(id)->from_team);
  EXPECT_FALSE(contact(id)->auto_created);
  EXPECT_EQ(drained<ContactEvent>().size(), 1u);

  // The profile name has the same limit of 64, but unlike a contact's name it may be empty.
  ASSERT_TRUE(run(set_profile_name(*engine(), std::string(70, 'y'))).has_value());
  EXPECT_EQ(state().profile_name, std::string(64, 'y'));
  ASSERT_TRUE(run(set_profile_name(*engine(), "")).has_value());
  EXPECT_EQ(state().profile_name, "");
  EXPECT_TRUE(drain().empty()) << "the profile name publishes nothing";
}

TEST_F(StandingTest, ConversationListShowsListedShownContactsNewestFirst) {
  const std::string a = add(0x21, "A");
  const std::string b = add(0x22, "B");
  const std::string c = add(0x23, "C");
  const std::string d = add(0x24, "D");
  // D has the newest activity and is left out because it is not listed. B leads with 200; A and C
  // tie at 100, and A, stored first, comes first.
  change([&](StoreBatch& batch) {
    auto conv = [&](const std::string& id) { return conversation_of_contact_for_change(batch.state, id); };
    conv(a)->listed = true;
    conv(a)->last_activity_ms = 100;
    conv(b)->listed = true;
    conv(b)->last_activity_ms = 200;
    conv(c)->listed = true;
    conv(c)->last_activity_ms = 100;
    conv(d)->listed = false;
    conv(d)->last_activity_ms = 900;
    return 0;
  });
  std::vector<std::string> names;
  for (const auto& row : run(list_conversation_rows(*engine()))) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C"}));

  // Blocking takes B out of the list although its conversation is still marked as listed.
  ASSERT_TRUE(run(block_contact(*engine(), b, true)).has_value());
  names.clear();
  for (const auto& row : run(list_conversation_rows(*engine()))) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
}

TEST_F(StandingTest, OpeningAConversationListsIt) {
  const std::string id = add(0x21, "Bea");
  const std::string conv = find_conversation_of_contact(state(), id)->id;
  // The conversation is unlisted first, so that its return to the list can only come from opening
  // it.
  change([&](StoreBatch& b) {
    find_conversation_for_change(b.state, conv)->listed = false;
    return 0;
  });
  ASSERT_TRUE(run(list_conversation_rows(*engine())).empty());

  auto opened = run(open_conversation(*engine(), id));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, conv);
  EXPECT_TRUE(find_conversation(state(), conv)->listed);
  EXPECT_EQ(run(list_conversation_rows(*engine())).size(), 1u);
}

TEST_F(StandingTest, TypingTwiceWithinTheSpanKeepsOneActivityEntry) {
  const std::string id = add(0x21, "Bea");
  const std::string conv = find_conversation_of_contact(state(), id)->id;
  // An unknown conversation id is ignored and leaves no activity entry.
  run(chat_typing(engine(), "nope"));
  EXPECT_TRUE(engine()->warmth.lock()->activity.empty());
  run(chat_typing(engine(), conv));
  // This copies the map while the lock is held; the lock is released at the end of the statement,
  // so the next call can take it and the old entry is still there to compare.
  const auto first = engine()->warmth.lock()->activity;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GE(first.begin()->second.span_ms, kTypingSpanMinMs);
  EXPECT_LE(first.begin()->second.span_ms, kTypingSpanMaxMs);
  EXPECT_EQ(engine()->warmth.lock()->warm.size(), 1u);
  // One second is less than the span, so the second call renews the same entry: its time moves on
  // by 1,000 ms while the span picked the first time stays.
  clock.advance_ms(1'000);
  run(chat_typing(engine(), conv));
  const auto second = engine()->warmth.lock()->activity;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.begin()->second.span_ms, first.begin()->second.span_ms);
  EXPECT_EQ(second.begin()->second.at_ms, first.begin()->second.at_ms + 1'000);
}

}  // namespace
}  // namespace qen::engine
