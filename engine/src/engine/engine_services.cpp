/*
 * Connects the mailbox to the engine: it lets the mailbox read and change the state, open fetched
 * envelopes, take them in, and publish what came of it. A fetched envelope passes through
 * copy_opening_keys, open_fetched_envelope, intake_and_save and then route_events. Events and
 * opened envelopes cross the mailbox as shared pointers of a general type, so the place that packs
 * one and the place that unpacks it must agree on the real type. State changes are made in a
 * StoreBatch under the store lock and count once they are saved.
 */
#include "qen/engine/engine/engine_services.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "corvane/clock.hpp"
#include "qen/engine/contacts/proofs.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/teams/team_view.hpp"

namespace qen::engine {

namespace {

// Compares ids alone, in order, so the lists {1, 2} and {2, 1} differ. Lists of unequal length
// differ too, because std::equal is given both ends.
bool same_prekeys(const std::vector<MyPrekey>& a, const std::vector<MyPrekey>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const MyPrekey& x, const MyPrekey& y) { return x.id == y.id; });
}

// Two events with outgoing work queued give a count of 3, and no events with queued work give 1.
// The count is taken before the batch is moved into the shared pointer.
EventBatch event_batch_of(RoutedBatch routed) {
  // The poll pass hands a batch on only when it is not empty; queued
  // outgoing work alone must still reach the routing, which raises the
  // outbound wake-up.
  const std::size_t count = routed.events.size() + (routed.outbound_queued ? 1 : 0);
  return EventBatch{std::make_shared<const RoutedBatch>(std::move(routed)), count};
}

// Each method locks the weak pointer first and returns an empty or neutral result once the engine
// has gone, so late calls during shutdown do no harm.
class EngineServices final : public MailboxServices {
 public:
  explicit EngineServices(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // The callback runs under the store lock, so it should be short and copy out what it needs; the
  // state may change as soon as it returns. If the engine has gone, it is not called at all.
  asio::awaitable<void> read_state(std::function<void(const State&)> read) override {
    auto engine = engine_.lock();
    if (!engine) co_return;
    auto store = co_await engine->store.lock();
    read(store->state());
  }

  // Runs the change on a batch and saves it when the change returns true. False means nothing was
  // saved, either because the change declined or because the engine has gone; an error means the
  // save itself failed.
  asio::awaitable<std::expected<bool, StoreError>> change_state(std::function<bool(StateBatch&)> change) override {
    auto engine = engine_.lock();
    if (!engine) co_return false;
    auto store = co_await engine->store.lock();
    StoreBatch batch = store->batch();
    std::vector<BlobChange> blobs;
    // The view refers to the state inside the batch and to the local blob list, so what the change
    // does through it lands in both.
    StateBatch view{batch.state, blobs};
    // Lets release_held_contact, when called from within the change, reach the full batch. The
    // change is a plain function that cannot suspend, so the pointer is cleared again before any
    // other coroutine gets the store.
    active_batch_ = &batch;
    const bool changed = change(view);
    active_batch_ = nullptr;
    // Dropping the batch here also drops any rows queued in it during the change.
    if (!changed) co_return false;
    for (BlobChange& b : blobs) {
      // A blob change with a value is a write, and one without is a deletion.
      if (b.value) batch.queue_blob_put(std::move(b.key), std::move(*b.value));
      else batch.queue_blob_delete(std::move(b.key));
    }
    // Has to be worked out before the save: afterwards the batch has been moved away and the store
    // holds the new list.
    const bool prekeys_changed = !same_prekeys(batch.state.v4.prekeys, store->state().v4.prekeys);
    if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(std::move(saved.error()));
    // A prekey that went must not live on in the keys kept to open envelopes.
    if (prekeys_changed && engine->neighbours.sessions) {
      // These are views into secrets owned by the stored state, so they are gathered and handed
      // over while the store lock is still held.
      std::vector<corvane::ByteView> records;
      for (const MyPrekey& p : store->state().v4.prekeys) records.push_back(p.secret.view());
      engine->neighbours.sessions->prekeys_kept(records);
    }
    co_return true;
  }

  asio::awaitable<std::optional<corvane::Bytes>> read_my_bundle() override {
    auto engine = engine_.lock();
    if (!engine) co_return std::nullopt;
    auto store = co_await engine->store.lock();
    co_return read_my_bundle_blob(*store);
  }

  // The State keeps no field for it: the time lives as long as the engine.
  asio::awaitable<void> note_mailbox_answer(std::uint64_t now_ms) override {
    last_answer_ms_.store(now_ms);
    co_return;
  }

  // Clones the secrets so that envelopes can be opened after the store lock is released. Without a
  // usable identity the identity stays unset, and open_fetched_envelope then refuses every
  // envelope.
  OpeningKeys copy_opening_keys(const State& state) override {
    OpeningKeys keys;
    for (const MyPrekey& p : state.v4.prekeys) keys.prekey_secrets.push_back(p.secret.clone());
    if (state.identity && state.identity->usable()) keys.identity = key_set_of(*state.identity);
    return keys;
  }

  // Works from the copied keys alone and does not touch the store. Nothing is saved here; the
  // opened content travels on in body until intake_and_save takes it.
  std::expected<PolledEnvelope, OpenError> open_fetched_envelope(corvane::ByteView envelope,
                                                                const OpeningKeys& keys) override {
    auto engine = engine_.lock();
    if (!engine || !engine->neighbours.sessions || !keys.identity)
      return std::unexpected(OpenError::unreadable("no identity to open it with"));
    std::vector<corvane::ByteView> secrets;
    for (const corvane::SecretBytes& s : keys.prekey_secrets) secrets.push_back(s.view());
    auto opened = engine->neighbours.sessions->open_envelope(envelope, *keys.identity, secrets);
    if (!opened) {
      // Kept apart from other failures so that the caller can tell a prekey that is no longer held
      // from an envelope that cannot be read.
      if (opened.error() == kPrekeyNotKept) return std::unexpected(OpenError::prekey_not_kept());
      return std::unexpected(OpenError::unreadable(std::move(opened.error())));
    }
    PolledEnvelope out;
    out.sender_tag = opened->fields.sender_tag;
    out.kind = opened->fields.kind;
    out.message_id = opened->fields.message_id;
    out.qen_session = opened->fields.session_epoch;
    // A negative index becomes 0. Cast directly, -1 would turn into 4294967295.
    out.chain_index = static_cast<std::uint32_t>(std::max(opened->fields.chain_index, 0));
    // The move empties opened, so the fields above are copied out first. intake_and_save casts
    // body back to this exact type.
    out.body = std::make_shared<inbound::OpenedEnvelope>(std::move(*opened));
    return out;
  }

  // Feeds a fetched batch through v3_intake, saves, and reports the outcomes, the ids to
  // acknowledge and the events. The store lock is held from the first read to the end, so the
  // standing and the identity keys match the state being changed.
  asio::awaitable<std::expected<IntakeResult, StoreError>> intake_and_save(std::vector<PolledEnvelope> fetched,
                                                                           std::uint64_t now_ms) override {
    auto engine = engine_.lock();
    if (!engine || !engine->neighbours.sessions) co_return IntakeResult{};
    auto store = co_await engine->store.lock();
    const State& live = store->state();
    // The identity may have gone since the envelopes were opened, so it is checked again under the
    // lock. The empty result names no id to acknowledge.
    if (!live.identity || !live.identity->usable()) co_return IntakeResult{};
    const corvane::Identity me = key_set_of(*live.identity);
    const OwnStanding own = own_standing(live);

    inbound::FetchedBatch envelopes;
    envelopes.reserve(fetched.size());
    for (PolledEnvelope& e : fetched) {
      // An envelope without a body was not opened, so it is left out of the intake and gets no
      // outcome line.
      auto body = std::static_pointer_cast<inbound::OpenedEnvelope>(e.body);
      if (body) envelopes.emplace_back(std::move(e.id), std::move(*body));
    }
    // The intake counts on a copy, which is written back once the save has succeeded. A failed
    // save thus leaves the old counts, and the same envelopes can come again without being counted
    // twice. The store lock, held throughout, keeps two passes from overwriting each other's
    // counts.
    inbound::RefusalCounts refusals = *refusals_.lock();
    StoreBatch batch = store->batch();
    inbound::IntakeOutcome out =
        inbound::v3_intake(batch, me, own, *engine->neighbours.sessions, envelopes, refusals, now_ms);
    inbound::prune_refusal_counts(refusals, envelopes, out.ack_ids);
    // The error returns before any ids to acknowledge are handed out, so the caller is not told to
    // acknowledge envelopes whose messages were not stored.
    if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(std::move(saved.error()));
    *refusals_.lock() = std::move(refusals);

    IntakeResult result;
    for (const inbound::IntakeLine& line : out.lines) {
      result.outcomes.push_back(IntakeOutcome{line.envelope_id, line.label, line.reason, line.contact, line.kind,
                                              std::to_string(line.format)});
    }
    result.ack_ids = std::move(out.ack_ids);
    result.wanted_bundles = std::move(out.probe_contacts);
    // Built from the store after the save, so the message and contact views show the state as it
    // now stands.
    result.events = event_batch_of(
        RoutedBatch{engine_events_of(store->state(), std::move(out.events), engine->neighbours), out.outbound_queued});
    co_return result;
  }

  // Hands over the store itself and not a batch, so no save follows here. The events are made from
  // the state as the step left it.
  asio::awaitable<std::expected<EventBatch, StoreError>> settle_contact_after_bundle(
      const corvane::Identity& identity, const std::string& contact_id, std::uint64_t now_ms) override {
    auto engine = engine_.lock();
    if (!engine || !engine->neighbours.sessions) co_return EventBatch{};
    auto store = co_await engine->store.lock();
    const OwnStanding own = own_standing(store->state());
    auto settled = inbound::settle_contact_after_bundle(*store, identity, own, *engine->neighbours.sessions,
                                                        contact_id, now_ms);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return event_batch_of(RoutedBatch{engine_events_of(store->state(), std::move(settled->events), engine->neighbours),
                                         settled->outbound_queued});
  }

  // Meant to be called from inside a change_state callback, whose lock and batch it uses. What it
  // queues is saved, or dropped, together with that change.
  void release_held_contact(StateBatch& batch, const corvane::Identity& identity, const std::string& contact_id,
                            std::uint64_t now_ms) override {
    auto engine = engine_.lock();
    // Only a batch of this engine's own change_state can take the rows the step queues.
    if (!engine || !engine->neighbours.sessions || !active_batch_ || &active_batch_->state != &batch.state) return;
    // Read from the batch and not from the store, so that changes made earlier in the same
    // callback count.
    const OwnStanding own = own_standing(batch.state);
    (void)advance_session(*active_batch_, identity, own, *engine->neighbours.sessions, contact_id, false, false,
                          now_ms);
    (void)reseal_pending_messages(*active_batch_, identity, own, contact_id, now_ms);
  }

  // Changes the state inside the caller's batch, so the new proofs take effect when that batch is
  // saved. The identity is taken from the batch state, and the other two arguments are not used.
  void rebuild_own_proofs(StateBatch& batch, const corvane::Identity&, bool) override {
    auto engine = engine_.lock();
    if (!engine) return;
    rebuild_identity_proofs(batch.state, engine->announced_caps, corvane::now_ms());
  }

  void route_events(EventBatch events) override {
    auto engine = engine_.lock();
    if (!engine || !events.events) return;
    // Copied because the shared batch is const and others may still hold it. The type must be the
    // one event_batch_of packed.
    RoutedBatch routed = *std::static_pointer_cast<const RoutedBatch>(events.events);
    engine->events.route(std::move(routed), engine->signal_handlers);
  }

  void publish_long_poll(bool active) override {
    if (auto engine = engine_.lock()) engine->events.publish(EngineEvent(LongPollEvent{active}));
  }

  void publish_notice(std::string text) override {
    if (auto engine = engine_.lock()) engine->events.publish(EngineEvent(NoticeEvent{std::move(text)}));
  }

  // Collects one event for each contact under the store lock and publishes them together after
  // releasing it, so that event handling does not hold up the store.
  asio::awaitable<void> publish_contact_views() override {
    auto engine = engine_.lock();
    if (!engine || !engine->neighbours.contact_view) co_return;
    std::vector<EngineEvent> events;
    {
      auto store = co_await engine->store.lock();
      const State& state = store->state();
      for (const StoredContact& c : state.contacts)
        events.emplace_back(ContactEvent{engine->neighbours.contact_view(state, c)});
    }
    engine->events.publish(std::move(events));
  }

  void set_connected_detail(std::string text) override {
    if (auto engine = engine_.lock()) engine->events.set_connected_detail(text);
  }

 private:
  // Weak because the engine holds the mailbox context, which in turn holds this object. A strong
  // pointer would close the circle and keep the engine alive for good.
  std::weak_ptr<Engine> engine_;
  std::atomic<std::uint64_t> last_answer_ms_{0};
  // Set only while a change runs, under the store mutex.
  StoreBatch* active_batch_ = nullptr;
  // Kept across poll passes: how often each envelope was refused.
  Guarded<inbound::RefusalCounts> refusals_;
};

}  // namespace

// Needs an engine already owned by a shared pointer, which is why it cannot run from the Engine
// constructor.
void attach_engine_services(const std::shared_ptr<Engine>& engine) {
  engine->mailbox->services = std::make_shared<EngineServices>(engine);
}

// Keeps the order of the intake events but may return fewer of them: an entry that lacks its
// message, contact, team or readable payload is left out. The caller must hold the store lock
// while the state is read.
std::vector<EngineEvent> engine_events_of(const State& state, std::vector<IntakeEvent> events,
                                          const EngineNeighbours& neighbours) {
  std::vector<EngineEvent> out;
  out.reserve(events.size());
  for (IntakeEvent& e : events) {
    switch (e.kind) {
      case EventKind::Message:
        if (e.message) out.emplace_back(MessageEvent{build_message_view(state, *e.message)});
        break;
      case EventKind::MessageStatus:
        out.emplace_back(MessageStatusEvent{std::move(e.message_id), std::move(e.conversation_id), e.status});
        break;
      case EventKind::MessageChanged:
        if (e.message) out.emplace_back(MessageChangedEvent{build_message_view(state, *e.message)});
        break;
      case EventKind::Contact:
        if (neighbours.contact_view) {
          // The contact is looked up by id in the current state, so a contact that has been
          // removed yields no event.
          if (const StoredContact* c = find_contact(state, e.contact_id))
            out.emplace_back(ContactEvent{neighbours.contact_view(state, *c)});
        }
        break;
      case EventKind::Team:
        // An event with the kNoEventTag tag says that there is nothing to show for this team, and
        // is not passed on.
        if (EngineEvent team = team_changed_event(state, e.team_id); event_tag(team) != kNoEventTag)
          out.push_back(std::move(team));
        break;
      case EventKind::Presence:
        out.emplace_back(PresenceEvent{std::move(e.key), std::move(e.text), e.since_ms});
        break;
      case EventKind::MissedCallOlderFormat:
        out.emplace_back(MissedCallOlderFormatEvent{std::move(e.contact_id), std::move(e.name), std::move(e.text)});
        break;
      case EventKind::Notice: out.emplace_back(NoticeEvent{std::move(e.text)}); break;
      case EventKind::Call: {
        // With exceptions turned off, malformed JSON comes back as a discarded value and not as a
        // throw, so one bad call payload does not lose the other events of the batch.
        nlohmann::json payload = nlohmann::json::parse(e.payload, nullptr, false);
        if (!payload.is_discarded()) out.emplace_back(CallEvent{std::move(payload)});
        break;
      }
    }
  }
  return out;
}

}  // namespace qen::engine
