/*
 * Checks how a relay pass is judged, fetched, cached and turned into a list of ICE servers, all
 * against a fixed clock. The first tests run the plain rules over tables of boundary values: the
 * expiry read from the username, the minute a pass needs to be listed, the hour it needs to be
 * reused, and the ten minutes a refusal stands. The fixture tests then drive get_relay_pass on a
 * runtime, with ScriptedRelay in place of the network. Replies are queued before fetch() is
 * called; the outcome is read from the shared relay state, the recorded requests and the captured
 * log.
 */
#include "qen/engine/engine/calls/relay.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "qen/engine/mailbox/drop.hpp"

namespace qen::engine::calls {
namespace {

using nlohmann::json;

// A whole number of seconds, so kNowS loses nothing in the division and the limits below can be
// hit to the second.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
constexpr std::uint64_t kNowS = kNowMs / 1000;

// The expiry goes into the username, because that is where relay_pass_expiry reads it. The last
// field stays 3600 whatever the expiry, so the tests' time limits depend on the username alone.
RelayPass pass_expiring_at(std::uint64_t expiry_s, std::vector<std::string> urls = {"turn:relay:3478"}) {
  return RelayPass{std::to_string(expiry_s) + ":user", "secret", std::move(urls), 3600};
}

TEST(RelayPassExpiry, TheDigitsBeforeTheFirstColon) {
  struct Case {
    const char* name;
    std::string_view username;
    std::optional<std::uint64_t> expiry;
  };
  // The piece before the colon must be a complete unsigned 64-bit number. One leading plus is
  // allowed, but trailing letters, spaces, a minus or a value one past the maximum give no expiry
  // rather than a partial or wrapped one.
  const std::vector<Case> cases = {
      {"digits then the rest", "1700003600:abc:def", 1'700'003'600},
      {"a leading plus", "+42:x", 42},
      {"no colon: the whole name", "42", 42},
      {"the largest value", "18446744073709551615:x", 18'446'744'073'709'551'615ull},
      {"above 2^64 - 1", "18446744073709551616:x", std::nullopt},
      {"letters", "12a:x", std::nullopt},
      {"an empty piece", ":x", std::nullopt},
      {"a lone plus", "+:x", std::nullopt},
      {"two pluses", "++1:x", std::nullopt},
      {"a minus", "-1:x", std::nullopt},
      {"a space", " 1:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_pass_expiry(c.username), c.expiry) << c.name;

  // The scheme is matched in lower case and with its colon, and nothing is trimmed: "turn:" passes
  // with no host after it, while "turn" and " turn:h" do not.
  for (std::string_view url : {"turn:h", "turns:h:5349", "turn:"}) EXPECT_TRUE(is_turn_url(url)) << url;
  for (std::string_view url : {"stun:h", "TURN:h", "turn", "turns", "", " turn:h"}) EXPECT_FALSE(is_turn_url(url)) << url;
}

TEST(IceServers, OnlyAPassWithMoreThanAMinuteLeftIsListedAndOnlyItsTurnUrls) {
  struct Case {
    const char* name;
    std::optional<RelayPass> pass;
    json servers;
  };
  // With 61 s left this pass is just past the limit, which is strict: 60 s is still too little. Of
  // its five URLs only "turn:a" and "turns:c" survive the filter.
  const RelayPass mixed = pass_expiring_at(kNowS + 61, {"turn:a", "stun:b", "turns:c", "TURN:d", "turn"});
  // A pass whose expiry can't be read counts as no pass. A valid pass without a TURN URL is
  // different: its server is still listed, with an empty "urls" array.
  const std::vector<Case> cases = {
      {"no pass", std::nullopt, json::array()},
      {"59 s left", pass_expiring_at(kNowS + 59), json::array()},
      {"60 s left", pass_expiring_at(kNowS + 60), json::array()},
      {"unreadable expiry", RelayPass{"soon:user", "s", {"turn:a"}, 0}, json::array()},
      {"61 s left, mixed URLs", mixed,
       json::array({{{"urls", {"turn:a", "turns:c"}}, {"username", mixed.username}, {"credential", "secret"}}})},
      {"no TURN URL at all", pass_expiring_at(kNowS + 600, {"stun:b"}),
       json::array({{{"urls", json::array()}, {"username", std::to_string(kNowS + 600) + ":user"},
                     {"credential", "secret"}}})},
  };
  for (const auto& c : cases) {
    RelayLock relay;
    relay.lock()->pass = c.pass;
    const json ice = get_cached_ice_servers(relay, kNowMs);
    ASSERT_TRUE(ice.is_object()) << c.name;
    EXPECT_EQ(ice["servers"], c.servers) << c.name;
    EXPECT_EQ(ice["policy"], "relay") << c.name;
    // The flag follows the server list, not the URLs in it, so the pass that has only a STUN URL
    // still reports true here.
    EXPECT_EQ(ice["turn_configured"], !c.servers.empty()) << c.name;
  }
}

TEST(RelayGate, ReuseBeyondAnHourAndRefusalsRememberedTenMinutes) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expiry_s;
    std::optional<std::uint64_t> refused_at_ms;
    RelayGate gate;
    bool available;
  };
  // The gate looks at the pass first: with more than 3,600 s left it is reused even 1 ms after a
  // refusal. Availability looks at the refusal instead, so that same row expects Reuse together
  // with false. A refusal stamped 5 s ahead of the clock still stands; an unsigned now minus then
  // would wrap to a huge age and drop it.
  const std::vector<Case> cases = {
      {"nothing known", std::nullopt, std::nullopt, RelayGate::Fetch, true},
      {"3,601 s left", kNowS + 3601, std::nullopt, RelayGate::Reuse, true},
      {"3,600 s left", kNowS + 3600, std::nullopt, RelayGate::Fetch, true},
      {"refused 599,999 ms ago, pass under an hour", kNowS + 1800, kNowMs - 599'999, RelayGate::Refused, false},
      {"refused 600,000 ms ago", kNowS + 1800, kNowMs - 600'000, RelayGate::Fetch, true},
      {"refused in the future", std::nullopt, kNowMs + 5'000, RelayGate::Refused, false},
      {"refused, yet a pass with hours left", kNowS + 7200, kNowMs - 1, RelayGate::Reuse, false},
  };
  for (const auto& c : cases) {
    RelayLock relay;
    if (c.expiry_s) relay.lock()->pass = pass_expiring_at(*c.expiry_s);
    relay.lock()->refused_at_ms = c.refused_at_ms;
    EXPECT_EQ(relay_gate(*relay.lock(), kNowMs), c.gate) << c.name;
    EXPECT_EQ(calls_available(relay, kNowMs), c.available) << c.name;
  }
}

TEST(RelayFailures, EachFailureHasItsUserText) {
  struct Case {
    const char* name;
    MailboxError error;
    bool refusal;
    std::string text;
  };
  // Refusals are told apart by the server's exact wording, case included: "bad request: no
  // signature" is one, "Bad request" is an ordinary rejection whose words are quoted to the user.
  const std::vector<Case> cases = {
      {"not configured", MailboxError::rejected("relay not configured on this server"), true, ""},
      {"bad request with more", MailboxError::rejected("bad request: no signature"), true, ""},
      {"Bad request", MailboxError::rejected("Bad request"), false,
       "The call could not be set up (mailbox rejected the request: Bad request)."},
      {"no Tor", MailboxError::transport(TransportError::not_connected()), false, std::string(relay_text::kUnreachable)},
      {"no answer", MailboxError::transport(TransportError::failed("timed out")), false,
       std::string(relay_text::kUnreachable)},
      {"rate limit", MailboxError::rejected("rate_limit"), false, std::string(relay_text::kRateLimited)},
      {"busy", MailboxError::rejected("relay_busy"), false, std::string(relay_text::kBusy)},
      {"unreadable", MailboxError::unreadable("incomplete relay pass"), false,
       "The call could not be set up (unreadable mailbox answer: incomplete relay pass)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relay_refusal(c.error), c.refusal) << c.name;
    // A refusal has no text to compare here; a fetch that meets one reports kUnavailable, which
    // the refusal test below checks.
    if (!c.refusal) {
      EXPECT_EQ(relay_failure_text(c.error), c.text) << c.name;
    }
  }
}

// The seed is fixed, so each call derives the same keys. The tests rely on this when they compare
// a request with a freshly derived identity.
corvane::Identity test_identity() {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(7);
  return corvane::derive_identity_keys(seed);
}

// Answers the scripted replies in order and keeps each request as built.
class ScriptedRelay final : public RelayRequests {
 public:
  // Each send that gets past its builder takes one reply from the front, so a test must queue at
  // least as many as it expects requests: front() on an empty deque is undefined.
  std::deque<std::expected<MailboxAnswer, MailboxError>> replies;
  std::vector<json> sent;

  // Runs the text through parse_mailbox_answer, so a reply with "ok":false reaches the fetch as
  // the error that parser makes of it, not as one written by hand.
  void answer(std::string_view text) {
    auto parsed = parse_mailbox_answer(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    replies.push_back(std::move(parsed));
  }
  void fail(MailboxError e) { replies.push_back(std::unexpected(std::move(e))); }

  asio::awaitable<std::expected<MailboxAnswer, MailboxError>> send(RequestBuilder build) override {
    // The time given to the builder moves on by 1 ms per recorded request: kNowMs for the first,
    // kNowMs + 1 for the second.
    auto request = build(kNowMs + sent.size());
    // A builder that fails ends the send here, before anything is recorded or a reply is used up.
    if (!request) co_return std::unexpected(std::move(request.error()));
    sent.push_back(json::parse(request->begin(), request->end()));
    // Moved out before pop_front, which destroys the element.
    auto reply = std::move(replies.front());
    replies.pop_front();
    co_return reply;
  }
};

// Only the expiry in the username varies; "ttl_s" stays 7200. The STUN URL beside the TURN one
// makes the list mixed.
std::string ok_pass(std::uint64_t expiry_s) {
  return R"({"ok":true,"username":")" + std::to_string(expiry_s) +
         R"(:u","credential":"pw","urls":["turn:relay:3478","stun:relay:3478"],"ttl_s":7200})";
}

class RelayFetchTest : public ::testing::Test {
 protected:
  // Each call builds a new RelayPassFetch around the fixture's state, so a pass or refusal left by
  // one call is seen by the next. now_ms sets the clock for that call alone, which lets a test
  // jump ahead without waiting. Eight bits of difficulty take about 256 hashes on average, cheap
  // enough for a test.
  std::expected<void, EngineError> fetch(std::uint64_t now_ms = kNowMs) {
    RelayPassFetch f{relay, gate, requests, identity, [now_ms] { return now_ms; }, /*pow_difficulty=*/8};
    return runtime.block_on(get_relay_pass(std::move(f)));
  }
  // Empty on success, so one comparison checks both whether a fetch worked and what it said if it
  // did not.
  std::string error_text(const std::expected<void, EngineError>& r) { return r ? "" : r.error().text(); }

  RelayLock relay;
  corvane::AsyncMutex gate{"relay fetch gate"};
  ScriptedRelay requests;
  // A std::function rather than a fixed identity, so that a test can replace it with one that
  // fails.
  std::function<std::expected<corvane::Identity, EngineError>()> identity = [] { return test_identity(); };
  corvane::log::ScopedCapture log;
  // Declared last and therefore destroyed first, while the state, gate and log that its work may
  // use still exist.
  corvane::Runtime runtime{2, 1};
};

TEST_F(RelayFetchTest, AFetchedPassIsCachedAndReusedWhileMoreThanAnHourRemains) {
  requests.answer(ok_pass(kNowS + 7200));
  ASSERT_TRUE(fetch().has_value());
  ASSERT_EQ(requests.sent.size(), 1u);
  const json& sent = requests.sent[0];
  EXPECT_EQ(sent["type"], "TURN_PASS");
  // The request is addressed to the caller's own signing key.
  EXPECT_EQ(sent["recipient_pubkey"], corvane::to_hex_lower(test_identity().signing_public.view()));
  EXPECT_EQ(sent["ka"], true);
  // The first request carries no proof of work; one is added only after the relay says it is busy.
  EXPECT_FALSE(sent.contains("pow_nonce"));
  EXPECT_TRUE(log.contains("got a relay pass (7200 s)"));
  EXPECT_EQ(relay.lock()->pass->credential, "pw");

  // 7,200 s left now; at now + 3,599 s it still has 3,601 s: no request.
  ASSERT_TRUE(fetch(kNowMs + 3'599'000).has_value());
  EXPECT_EQ(requests.sent.size(), 1u);
  // At now + 3,600 s it has exactly 3,600 s: asked again.
  requests.answer(ok_pass(kNowS + 9000));
  ASSERT_TRUE(fetch(kNowMs + 3'600'000).has_value());
  EXPECT_EQ(requests.sent.size(), 2u);
}

TEST_F(RelayFetchTest, ABusyRelayIsAskedOnceMoreWithAProofOfWork) {
  requests.answer(R"({"ok":false,"error":"relay_busy"})");
  requests.answer(ok_pass(kNowS + 7200));
  ASSERT_TRUE(fetch().has_value()) << error_text(fetch());
  ASSERT_EQ(requests.sent.size(), 2u);
  EXPECT_TRUE(log.contains("relay pass: the relay is busy — asking once more with a proof of work"));
  const json& second = requests.sent[1];
  ASSERT_TRUE(second["pow_nonce"].is_number_unsigned());
  // Rebuilt from the timestamp inside the second request, since the proof is bound to that request
  // and not to the first.
  const std::string preimage = turn_pass_pow_preimage(test_identity(), second["timestamp_ms"].get<std::uint64_t>());
  EXPECT_EQ(preimage.substr(0, 25), "corvane-turn-pass-pow-v1|");
  // The hash is that of preimage + nonce and has the leading zero bits asked for.
  corvane::Bytes input(preimage.begin(), preimage.end());
  const std::uint64_t nonce = second["pow_nonce"].get<std::uint64_t>();
  // The nonce is appended as eight bytes, lowest first: 0x0102 would add 02 01 and then six zeros.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  const auto digest = corvane::sha256_digest(input);
  EXPECT_EQ(second["pow_hash"], corvane::to_hex_lower(digest));
  EXPECT_GE(leading_zero_bits(digest), 8u);
  EXPECT_EQ(second["type"], "TURN_PASS");
  EXPECT_TRUE(second.contains("timestamp_sig"));

  // Busy twice: there is no third request.
  relay.lock()->pass.reset();
  requests.answer(R"({"ok":false,"error":"relay_busy"})");
  requests.answer(R"({"ok":false,"error":"relay_busy"})");
  EXPECT_EQ(error_text(fetch()), relay_text::kBusy);
  // Two requests from the first fetch and two from this one.
  EXPECT_EQ(requests.sent.size(), 4u);
}

TEST_F(RelayFetchTest, ARefusalIsRememberedForTenMinutesWithoutAsking) {
  // Half an hour is too little for reuse, so the fetch does ask, yet enough that another kind of
  // failure would have fallen back to this pass.
  relay.lock()->pass = pass_expiring_at(kNowS + 1800);
  requests.answer(R"({"ok":false,"error":"relay not configured on this server"})");
  EXPECT_EQ(error_text(fetch()), relay_text::kUnavailable);
  EXPECT_TRUE(log.contains("the server hands out no relay passes: calls are unavailable"));
  // The ten minutes count from the clock of the fetch that was refused.
  EXPECT_EQ(relay.lock()->refused_at_ms, kNowMs);
  // The older pass with half an hour left does not help while the refusal stands.
  EXPECT_EQ(error_text(fetch(kNowMs + 599'999)), relay_text::kUnavailable);
  EXPECT_EQ(requests.sent.size(), 1u);
  EXPECT_FALSE(calls_available(relay, kNowMs + 599'999));
  // Once it ages out, the next fetch asks again, and its success clears it.
  requests.answer(ok_pass(kNowS + 7200));
  EXPECT_TRUE(fetch(kNowMs + 600'000).has_value());
  EXPECT_EQ(requests.sent.size(), 2u);
  EXPECT_FALSE(relay.lock()->refused_at_ms.has_value());
  EXPECT_TRUE(calls_available(relay, kNowMs + 600'000));
}

TEST_F(RelayFetchTest, AFailedFetchFallsBackToAPassWithMoreThanAMinuteLeft) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> older_expiry_s;
    std::function<void(ScriptedRelay&)> script;
    std::string text;  // empty: success on the older pass
  };
  // None of the older passes has over an hour left, so each case really asks and uses up its one
  // reply. Thirty minutes left turns a failure into success, 59 s does not. A reply without a
  // credential or with an empty URL list counts as a failed fetch too.
  const std::vector<Case> cases = {
      {"unreachable, 30 minutes left", kNowS + 1800,
       [](ScriptedRelay& r) { r.fail(MailboxError::transport(TransportError::not_connected())); }, ""},
      {"unreachable, 59 s left", kNowS + 59,
       [](ScriptedRelay& r) { r.fail(MailboxError::transport(TransportError::not_connected())); },
       std::string(relay_text::kUnreachable)},
      {"rate limited, no pass", std::nullopt, [](ScriptedRelay& r) { r.answer(R"({"ok":false,"error":"rate_limit"})"); },
       std::string(relay_text::kRateLimited)},
      {"no error word", std::nullopt, [](ScriptedRelay& r) { r.answer(R"({"ok":false})"); },
       "The call could not be set up (mailbox rejected the request: unknown)."},
      {"empty URL list", std::nullopt,
       [](ScriptedRelay& r) { r.answer(R"({"ok":true,"username":"1:u","credential":"pw","urls":[]})"); },
       "The call could not be set up (unreadable mailbox answer: incomplete relay pass)."},
      {"no credential, 30 minutes left", kNowS + 1800,
       [](ScriptedRelay& r) { r.answer(R"({"ok":true,"username":"1:u","urls":["turn:a"]})"); }, ""},
  };
  for (const auto& c : cases) {
    // The fixture lives through the whole loop, so the pass of the case before must go first.
    relay.lock()->pass.reset();
    if (c.older_expiry_s) relay.lock()->pass = pass_expiring_at(*c.older_expiry_s);
    const auto before = relay.lock()->pass;
    c.script(requests);
    auto result = fetch();
    EXPECT_EQ(error_text(result), c.text) << c.name;
    // No failure changes the cached pass.
    EXPECT_EQ(relay.lock()->pass, before) << c.name;
    // Only a refusal starts the ten-minute wait; after these failures the next fetch may ask again
    // at once.
    EXPECT_FALSE(relay.lock()->refused_at_ms.has_value()) << c.name;
    // Fallback and listing share the one-minute limit, so a fetch that succeeds on an older pass
    // also leaves a server to list.
    EXPECT_EQ(get_cached_ice_servers(relay, kNowMs)["turn_configured"], c.text.empty()) << c.name;
  }
  EXPECT_TRUE(log.contains("no relay pass: "));
}

TEST_F(RelayFetchTest, TheIdentitysRefusalIsPassedOnWithoutARequest) {
  // No reply is queued, so the fetch must end before ScriptedRelay reaches for one.
  identity = [] { return std::expected<corvane::Identity, EngineError>(std::unexpected(EngineError::no_identity())); };
  auto result = fetch();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::NoIdentity);
  EXPECT_TRUE(requests.sent.empty());
}

}  // namespace
}  // namespace qen::engine::calls
