// An engine with this identity stored, over the real session code with the
// engine's own Qen-ID clash test, and the helpers the contact tests share:
// other identities, their contact codes, stored contacts, and the events
// published since subscribing.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "corvane/identity.hpp"
#include "engine_fixture.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/contacts/contact_links.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/session_code.hpp"
#include "qen/proto/identity.hpp"
#include "qen/test_support/contact_sessions.hpp"

namespace qen::engine::testing {

inline corvane::Identity keys_from(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(fill);
  return corvane::derive_identity_keys(seed);
}

inline std::string signed_code(const corvane::Identity& who, std::uint32_t caps = caps::kAll) {
  auto statement = qen::proto::build_identity_statement(who, caps);
  EXPECT_TRUE(statement.has_value());
  return write_contact_link(my_public_identity(who), statement.value_or(corvane::Bytes{}), {});
}
inline std::string plain_code(const corvane::Identity& who) { return write_contact_link(my_public_identity(who), {}, {}); }

class ContactsTest : public EngineTest {
 protected:
  ContactsTest() {
    neighbours.sessions = std::make_shared<ContactSessions>();
    {
      Store store = open();
      StoreBatch batch = store.batch();
      batch.state.identity = identity_record_of(me);
      save(store, std::move(batch));
    }
    events.emplace(engine()->events.subscribe());
  }

  template <class F>
  auto change(F&& f) {
    using R = decltype(f(std::declval<StoreBatch&>()));
    return runtime.block_on([](Engine& e, F& step) -> asio::awaitable<R> {
      auto store = co_await e.store.lock();
      StoreBatch batch = store->batch();
      R result = step(batch);
      auto saved = save_state(*store, std::move(batch));
      EXPECT_TRUE(saved.has_value());
      co_return result;
    }(*engine(), f));
  }
  // Nothing else runs while a test reads it.
  const State& state() {
    return *runtime.block_on([](Engine& e) -> asio::awaitable<const State*> {
      auto store = co_await e.store.lock();
      co_return &store->state();
    }(*engine()));
  }
  const StoredContact* contact(std::string_view id) { return find_contact(state(), id); }

  // A stored contact with these keys, as a message or a team list would have made it.
  std::string store_contact(const PublicIdentity& keys, std::string name, bool accepted = true) {
    return change([&](StoreBatch& batch) {
      auto id = check_new_contact_keys(batch.state, me, *neighbours.sessions, keys, name, !accepted, false,
                                       clock.now_ms());
      EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
      find_contact_for_change(batch.state, *id)->accepted = accepted;
      return id.value_or("");
    });
  }

  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto next = events->try_recv()) out.push_back(std::move(*next));
    return out;
  }
  template <class T>
  std::vector<T> drained() {
    std::vector<T> out;
    for (auto& e : drain())
      if (auto* v = std::get_if<T>(&e)) out.push_back(std::move(*v));
    return out;
  }

  const corvane::Identity me = keys_from(0x11);
  std::optional<corvane::Broadcast<EngineEvent>::Receiver> events;
};

}  // namespace qen::engine::testing
