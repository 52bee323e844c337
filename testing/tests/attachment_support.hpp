// The stage of the attachment tests: the server double with its mailbox and
// upload grants, the pinning-service double over HTTPS behind a test
// authority (every granted token accepted there), and two whole engines,
// ann and ben, that hold each other as live contacts and reach both doubles.
// Resend waits of the token request and of the pinning upload are recorded,
// not slept.
#pragma once

#include "mailbox_support.hpp"

#include "server/pinning.hpp"
#include "server/upload_grants.hpp"

#include "qen/engine/engine/attachments/file_host.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/temp_folder.hpp"

#include "corvane/clock.hpp"

namespace qen::testing {

inline constexpr std::string_view kGrantGateway = "https://gateway.grant.example/ipfs/";

class AttachmentTest : public MailboxLoopTest {
 public:
  void SetUp() override {
    pinning = PinningDouble::start(pinning_folder.path());
    ASSERT_TRUE(pinning);
    UploadGrantOptions grant_options;
    grant_options.on_grant = [p = pinning.get()](const std::string& token) { p->accept_token(token); };
    grant_options.gateway = std::string(kGrantGateway);
    grants = UploadGrants::create(std::move(grant_options));

    start({}, [this](ServerDoubleOptions& options) { grants->serve_in(options); });
    mailbox->faults().no_hold = true;

    now = corvane::now_ms();
    ann = open_profile(0x4a, alice);
    ben = open_profile(0x5b, bob);
    ann_ben = ann->add_contact(ben->keys, true, now);
    ben_ann = ben->add_contact(ann->keys, false, now);
  }

  std::unique_ptr<engine::testing::EngineProfile> open_profile(std::uint8_t fill, Party& party) {
    auto p = std::make_unique<engine::testing::EngineProfile>(fill, now);
    p->sessions = std::make_shared<engine::testing::SessionsWithTeams>();
    engine::PinningSettings settings{pinning->api_base(), pinning->gateway_base(), pinning->ca_bundle().string(), {}};
    settings.retry_wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(waits_mutex);
      pin_waits.push_back(d);
      co_return;
    };
    p->file_host =
        std::make_shared<engine::PinningService>(std::move(settings), std::make_shared<engine::HttpClient>());
    p->open(party.transport, rt);
    p->engine->mailbox->retry_wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(waits_mutex);
      token_waits.push_back(d);
      co_return;
    };
    return p;
  }

  engine::UploadQuota quota_of(engine::testing::EngineProfile& p) {
    return p.read([](engine::Store& s) { return s.state().uploads; });
  }
  void set_quota(engine::testing::EngineProfile& p, engine::UploadQuota quota) {
    p.change([&](engine::StoreBatch& b) {
      b.state.uploads = quota;
      return 0;
    });
  }

  // Ann's queued rows go out and ben fetches them.
  void deliver_to_ben() {
    (void)run(engine::run_outbound_pass(*ann->engine, corvane::now_ms()));
    (void)run(engine::mailbox_poll_pass(ben->engine->mailbox));
  }

  test_support::TempFolder pinning_folder{"qen-pinning"};
  std::unique_ptr<PinningDouble> pinning;
  std::shared_ptr<UploadGrants> grants;
  std::uint64_t now = 0;
  std::unique_ptr<engine::testing::EngineProfile> ann;
  std::unique_ptr<engine::testing::EngineProfile> ben;
  engine::testing::IntroducedContact ann_ben;
  engine::testing::IntroducedContact ben_ann;

  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> token_waits;
  std::vector<std::chrono::milliseconds> pin_waits;
};

}  // namespace qen::testing
