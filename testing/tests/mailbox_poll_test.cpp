// The real poll pass and prekey publisher against the mailbox on the server
// double: a DROP from one identity is fetched by the other's pass, handed to
// the intake and acknowledged (inside the next FETCH on protocol 2, by a
// separate ACK on protocol 1); an empty mailbox answered at once starts the
// quiet pause; three failed passes ask for a new Tor client; a bundle
// published by one identity is fetched and verified by the other.
#include "mailbox_support.hpp"

#include "qen/test_support/mailbox_services.hpp"

#include "qen/engine/mailbox/poll.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "qen/engine/mailbox/services.hpp"
#include "qen/engine/records/state.hpp"

#include "corvane/clock.hpp"

#include <functional>
#include <map>
#include <optional>

namespace qen::testing {
namespace {

using engine::CircuitDomain;
using engine::LongPoll;

// The engine's services as the shared fake gives them, with an opener that
// takes a format-3 envelope's body as its message id.
std::shared_ptr<engine::testing::FakeServices> loop_services(const corvane::Identity& keys) {
  auto services = std::make_shared<engine::testing::FakeServices>();
  services->state.identity = engine::identity_record_of(keys);
  services->opener = [](corvane::ByteView envelope) -> std::expected<engine::PolledEnvelope, engine::OpenError> {
    if (envelope.size() < 2 || envelope[0] != 0xE2 || envelope[1] != 0x03)
      return std::unexpected(engine::OpenError::unreadable("not a format-3 envelope"));
    engine::PolledEnvelope e;
    e.kind = "receipt";
    e.sender_tag = "alice";
    e.message_id = as_text(envelope.subspan(2));
    return e;
  };
  return services;
}

// The server ids the intake was handed, in order.
std::vector<std::string> taken(const engine::testing::FakeServices& services) {
  std::vector<std::string> ids;
  for (const auto& batch : services.intake_batches) ids.insert(ids.end(), batch.begin(), batch.end());
  return ids;
}

class MailboxPollTest : public MailboxLoopTest {
 public:
  void SetUp() override {
    MailboxLoopTest::SetUp();
    attach();
  }

  // Services for both parties, and long polls of about two seconds so that a
  // held FETCH ends soon while one answered at once still reads as not held.
  void attach() {
    for (auto [party, services] : {std::pair{&alice, &alice_services}, std::pair{&bob, &bob_services}}) {
      *services = loop_services(party->identity);
      party->ctx->services = *services;
      inspect(party->ctx->poll)->base_wait_ms = 2'600;
    }
  }

  void restart(MailboxOptions options) {
    start(std::move(options));
    attach();
  }

  bool pass(Party& p) { return run(engine::mailbox_poll_pass(p.ctx)); }

  std::string drop_to_bob(std::string_view body) {
    auto receipt = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of(body), std::nullopt, false));
    EXPECT_TRUE(receipt) << receipt.error().text();
    return receipt ? receipt->id : std::string();
  }

  std::shared_ptr<engine::testing::FakeServices> alice_services;
  std::shared_ptr<engine::testing::FakeServices> bob_services;
};

TEST_F(MailboxPollTest, OnProtocol2TheAckOfAFetchedDropRidesTheNextFetch) {
  const std::string id = drop_to_bob("hello bob");

  // A long poll that brought an envelope goes round again at once, its ack kept for the next FETCH.
  EXPECT_FALSE(pass(bob));
  EXPECT_EQ(taken(*bob_services), std::vector<std::string>{id});
  EXPECT_EQ(bob_services->intake_message_ids, std::vector<std::string>{"hello bob"});
  EXPECT_EQ(inspect(bob.ctx->poll)->pending_acks, std::vector<std::string>{id});
  EXPECT_EQ(mailbox->waiting(bob.key()).size(), 1u) << "fetched is not acknowledged";

  pass(bob);
  EXPECT_TRUE(inspect(bob.ctx->poll)->pending_acks.empty());
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty());
  EXPECT_EQ(mailbox->answered("ACK"), 0u);
  const auto fetches = mailbox_requests_of("FETCH");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_FALSE(fetches[0].contains("ack_ids"));
  EXPECT_EQ(fetches[1]["ack_ids"], nlohmann::json::array({id}));
  EXPECT_EQ(taken(*bob_services), std::vector<std::string>{id}) << "handed to the intake once";
  EXPECT_EQ(inspect(bob.ctx->poll)->long_poll, LongPoll::On);
  EXPECT_EQ(bob_services->long_polls, std::vector<bool>{true});
}

TEST_F(MailboxPollTest, OnProtocol1TheAckOfAFetchedDropGoesSeparately) {
  MailboxOptions v1;
  v1.version = 1;
  restart(std::move(v1));
  const std::string id = drop_to_bob("hello again");

  pass(bob);
  EXPECT_EQ(taken(*bob_services), std::vector<std::string>{id});
  pass(bob);
  EXPECT_TRUE(inspect(bob.ctx->poll)->pending_acks.empty());
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty());
  EXPECT_EQ(mailbox->answered("ACK"), 1u);
  for (const auto& fetch : mailbox_requests_of("FETCH")) EXPECT_FALSE(fetch.contains("ack_ids")) << fetch.dump();
  EXPECT_EQ(mailbox_requests_of("ACK").at(0)["ids"], nlohmann::json::array({id}));
  EXPECT_EQ(taken(*bob_services), std::vector<std::string>{id});
}

TEST_F(MailboxPollTest, AnEmptyMailboxAnsweredAtOnceStartsTheQuietPause) {
  // Far enough above the 2 s margin that an answer at once is never taken for a hold.
  inspect(bob.ctx->poll)->base_wait_ms = 6'000;
  mailbox->faults().no_hold = true;
  EXPECT_TRUE(pass(bob)) << "a pass that was not held waits before the next";
  EXPECT_EQ(inspect(bob.ctx->poll)->long_poll, LongPoll::Off);
  EXPECT_GT(inspect(bob.ctx->poll)->quiet_until_ms, bob.ctx->uptime_ms());
  EXPECT_EQ(bob_services->long_polls, std::vector<bool>{false});
  {
    EXPECT_EQ(*bob.ctx->long_poll_flag.lock(), LongPoll::Off);
  }

  // Within the pause the mailbox is asked without a hold, even once the server would hold again.
  mailbox->faults().no_hold = false;
  EXPECT_TRUE(pass(bob));
  const auto fetches = mailbox_requests_of("FETCH");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_TRUE(fetches[0].contains("wait_ms"));
  EXPECT_FALSE(fetches[1].contains("wait_ms"));
  EXPECT_EQ(bob_services->long_polls, std::vector<bool>{false}) << "shown once";
}

TEST_F(MailboxPollTest, EveryThirdFailedPassAsksForANewTorClient) {
  server->faults().close_after_request = true;
  for (int i = 1; i <= 2; ++i) {
    EXPECT_TRUE(pass(bob));
    EXPECT_FALSE(bob.ctx->mailbox_trouble.has_permit()) << "after pass " << i;
  }
  EXPECT_TRUE(pass(bob));
  EXPECT_TRUE(bob.ctx->mailbox_trouble.has_permit());
  EXPECT_EQ(inspect(bob.ctx->poll)->failed_passes, 0u);
  {
    std::lock_guard lock(bob_services->mutex);
    ASSERT_EQ(bob_services->details.size(), 3u);
    EXPECT_EQ(bob_services->details.back(), "the Qen server is not answering right now");
  }

  // An answer in between starts the count again.
  auto trouble = bob.ctx->mailbox_trouble.notified();
  run(std::move(trouble));
  EXPECT_TRUE(pass(bob));
  server->faults().close_after_request = false;
  EXPECT_TRUE(pass(bob)) << "long polls rest after three failed ones, so this pass is short";
  EXPECT_EQ(inspect(bob.ctx->poll)->failed_passes, 0u);
  EXPECT_EQ(bob_services->details.back(), "");
  server->faults().close_after_request = true;
  for (int i = 0; i < 2; ++i) pass(bob);
  EXPECT_FALSE(bob.ctx->mailbox_trouble.has_permit());
}

TEST_F(MailboxPollTest, APublishedBundleIsFetchedAndVerifiedByTheOtherIdentity) {
  alice.ctx->engine_caps = engine::kV4EngineBit;
  {
    // The proofs an engine start builds from those bits.
    std::lock_guard lock(alice_services->mutex);
    alice_services->state.proofs =
        engine::build_identity_proofs(nullptr, engine::kV4EngineBit, alice_services->state.v4.published);
  }
  run(engine::publish_prekey_bundle(alice.ctx, alice.identity));

  const auto published = mailbox->bundle_of(alice.key());
  ASSERT_TRUE(published);
  EXPECT_EQ(mailbox->answered("PREKEY_PUT"), 1u);
  corvane::Bytes prekey_id;
  {
    std::lock_guard lock(alice_services->mutex);
    EXPECT_EQ(alice_services->blobs.at("v4/my-bundle"), *published) << "the uploaded bundle is the one kept";
    ASSERT_EQ(alice_services->state.v4.prekeys.size(), 1u);
    prekey_id = alice_services->state.v4.prekeys[0].id;
  }

  auto fetched = run(engine::fetch_prekey_bundle(*bob.ctx, alice.key(), CircuitDomain::mailbox()));
  ASSERT_EQ(fetched.kind, engine::BundleFetchOutcome::Kind::Bundle) << fetched.debug();
  EXPECT_EQ(fetched.bundle, *published);
  auto verified = proto::verify_prekey_bundle(fetched.bundle, alice.key(), {}, corvane::now_ms());
  ASSERT_TRUE(verified);
  EXPECT_EQ(corvane::Bytes(verified->prekey_id.begin(), verified->prekey_id.end()), prekey_id);
  EXPECT_FALSE(proto::verify_prekey_bundle(fetched.bundle, bob.key(), {}, corvane::now_ms()))
      << "the bundle is bound to its publisher's key";

  // A pass soon after finds nothing due and uploads nothing.
  run(engine::publish_prekey_bundle(alice.ctx, alice.identity));
  EXPECT_EQ(mailbox->answered("PREKEY_PUT"), 1u);

  auto none = run(engine::fetch_prekey_bundle(*alice.ctx, bob.key(), CircuitDomain::mailbox()));
  EXPECT_EQ(none.kind, engine::BundleFetchOutcome::Kind::NoPrekey) << none.debug();
}

}  // namespace
}  // namespace qen::testing
