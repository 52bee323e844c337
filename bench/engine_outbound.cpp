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
#include "qen/test_support/engine_profiles.hpp"
#include "server/mailbox.hpp"

namespace {

using namespace qen::engine;

constexpr std::size_t kConversations = 10;
constexpr std::size_t kRowsPerConversation = 10;

// Hands each request straight to the mailbox double.
class DoubleTransport final : public Transport {
 public:
  explicit DoubleTransport(std::shared_ptr<qen::testing::MailboxDouble> mailbox) : mailbox_(std::move(mailbox)) {}

  asio::awaitable<TransportResult> send_request(CircuitDomain, std::uint16_t port, corvane::Bytes request,
                                                std::uint32_t) override {
    co_return co_await mailbox_->answer(port, std::move(request));
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                     std::uint32_t) override {
    co_return std::unexpected(TransportError::failed("no HTTP here"));
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t port, corvane::Bytes request,
                                                    MailboxExchangeOptions) override {
    co_return co_await mailbox_->answer(port, std::move(request));
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t port, std::vector<corvane::Bytes> requests, std::chrono::milliseconds) override {
    std::vector<corvane::Bytes> answers;
    for (auto& r : requests) answers.push_back(co_await mailbox_->answer(port, std::move(r)));
    co_return answers;
  }
  std::uint32_t server_version(std::uint16_t) const override { return 2; }
  std::string server_host() const override { return "double.onion"; }
  bool has_client() const override { return true; }

 private:
  std::shared_ptr<qen::testing::MailboxDouble> mailbox_;
};

void BM_OutboundPass100RowsOver10Conversations(benchmark::State& state) {
  corvane::log::set_filter(corvane::log::Filter::parse("warn"));
  corvane::Runtime rt{4, 4};
  const std::uint64_t now = corvane::now_ms();
  auto mailbox = qen::testing::MailboxDouble::create();
  testing::EngineProfile sender(0x31, now);
  sender.open(std::make_shared<DoubleTransport>(mailbox), rt);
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
