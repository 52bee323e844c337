// Contacts and conversations: `send_text` from the call to its pending row
// in the store (the identity check, the working copy of the State, the
// session step, the sealing and the one save) for a profile with 1,000
// contacts, without the network; and the stable sort of the contact list by
// the full lower case of 10,000 names.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/log.hpp"
#include "qen/engine/engine/contacts/contact_standing.hpp"
#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/fake_transport.hpp"

namespace {

using namespace qen::engine;

void BM_SendTextToPendingRow(benchmark::State& state) {
  const auto contacts = static_cast<std::size_t>(state.range(0));
  corvane::log::set_filter(corvane::log::Filter::parse("error"));
  corvane::Runtime rt{2, 1};
  const std::uint64_t now = corvane::now_ms();
  testing::EngineProfile sender(0x31, now);
  sender.open(std::make_shared<testing::FakeTransport>(), rt);
  // One contact with a live session to write to, among others that are only stored.
  const testing::PeerKeys peer(0x52, now);
  const std::string conversation = sender.add_contact(peer, true, now).conversation_id;
  sender.change([&](StoreBatch& batch) {
    for (std::size_t i = 1; i < contacts; ++i) {
      StoredContact c;
      c.id = "contact-" + std::to_string(i);
      c.name = "Contact " + std::to_string(i);
      c.identity.signing_public = corvane::Bytes(32, static_cast<std::uint8_t>(i));
      c.identity.signing_public[0] = static_cast<std::uint8_t>(i >> 8);
      c.identity.exchange_public = corvane::Bytes(32, 0x22);
      c.identity.pq_public = corvane::Bytes(1184, 0x33);
      c.display_id = "CX-00112233445566" + std::to_string(10 + i % 90);
      c.sender_tag = "tag-" + std::to_string(i);
      c.caps = caps::kAll;
      batch.state.contacts.emplace_back(std::move(c));
      StoredConversation conv;
      conv.id = "conv-" + std::to_string(i);
      conv.contact_id = "contact-" + std::to_string(i);
      batch.state.conversations.emplace_back(std::move(conv));
    }
    return 0;
  });
  for (auto _ : state) {
    auto sent = rt.block_on(send_text(*sender.engine, conversation, "a text of a usual length"));
    if (!sent) {
      state.SkipWithError(sent.error().text().c_str());
      break;
    }
  }
  state.counters["contacts"] = static_cast<double>(contacts);
}
BENCHMARK(BM_SendTextToPendingRow)->ArgName("contacts")->Arg(1'000)->Unit(benchmark::kMillisecond);

// Names as people type them: capitals, accents, Greek, and many equal keys.
std::vector<ContactView> views_of(std::size_t n) {
  const char* stems[] = {"anna", "Anna", "ÉMILE", "zoë", "ΣΟΦΙΑ", "bob", "Bob Smith", "ǅemal", "İpek", "ßara"};
  std::vector<ContactView> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ContactView v;
    v.id = "contact-" + std::to_string(i);
    v.name = std::string(stems[i % std::size(stems)]) + " " + std::to_string((i * 7919) % 1000);
    out.push_back(std::move(v));
  }
  return out;
}

void BM_ContactListSort(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<ContactView> unsorted = views_of(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ContactView> views = unsorted;
    state.ResumeTiming();
    sort_contact_views(views);
    benchmark::DoNotOptimize(views.data());
  }
  state.counters["contacts"] = static_cast<double>(n);
}
BENCHMARK(BM_ContactListSort)->ArgName("contacts")->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
