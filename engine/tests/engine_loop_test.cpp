// The engine loop: what one cycle does and in which order, the team upkeep,
// presence and session-step rules of its store step, and when the next cycle
// starts, on stepped clocks.
#include <gtest/gtest.h>

#include "qen/engine/engine/loop.hpp"

#include <mutex>
#include <utility>

#include "corvane/async/timeout.hpp"
#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "engine_fixture.hpp"
#include "qen/proto/session_state.hpp"
#include "qen/test_support/idle_sessions.hpp"

namespace qen::engine {
namespace {

using testing::eventually;

// 24 × 60 × 60 × 1000 milliseconds.
constexpr std::uint64_t kDay = 86'400'000;

// What the cycle's neighbours were asked, in order.
class Trail {
 public:
  void add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // Counts whole entries only: "issue" would not count "issue t1".
  std::size_t count(std::string_view step) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(steps_.begin(), steps_.end(), step));
  }
  // Lets a test look at one cycle apart from those before it.
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// Team code that keeps its rosters as member lists and removes an unwanted
// team as the real clean-up does.
class FakeTeams final : public TeamUpkeep {
 public:
  explicit FakeTeams(Trail& trail) : trail_(trail) {}
  std::map<std::string, std::vector<RosterMember>> rosters;  // a team without one does not read

  std::optional<std::vector<RosterMember>> read_roster(const Team& team) override {
    auto it = rosters.find(team.id);
    if (it == rosters.end()) return std::nullopt;
    return it->second;
  }
  // The result points into the caller's list, so it is valid only as long as that list lives
  // unchanged.
  const RosterMember* find_member_by_key(const std::vector<RosterMember>& members, std::string_view hex) override {
    auto it = std::find_if(members.begin(), members.end(), [&](const RosterMember& m) { return m.key == hex; });
    return it == members.end() ? nullptr : &*it;
  }
  // Returning true reports a change, so a team that gets this far brings one event in every cycle.
  // The pending operations are left in place, so a test can still look at them afterwards.
  bool issue_pending_team_ops(StoreBatch&, const std::string& team_id, std::uint64_t) override {
    trail_.add("issue " + team_id);
    return true;
  }
  // A team no longer in the state gives no event. The loop must therefore build the event for an
  // unwanted team before it deletes that team.
  EngineEvent team_changed_event(const State& state, const std::string& team_id) override {
    const Team* team = find_team(state, team_id);
    if (!team) return NoEvent{};
    return TeamEvent{{{"id", team_id}, {"state", serialize_team_state(team->state)}}};
  }
  // Notes the time and clears the flag, as otherwise the next due cycle would send again.
  void send_team_presence(StoreBatch& batch, const IdentityRecord&, std::uint64_t now_ms) override {
    trail_.add("presence");
    batch.state.presence_sent_ms = now_ms;
    batch.state.presence_dirty = false;
  }
  // The blobs are queued for deletion before the team goes, because the list that names them goes
  // with it. Both changes sit in one batch and so are saved or lost together. Erasing ends the
  // loop, since the iterator is no longer valid.
  void delete_held_team_posts(StoreBatch& batch, const std::string& team_id) override {
    trail_.add("delete " + team_id);
    auto& teams = batch.state.teams;
    for (auto it = teams.cbegin(); it != teams.cend(); ++it) {
      if (it->id != team_id) continue;
      for (const HeldFrame& post : it->held)
        if (!post.blob.empty()) batch.queue_blob_delete(post.blob);
      teams.erase(it);
      return;
    }
  }

 private:
  Trail& trail_;
};

// Session code whose step frames change nothing; it counts the steps per contact.
class CountingSessions final : public qen::test_support::IdleSessions {
 public:
  explicit CountingSessions(Trail& trail) : trail_(trail) {}

  // Leaves a trace and returns an empty frame. For the one contact named in `settles` the frame
  // carries the prepared session state, which is moved out, so a later step for that contact would
  // bring none.
  std::expected<StepFrame, corvane::ProtoError> prepare_frame(const corvane::Identity&, corvane::ByteView,
                                                              corvane::ByteView, const qen::proto::ContactProtocolInputs&,
                                                              const StoredConversation& conversation,
                                                              const qen::proto::StepContext&) override {
    trail_.add("step " + conversation.contact_id);
    StepFrame frame;
    if (conversation.contact_id == settles) frame.state = std::exchange(settled, corvane::SecretBytes());
    return frame;
  }
  // The contact whose next step brings this session state.
  std::string settles;
  corvane::SecretBytes settled;

 private:
  Trail& trail_;
};

// An accepted team with a creation time that is not zero. Tests change these fields where the age
// or the acceptance matters.
Team team(std::string id, TeamState state) {
  Team t;
  t.id = std::move(id);
  t.state = state;
  t.created_at_ms = 1;
  t.accepted = true;
  return t;
}

class LoopTest : public testing::EngineTest {
 protected:
  // The neighbours are set here because they are passed on when the engine is first opened. The
  // log filter is lowered to "info" so that tests can look for lines of that level.
  LoopTest() {
    corvane::log::set_filter(corvane::log::Filter::parse("info"));
    parts.teams = teams;
    neighbours.sessions = sessions;
    neighbours.contact_view = [](const State&, const StoredContact& c) { return nlohmann::json{{"id", c.id}}; };
    auto step = [this](std::string name) {
      // The inner lambda is a coroutine, and its captures stay in the closure, not in the
      // coroutine's frame. The stored function must therefore outlive every run of the step.
      return [this, name](std::shared_ptr<Engine>, const corvane::Identity&) -> asio::awaitable<void> {
        trail.add(name);
        co_return;
      };
    };
    parts.v4_step = step("v4");
    parts.retirement_report = step("retire");
  }

  // A profile with this identity; `change` fills the rest before it is saved.
  template <class F>
  void profile(F change) {
    // The store is closed again when this returns. Call it before the first engine() or after
    // engine_.reset(), so that the engine reads what was written here.
    Store store = open();
    auto batch = store.batch();
    batch.state.identity = testing::identity_of_seed(5);
    batch.state.v4.published = true;
    change(batch);
    save(store, std::move(batch));
  }
  void profile() {
    profile([](StoreBatch&) {});
  }
  std::string my_hex() {
    return corvane::to_hex_lower(testing::identity_of_seed(5).signing_public.view());
  }

  // Blocks the test thread until the cycle is over, so its effects on the store can be checked
  // right after it.
  void cycle() { runtime.block_on(run_engine_cycle(engine(), parts)); }
  // Reads the engine's State while no task holds the store.
  template <class F>
  auto with_state(F read) {
    // try_lock does not wait: a task that still held the store would show as a failed expectation
    // and not as a hanging test.
    auto access = engine()->store.try_lock();
    EXPECT_TRUE(access);
    return read((*access)->state());
  }
  // Changes the engine's State as a command would, after opening.
  template <class F>
  void change(F f) {
    // Goes through the open engine's own access, so the next cycle sees the change without
    // reopening.
    auto access = engine()->store.try_lock();
    ASSERT_TRUE(access);
    auto batch = (*access)->batch();
    f(batch);
    ASSERT_TRUE(save_state(**access, std::move(batch)).has_value());
  }
  std::vector<EngineEvent> drain(corvane::Broadcast<EngineEvent>::Receiver& rx) {
    std::vector<EngineEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Declared before the two fakes, which keep a reference to it.
  Trail trail;
  std::shared_ptr<FakeTeams> teams = std::make_shared<FakeTeams>(trail);
  std::shared_ptr<CountingSessions> sessions = std::make_shared<CountingSessions>(trail);
  LoopParts parts;
};

TEST_F(LoopTest, ACycleKeepsItsOrderAndTheNetworkPartNeedsATorClient) {
  profile([&](StoreBatch& b) {
    b.state.teams.push_back(team("t1", TeamState::Active));
    b.state.presence_dirty = true;
  });
  teams->rosters["t1"] = {{my_hex(), Role::Owner}};
  auto e = engine();
  const RouteKey cold{1}, warm{2};
  {
    // The block gives the lock back before the cycle, which needs it for its own upkeep.
    auto warmth = e->warmth.lock();
    warmth->warm[cold] = Lease{0, 1};
    warmth->warm[warm] = Lease{0, 10'000'000};
  }
  // Ten milliseconds on, the lease that ends at 1 has run out and the one that ends at 10,000,000
  // has not.
  clock.advance_ms(10);
  auto rx = e->events.subscribe();

  // Only the store step runs without a client: the team and presence work is done, while both
  // network steps are left out.
  transport->client = false;
  cycle();
  EXPECT_EQ(trail.steps(), (std::vector<std::string>{"issue t1", "presence"}));
  EXPECT_EQ(drain(rx).size(), 1u) << "the team changed";
  EXPECT_EQ(e->warmth.lock()->warm.size(), 2u) << "no network upkeep without a client";

  trail.clear();
  transport->client = true;
  // No "presence" this time, because the first cycle cleared the dirty flag.
  cycle();
  EXPECT_EQ(trail.steps(), (std::vector<std::string>{"issue t1", "v4", "retire"}));
  EXPECT_FALSE(e->warmth.lock()->warm.contains(cold)) << "run-out warm routes go";
  EXPECT_TRUE(e->warmth.lock()->warm.contains(warm));
  // Polled, because these requests may still be on their way when the cycle has already returned.
  EXPECT_TRUE(eventually([&] {
    auto sent = transport->requests();
    return std::any_of(sent.begin(), sent.end(),
                       [](const testing::PlainRequest& r) { return r.domain == CircuitDomain::shared_sending(); });
  })) << "the shared-sending circuits are prepared";
  EXPECT_TRUE(e->cycle_lock.try_lock()) << "released after the cycle";
}

TEST_F(LoopTest, WithoutAnIdentityOrWhenRetiredTheCycleDoesLittle) {
  {
    // Opening and closing leaves a profile without an identity.
    Store store = open();
  }
  cycle();
  EXPECT_TRUE(trail.steps().empty());
  EXPECT_TRUE(engine()->cycle_lock.try_lock());

  // The engine is released so that the profile can be filled through a store of its own.
  engine_.reset();
  profile([](StoreBatch& b) {
    // Without the retirement this declined team would be deleted, so the missing "delete t1" shows
    // that the upkeep is skipped.
    b.state.teams.push_back(team("t1", TeamState::Declined));
    b.state.retired = MyRetirement{};
  });
  cycle();
  EXPECT_EQ(trail.steps(), (std::vector<std::string>{"v4", "retire"}))
      << "a retired identity gets no upkeep, but its network part runs";
}

TEST_F(LoopTest, AnUnwantedTeamIsAnnouncedAndCleanedOnceAndTheWalkMissesNoTeam) {
  profile([&](StoreBatch& b) {
    Team declined = team("d1", TeamState::Declined);
    // The held post names a blob that is really stored below, so its removal can be checked on
    // disk.
    declined.held.push_back(HeldFrame{.from = "k", .header = {}, .body = {}, .at_ms = 0, .blob = "held:1"});
    b.state.teams.push_back(std::move(declined));
    Team stale = team("i1", TeamState::Invited);
    stale.accepted = false;
    // One millisecond past the lifetime, so the invitation has run out.
    stale.invited_at_ms = clock.now_ms() - kInvitationLifetimeMs - 1;
    b.state.teams.push_back(std::move(stale));
    b.state.teams.push_back(team("t1", TeamState::Active));
    b.queue_blob_put("held:1", corvane::Bytes{1});
  });
  teams->rosters["t1"] = {{my_hex(), Role::Owner}};
  auto rx = engine()->events.subscribe();

  cycle();
  // Two unwanted teams stand side by side, directly before a wanted one. A walk that moved on by
  // one after each removal would skip "i1", so the order here proves that every team is visited.
  EXPECT_EQ(trail.steps(), (std::vector<std::string>{"delete d1", "delete i1", "issue t1", "v4", "retire"}));
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<TeamEvent>(events[0]).team["id"], "d1");
  EXPECT_EQ(std::get<TeamEvent>(events[1]).team["id"], "i1");
  EXPECT_EQ(std::get<TeamEvent>(events[2]).team["id"], "t1");

  trail.clear();
  cycle();
  // Nothing is left to delete. The one event comes from t1, for which the fake reports a change in
  // each cycle.
  EXPECT_EQ(trail.steps(), (std::vector<std::string>{"issue t1", "v4", "retire"}));
  EXPECT_EQ(drain(rx).size(), 1u);

  // Durably: the teams are gone and so is what they held.
  engine_.reset();
  // A fresh store shows what was written to disk, not what the engine held in memory.
  Store reopened = open();
  EXPECT_EQ(reopened.state().teams.size(), 1u);
  auto batch = reopened.batch();
  // The read itself succeeds and finds nothing, which is different from a read error.
  EXPECT_EQ(batch.read_blob("held:1").value(), std::nullopt);
}

TEST_F(LoopTest, AFailedSaveAnnouncesNothingAndTheWorkIsDoneAgain) {
  profile([&](StoreBatch& b) { b.state.teams.push_back(team("d1", TeamState::Declined)); });
  auto rx = engine()->events.subscribe();
  {
    auto access = engine()->store.try_lock();
    // SQLite turns a commit into a rollback when this hook returns a non-zero value, so the save
    // fails after all the work in the batch has been done.
    sqlite3_commit_hook(testing::raw(**access), [](void*) { return 1; }, nullptr);
  }
  cycle();
  EXPECT_TRUE(log.contains("upkeep could not be stored: "));
  EXPECT_TRUE(drain(rx).empty());
  // The team was erased only in the batch. The engine's State changes with a successful save, so
  // the team is still there for the next cycle.
  EXPECT_EQ(with_state([](const State& s) { return s.teams.size(); }), 1u);
  {
    auto access = engine()->store.try_lock();
    // A null hook removes the failure again.
    sqlite3_commit_hook(testing::raw(**access), nullptr, nullptr);
  }
  // Starts from the unchanged State and so deletes a second time. Two deletions but one event:
  // receivers hear of a change only once it is stored.
  cycle();
  EXPECT_EQ(trail.count("delete d1"), 2u);
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_EQ(with_state([](const State& s) { return s.teams.size(); }), 0u);
}

TEST_F(LoopTest, TeamUpkeepAgesInvitationsHeldPostsAndOutstandingInvites) {
  const std::uint64_t now = clock.now_ms();
  profile([&](StoreBatch& b) {
    // With neither an invitation time nor a creation time there is nothing to measure an age from,
    // so the cycle supplies the current time.
    Team fresh = team("new", TeamState::Invited);
    fresh.accepted = false;
    fresh.created_at_ms = 0;
    b.state.teams.push_back(std::move(fresh));

    Team owned = team("own", TeamState::Active);
    // The two limits differ at their edge: a held post goes when its age equals the lifetime,
    // while an invitation of exactly its lifetime stays and must be older to be withdrawn.
    owned.held = {HeldFrame{.from = "a", .header = {}, .body = {}, .at_ms = now - kHeldPostLifetimeMs, .blob = "h:old"},
                  HeldFrame{.from = "b", .header = {}, .body = {}, .at_ms = now - kHeldPostLifetimeMs + 1, .blob = "h:new"}};
    owned.invites_sent_ms = {{"on-time", now - kInvitationLifetimeMs},
                             {"late", now - kInvitationLifetimeMs - 1},
                             {"joined", now - kInvitationLifetimeMs - 1}};
    b.state.teams.push_back(owned);
    // A full copy of the owned team, so the role in the roster is the only difference that can
    // explain another result.
    Team member = owned;
    member.id = "member";
    b.state.teams.push_back(std::move(member));
    b.queue_blob_put("h:old", corvane::Bytes{1});
    b.queue_blob_put("h:new", corvane::Bytes{2});
  });
  const std::vector<RosterMember> roster = {
      {my_hex(), Role::Owner}, {"on-time", Role::Invited}, {"late", Role::Invited}, {"joined", Role::Member}};
  teams->rosters["own"] = roster;
  auto not_owner = roster;
  not_owner[0].role = Role::Member;
  teams->rosters["member"] = not_owner;

  cycle();
  with_state([&](const State& s) {
    EXPECT_EQ(find_team(s, "new")->invited_at_ms, now) << "an invitation without a time is dated now";
    const Team& own = *find_team(s, "own");
    EXPECT_EQ(own.held.size(), 1u);
    // The test for an empty list keeps a failed expectation above from turning into a read past
    // the end.
    EXPECT_EQ(own.held.empty() ? "" : own.held[0].from, "b") << "a post of exactly a day goes, one a moment younger stays";
    // "on-time" has not passed the limit, and "joined" has, but is a member in the roster by now.
    // Only "late" is both past it and still invited.
    EXPECT_EQ(own.pending_ops, (std::vector<Op>{team_op::Remove{"late"}}))
        << "only an invitation past 14 days that is still open is withdrawn";
    EXPECT_TRUE(find_team(s, "member")->pending_ops.empty()) << "only an owner withdraws invitations";
    return 0;
  });
  EXPECT_EQ(trail.count("issue own"), 1u);
  EXPECT_EQ(trail.count("issue member"), 0u);
  auto access = engine()->store.try_lock();
  auto batch = (*access)->batch();
  // The blob follows its post: gone with the old one, kept with the younger one.
  EXPECT_EQ(batch.read_blob("h:old").value(), std::nullopt);
  EXPECT_TRUE(batch.read_blob("h:new").value().has_value());
}

TEST_F(LoopTest, PresenceGoesOutWhenDirtyAndAfterThreeHoursInAMeeting) {
  struct Case {
    const char* name;
    bool in_meeting;
    bool dirty;
    std::uint64_t sent_ago;
    bool sent;
  };
  // The edges differ: in a meeting the last sending must lie more than 3 hours back, while a dirty
  // presence may go out at exactly 30 seconds. In the last row a whole day has passed, yet age
  // alone sends nothing outside a meeting.
  const Case cases[] = {
      {"in a meeting, just over 3 h", true, false, kMeetingPresenceRefreshMs + 1, true},
      {"in a meeting, exactly 3 h", true, false, kMeetingPresenceRefreshMs, false},
      {"dirty, 30 s", false, true, kPresenceResendMs, true},
      {"dirty, sooner", false, true, kPresenceResendMs - 1, false},
      {"clean", false, false, kDay, false},
  };
  profile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets all three fields in every row, so no row depends on what the one before left behind.
    // The clock stands still; the time of the last sending is moved back instead.
    change([&](StoreBatch& b) {
      b.state.in_meeting = c.in_meeting;
      b.state.presence_dirty = c.dirty;
      b.state.presence_sent_ms = clock.now_ms() - c.sent_ago;
    });
    trail.clear();
    cycle();
    EXPECT_EQ(trail.count("presence"), c.sent ? 1u : 0u);
  }
}

// A state in the tie-break ladder whose next resend came due long ago.
corvane::SecretBytes tie_state(std::uint64_t now) {
  // Both the epoch and the tie began a day ago, so a resend is due at the very first cycle.
  qen::proto::SessionState s;
  s.role = 1;
  s.initiator = true;
  s.epoch = 3;
  s.epoch_started_ms = now - kDay;
  corvane::Bytes start(qen::proto::kQns3StartBytes, 0);
  start[4] = 1;
  s.kept_start = corvane::SecretBytes(corvane::ByteView(start));
  s.tie_since_ms = now - kDay;
  auto blob = qen::proto::encode_session_state(s);
  // On a failed encoding the test is marked as failed and an empty state is returned, so nothing
  // is dereferenced.
  EXPECT_TRUE(blob.has_value());
  return blob ? std::move(*blob) : corvane::SecretBytes();
}

TEST_F(LoopTest, DueSessionsAreSteppedOnTheLadderTiesEveryCycleOthersHourly) {
  const std::uint64_t now = clock.now_ms();
  profile([&](StoreBatch& b) {
    // 1023 is 0x3ff, and 0x3fb is the same without the bit of value 4. That single missing bit is
    // why "older" is not stepped.
    for (auto [id, caps] : {std::pair{"quiet", 1023u}, std::pair{"hourly", 1023u}, std::pair{"older", 0x3fbu},
                            std::pair{"tie", 1023u}}) {
      StoredContact c = testing::contact(id);
      c.caps = caps;
      b.state.contacts.push_back(std::move(c));
      StoredConversation conv;
      conv.id = std::string("c-") + id;
      conv.contact_id = id;
      conv.v3.sent_any = true;  // used, with no session yet: a step is due
      if (std::string_view(id) == "tie") conv.v3.state = tie_state(now);
      b.state.conversations.push_back(std::move(conv));
    }
  });
  // The quiet contact's step settles its session, which changes what its view shows.
  qen::proto::SessionState live;
  // A confirmed session that started one second ago, so that no further step is due for it.
  live.role = 1;
  live.epoch = 1;
  live.initiator = true;
  live.confirmed = true;
  live.epoch_started_ms = now - 1000;
  sessions->settles = "quiet";
  sessions->settled = qen::proto::encode_session_state(live).value();
  auto rx = engine()->events.subscribe();

  cycle();
  // Three contacts are stepped but one event comes out: a step alone is not announced, only a
  // change in what the contact shows.
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u) << "only the contact whose protection changed";
  EXPECT_EQ(std::get<ContactEvent>(events[0]).contact, (nlohmann::json{{"id", "quiet"}}));
  EXPECT_EQ(trail.count("step quiet"), 1u);
  EXPECT_EQ(trail.count("step hourly"), 1u);
  EXPECT_EQ(trail.count("step older"), 0u) << "a contact without pairwise sessions is not stepped";
  EXPECT_EQ(trail.count("step tie"), 1u);
  EXPECT_TRUE(log.contains("a contact's session has a step due (tie-resend ladder): advancing it"));

  // Another cycle 45 minutes later: the tie goes again, the quiet step waits.
  clock.advance_ms(2'700'000 - 1);
  cycle();
  EXPECT_EQ(trail.count("step hourly"), 1u);
  EXPECT_EQ(trail.count("step tie"), 2u);

  // Brings the total to 2,699,999 + 1,800,001 = 4,500,000 ms, the longest possible wait, so the
  // step is due whatever was drawn.
  clock.advance_ms(4'500'000 - 2'700'000 + 1);
  cycle();
  EXPECT_EQ(trail.count("step hourly"), 2u) << "at most 75 minutes later it is stepped again";
  EXPECT_EQ(trail.count("step quiet"), 1u) << "its session is settled: no step is due";
  EXPECT_EQ(trail.count("step tie"), 3u);
}

// Answers every draw with the same number, so a jittered wait is its low or high end.
class FixedDraw final : public corvane::RandomSource {
 public:
  explicit FixedDraw(std::uint64_t value) : value_(value) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    // Writes the number with its highest byte first into the last eight bytes and zeros before
    // them: 7,500 is 0x1D4C, so the buffer ends in 1D 4C. A buffer of fewer than eight bytes gets
    // the low bytes only.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i + 8 >= out.size() ? std::uint8_t(value_ >> (8 * (out.size() - 1 - i))) : 0;
    return {};
  }

 private:
  std::uint64_t value_;
};

TEST(CycleWait, FifteenSecondsGiveOrTakeAQuarter) {
  {
    // A draw of 0 gives the low end, 15,000 − 3,750 = 11,250 ms. The block ends this override
    // before the next one is installed.
    FixedDraw lowest(0);
    corvane::ScopedRandomOverride fixed(lowest);
    EXPECT_EQ(cycle_wait(), std::chrono::milliseconds(11'250));
  }
  // The whole range is 7,500 ms wide, so the highest draw gives 11,250 + 7,500 = 18,750 ms.
  FixedDraw highest(7'500);
  corvane::ScopedRandomOverride fixed(highest);
  EXPECT_EQ(cycle_wait(), std::chrono::milliseconds(18'750));
}

class LoopTimingTest : public LoopTest {
 protected:
  // The loop uses the trail and the parts, which are destroyed after this body. Cancelling only
  // asks the task to stop, so its end must be awaited here.
  ~LoopTimingTest() override {
    task_.cancel();
    EXPECT_TRUE(eventually([&] { return task_.finished(); }));
  }
  void start() {
    profile();
    task_ = corvane::spawn(runtime.executor(), run_engine_loop(engine(), parts));
  }
  // The "v4" step is called once in each cycle while there is a client, so it serves as the cycle
  // counter.
  std::size_t cycles() const { return trail.count("v4"); }
  // True once the loop is parked between two cycles. A test must see this before it moves the
  // time, or the step could come before the wait has begun and not count towards it.
  bool waiting() { return engine()->outbound_wakeup().waiting() == 1; }
  // Moves both clocks together: the one the cycle reads its times from and the one the timers run
  // on.
  void pass(std::uint64_t ms) {
    clock.advance_ms(ms);
    stepping_.advance(std::chrono::milliseconds(ms));
  }
  // Nothing more happens for a while of real time.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

  corvane::ScopedSteadyStepping stepping_;
  corvane::TaskHandle task_;
};

TEST_F(LoopTimingTest, TheNextCycleWaitsForAWakeUpOrTheJitteredTick) {
  FixedDraw highest(7'500);  // every wait is 18.75 s
  corvane::ScopedRandomOverride fixed(highest);
  start();
  ASSERT_TRUE(eventually([&] { return cycles() == 1 && waiting(); })) << "the first cycle runs at once";

  // 11.25 s would be enough for the lowest draw but not for this one; the 7.5 s that follow
  // complete the 18.75 s.
  pass(11'250);
  settle();
  EXPECT_EQ(cycles(), 1u) << "the drawn wait has not passed";
  pass(7'500);
  ASSERT_TRUE(eventually([&] { return cycles() == 2 && waiting(); }));

  // No time passes here, so only the wake-up can have started the third cycle.
  engine()->outbound_wakeup().notify_one();
  ASSERT_TRUE(eventually([&] { return cycles() == 3 && waiting(); })) << "a wake-up ends the wait at once";

  // Wake-ups raised during a cycle are kept, and count as one.
  parts.v4_step = [this](std::shared_ptr<Engine> e, const corvane::Identity&) -> asio::awaitable<void> {
    trail.add("v4");
    // Three cycles have run before, so the fourth call is the first cycle of the restarted loop.
    // It raises its wake-ups while nobody is waiting.
    if (trail.count("v4") == 4)
      for (int i = 0; i < 3; ++i) e->outbound_wakeup().notify_one();
    co_return;
  };
  // The loop is started again so that it runs with the replaced step. The old one must have ended
  // first, or two loops would add to the same counter.
  task_.cancel();
  ASSERT_TRUE(eventually([&] { return task_.finished(); }));
  task_ = corvane::spawn(runtime.executor(), run_engine_loop(engine(), parts));
  // Three cycles from before, the one at the restart, and one more for the kept wake-up.
  ASSERT_TRUE(eventually([&] { return cycles() == 5 && waiting(); }));
  settle();
  // The time stands still, so no tick can be due. Had the three wake-ups been kept singly, a sixth
  // cycle would have run by now.
  EXPECT_EQ(cycles(), 5u);
}

// Turns the result into a number that another thread can poll: 1 for a wake-up, 0 for the limit,
// while the test's own -1 means still waiting. The wake-up and the outcome are held by reference
// and must outlive the wait.
asio::awaitable<void> note_wait(corvane::Notify& wakeup, std::chrono::milliseconds limit, std::atomic<int>& outcome) {
  outcome = (co_await wait_for_next_cycle(wakeup, limit)) ? 1 : 0;
}

TEST(CycleWaitTimer, EndsAtItsLimitOnTheSteppedClockOrAtAWakeUp) {
  corvane::Runtime runtime{1, 1};
  corvane::ScopedSteadyStepping stepping;
  corvane::Notify wakeup;
  std::atomic<int> outcome{-1};
  auto wait = [&](std::chrono::milliseconds limit) {
    outcome = -1;
    corvane::spawn(runtime.executor(), note_wait(wakeup, limit, outcome));
  };

  wait(std::chrono::hours(1));
  // The timer has to be waiting before the clock is moved, or the 59 minutes would not count
  // towards its hour.
  ASSERT_TRUE(eventually([&] { return wakeup.waiting() == 1; }));
  stepping.advance(std::chrono::minutes(59));
  // Real time, to give a wait that ended too early the chance to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(outcome, -1);
  // Completes the hour: 59 + 1 minutes.
  stepping.advance(std::chrono::minutes(1));
  ASSERT_TRUE(eventually([&] { return outcome == 0; })) << "timed out, not woken";

  wait(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return wakeup.waiting() == 1; }));
  wakeup.notify_one();
  ASSERT_TRUE(eventually([&] { return outcome == 1; }));

  wakeup.notify_one();  // kept for the next wait
  // The clock is not moved again, so only the wake-up raised beforehand can end this wait.
  wait(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return outcome == 1; }));
}

}  // namespace
}  // namespace qen::engine
