// Retiring an identity between two engines against the mailbox on the server
// double: the notice reaches the contact, whose side then adds the named
// successor as "<old> (new)"; the mailbox takes the statement, and a server
// that finds it too old, or does not know the request, is answered as such.
#include "two_engines.hpp"

#include "qen/test_support/engine_profiles.hpp"

#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/retire.hpp"

#include "corvane/clock.hpp"

namespace qen::testing {
namespace {

using engine::MailboxTelling;
using engine::testing::EngineProfile;
using engine::testing::PeerKeys;

// Both engines are opened before each test. The helpers all act on Alice's side: they retire her,
// repeat the report to the mailbox, or read back the stored record. Bob is reached through his
// engine directly.
class IdentityLifecycleTest : public TwoEnginesTest {
 public:
  // Calls MailboxLoopTest's SetUp by name, not that of the direct parent, and then opens the
  // engines itself.
  void SetUp() override {
    MailboxLoopTest::SetUp();
    open_engines();
  }

  // A signed contact code of the identity that takes over from Alice.
  std::string successor_code(const PeerKeys& next) {
    auto statement = proto::build_identity_statement(next.me, engine::kAnnouncedCaps);
    EXPECT_TRUE(statement);
    return engine::format_signed_contact_code(next.public_identity(), *statement);
  }

  std::string confirmation() const { return "RETIRE " + alice->me().display_id; }

  // An empty link means that no successor is named. The confirmation text always matches Alice's
  // current display id, so a failure here never comes from a mistyped phrase.
  std::expected<engine::RetireSummary, engine::EngineError> retire(std::string link = "") {
    return run(engine::retire_identity(*alice->engine, confirmation(), std::move(link)));
  }

  // Unforced, the call keeps the spacing between attempts; forced, it goes out regardless, unless
  // the server has already been told.
  MailboxTelling tell(bool forced) { return run(engine::tell_mailbox_retired(*alice->engine, forced)); }

  // Copies the record out of the store so that it can be examined after the read ends. A
  // retirement must already be stored, because the optional is dereferenced unchecked.
  engine::MyRetirement retirement() {
    return alice->read([](engine::Store& s) { return *s.state().retired; });
  }
};

TEST_F(IdentityLifecycleTest, ARetirementNamingASuccessorReachesTheContactWhoAddsIt) {
  const PeerKeys next(0x3c, now);
  auto summary = retire(successor_code(next));
  ASSERT_TRUE(summary) << summary.error().text();
  const std::string next_id = engine::compute_display_id(next.public_identity());
  // The mailbox was told at once, so the detail text is empty. The successor's id is computed here
  // from its keys, independently of the code that was handed over.
  EXPECT_EQ(*summary, (engine::RetireSummary{1, true, "", next_id}));
  EXPECT_TRUE(mailbox->retired(alice->keys.key_bytes()));
  const auto stored = retirement();
  EXPECT_TRUE(stored.mailbox_told);
  EXPECT_EQ(stored.successor_id, next_id);
  // Without a successor the statement takes 45 bytes, as the next test shows, so naming one
  // accounts for the other 1,316.
  EXPECT_EQ(stored.statement.size(), 1361u);

  // Retiring only queues the contact's notice. It takes Alice's outbound pass and then Bob's poll
  // pass, in that order, to bring it to him.
  const auto queued = alice->pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].copy_of, "ctl:retire");
  EXPECT_EQ(queued[0].wire->kind, "qen_retire");
  EXPECT_EQ(queued[0].wire->ciphertext, stored.statement);
  (void)run(engine::run_outbound_pass(*alice->engine, corvane::now_ms()));
  (void)run(engine::mailbox_poll_pass(bob->engine->mailbox));

  const auto retired_at_bob = bob->contact(at_bob.contact_id);
  ASSERT_TRUE(retired_at_bob.proto.retired) << "the notice reached Bob";
  EXPECT_EQ(retired_at_bob.proto.retired->at_ms, stored.at_ms);

  // A name made only of spaces counts as none given, so the default built from the old contact's
  // name is used.
  auto added = run(engine::add_successor(*bob->engine, at_bob.contact_id, "  "));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->name, retired_at_bob.name + " (new)");
  EXPECT_NE(added->id, at_bob.contact_id);
  const auto successor = bob->contact(added->id);
  // The new contact points back to the old one by display id. It is accepted straight away,
  // although the user did not add it by hand.
  EXPECT_EQ(successor.proto.successor_of, retired_at_bob.display_id);
  EXPECT_EQ(successor.added_by_user, false);
  EXPECT_TRUE(successor.accepted);
  EXPECT_TRUE(bob->contact(at_bob.contact_id).proto.retired) << "the retired contact stays as it was";

  // Asked again, the same contact answers.
  auto again = run(engine::add_successor(*bob->engine, at_bob.contact_id, "Someone else"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, added->id);
  // The different name in the second call is ignored; the existing contact keeps the one it got
  // first.
  EXPECT_EQ(again->name, added->name);

  auto not_retired = run(engine::add_successor(*bob->engine, added->id, ""));
  ASSERT_FALSE(not_retired);
  EXPECT_EQ(not_retired.error().text(), engine::retire_text::kNoSuccessorNamed);
}

// Forty days are 40 × 86,400,000 = 3,456,000,000 ms, more than a signed 32-bit int holds, hence
// the ll suffix. Only the server's clock moves, so a statement signed just now looks 40 days old
// to it.
TEST_F(IdentityLifecycleTest, AStatementTooOldIsSignedAfreshAndSentAtTheNextPass) {
  // The server's clock runs 40 days ahead, beyond the age it takes.
  mailbox->faults().clock_offset_ms = 40ll * 86'400'000;
  auto summary = retire();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_FALSE(summary->mailbox_told);
  EXPECT_EQ(summary->mailbox_detail,
            "The server could not be told yet (mailbox rejected the request: statement too old). It is tried again "
            "while this app runs.");
  const auto renewed = retirement();
  EXPECT_FALSE(renewed.mailbox_told);
  EXPECT_EQ(renewed.statement.size(), 45u);
  // The signing time is eight bytes, most significant first, at offsets 4 to 11. If the last two
  // were 0x01 and 0x02 and the rest zero, the loop would give 1 × 256 + 2 = 258.
  const std::uint64_t signed_at = [&] {
    std::uint64_t t = 0;
    for (int i = 4; i < 12; ++i) t = (t << 8) | renewed.statement[static_cast<std::size_t>(i)];
    return t;
  }();
  // Equality is allowed because the renewal can fall in the same millisecond as the first signing.
  EXPECT_GE(signed_at, renewed.at_ms) << "the statement carries a new time, the record keeps the first";

  // The renewal lifts the 10-minute spacing once: the next unforced call sends.
  mailbox->faults().clock_offset_ms = 0;
  EXPECT_EQ(tell(false).kind, MailboxTelling::Kind::Told);
  EXPECT_TRUE(retirement().mailbox_told);
  EXPECT_TRUE(mailbox->retired(alice->keys.key_bytes()));
  EXPECT_EQ(tell(true).kind, MailboxTelling::Kind::NotSent) << "once told, nothing more is sent";
}

TEST_F(IdentityLifecycleTest, TheServerCannotBeToldAndTheLoopWaitsItsTurn) {
  mailbox->faults().retire_unknown = true;
  auto summary = retire();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->mailbox_detail, engine::retire_text::kServerCannotRetire);
  // Read after the first attempt, so the comparison below shows that the unforced call added no
  // request.
  const std::size_t asked = mailbox->answered("RETIRE");
  EXPECT_EQ(tell(false).kind, MailboxTelling::Kind::NotSent) << "within 10 minutes of the last attempt";
  EXPECT_EQ(mailbox->answered("RETIRE"), asked);

  mailbox->faults().retire_unknown = false;
  EXPECT_EQ(tell(true).kind, MailboxTelling::Kind::Told);

  // The stored record alone blocks a second retirement, whatever the server has been told.
  auto twice = retire();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), engine::retire_text::kAlreadyRetired);
}

// A retirement stored by an earlier run: the first pass of the engine loop
// tells the server at once, and later passes send nothing more.
TEST_F(IdentityLifecycleTest, TheFirstLoopPassAfterAStartTellsTheServerOnce) {
  auto statement = proto::build_retire_statement(alice->me(), now - 60'000, {}, {});
  ASSERT_TRUE(statement);
  // Written straight into the store, so no attempt to tell the server comes before the loop's
  // first pass.
  alice->change([&](engine::StoreBatch& b) {
    b.state.retired = engine::MyRetirement{now - 60'000, statement->body,
                                           corvane::Bytes(statement->signature.begin(), statement->signature.end()),
                                           "", false};
    return 0;
  });
  engine::LoopParts parts;
  parts.retirement_report = engine::retirement_report_step();
  run(engine::run_engine_cycle(alice->engine, parts));
  EXPECT_TRUE(mailbox->retired(alice->keys.key_bytes()));
  EXPECT_TRUE(retirement().mailbox_told);
  // The first pass stored that the server was told, which is why this one leaves the count at 1.
  run(engine::run_engine_cycle(alice->engine, parts));
  EXPECT_EQ(mailbox->answered("RETIRE"), 1u);
}

TEST_F(IdentityLifecycleTest, WithoutATorClientTheRetirementIsStoredAndNothingSent) {
  // The fixture's own alice is an engine profile and hides the base's party of the same name; the
  // transport is reached through the qualified name.
  MailboxLoopTest::alice.transport->disconnect();
  auto summary = retire();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_FALSE(summary->mailbox_told);
  EXPECT_EQ(summary->mailbox_detail, "not connected");
  EXPECT_FALSE(retirement().mailbox_told);
  EXPECT_EQ(mailbox->answered("RETIRE"), 0u);
}

}  // namespace
}  // namespace qen::testing
