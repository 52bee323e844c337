// This identity's own code, safety numbers and the words note.
#include <gtest/gtest.h>

#include "contacts_fixture.hpp"
#include "qen/engine/contacts/contact_link_reader.hpp"
#include "qen/engine/engine/contacts/own_code.hpp"

namespace qen::engine {
namespace {

using testing::keys_from;

// Checks what make_own_contact_code, safety_number and words_note_seen return against what they
// leave in the store. number blocks on the coroutine and gives back a safety number, a waiting
// text or an error. The safety number test takes one contact from the classic number to protocol
// v4, so its steps depend on their order.
class OwnCodeTest : public testing::ContactsTest {
 protected:
  std::expected<std::string, EngineError> number(const std::string& id) {
    return runtime.block_on(safety_number(*engine(), id));
  }
};

TEST_F(OwnCodeTest, OwnCodeReadsBackToThisIdentityWithItsStatement) {
  auto code = runtime.block_on(make_own_contact_code(engine()));
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_NE(code->find("&s="), std::string::npos);
  auto read = parse_contact_link(*code);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->identity, my_public_identity(me));
  EXPECT_EQ(read->statement->size(), 68u);
  EXPECT_TRUE(log.contains("a contact code was taken before this app's first prekey was stored"))
      << "the server could not take the first bundle here";
}

TEST_F(OwnCodeTest, SafetyNumberWaitsForTheKeyAndKeepsWhenItWasFirstMissed) {
  const std::string id = store_contact(my_public_identity(keys_from(0x21)), "Bea");
  const std::string classic = number(id).value_or("");
  // Sixty digits and the eleven separators between the groups make 71.
  EXPECT_EQ(classic.size(), 71u) << "twelve groups of five digits";
  EXPECT_FALSE(contact(id)->proto.v4.wanted) << "a number changes nothing stored";

  // Turns v4 on for this side and lets the contact announce it too. No post-quantum key of Bea's
  // is stored, so the next call can only give the waiting text.
  change([&](StoreBatch& b) {
    b.state.proofs.v4_on = true;
    b.state.proofs.own_caps |= caps::kV4Full;
    find_contact_for_change(b.state, id)->caps = caps::kAll;
    return 0;
  });
  const std::uint64_t first = clock.now_ms();
  EXPECT_EQ(number(id).value_or(""), "Waiting for Bea's post-quantum key");
  EXPECT_TRUE(contact(id)->proto.v4.wanted);
  EXPECT_EQ(contact(id)->proto.v4.missing_since_ms, first);
  EXPECT_TRUE(engine()->poll_wakeup().has_permit());
  clock.advance_ms(60'000);
  EXPECT_EQ(number(id).value_or(""), "Waiting for Bea's post-quantum key");
  // Asking again a minute later must not move the time forward, or the wait would seem to start
  // over with each look.
  EXPECT_EQ(contact(id)->proto.v4.missing_since_ms, first);

  EXPECT_EQ(number("nope").error().text(), "contact not found");
}

TEST_F(OwnCodeTest, WordsNoteSeenClearsTheChangedWordsAndAnUnknownIdIsNoError) {
  const std::string id = store_contact(my_public_identity(keys_from(0x21)), "Bea");
  (void)drain();
  EXPECT_TRUE(runtime.block_on(words_note_seen(*engine(), "nope")).has_value());
  EXPECT_TRUE(drain().empty());
  ASSERT_TRUE(runtime.block_on(words_note_seen(*engine(), id)).has_value());
  // The two flags run in opposite senses: words_note true means the note was seen, so the view
  // reports words_changed as false.
  EXPECT_TRUE(contact(id)->proto.v4.words_note);
  const auto views = drained<ContactEvent>();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].contact["words_changed"], false);
}

}  // namespace
}  // namespace qen::engine
