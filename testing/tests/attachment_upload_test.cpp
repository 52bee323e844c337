// Uploading through both doubles: the signed token request on the grant
// port, the server's answers and what each does to the quota, the clock
// correction, resends after transport failures, and the encrypted upload
// that the descriptor describes.
#include "attachment_support.hpp"

#include "corvane/log.hpp"
#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/upload.hpp"

namespace qen::testing {
namespace {

using corvane::Bytes;
using engine::EngineError;

constexpr std::uint64_t kDay = 86'400'000;

class AttachmentUploadTest : public AttachmentTest {
 public:
  std::expected<engine::UploadedAttachment, EngineError> upload(const Bytes& data) {
    return run(engine::upload_attachment(*ann->engine, "plan.pdf", "application/pdf", data));
  }
  Bytes file = Bytes(600'000, 0x42);
};

TEST_F(AttachmentUploadTest, AGrantedUploadIsEncryptedAndDescribed) {
  auto uploaded = upload(file);
  ASSERT_TRUE(uploaded) << uploaded.error().text();

  auto decoded = engine::decode_attachment_descriptor(uploaded->descriptor);
  auto* descriptor = std::get_if<engine::AttachmentDescriptor>(&decoded);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->gateway, kGrantGateway);
  EXPECT_EQ(descriptor->original_size, file.size());
  EXPECT_EQ(descriptor->name, "plan.pdf");
  EXPECT_EQ(descriptor->mime, "application/pdf");
  auto pinned = pinning->pinned(descriptor->cid);
  ASSERT_TRUE(pinned) << "the service holds the file under the descriptor's id";
  EXPECT_EQ(pinned->size(), file.size() + 16);
  auto opened = engine::open_fetched_file(*pinned, descriptor->symmetric_key.view(), descriptor->iv);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), file);

  const engine::StoredAttachment& kept = uploaded->attachment;
  ASSERT_TRUE(kept.swarm);
  EXPECT_EQ(kept.swarm->cid, descriptor->cid);
  EXPECT_EQ(kept.swarm->gateway, kGrantGateway);
  EXPECT_TRUE(kept.downloaded);
  EXPECT_TRUE(kept.data.empty());
  EXPECT_EQ(kept.size, file.size());

  const auto requests = grants->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dump().substr(0, 20), R"({"recipient_pubkey":)") << "keys in sorted order";
  EXPECT_EQ(requests[0]["recipient_pubkey"], corvane::to_hex_lower(ann->me().signing_public.view()));
  EXPECT_EQ(requests[0]["type"], "REQUEST_UPLOAD_TOKEN");
  EXPECT_EQ(quota_of(*ann).used, 1u);
}

TEST_F(AttachmentUploadTest, LimitsAreRefusedBeforeAnythingIsAsked) {
  const std::uint64_t t = corvane::now_ms();
  set_quota(*ann, {t - 3'000'000, 20, 0});
  auto spent = upload(file);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().kind(), EngineError::Kind::Refused);
  EXPECT_EQ(spent.error().text(), "you have used today's 20 file uploads; the next is possible in about 23 h");

  set_quota(*ann, {t - kDay - 1000, 20, 0});
  ASSERT_TRUE(upload(file)) << "a window over by more than a day starts again";
  EXPECT_EQ(quota_of(*ann).used, 1u);

  const Bytes too_large(engine::kMaxAttachmentBytes + 1, 0);
  auto large = upload(too_large);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "files can be at most 100 MB");
  EXPECT_EQ(grants->requests().size(), 1u) << "neither refusal asked the server";
}

TEST_F(AttachmentUploadTest, EachServerAnswerEndsTheUploadItsOwnWay) {
  struct Case {
    const char* what;
    nlohmann::json answer;
    const char* text;
    std::uint64_t blocked_for;  // 0: no block
  };
  const std::uint64_t far = std::uint64_t{1} << 62;
  const Case cases[] = {
      {"a grant without a token", {{"ok", true}}, "the Qen server refused the upload: no token in the answer", 0},
      {"a refusal without a code", {{"ok", false}}, "the Qen server refused the upload: unknown", 0},
      {"a refusal code", {{"ok", false}, {"error", "account_closed"}},
       "the Qen server refused the upload: account_closed", 0},
      {"skew without the server's time", {{"ok", false}, {"error", "clock_skew"}},
       "the Qen server refused the upload: clock_skew", 0},
      {"a rate limit", {{"ok", false}, {"error", "rate_limit"}},
       "you have used today's 20 file uploads; the next is possible in about 1 h", 3'600'000},
      {"a rate limit of two hours", {{"ok", false}, {"error", "rate_limit"}, {"retry_after_ms", 7'200'000}},
       "you have used today's 20 file uploads; the next is possible in about 2 h", 7'200'000},
      {"a wait beyond any clock", {{"ok", false}, {"error", "rate_limit"}, {"retry_after_ms", far}}, nullptr,
       engine::kMaxServerBlockMs},
  };
  for (const Case& c : cases) {
    set_quota(*ann, {});
    grants->script({c.answer});
    const std::uint64_t before = corvane::now_ms();
    auto refused = upload(file);
    const std::uint64_t after = corvane::now_ms();
    ASSERT_FALSE(refused) << c.what;
    if (c.text) {
      EXPECT_EQ(refused.error().text(), c.text) << c.what;
    }
    const engine::UploadQuota quota = quota_of(*ann);
    EXPECT_EQ(quota.used, 0u) << c.what << ": only a granted token counts";
    if (c.blocked_for == 0) {
      EXPECT_EQ(quota.blocked_until_ms, 0u) << c.what;
    } else {
      EXPECT_GE(quota.blocked_until_ms, before + c.blocked_for) << c.what;
      EXPECT_LE(quota.blocked_until_ms, after + c.blocked_for) << c.what;
    }
  }
  EXPECT_TRUE(pinning->uploads().empty());

  grants->script({nlohmann::json("not an object")});
  set_quota(*ann, {});
  auto unreadable = upload(file);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("the Qen server refused the upload: ")) << "the parser's text";
}

TEST_F(AttachmentUploadTest, ClockSkewIsCorrectedOncePerUpload) {
  grants->faults().clock_ahead_ms = 300'000;
  const std::uint64_t before = corvane::now_ms();
  auto uploaded = upload(file);
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  const auto requests = grants->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::uint64_t corrected = requests[1]["timestamp_ms"].get<std::uint64_t>();
  EXPECT_GE(corrected, before + 300'000) << "the next timestamp follows the server's clock";
  EXPECT_LE(corrected, corvane::now_ms() + 300'000);
  EXPECT_NE(requests[0]["timestamp_sig"], requests[1]["timestamp_sig"]) << "signed anew";

  grants->script({{{"ok", false}, {"error", "clock_skew"}, {"server_time", corvane::now_ms() + 600'000}},
                  {{"ok", false}, {"error", "clock_skew"}, {"server_time", corvane::now_ms() + 600'000}}});
  auto twice = upload(file);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "the Qen server refused the upload: clock_skew");
}

TEST_F(AttachmentUploadTest, TransportFailuresAreAskedAgainThreeTimes) {
  corvane::log::ScopedCapture log;
  grants->faults().unanswered = 3;
  auto uploaded = upload(file);
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  ASSERT_EQ(token_waits.size(), 3u);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const auto base = std::chrono::milliseconds(1000 << (n - 1));
    EXPECT_GE(token_waits[n - 1], base * 3 / 4) << n;
    EXPECT_LE(token_waits[n - 1], base * 5 / 4) << n;
    EXPECT_TRUE(log.contains("upload token request attempt " + std::to_string(n) + " failed (")) << n;
  }
  EXPECT_TRUE(log.contains("— asking again, signed anew"));

  grants->faults().unanswered = 4;
  auto unreachable = upload(file);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("the Qen server could not be reached: "));
  EXPECT_EQ(quota_of(*ann).used, 1u) << "the failed request gave its reserved token back";

  alice.transport->disconnect();
  token_waits.clear();
  auto offline = upload(file);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "the Qen server could not be reached: not connected to Tor");
  EXPECT_TRUE(token_waits.empty()) << "no resend without a Tor client";
}

TEST_F(AttachmentUploadTest, AGrantStaysCountedWhenThePinningUploadFails) {
  pinning->faults().upload_status = 500;
  auto failed = upload(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "file storage: upload answered 500 Internal Server Error");
  EXPECT_EQ(quota_of(*ann).used, 1u);
}

TEST_F(AttachmentUploadTest, UploadsRunningAtOnceNeverPassTheQuotaTogether) {
  set_quota(*ann, {corvane::now_ms(), 18, 0});
  auto many = [this]() -> asio::awaitable<std::vector<bool>> {
    std::vector<corvane::TaskHandle> tasks;
    auto results = std::make_shared<std::vector<bool>>(5, false);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(corvane::spawn(co_await asio::this_coro::executor,
                                     [](engine::Engine& e, const Bytes& data, std::shared_ptr<std::vector<bool>> out,
                                        std::shared_ptr<std::atomic<int>> count, int at) -> asio::awaitable<void> {
                                       auto got = co_await engine::upload_attachment(e, "a", "b", data);
                                       (*out)[at] = got.has_value();
                                       count->fetch_add(1);
                                     }(*ann->engine, file, results, done, i)));
    }
    while (done->load() < 5) co_await corvane::sleep_for(std::chrono::milliseconds(5));
    co_return *results;
  };
  const std::vector<bool> results = run(many());
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 2) << "two tokens were left";
  EXPECT_EQ(quota_of(*ann).used, 20u);
  EXPECT_EQ(grants->grants(), 2u);
}

}  // namespace
}  // namespace qen::testing
