// The outbound pass for 100 pending texts over 10 conversations, each sealed
// under its contact's live session, into the mailbox of the server double:
// the store read and job building, the format-3 sealing, the DROP's proof of
// work on the blocking pool, the mailbox's answer and each row's outcome
// written to the store. The double answers in process, so the figure is the
// client's own cost without a network. Reported as rows per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/log.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/test_support/engine_group.hpp"

namespace {

using namespace qen::engine;

constexpr std::size_t kConversations = 10;
constexpr std::size_t kRowsPerConversation = 10;

void BM_OutboundPass100RowsOver10Conversations(benchmark::State& state) {
  corvane::log::set_filter(corvane::log::Filter::parse("warn"));
  corvane::Runtime rt{4, 4};
  const std::uint64_t now = corvane::now_ms();
  auto mailbox = qen::testing::MailboxDouble::create();
  testing::EngineProfile sender(0x31, now);
  sender.open(std::make_shared<testing::InProcessDoubleTransport>(mailbox, qen::testing::MeetingDouble::create()), rt);
  std::vector<std::unique_ptr<testing::PeerKeys>> peers;
  std::vector<std::string> contacts;
  for (std::size_t i = 0; i < kConversations; ++i) {
    peers.push_back(std::make_unique<testing::PeerKeys>(static_cast<std::uint8_t>(0x40 + i), now));
    contacts.push_back(sender.add_contact(*peers.back(), true, now).contact_id);
  }

  std::size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mailbox->restart_empty();
    for (const std::string& contact : contacts)
      for (std::size_t k = 0; k < kRowsPerConversation; ++k) sender.queue_text(contact, "a text of a usual length", now);
    state.ResumeTiming();
    const PassTally tally = rt.block_on(run_outbound_pass(*sender.engine, corvane::now_ms()));
    if (tally.sent != kConversations * kRowsPerConversation) {
      state.SkipWithError("not every row was sent");
      break;
    }
    rows += tally.sent;
  }
  state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutboundPass100RowsOver10Conversations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
