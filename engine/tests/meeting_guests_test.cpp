/*
 * Covers what a host gives to a guest: the link, the signed key message, its encryption, and the
 * choice of a free slot. Links and tokens are checked against exact text and near misses. For the
 * key message, stored vectors pin each step in turn, from the signed bytes through the signature
 * and signaling key to the ciphertext, with ScriptedBytes replacing the random source so that the
 * nonce is known. The slot tests go through a MeetingRegistry, where each successful call uses up
 * a slot, so the order of the calls matters.
 */
#include "qen/engine/meetings/guests.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "corvane/aes_gcm.hpp"
#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "meeting_fixture.hpp"

namespace qen::engine {
namespace {

using testing::filled_key;
using testing::host_key;
using testing::sample_meeting;
using testing::text;

// Exactly 43 characters from the base64url alphabet; the token tests below cut or extend it by
// one.
const std::string kGuestsToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";

// Hands out the given bytes, then fails.
class ScriptedBytes final : public corvane::RandomSource {
 public:
  explicit ScriptedBytes(corvane::Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    // used_ never exceeds the size, so the subtraction cannot wrap. A request that does not fit
    // fails whole: nothing is copied and used_ stays as it was.
    if (out.size() > bytes_.size() - used_) return std::unexpected(std::string("script ran out"));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return {};
  }

 private:
  corvane::Bytes bytes_;
  // How many scripted bytes have been handed out, which is also where the next request starts.
  std::size_t used_ = 0;
};

// For valid hex only, as the result is dereferenced without a check.
corvane::Bytes unhex(const std::string& h) { return *corvane::from_hex(h); }

// The text must decode to at least 32 bytes, because the span is built over the first 32 without
// looking at the length.
corvane::SecretArray<32> key_of(const std::string& h) {
  const auto b = unhex(h);
  return corvane::SecretArray<32>(std::span<const std::uint8_t, 32>(b.data(), 32));
}

TEST(GuestLink, FragmentCarriesSlotKeyGroupKeyAndVideo) {
  const auto guest = filled_key(3);
  const auto group = filled_key(9);
  const std::string k = corvane::encode_base64url(guest.view());
  const std::string h = corvane::encode_base64url(group.view());
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters with no padding.
  ASSERT_EQ(k.size(), 43u);
  const std::string base = web_group_link_base("links.example");
  EXPECT_EQ(base, "https://links.example/group/");
  EXPECT_EQ(build_group_link(base, kGuestsToken, 3, guest.view(), group.view(), true),
            "https://links.example/group/" + kGuestsToken + "#g=2&slot=3&k=" + k + "&h=" + h + "&v=1");
  // Without video the "v" part is dropped entirely; it is not written as 0.
  EXPECT_EQ(build_group_link(base, kGuestsToken, 3, guest.view(), group.view(), false),
            "https://links.example/group/" + kGuestsToken + "#g=2&slot=3&k=" + k + "&h=" + h);
  EXPECT_EQ(default_sfu_url("media.example"), "wss://media.example/sfu/");
}

TEST(GuestLink, OnionBaseAndTokenForms) {
  const std::string onion(56, 'a');
  // An accepted base is plain http, has 56 characters before ".onion", and ends in "/group/" with
  // the final slash. The characters are lowercase base32, a to z and 2 to 7, so the 2 passes while
  // the 1 and the capital A fail.
  const std::pair<std::string, bool> bases[] = {
      {"http://" + onion + ".onion/group/", true},
      {"http://" + std::string(55, 'a') + "2.onion/group/", true},
      {"https://" + onion + ".onion/group/", false},
      {"http://" + onion + ".onion/", false},
      {"http://" + onion + ".onion/group", false},
      {"http://" + std::string(55, 'a') + "1.onion/group/", false},  // 1 is not base32
      {"http://" + std::string(55, 'a') + "A.onion/group/", false},
      {"http://" + std::string(57, 'a') + ".onion/group/", false},
  };
  for (const auto& [base, ok] : bases) EXPECT_EQ(check_onion_url_base(base).has_value(), ok) << base;

  // The length must be exactly 43. The characters + and / belong to ordinary base64 and are
  // refused, while _ is part of the URL form.
  const std::pair<std::string, bool> tokens[] = {
      {kGuestsToken, true},       {kGuestsToken.substr(1), false},        {kGuestsToken + "A", false},
      {std::string(42, 'a') + "+", false}, {std::string(42, 'a') + "/", false}, {std::string(43, '_'), true},
  };
  for (const auto& [token, ok] : tokens) EXPECT_EQ(is_group_token(token), ok) << token;
}

// The vectors are recomputed by an independent implementation (tests/oracles).
TEST(GuestKeyMessage, MatchesTheCommittedVectors) {
  std::ifstream in(std::string(QEN_TEST_DATA_DIR) + "/guest_key_vectors.json");
  const auto doc = nlohmann::json::parse(in);
  for (const auto& v : doc.at("vectors")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const std::string token = v.at("token");
    const auto kind = v.at("kind") == "emk" ? GuestKeyKind::Emk : GuestKeyKind::EmkRotate;
    const auto slot = v.at("slot").get<std::uint8_t>();
    const auto epoch = v.at("epoch").get<std::uint16_t>();
    const bool video = v.at("video");
    const auto emk = key_of(v.at("emk"));

    HostedMeeting meeting = sample_meeting(token, true);
    meeting.video = video;
    // The fixture's group key is replaced by the vector's seed, and the public half is derived
    // again so that the pair still matches.
    meeting.admission->group_secret = key_of(v.at("group_seed"));
    const auto pub = corvane::ed25519_public_of(meeting.admission->group_secret.view());
    ASSERT_TRUE(pub);
    meeting.admission->group_public = *pub;
    EXPECT_EQ(corvane::to_hex_lower(*pub), v.at("group_public"));
    EXPECT_EQ(host_key_fingerprint(*pub), v.at("host_key"));

    const auto message = guest_key_signed_message(token, slot, kind, epoch, video, emk.view());
    ASSERT_TRUE(message);
    EXPECT_EQ(corvane::to_hex_lower(*message), v.at("signed_message"));

    // Ed25519 signatures are deterministic, so the same key and message give the same sig2 each
    // time and it can be compared with a stored value.
    auto built = build_guest_key_message(meeting, slot, kind, emk, epoch, std::nullopt);
    ASSERT_TRUE(built) << built.error().text();
    const auto json = nlohmann::json::parse(text(built->view()));
    EXPECT_EQ(json.at("sig2"), v.at("sig2"));

    const auto guest_key = key_of(v.at("guest_key"));
    auto signaling = guest_signaling_key(token, guest_key.view());
    ASSERT_TRUE(signaling);
    EXPECT_EQ(corvane::to_hex_lower(signaling->view()), v.at("signaling_key"));

    // Declared before the override that refers to it, so it is destroyed after it. Both end with
    // the loop body, and each vector starts with its own nonce.
    ScriptedBytes nonce(unhex(v.at("nonce")));
    corvane::ScopedRandomOverride scripted(nonce);
    const std::string plaintext = v.at("plaintext");
    // The vector's own plaintext is sealed, not the message built above, so an error in building
    // cannot hide or cause one in the encryption.
    auto sealed = encrypt_for_guest(*signaling, corvane::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                                                  plaintext.size()));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, v.at("ciphertext"));
  }
}

TEST(GuestKeyMessage, FieldsInOrderAndItsRefusals) {
  HostedMeeting meeting = sample_meeting(kGuestsToken, true);
  meeting.admission->frame_format = FrameFormat::V2;
  meeting.video = false;
  const auto key = filled_key(7);
  const std::vector<std::uint8_t> active = {2, 0};
  // Epoch 258 is 0x0102. Its two bytes differ, so a swapped byte order would show.
  auto built = build_guest_key_message(meeting, 2, GuestKeyKind::EmkRotate, key, 258, active);
  ASSERT_TRUE(built);
  const std::string t = text(built->view());
  // These members come in a fixed order, not sorted by name as in the meeting frames, so the text
  // is compared up to the point where the signature begins.
  const std::string head = R"({"kind":"emk_rotate","epoch":258,"emk":")" + corvane::encode_base64(key.view()) +
                           R"(","max_members":9,"video":false,"active":[2,0],"g":2,"sig2":")";
  ASSERT_TRUE(t.starts_with(head)) << t;
  EXPECT_TRUE(t.ends_with(R"(","fv":2})")) << t;
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  const std::string sig2 = t.substr(head.size(), 128);
  const auto message = guest_key_signed_message(kGuestsToken, 2, GuestKeyKind::EmkRotate, 258, false, key.view());
  // The high byte of the epoch is at index 62, where 43 is the token's length.
  EXPECT_EQ((*message)[17 + 43 + 2], 0x01);  // epoch 258, big-endian
  EXPECT_EQ((*message)[17 + 43 + 3], 0x02);
  EXPECT_TRUE(corvane::ed25519_verify(*message, *corvane::from_hex(sig2), meeting.admission->group_public));

  // With no active list and the frame format left as the fixture has it, both optional members
  // must be absent.
  auto first = build_guest_key_message(sample_meeting(kGuestsToken, true), 1, GuestKeyKind::Emk, key, 0, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first->view()).find("active"), std::string::npos);
  EXPECT_EQ(text(first->view()).find("fv"), std::string::npos);

  // Without an admission part there is no group key to sign with, so building is refused.
  auto plain = build_guest_key_message(sample_meeting(kGuestsToken, false), 1, GuestKeyKind::Emk, key, 0, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "not a v2 call");
  auto odd = build_guest_key_message(sample_meeting("short", true), 1, GuestKeyKind::Emk, key, 0, std::nullopt);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "the call's token has an unexpected form");
}

TEST(GuestKeyMessage, SealedTextOpensUnderTheSignalingKeyOnly) {
  const auto key = filled_key(1);
  const std::string message = R"({"kind":"emk"})";
  auto sealed = encrypt_for_guest(key, corvane::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  ASSERT_TRUE(sealed);
  const auto raw = *corvane::decode_base64(*sealed);
  // Nonce, ciphertext of the same length as the message, and tag: 12 + 14 + 16 = 42 bytes.
  ASSERT_EQ(raw.size(), 12 + message.size() + 16);
  corvane::AesGcmNonce nonce{};
  std::copy_n(raw.begin(), 12, nonce.begin());
  corvane::Bytes out(message.size());
  const auto sealed_part = corvane::ByteView(raw).subspan(12);
  EXPECT_TRUE(corvane::AesGcm256::create(key.view())->open(nonce, {}, sealed_part, out));
  EXPECT_EQ(text(out), message);
  // Under another key the tag does not match, and open reports failure.
  EXPECT_FALSE(corvane::AesGcm256::create(filled_key(2).view())->open(nonce, {}, sealed_part, out));

  // An empty script makes the request for a nonce fail. The encryption must then return an error
  // and not go on without fresh random bytes.
  ScriptedBytes empty({});
  corvane::ScopedRandomOverride failing(empty);
  EXPECT_FALSE(encrypt_for_guest(key, {}));
}

TEST(GuestAccess, HandsOutFreeSlotsWhoseTicketsAreUsedUp) {
  MeetingRegistry r;
  HostedMeeting meeting = sample_meeting(kGuestsToken, true);
  // Index 0 is slot 1. Only this slot gets an onion link, so the first access below can check that
  // it is passed on.
  meeting.members[0].onion_link = "http://onion/link";
  // Slot 3's ticket was issued to a member who has not arrived yet.
  meeting.members[2].ticket_holder = host_key(5);
  // The expiry is in seconds, while the access calls take milliseconds: 500'000 is second 500,
  // when the ticket still holds.
  meeting.members[2].ticket_expiry_s = 1'000;
  r.insert_hosted(std::move(meeting));

  auto first = meeting_guest_access(r, kGuestsToken, 500'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "https://g/group/" + kGuestsToken + "#slot=1");
  EXPECT_EQ(first->g, 2u);
  // The fingerprint comes from the meeting's public group key, the same value a guest can work out
  // from the key in its link.
  EXPECT_EQ(first->host_key, host_key_fingerprint(r.hosted_meeting_copy(kGuestsToken)->admission->group_public));
  auto written = corvane::json::write(*first);
  ASSERT_TRUE(written);
  EXPECT_EQ(text(written->view()), R"({"url":")" + first->url + R"(","onion_url":"http://onion/link","g":2,"host_key":")" +
                                       first->host_key + "\"}");

  // Slot 1 went with the call above, so the next free one is handed out.
  EXPECT_TRUE(meeting_guest_access(r, kGuestsToken, 500'000)->url.ends_with("#slot=2"));
  EXPECT_TRUE(meeting_guest_access(r, kGuestsToken, 500'000)->url.ends_with("#slot=4"));  // 3 is held
  // At 999'999 ms the ticket has one millisecond left. Slots 5 to 8 go, slot 3 stays held, and the
  // next call finds the meeting full.
  for (int n = 5; n <= 8; ++n) ASSERT_TRUE(meeting_guest_access(r, kGuestsToken, 999'999));
  auto full = meeting_guest_access(r, kGuestsToken, 999'999);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "the meeting is full (9 participants)");
  // Once its ticket has run out, slot 3 can go.
  EXPECT_TRUE(meeting_guest_access(r, kGuestsToken, 1'000'000)->url.ends_with("#slot=3"));

  auto missing = meeting_guest_access(r, "other", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::NotFound);

  // A meeting without an admission part still gives out links, but with g at 1 and no fingerprint.
  // Its short token is accepted here too.
  MeetingRegistry plain;
  plain.insert_hosted(sample_meeting("tok", false));
  auto open = meeting_guest_access(plain, "tok", 0);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->g, 1u);
  EXPECT_EQ(open->host_key, "");
  EXPECT_TRUE(text(corvane::json::write(*open)->view()).find(R"("onion_url":null)") != std::string::npos);
}

}  // namespace
}  // namespace qen::engine
