// Two engines, each over its own store and loopback Tor client, against the
// mailbox on the server double: a text goes out with the outbound pass, is
// fetched by the other's poll pass, receipted under the message's epoch and
// marked delivered; "inbox full" holds a conversation back while another
// goes on; a recipient that retired fails the row and is noted with its
// notice; a bundle probe teaches protocol v4; and the pass runs at most four
// conversations at once, each one row after another.
#include "two_engines.hpp"

#include "qen/test_support/engine_profiles.hpp"

#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/engine/probes.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/engine/mailbox/prekeys.hpp"

#include "corvane/async/semaphore.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace qen::testing {
namespace {

using engine::EngineEvent;
using engine::MessageStatus;
using engine::testing::EngineProfile;
using engine::testing::PeerKeys;

// Every event the engine publishes from the moment of subscribing.
struct OutboundEventLog {
  explicit OutboundEventLog(engine::Engine& e) : receiver(e.events.subscribe()) {}
  // Takes what is queued and never waits. A lagged receiver has lost events but can still read on,
  // so that error is skipped and the loop continues; any other error, such as an empty queue, ends
  // it. Each call starts where the last one stopped, so a second drain returns only what came in
  // between.
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    for (;;) {
      auto next = receiver.try_recv();
      if (next) out.push_back(std::move(*next));
      else if (next.error().kind != corvane::RecvError::Kind::lagged) return out;
    }
  }
  corvane::Broadcast<EngineEvent>::Receiver receiver;
};

// Copies out the events that hold a T, in the order they were published, and leaves the input
// untouched, so one drained list can be filtered for several kinds.
template <class T>
std::vector<T> of_kind(const std::vector<EngineEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
  return out;
}

class EngineOutboundTest : public TwoEnginesTest {
 public:
  void SetUp() override {
    // The limit of two lets a test fill an inbox with two deposits. It has to be set before the
    // server double starts and the engines open.
    MailboxOptions options;
    options.inbox_limit = 2;
    start(std::move(options));
    open_engines();
  }

  // Runs a single pass to its end. The tally counts rows the pass tried itself, not every row
  // whose state changed: a row held back behind a refused one, or failed by a stored retirement,
  // is not in it.
  engine::PassTally pass(EngineProfile& p) { return run(engine::run_outbound_pass(*p.engine, corvane::now_ms())); }
};

TEST_F(EngineOutboundTest, TextIsSentThenDeliveredWithTheReceiptSealedUnderTheMessagesEpoch) {
  OutboundEventLog alice_events(*alice->engine);
  const auto text = alice->queue_text(at_alice.contact_id, "hello bob", now);
  // The wire copy exists as soon as the row is queued, before any pass runs, which is what gives
  // the later check for its absence a meaning.
  ASSERT_TRUE(text.wire.has_value());
  EXPECT_EQ(alice->message(text.message_id)->status, MessageStatus::Sending);

  const auto sent = pass(*alice);
  EXPECT_EQ(sent.sent, 1u);
  const auto row = alice->message(text.message_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, MessageStatus::Sent);
  EXPECT_FALSE(row->wire.has_value()) << "a sent row keeps no wire copy";
  EXPECT_TRUE(alice->pending().empty());
  // The log was opened before the text was queued, so a single event here also shows that queueing
  // published no status event of its own.
  const auto statuses = of_kind<engine::MessageStatusEvent>(alice_events.drain());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].status, MessageStatus::Sent);
  EXPECT_EQ(mailbox->waiting(bob->keys.key_bytes()).size(), 1u);

  OutboundEventLog bob_events(*bob->engine);
  poll(*bob);
  const auto shown = of_kind<engine::MessageEvent>(bob_events.drain());
  ASSERT_EQ(shown.size(), 1u) << "the poll pass's events reach Bob's event channel";
  EXPECT_EQ(shown[0].message.id, text.message_id);
  EXPECT_EQ(shown[0].message.text, "hello bob");
  const auto received = bob->message(text.message_id);
  ASSERT_TRUE(received) << "Bob's poll pass hands the envelope to the engine's intake";
  EXPECT_EQ(received->text, "hello bob");
  EXPECT_EQ(received->status, MessageStatus::Received);
  EXPECT_TRUE(bob->engine->outbound_wakeup().has_permit()) << "the queued receipt wakes the outbound pass";
  // Taking in the message queued the receipt as a control row in the same outbound store that
  // holds texts, so Bob needs a pass of his own before Alice can learn of the delivery.
  const auto receipts = bob->pending();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].copy_of, "ctl:receipt");
  EXPECT_EQ(receipts[0].wire->epoch, received->rx_epoch) << "the receipt is sealed under the message's epoch";

  EXPECT_EQ(pass(*bob).sent, 1u);
  EXPECT_FALSE(bob->message(receipts[0].message_id)) << "a control row leaves the store once sent";

  // Alice's poll fetches the receipt, and that moves her row from Sent to Delivered.
  poll(*alice);
  const auto delivered = alice->message(text.message_id);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->status, MessageStatus::Delivered);
  const auto later = of_kind<engine::MessageStatusEvent>(alice_events.drain());
  // Only the last status is pinned, so repeated or intermediate status events would not fail the
  // test.
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back().status, MessageStatus::Delivered);
}

TEST_F(EngineOutboundTest, InboxFullHoldsTheConversationBackWhileAnotherGoesOn) {
  const PeerKeys carol(0x3c, now);
  // Carol is a set of keys without an engine. Nothing fetches for her, but her inbox is empty and
  // takes the one row sent to her.
  const auto at_carol = alice->add_contact(carol, true, now);
  // These two envelopes use up the inbox limit of 2 set by the fixture, so the next DROP to Bob is
  // refused.
  mailbox->deposit(bob->keys.key_bytes(), envelope_of("first"));
  mailbox->deposit(bob->keys.key_bytes(), envelope_of("second"));
  const auto one = alice->queue_text(at_alice.contact_id, "one", now);
  const auto two = alice->queue_text(at_alice.contact_id, "two", now);
  const auto to_carol = alice->queue_text(at_carol.contact_id, "hi carol", now);

  // Three rows in two conversations: "one" is refused and counted as deferred, "two" is skipped
  // without a request, and "hi carol" is sent. That makes two DROPs answered for three queued
  // rows.
  const auto held = pass(*alice);
  EXPECT_EQ(held.deferred, 1u);
  EXPECT_EQ(held.sent, 1u);
  EXPECT_EQ(held.failed, 0u);
  for (const auto& m : {one, two}) {
    const auto row = alice->message(m.message_id);
    EXPECT_EQ(row->status, MessageStatus::Sending) << "inbox full is not a failure";
    // The row has to keep its sealed copy, as the later pass sends it again.
    EXPECT_TRUE(row->wire.has_value());
  }
  EXPECT_EQ(alice->message(to_carol.message_id)->status, MessageStatus::Sent);
  EXPECT_EQ(mailbox->answered("DROP"), 2u) << "the second row of a held conversation is not tried";

  // Bob's pass drops what it cannot read and acknowledges it with the next FETCH.
  poll(*bob);
  poll(*bob);
  ASSERT_TRUE(mailbox->waiting(bob->keys.key_bytes()).empty());
  // The emptied inbox has room for exactly these two rows. The pass follows without any wait, so
  // being held back lasts only for the pass that met the full inbox.
  const auto later = pass(*alice);
  EXPECT_EQ(later.sent, 2u);
  EXPECT_EQ(alice->message(one.message_id)->status, MessageStatus::Sent);
  EXPECT_EQ(alice->message(two.message_id)->status, MessageStatus::Sent);
}

TEST_F(EngineOutboundTest, RecipientThatRetiredFailsTheRowAndIsNotedWithItsNotice) {
  // The statement is dated five seconds back so that the time stored with the contact can be told
  // from the time at which Alice finds out.
  auto statement = proto::build_retire_statement(bob->me(), now - 5'000, {}, {});
  ASSERT_TRUE(statement);
  ASSERT_TRUE(send_once(MailboxLoopTest::bob, retire_request(statement->body, statement->signature),
                        engine::CircuitDomain::mailbox()));
  ASSERT_TRUE(mailbox->retired(bob->keys.key_bytes()));

  OutboundEventLog events(*alice->engine);
  // Both rows are queued while Alice still knows nothing of the retirement; she learns of it from
  // the answer to the first DROP.
  const auto first = alice->queue_text(at_alice.contact_id, "are you there", now);
  const auto second = alice->queue_text(at_alice.contact_id, "hello?", now);
  const auto tally = pass(*alice);
  // Only the first row was tried, so the tally says 1, while both rows end as Failed and two
  // status events are published.
  EXPECT_EQ(tally.failed, 1u);
  EXPECT_EQ(mailbox->answered("DROP"), 1u) << "the stored retirement ends the conversation's turn";
  EXPECT_EQ(alice->message(first.message_id)->status, MessageStatus::Failed);
  EXPECT_EQ(alice->message(second.message_id)->status, MessageStatus::Failed)
      << "the retirement fails what still waited for the contact";
  const auto contact = alice->contact(at_alice.contact_id);
  ASSERT_TRUE(contact.proto.retired.has_value());
  EXPECT_EQ(contact.proto.retired->at_ms, now - 5'000);
  const auto published = events.drain();
  const auto notices = of_kind<engine::NoticeEvent>(published);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "peer retired this identity. Nothing more is sent to it.");
  EXPECT_EQ(of_kind<engine::MessageStatusEvent>(published).size(), 2u);
  EXPECT_TRUE(alice->pending().empty());
}

TEST_F(EngineOutboundTest, ProbeOfAContactTeachesProtocolV4) {
  // Makes the contact look as if it had never shown protocol v4: 0x180 is 0x80 plus 0x100, bits 7
  // and 8, and the stored bundle is emptied as well. Without this the checks below could pass on
  // what was there before.
  alice->change([&](engine::StoreBatch& batch) {
    auto& c = *engine::find_contact_for_change(batch.state, at_alice.contact_id);
    c.caps &= ~0x180u;
    c.proto.v4.bundle.clear();
    return 0;
  });
  // Bob's bundle has to be on the server before Alice's step runs, or the probe would have nothing
  // to verify.
  run(engine::publish_prekey_bundle(bob->engine->mailbox, bob->me()));
  ASSERT_TRUE(mailbox->bundle_of(bob->keys.key_bytes()));

  corvane::log::ScopedCapture log;
  run(engine::run_v4_step(*alice->engine, alice->me()));
  const auto contact = alice->contact(at_alice.contact_id);
  EXPECT_EQ(contact.caps & 0x180u, 0x180u);
  EXPECT_EQ(contact.proto.v4.bundle, *mailbox->bundle_of(bob->keys.key_bytes()));
  // The time of the probe is recorded along with what it found.
  EXPECT_NE(contact.proto.v4.probe_ms, 0u);
  EXPECT_TRUE(log.contains("a contact's bundle verified: it runs protocol v4 (bits 7 and 8 learnt)"));
  EXPECT_TRUE(mailbox->bundle_of(alice->keys.key_bytes())) << "the step publishes this identity's own bundle first";
}

// Holds every DROP until the test lets one through, and keeps what it saw.
class GatedTransport final : public engine::Transport {
 public:
  // Everything but a DROP goes straight to the inner transport, so the sender still talks to the
  // real server double.
  explicit GatedTransport(std::shared_ptr<engine::Transport> inner) : inner_(std::move(inner)) {}

  asio::awaitable<engine::TransportResult> send_request(engine::CircuitDomain d, std::uint16_t port,
                                                        corvane::Bytes r, std::uint32_t t) override {
    co_return co_await inner_->send_request(d, port, std::move(r), t);
  }
  asio::awaitable<engine::TransportResult> send_http_request(engine::CircuitDomain d, std::uint16_t port,
                                                             corvane::Bytes r, std::uint32_t t) override {
    co_return co_await inner_->send_http_request(d, port, std::move(r), t);
  }
  // A DROP is entered in held_, waits for a permit, is counted in through_ and only then
  // forwarded. Its entry is removed before forwarding, so held_ lists the requests at the gate and
  // not those on their way to the server.
  asio::awaitable<engine::TransportResult> exchange_mailbox(engine::CircuitDomain domain, std::uint16_t port,
                                                            corvane::Bytes request,
                                                            engine::MailboxExchangeOptions options) override {
    // The type has to be read here, before the request is moved into the inner call.
    const bool drop = request_json(request).value("type", "") == "DROP";
    if (drop) {
      {
        // The inner braces release the mutex before the wait below. Held across the suspension, it
        // would block the test thread in held() and through().
        std::lock_guard lock(mutex_);
        // The domain key stands for the conversation. Duplicates are kept on purpose, as two equal
        // keys are how a test sees two rows of one conversation in flight.
        held_.push_back(domain.key);
        max_held_ = std::max(max_held_, held_.size());
      }
      // A wait cut short by cancellation leaves the gate too.
      struct Leave {
        GatedTransport& gate;
        std::array<std::uint8_t, 32> key;
        // Runs both when the DROP is let through and when cancellation destroys or unwinds the
        // coroutine during the wait. It takes the mutex itself, which works because the lock taken
        // after the wait is declared later and so is released first.
        ~Leave() {
          std::lock_guard lock(gate.mutex_);
          gate.held_.erase(std::find(gate.held_.begin(), gate.held_.end(), key));
        }
      } leave{*this, domain.key};
      auto permit = co_await gate_.acquire();
      // A permit that is not forgotten goes back to the semaphore when destroyed and would let the
      // next DROP pass too. Forgetting it makes one call of let_one_through() worth exactly one
      // DROP.
      permit.forget();
      std::lock_guard lock(mutex_);
      ++through_;
    }
    co_return co_await inner_->exchange_mailbox(domain, port, std::move(request), options);
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, engine::TransportError>> exchange_mailbox_batch(
      engine::CircuitDomain d, std::uint16_t port, std::vector<corvane::Bytes> r,
      std::chrono::milliseconds deadline) override {
    co_return co_await inner_->exchange_mailbox_batch(d, port, std::move(r), deadline);
  }
  std::uint32_t server_version(std::uint16_t port) const override { return inner_->server_version(port); }
  std::string server_host() const override { return inner_->server_host(); }
  bool has_client() const override { return inner_->has_client(); }

  std::vector<std::array<std::uint8_t, 32>> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // The highest number seen at the gate at any moment, which catches a short peak that falls
  // between two calls of held().
  std::size_t max_held() const {
    std::lock_guard lock(mutex_);
    return max_held_;
  }
  std::size_t through() const {
    std::lock_guard lock(mutex_);
    return through_;
  }
  void let_one_through() { gate_.add_permits(1); }

 private:
  std::shared_ptr<engine::Transport> inner_;
  // Starts without permits, so each DROP stops here until the test adds one.
  corvane::AsyncSemaphore gate_{0};
  mutable std::mutex mutex_;
  std::vector<std::array<std::uint8_t, 32>> held_;
  std::size_t max_held_ = 0;
  std::size_t through_ = 0;
};

// Waits, without a clock, until `ready` holds; fails the test if it never does.
template <class F>
bool eventually(F ready) {
  // Each round sleeps at least 50 microseconds, so 200,000 rounds give a condition at least 10
  // seconds before the wait gives up.
  for (int i = 0; i < 200'000; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return ready();
}

TEST_F(EngineOutboundTest, AtMostFourConversationsAtOnceEachOneRowAfterAnother) {
  auto gated = std::make_shared<GatedTransport>(MailboxLoopTest::alice.transport);
  EngineProfile sender(0x4d, now);
  sender.open(gated, rt);
  // Six is more than the four allowed at once, so two conversations must wait for a free place.
  constexpr std::size_t kConversations = 6;
  std::vector<std::unique_ptr<PeerKeys>> peers;
  std::map<std::array<std::uint8_t, 32>, std::vector<std::string>> queued;  // by drop key, in queue order
  for (std::size_t i = 0; i < kConversations; ++i) {
    peers.push_back(std::make_unique<PeerKeys>(static_cast<std::uint8_t>(0x60 + i), now));
    const auto at = sender.add_contact(*peers.back(), true, now);
    auto& ids = queued[engine::drop_key(peers.back()->key_bytes())];
    for (int k = 0; k < 2; ++k) ids.push_back(sender.queue_text(at.contact_id, "row " + std::to_string(k), now).message_id);
  }

  corvane::log::ScopedCapture log;
  std::atomic<bool> finished{false};
  engine::PassTally tally;
  // The lambda captures nothing and takes all it needs as parameters, because the closure is a
  // temporary while the coroutine lives on. The parameters refer to locals of the test, and done
  // is set after the tally is written, so the tally may be read once finished is true.
  corvane::spawn(rt.executor(), [](engine::Engine& e, engine::PassTally& out, std::atomic<bool>& done) -> asio::awaitable<void> {
    out = co_await engine::run_outbound_pass(e, corvane::now_ms());
    done = true;
  }(*sender.engine, tally, finished));

  std::map<std::array<std::uint8_t, 32>, std::size_t> through;
  // Lets the twelve rows through one by one and checks before each release how many conversations
  // are at the gate.
  for (std::size_t released = 0; released < 2 * kConversations; ++released) {
    std::size_t finished_conversations = 0;
    for (const auto& [key, n] : through) finished_conversations += n == 2 ? 1 : 0;
    // With two of the six conversations finished, min(4, 6 - 2) is still 4, as waiting ones have
    // moved up. With a third finished, min(4, 3) leaves 3.
    const std::size_t expected = std::min<std::size_t>(4, kConversations - finished_conversations);
    ASSERT_TRUE(eventually([&] { return gated->held().size() >= expected; })) << "after " << released;
    const auto held = gated->held();
    // The wait above accepts more than expected, so this exact check is what catches a fifth
    // conversation.
    ASSERT_EQ(held.size(), expected) << "after " << released;
    const std::set<std::array<std::uint8_t, 32>> distinct(held.begin(), held.end());
    EXPECT_EQ(distinct.size(), held.size()) << "two rows of one conversation were in flight together";
    // Credits the release to the DROP that has waited longest, which relies on the gate giving out
    // permits in the order of arrival.
    ++through[held.front()];
    gated->let_one_through();
    // The permit must be used up before the next round looks at the gate.
    ASSERT_TRUE(eventually([&] { return gated->through() == released + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(tally.sent, 2 * kConversations);
  EXPECT_EQ(gated->max_held(), 4u);

  // Within each conversation the rows went in the order they were queued.
  const auto lines = log.lines();
  for (const auto& [key, ids] : queued) {
    std::vector<std::size_t> at;
    for (const auto& id : ids) {
      // The log line of a sent row names its message id, so the position of that line tells when
      // the row went out.
      const auto it = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find("sent " + id) != std::string::npos; });
      ASSERT_NE(it, lines.end()) << id;
      at.push_back(static_cast<std::size_t>(it - lines.begin()));
    }
    // The ids are in queue order, so positions such as 3 and 9 pass and 9 and 3 fail. Lines of
    // other conversations in between do not matter.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  }
}

// The engine is dropped (a profile closed, the app shutting down) right after
// the loop awaiting a pass is cancelled, while a job is still held in its
// DROP: the pass must not have left that job running against the engine.
TEST_F(EngineOutboundTest, CancelledPassEndsOnlyAfterItsJobsSoTheEngineCanBeDropped) {
  auto gated = std::make_shared<GatedTransport>(MailboxLoopTest::alice.transport);
  // Held by pointer so that the test can drop the profile, and with it the engine, before it ends.
  auto sender = std::make_unique<EngineProfile>(0x4e, now);
  sender->open(gated, rt);
  std::vector<std::unique_ptr<PeerKeys>> peers;
  // One row for each of six peers: more conversations than the pass runs at once, so some are
  // still waiting for a worker when the pass is cancelled.
  for (std::uint8_t i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<PeerKeys>(static_cast<std::uint8_t>(0x70 + i), now));
    const auto at = sender->add_contact(*peers.back(), true, now);
    (void)sender->queue_text(at.contact_id, "held", now);
  }

  corvane::log::ScopedCapture log;
  std::atomic<bool> ended{false};
  // Starts at a value other than 0, so the check for 0 cannot pass unless the note below was
  // really written.
  std::atomic<std::size_t> held_at_end{99};
  // A weak pointer observes the engine without keeping it alive.
  std::weak_ptr<engine::Engine> watch = sender->engine;
  auto pass = corvane::spawn(
      rt.executor(),
      [](std::shared_ptr<engine::Engine> e, GatedTransport& g, std::atomic<std::size_t>& held,
         std::atomic<bool>& done) -> asio::awaitable<void> {
        // Whichever way the pass ends, what its jobs still hold then is noted.
        struct Note {
          GatedTransport& g;
          std::atomic<std::size_t>& held;
          std::atomic<bool>& done;
          // A destructor also runs when cancellation ends the coroutine, where a statement after
          // the co_await would be skipped. The count is stored before done, so whoever sees done
          // also sees the final count.
          ~Note() {
            held = g.held().size();
            done = true;
          }
        } note{g, held, done};
        (void)co_await engine::run_outbound_pass(*e, corvane::now_ms());
      }(sender->engine, *gated, held_at_end, ended));

  // Cancelling only makes the point once each worker is stopped inside a DROP.
  ASSERT_TRUE(eventually([&] { return gated->held().size() == engine::kOutboundJobsAtOnce; }));
  ASSERT_FALSE(ended.load()) << "the pass ended with its jobs still in their DROPs";
  pass.cancel();
  // The ended flag is set while the coroutine is still being torn down, and the coroutine owns a
  // shared pointer to the engine. Waiting for finished() as well keeps that pointer from upsetting
  // the check for expiry below.
  ASSERT_TRUE(eventually([&] { return ended.load() && pass.finished(); }));
  ASSERT_EQ(held_at_end.load(), 0u) << "the pass returned while its jobs were still sending";
  // No permit was ever added, so the jobs left the gate through cancellation alone.
  EXPECT_EQ(gated->through(), 0u);

  // Nothing else holds the engine now, and nothing of the pass still runs.
  sender.reset();
  // An expired weak pointer proves that no job or coroutine still shares ownership of the engine.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(log.contains("an outbound job ended early")) << "a cancelled worker went on to another job";
}

}  // namespace
}  // namespace qen::testing
