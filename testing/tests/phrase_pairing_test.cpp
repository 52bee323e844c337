// Pairing by phrase end to end: whole engines over their own profiles run the
// phrase commands through the server double's pairing relay, and the relay's
// fault switches show each way a run can fail. Waits between relay requests
// jump a shared clock forward instead of sleeping, and the relay holds a long
// poll for a short while only, so no case sits out the real back-off.
#include "mailbox_support.hpp"

#include "chat/chat_profile.hpp"
#include "server/phrase_relay.hpp"

#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/pairing/phrase_runs.hpp"
#include "qen/engine/store/store.hpp"

#include <functional>

namespace qen::testing {
namespace {

using namespace std::chrono_literals;
using engine::PhraseEvent;

// A bound for a broken run, not a timing.
constexpr auto kRunLimit = 120s;

// The real clocks plus every wait the runs skipped.
class JumpingClock final : public corvane::ClockSource {
 public:
  // Both clocks add the same skipped total, so wall time and steady time jump together and
  // deadlines measured on either one agree.
  std::uint64_t now_ms() noexcept override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) + skipped_;
  }
  std::uint64_t steady_ms() noexcept override {
    const auto since = corvane::SteadyClock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) + skipped_;
  }
  void skip(std::chrono::milliseconds d) noexcept { skipped_ += static_cast<std::uint64_t>(d.count()); }

 private:
  // Atomic because the test thread and the waits of running pairings both advance it while others
  // may be reading the time.
  std::atomic<std::uint64_t> skipped_{0};
};

// Each case gets one server double that carries both the mailbox and the phrase relay, and any
// number of people whose loopback clients share one network. The runs make progress in the
// background while the test thread waits for their events.
class PhrasePairingTest : public MailboxLoopTest {
 public:
  void SetUp() override {
    auto target = corvane::network::parse_link_pins(kDoubleOnion, double_link_pins());
    ASSERT_TRUE(target) << target.error();
    mailbox = MailboxDouble::create();
    relay = PhraseRelay::create(PhraseRelayOptions{.max_wait_ms = 50});
    ServerDoubleOptions options;
    options.link_keys = double_link_keys();
    // Both services must be entered into the options before the server starts, since the options
    // are moved into it.
    mailbox->serve_in(options);
    relay->serve_in(options);
    server = ServerDouble::start(rt.executor(), std::move(options));
    ASSERT_TRUE(server);
    // The loopback clients made later by person() reach the server through this shared network, so
    // the routing has to be in place before anyone opens.
    server->route_into(*net);
  }

  // A person with an identity of their own, on a loopback client of their own.
  ChatProfile& person(const std::string& name) {
    auto transport = std::make_shared<LoopbackTransport>(LoopbackTorClient::create(rt.executor(), net),
                                                         std::string(kDoubleOnion) + ".onion");
    // Held by pointer so that the reference handed out stays good when the vector grows: a test
    // keeps using ada after ben and cy have been added.
    people.push_back(std::make_unique<ChatProfile>(name, rt));
    ChatProfile& p = *people.back();
    p.open(transport);
    auto made = p.create_identity();
    EXPECT_TRUE(made) << made.error().text();
    return p;
  }

  // Gives back the run's id, under which its events are awaited and it is confirmed or cancelled.
  // A failed start is recorded and reads as an empty id.
  std::string start(ChatProfile& p, const std::string& phrase, bool maker) {
    auto id = rt.block_on(engine::phrase_start(p.engine(), phrase, maker));
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }

  std::string new_phrase() {
    auto made = engine::phrase_new();
    EXPECT_TRUE(made);
    return made.value_or("");
  }

  // The last event of a run once it has ended; a run that published nothing
  // reads as the stage "none".
  static PhraseEvent end_of(ChatProfile& p, const std::string& run_id) {
    // Blocks until the run has ended or the limit passes, and only then looks at what was
    // published.
    auto events = p.wait_for_phrase_end(run_id, kRunLimit);
    if (events.empty()) {
      PhraseEvent none;
      none.run_id = run_id;
      none.stage = "none";
      return none;
    }
    return std::move(events.back());
  }

  static std::vector<std::string> stages(const std::vector<PhraseEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.stage);
    return out;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // people go before the sleep hook, and the hook and the clock override go before the clock they
  // both refer to.
  JumpingClock clock;
  corvane::ScopedClockOverride use_clock{clock};
  // Replaces a run's wait: the clock jumps by the full length, then a real pause of 2 ms lets
  // other work proceed. A wait of 30 s thus costs about 2 ms, while code that reads the clock sees
  // all 30 s gone by.
  engine::ScopedPhraseSleep skip_waits{[this](std::chrono::milliseconds d) -> asio::awaitable<void> {
    clock.skip(d);
    co_await corvane::sleep_for(2ms);
  }};
  std::shared_ptr<PhraseRelay> relay;
  std::vector<std::unique_ptr<ChatProfile>> people;
};

TEST_F(PhrasePairingTest, BothSeeTheSameSixWordsAndAreVerifiedContactsAfterConfirming) {
  ChatProfile& ada = person("ada");
  ChatProfile& ben = person("ben");
  const std::string phrase = new_phrase();
  const std::string ada_run = start(ada, phrase, true);
  const std::string ben_run = start(ben, phrase, false);

  // Both runs are already going at this point, so waiting for one after the other holds neither of
  // them up.
  const auto ada_events = ada.wait_for_phrase_end(ada_run, kRunLimit);
  const auto ben_events = ben.wait_for_phrase_end(ben_run, kRunLimit);
  ASSERT_FALSE(ada_events.empty());
  ASSERT_FALSE(ben_events.empty());
  const PhraseEvent& ada_done = ada_events.back();
  const PhraseEvent& ben_done = ben_events.back();
  ASSERT_EQ(ada_done.stage, "done") << ada_done.failure;
  ASSERT_EQ(ben_done.stage, "done") << ben_done.failure;
  EXPECT_EQ(ada_done.words.size(), 6u);
  EXPECT_EQ(ada_done.words, ben_done.words);
  EXPECT_EQ(ada_done.peer_name, "ben");
  EXPECT_EQ(ben_done.peer_name, "ada");
  EXPECT_TRUE(ada_done.failure.empty());

  // Each stage once, in the road's order, "joining" first.
  for (const auto* events : {&ada_events, &ben_events}) {
    // The neighbour check below catches a stage repeated directly after itself; it would not
    // notice one that came back later.
    auto seen = stages(*events);
    EXPECT_EQ(seen.front(), "joining");
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a stage published twice in a row";
    EXPECT_NE(std::find(seen.begin(), seen.end(), "exchanging"), seen.end());
  }

  auto ada_contact = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, "  "));
  ASSERT_TRUE(ada_contact) << ada_contact.error().text();
  EXPECT_EQ(ada_contact->name, "ben") << "a blank name takes the peer's own";
  EXPECT_TRUE(ada_contact->verified);
  EXPECT_FALSE(ada_contact->words_changed) << "a contact the pairing brings in had no earlier words to change";
  // Ties the saved contact to the peer named in the run's last event, so the person shown before
  // confirming is the person added.
  EXPECT_EQ(ada_contact->display_id, ada_done.peer_id);
  auto ben_contact = rt.block_on(engine::phrase_confirm(ben.engine(), ben_run, "Ada L."));
  ASSERT_TRUE(ben_contact) << ben_contact.error().text();
  EXPECT_EQ(ben_contact->name, "Ada L.");
  EXPECT_TRUE(ben_contact->verified);

  // A successful confirm uses the run up, so a second one finds nothing under the same id.
  auto again = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, ""));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "phrase run not found");
}

// Someone already held as a contact (here added by code, unverified) is
// verified by the pairing; the words both just compared are no change to
// tell of, so neither side's chat shows the note that they changed.
TEST_F(PhrasePairingTest, PairingWithAContactHeldBeforeShowsNoChangedWordsNote) {
  ChatProfile& ada = person("ada");
  ChatProfile& ben = person("ben");
  auto ben_code = ben.contact_code();
  ASSERT_TRUE(ben_code) << ben_code.error().text();
  // Only Ada holds the other beforehand; Ben has not added her. The checks after pairing are
  // therefore made on Ada's side, where an existing record is updated.
  auto held = ada.add_contact(*ben_code);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_FALSE(held->verified);

  const std::string phrase = new_phrase();
  const std::string ada_run = start(ada, phrase, true);
  const std::string ben_run = start(ben, phrase, false);
  // Both runs have to end before the confirm, which is refused while a run is still going.
  ASSERT_EQ(end_of(ada, ada_run).stage, "done");
  ASSERT_EQ(end_of(ben, ben_run).stage, "done");
  auto ada_contact = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, ""));
  ASSERT_TRUE(ada_contact) << ada_contact.error().text();
  EXPECT_EQ(ada_contact->id, held->id) << "the contact held is the one verified";
  EXPECT_TRUE(ada_contact->verified);
  ASSERT_TRUE(ada_contact->v4) << "the note is shown only between apps of the newer protocol";
  EXPECT_FALSE(ada_contact->words_changed);
}

// One row of the fault table: the name labels a failing row in the test output, set turns on the
// relay's switches, and failure is the text that the run's last event must carry.
struct FaultCase {
  const char* name;
  std::function<void(PhraseRelayFaults&)> set;
  bool peer;  // the other side takes part too
  const char* failure;
};

// The rows share one relay and the same two people, so each has to clear what the row before it
// left behind. The row "nobody" sets no fault at all: its run fails because no second person
// joins, and the skipped waits keep that short. Both busy statuses must end in the same failure
// text.
TEST_F(PhrasePairingTest, EachRelayFaultEndsTheRunWithItsFailure) {
  const FaultCase cases[] = {
      {"garbage", [](PhraseRelayFaults& f) { f.garbage = true; }, false, "network"},
      {"429 run", [](PhraseRelayFaults& f) { f.busy_next = 6; f.busy_status = 429; }, false, "busy"},
      {"503 run", [](PhraseRelayFaults& f) { f.busy_next = 6; f.busy_status = 503; }, false, "busy"},
      {"no relay", [](PhraseRelayFaults& f) { f.no_relay = true; }, false, "not_available"},
      {"slot of others", [](PhraseRelayFaults& f) { f.third_party = true; }, false, "slot_used"},
      {"echo", [](PhraseRelayFaults& f) { f.echo = true; }, false, "invalid"},
      {"nobody", [](PhraseRelayFaults&) {}, false, "nobody_came"},
      {"gone after M1", [](PhraseRelayFaults& f) { f.gone_after_m1 = true; }, true, "peer_gone"},
      {"corrupted M2", [](PhraseRelayFaults& f) { f.corrupt_m2 = true; }, true, "wrong_phrase"},
  };
  ChatProfile& ada = person("ada");
  ChatProfile& ben = person("ben");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is a reference into the live relay, so the switches must be set before the runs start.
    // A new switch used in the table needs its reset added here. busy_status is left alone,
    // because the rows that use it set it together with busy_next.
    auto& f = relay->faults();
    f.garbage = false;
    f.busy_next = 0;
    f.no_relay = f.third_party = f.echo = f.gone_after_m1 = f.corrupt_m2 = false;
    c.set(f);
    // A fresh phrase for each row keeps it clear of a slot claimed earlier; a phrase used again
    // could end in "slot_used" and hide the failure being tested.
    const std::string phrase = new_phrase();
    const std::string ada_run = start(ada, phrase, false);
    std::string ben_run;
    // Without a peer the id stays empty, and it is read again only under the same condition.
    if (c.peer) ben_run = start(ben, phrase, false);
    const PhraseEvent end = end_of(ada, ada_run);
    EXPECT_EQ(end.stage, "failed");
    EXPECT_EQ(end.failure, c.failure);
    // A failed run must not offer words, since there is nothing the two sides could rightly
    // compare.
    EXPECT_TRUE(end.words.empty());
    if (c.peer) {
      const PhraseEvent peer = end_of(ben, ben_run);
      // Both sides have to report the same cause, although the relay's fault strikes at one point
      // in the exchange.
      EXPECT_EQ(peer.failure, c.failure);
    }
    // A failed run takes itself out of the registry.
    auto confirm = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, ""));
    ASSERT_FALSE(confirm);
    EXPECT_EQ(confirm.error().kind(), engine::EngineError::Kind::NotFound);
  }
}

TEST_F(PhrasePairingTest, SlowRelayAnswersStillPair) {
  // Set before anyone starts, so the first answers are late too. The delay is six times the 50 ms
  // for which the relay holds a long poll.
  relay->faults().delay_ms = 300;
  ChatProfile& ada = person("ada");
  ChatProfile& ben = person("ben");
  const std::string phrase = new_phrase();
  const std::string ada_run = start(ada, phrase, true);
  const std::string ben_run = start(ben, phrase, false);
  const PhraseEvent a = end_of(ada, ada_run);
  const PhraseEvent b = end_of(ben, ben_run);
  EXPECT_EQ(a.stage, "done") << a.failure;
  EXPECT_EQ(a.words, b.words);
}

TEST_F(PhrasePairingTest, AThirdPersonWithTheSamePhraseIsRefusedAndThePairStillFinishes) {
  ChatProfile& ada = person("ada");
  ChatProfile& ben = person("ben");
  ChatProfile& cy = person("cy");
  const std::string phrase = new_phrase();
  const std::string ada_run = start(ada, phrase, true);
  const std::string ben_run = start(ben, phrase, false);
  // Cy comes once both have claimed the slot.
  for (int i = 0; i < 6000 && relay->posts_stored() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 6,000 pauses of 10 ms, about a minute. Stopping here keeps Cy
  // from starting early and taking one of the two places, which would make a different person the
  // one refused.
  ASSERT_GE(relay->posts_stored(), 2u);
  const std::string cy_run = start(cy, phrase, false);

  // Cy's refusal is awaited first, then the pair's ends, so the case also shows that the refusal
  // did not disturb the run between the other two.
  const PhraseEvent c = end_of(cy, cy_run);
  EXPECT_EQ(c.failure, "slot_used");
  const PhraseEvent a = end_of(ada, ada_run);
  const PhraseEvent b = end_of(ben, ben_run);
  EXPECT_EQ(a.stage, "done") << a.failure;
  EXPECT_EQ(b.stage, "done") << b.failure;
  EXPECT_EQ(a.peer_name, "ben");
}

// A confirm that comes while the run is still going must not cost the pairing.
TEST_F(PhrasePairingTest, AConfirmBeforeTheRunIsDoneIsRefusedAndTheRunCanBeConfirmedLater) {
  ChatProfile& ada = person("ada");
  ChatProfile& ben = person("ben");
  const std::string phrase = new_phrase();
  const std::string ada_run = start(ada, phrase, true);

  // Ben has not started yet, so Ada's run cannot be done, whatever the timing.
  auto early = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, ""));
  ASSERT_FALSE(early);
  // The kind is the same as for a run that is gone, so this error alone cannot tell the two apart.
  // Only the later confirm, under the same id, proves that the run was kept.
  EXPECT_EQ(early.error().kind(), engine::EngineError::Kind::NotFound);

  const std::string ben_run = start(ben, phrase, false);
  const PhraseEvent a = end_of(ada, ada_run);
  ASSERT_EQ(a.stage, "done") << a.failure;
  auto confirmed = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, ""));
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->name, "ben");
  EXPECT_TRUE(confirmed->verified);
}

// This PC already holds never-signed keys for the peer's Qen ID (from an
// older app): the confirm answers the add's refusal, keeps the stored keys,
// adds nobody, and the run cannot be confirmed again; the other side is
// not held up by it.
TEST_F(PhrasePairingTest, AConfirmOverNeverSignedKeysForThePeerIsRefusedAndChangesNothing) {
  ChatProfile& ada = person("ada");
  ChatProfile& ben = person("ben");
  // The engines are passed as parameters and not captured, because a coroutine keeps its
  // parameters in its own frame and they stay alive across each co_await. The record is returned
  // so that the test can compare it with the stored one at the end.
  const engine::StoredContact older = rt.block_on([](std::shared_ptr<engine::Engine> ben_engine,
                                                     std::shared_ptr<engine::Engine> ada_engine)
                                                      -> asio::awaitable<engine::StoredContact> {
    engine::StoredContact c;
    {
      // The inner scope lets go of Ben's store before Ada's is locked, so the two locks are not
      // held at once.
      auto store = co_await ben_engine->store.lock();
      const engine::IdentityRecord& id = *store->state().identity;
      // The signing key and the display id are Ben's real ones, so the pairing meets this record
      // as the same person. The exchange keys further down are filler bytes that differ from his,
      // and no signature is set for them.
      c.identity.signing_public = corvane::Bytes(id.signing_public.view().begin(), id.signing_public.view().end());
      c.display_id = id.display_id;
    }
    c.id = "older-ben";
    c.name = "Ben (older app)";
    c.identity.exchange_public = corvane::Bytes(32, 0x22);
    c.identity.pq_public = corvane::Bytes(1184, 0x33);
    c.sender_tag = "older-tag";
    c.added_by_user = true;
    auto store = co_await ada_engine->store.lock();
    // The contact is added to a batch, and save_state takes that batch over, so the record is
    // written the way the engine saves its state and not slipped into memory alone.
    engine::StoreBatch batch = store->batch();
    batch.state.contacts.push_back(c);
    auto saved = engine::save_state(*store, std::move(batch));
    EXPECT_TRUE(saved) << saved.error().text();
    co_return c;
  }(ben.engine(), ada.engine()));

  const std::string phrase = new_phrase();
  const std::string ada_run = start(ada, phrase, true);
  const std::string ben_run = start(ben, phrase, false);
  const PhraseEvent a = end_of(ada, ada_run);
  const PhraseEvent b = end_of(ben, ben_run);
  ASSERT_EQ(a.stage, "done") << a.failure;
  ASSERT_EQ(b.stage, "done") << b.failure;

  auto refused = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, "Ben"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), engine::add_text::kReplaceable);
  // Unlike a confirm that comes too early, one refused by the add uses the run up, so trying again
  // reports that it was not found.
  auto again = rt.block_on(engine::phrase_confirm(ada.engine(), ada_run, "Ben"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), engine::EngineError::Kind::NotFound);
  // Copies the contacts out while the store is locked; a reference into its state must not be used
  // once the lock has been released.
  const auto contacts = rt.block_on([](std::shared_ptr<engine::Engine> e) -> asio::awaitable<std::vector<engine::StoredContact>> {
    auto store = co_await e->store.lock();
    const auto& held = store->state().contacts;
    co_return std::vector<engine::StoredContact>(held.begin(), held.end());
  }(ada.engine()));
  // A single entry shows that Ben was not added a second time beside the old record, and the
  // comparison after it covers the whole record, not only its keys.
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0], older) << "the stored keys stay as they were";

  // Ben's confirm works on his own run and his own store, so it succeeds whatever Ada's store
  // refused.
  auto ben_side = rt.block_on(engine::phrase_confirm(ben.engine(), ben_run, ""));
  ASSERT_TRUE(ben_side) << ben_side.error().text();
  EXPECT_TRUE(ben_side->verified);
}

TEST_F(PhrasePairingTest, CancellingARunEndsItCancelledAndAFifthRunEvictsTheOldest) {
  ChatProfile& ada = person("ada");
  const std::string cancelled = start(ada, new_phrase(), true);
  engine::phrase_cancel(cancelled);
  // Cancelling an id that is not registered must do nothing, which the clean-up at the end of this
  // test also relies on.
  engine::phrase_cancel("no such run");
  // A cancelled run still publishes a last event, so whoever is waiting on it is released and does
  // not sit out the limit.
  const PhraseEvent c = end_of(ada, cancelled);
  EXPECT_EQ(c.failure, "cancelled");

  std::vector<std::string> runs;
  for (int i = 0; i < 5; ++i) {
    runs.push_back(start(ada, new_phrase(), true));
    clock.skip(1ms);  // distinct start times, oldest first
  }
  // Starting the fifth run pushes out the first. Nobody cancelled it by hand, yet it ends with the
  // same failure text as a run that was.
  const PhraseEvent first = end_of(ada, runs.front());
  EXPECT_EQ(first.failure, "cancelled");
  {
    // The lock on the registry is held for these checks only and is released before the cancels
    // below.
    auto registered = engine::lock_phrase_runs();
    EXPECT_FALSE(registered->contains(runs.front()));
    // Starts at 1 because run 0 was evicted; the other four must all still be there, so four is
    // the number that can be held at once.
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_TRUE(registered->contains(runs[i])) << i;
  }
  // Stops the runs that are still waiting for a peer, so they are not left going when the fixture
  // is torn down.
  for (const auto& id : runs) engine::phrase_cancel(id);
}

TEST_F(PhrasePairingTest, AWarmedKeyServesTheNextRunOnly) {
  ChatProfile& ada = person("ada");
  // Requests are counted from here, so anything sent while Ada's profile was set up does not
  // matter.
  const std::size_t before = server->requests(kDoublePhraseRelayPort).size();
  engine::phrase_warm(ada.engine());
  // The second warm-up sends a request of its own, as the count below shows, even though it
  // directly follows the first.
  engine::phrase_warm(ada.engine());
  // Checked without waiting: the key has to be stored by the time the calls return, while their
  // requests may reach the server later and are polled for.
  EXPECT_TRUE(engine::phrase_warmup_stored(*ada.engine()));
  for (int i = 0; i < 6000 && server->requests(kDoublePhraseRelayPort).size() < before + 2; ++i)
    std::this_thread::sleep_for(10ms);
  const auto requests = server->requests(kDoublePhraseRelayPort);
  ASSERT_EQ(requests.size(), before + 2) << "two warm-ups, two requests";
  // Only the start of the newest request is compared, up to its first line break, so the headers
  // are free to change.
  const std::string warm(requests.back().begin(), requests.back().end());
  EXPECT_TRUE(warm.starts_with("GET /api/phrase/" + std::string(64, '0') + "/" + std::string(32, '0') +
                               "/1?wait=0 HTTP/1.1\r\n"))
      << warm;

  const std::string run = start(ada, new_phrase(), true);
  // The key must be taken by the time the start returns, so no wait is needed here, and a
  // following run would find none stored.
  EXPECT_FALSE(engine::phrase_warmup_stored(*ada.engine())) << "the run took the warmed key";
  engine::phrase_cancel(run);
}

}  // namespace
}  // namespace qen::testing
