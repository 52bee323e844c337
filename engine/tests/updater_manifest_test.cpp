/*
 * Gives verify_update_manifest a manifest signed for 1.2.4, usually with one thing changed, and
 * compares its verdict: nothing published, up to date, a plan for the download, or an error code.
 * The context describes the asking program as 1.2.3 on the tests' own platform, and the keys come
 * from a verifier folder. Both requests sent to the update server are pinned to their exact text
 * as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "qen/engine/updater/manifest.hpp"
#include "updater_fixture.hpp"

namespace qen::engine::updater {
namespace {

using testing::ManifestJson;
using testing::json_text;
using testing::SignedUpdate;

constexpr std::uint64_t kManifestBuildIssued = 1'700'000'000;

// The running version appears as a name and as the code that belongs to it, 1'002'003. It is
// returned by value, so a test can change its copy.
UpdateContext context() { return {"1.2.3", 1'002'003, std::string(kUpdatePlatform), kManifestBuildIssued}; }

// Issued exactly at the build's issue time, which is allowed.
const SignedUpdate& offered() {
  // The 1000 bytes are cut into pieces of 300 below, which gives 300 + 300 + 300 + 100, four
  // pieces; the rows with three digests or a count of 3 rely on that. The content is a mere
  // pattern and no program, as the manifest check does not look into the installer.
  static const SignedUpdate u = SignedUpdate::make("1.2.4", testing::pattern(1000), kManifestBuildIssued);
  return u;
}

// Gives a JSON array of n equal digests, or "[]" for 0. They are well formed but belong to no
// data, which is enough here because pieces are compared only once they are downloaded.
std::string hash_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + json_text(std::string(64, '0'));
  return "[" + out + "]";
}

// Whole strings are compared, so another order, an added space or a quoted number would fail.
// "type" comes last in the first request but before "version_code" in the second, as the alphabet
// has it.
TEST(UpdateRequests, CompactWithMembersInAlphabeticalOrder) {
  const auto text = [](const corvane::Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(version_check_request("linux-x86_64")), R"({"platform":"linux-x86_64","type":"VERSION_CHECK"})");
  EXPECT_EQ(text(chunk_fetch_request(7, "linux-x86_64", 1'002'004)),
            R"({"chunk_index":7,"platform":"linux-x86_64","type":"CHUNK_FETCH","version_code":1002004})");
}

// Each row spoils the good manifest in one way; the first failing check names
// the code. The signatures cover the installer's digest, not its size or its
// pieces: a manifest with other sizes still gives a plan, which the whole-file
// digest of the download then refuses.
TEST(UpdateManifestCheck, EveryCheckRefusesItsFault) {
  testing::VerifierFolder bin;
  // Some rows also pin the order of the checks. "Same as running" has three members only and still
  // ends as up to date, so versions are compared before issue time, sizes or signatures are
  // needed. "Another installer digest" spoils both signatures at once and reports Ed25519, which
  // is therefore checked first.
  struct Case {
    std::string name;
    std::function<void(ManifestJson&)> spoil;
    std::variant<UpdateError, std::string> expected;  // a code, or "none", "up to date", "plan"
  };
  using E = UpdateError;
  // Values are set as raw JSON text, which is how "1000 x" breaks the whole document. 4294967296
  // is one more than 32 bits can hold, 67108865 is one byte past 64 MiB and 8388609 one past 8
  // MiB. Signature lengths count hex digits: 15'712 digits are 7'856 bytes, and the short row has
  // one byte less.
  const std::vector<Case> cases = {
      {"good", nullptr, "plan"},
      {"not JSON", [](ManifestJson& m) { m.set("size", "1000 x"); }, E::UnexpectedAnswer},
      {"repeated member", [](ManifestJson& m) { m.repeat("size", "1000"); }, E::UnexpectedAnswer},
      {"wrong type", [](ManifestJson& m) { m.set("size", "\"1000\""); }, E::UnexpectedAnswer},
      {"out of range", [](ManifestJson& m) { m.set("version_code", "4294967296"); }, E::UnexpectedAnswer},
      {"nothing published", [](ManifestJson& m) { m.members = {{"error", json_text("no update available")}}; },
       "none"},
      {"other error text", [](ManifestJson& m) { m.set("error", json_text("maintenance")); }, E::UnexpectedAnswer},
      {"null error is absent", [](ManifestJson& m) { m.set("error", "null"); }, "plan"},
      {"platform absent", [](ManifestJson& m) { m.erase("platform"); }, E::OtherPlatform},
      {"other platform", [](ManifestJson& m) { m.set("platform", json_text(testing::kOtherPlatform)); }, E::OtherPlatform},
      {"name absent", [](ManifestJson& m) { m.erase("version_name"); }, E::UnexpectedAnswer},
      {"code absent", [](ManifestJson& m) { m.set("version_code", "null"); }, E::UnexpectedAnswer},
      {"code and name differ", [](ManifestJson& m) { m.set("version_code", "1002005"); }, E::VersionMismatch},
      {"name no version", [](ManifestJson& m) { m.set("version_name", json_text("1.2")); }, E::VersionMismatch},
      {"same as running",
       [](ManifestJson& m) { m.members = {{"platform", json_text(kUpdatePlatform)}, {"version_name", json_text("1.2.3")},
                                          {"version_code", "1002003"}}; },
       "up to date"},
      {"issued absent", [](ManifestJson& m) { m.erase("issued"); }, E::UnexpectedAnswer},
      {"issued 0", [](ManifestJson& m) { m.set("issued", "0"); }, E::UnexpectedAnswer},
      {"issued before the build", [](ManifestJson& m) { m.set("issued", std::to_string(kManifestBuildIssued - 1)); },
       E::IssuedBeforeBuild},
      {"both sizes, equal", [](ManifestJson& m) { m.set("apk_size", "1000"); }, "plan"},
      {"only the preferred size", [](ManifestJson& m) { m.erase("size").set("apk_size", "1000"); }, "plan"},
      {"both sizes, different", [](ManifestJson& m) { m.set("apk_size", "1001"); }, E::PiecesDoNotFit},
      {"no size", [](ManifestJson& m) { m.erase("size"); }, E::UnexpectedAnswer},
      {"size 0", [](ManifestJson& m) { m.set("size", "0"); }, E::TooLarge},
      {"past 64 MiB", [](ManifestJson& m) { m.set("size", "67108865"); }, E::TooLarge},
      {"64 MiB in 8 pieces",
       [](ManifestJson& m) {
         // Total size and piece size are both at their upper limit here: 8 * 8388608 is exactly
         // 67108864.
         m.set("size", "67108864").set("chunk_size", "8388608").set("chunk_count", "8").set("chunk_hashes", hash_list(8));
       },
       "plan"},
      {"piece size absent", [](ManifestJson& m) { m.erase("chunk_size"); }, E::UnexpectedAnswer},
      {"piece size 0", [](ManifestJson& m) { m.set("chunk_size", "0"); }, E::PiecesDoNotFit},
      {"piece size past 8 MiB", [](ManifestJson& m) { m.set("chunk_size", "8388609"); }, E::PiecesDoNotFit},
      {"256 pieces",
       [](ManifestJson& m) {
         // Pieces of one byte reach the highest allowed count with a tiny total, so no other limit
         // comes into play.
         m.set("size", "256").set("chunk_size", "1").set("chunk_count", "256").set("chunk_hashes", hash_list(256));
       },
       "plan"},
      {"257 pieces",
       [](ManifestJson& m) {
         // Size, count and digest list agree with each other at 257, which leaves the limit on
         // pieces as the only reason to refuse.
         m.set("size", "257").set("chunk_size", "1").set("chunk_count", "257").set("chunk_hashes", hash_list(257));
       },
       E::PiecesDoNotFit},
      {"piece digests absent", [](ManifestJson& m) { m.erase("chunk_hashes"); }, E::UnexpectedAnswer},
      {"piece count absent", [](ManifestJson& m) { m.erase("chunk_count"); }, E::PiecesDoNotFit},
      {"piece count short of the size", [](ManifestJson& m) { m.set("chunk_count", "3"); }, E::PiecesDoNotFit},
      {"too few digests",
       [](ManifestJson& m) { m.set("chunk_hashes", hash_list(3)); }, E::PiecesDoNotFit},
      {"a digest not hex", [](ManifestJson& m) { m.set("chunk_hashes", "[" + json_text(std::string(64, 'g')) +
                                                                   std::string(",") + hash_list(3).substr(1)); },
       E::UnexpectedAnswer},
      {"installer digest absent", [](ManifestJson& m) { m.erase("sha256_hex"); }, E::UnexpectedAnswer},
      {"installer digest short", [](ManifestJson& m) { m.set("sha256_hex", json_text(std::string(63, 'a'))); },
       E::UnexpectedAnswer},
      {"Ed25519 signature absent", [](ManifestJson& m) { m.erase("signature_hex"); }, E::Ed25519Failed},
      {"Ed25519 signature short", [](ManifestJson& m) { m.set("signature_hex", json_text(std::string(126, 'a'))); },
       E::Ed25519Failed},
      {"Ed25519 signature not hex", [](ManifestJson& m) { m.set("signature_hex", json_text(std::string(128, 'x'))); },
       E::Ed25519Failed},
      {"SLH-DSA signature absent", [](ManifestJson& m) { m.erase("signature_pq_hex"); }, E::SlhDsaFailed},
      {"SLH-DSA signature short",
       [](ManifestJson& m) { m.set("signature_pq_hex", json_text(std::string(15'710, 'a'))); }, E::SlhDsaFailed},
      {"SLH-DSA signature not hex",
       [](ManifestJson& m) { m.set("signature_pq_hex", json_text(std::string(15'712, 'x'))); }, E::SlhDsaFailed},
      {"another installer digest", [](ManifestJson& m) { m.set("sha256_hex", json_text(std::string(64, 'a'))); },
       E::Ed25519Failed},
      {"SLH-DSA signature of another message",
       [](ManifestJson& m) {
         // Starts from the true signature and changes one digit, which alters byte 100 but neither
         // the length nor the hex form. The Ed25519 signature stays good, so the check gets as far
         // as this one and fails there.
         auto sig = corvane::to_hex_lower(offered().slh_signature);
         sig[200] = sig[200] == '0' ? '1' : '0';
         m.set("signature_pq_hex", json_text(sig));
       },
       E::SlhDsaFailed},
  };
  for (const auto& c : cases) {
    // Each row begins with its own good manifest in pieces of 300 bytes, so changes cannot carry
    // over.
    auto m = ManifestJson::of(offered(), 300);
    if (c.spoil) c.spoil(m);
    const auto verdict = verify_update_manifest(m.bytes(), bin.keys(), context());
    if (const auto* code = std::get_if<UpdateError>(&c.expected)) {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), *code) << c.name;
      // A refused manifest has no verdict to look at, so the checks below are for the other
      // outcomes only.
      continue;
    }
    ASSERT_TRUE(verdict) << c.name << ": " << update_error_text(verdict.error());
    const auto& want = std::get<std::string>(c.expected);
    // Follows the order of the alternatives in the verdict: 0 for nothing published, 1 for up to
    // date, 2 for a plan. Reordering them means changing this line.
    const std::size_t index = want == "none" ? 0 : want == "up to date" ? 1 : 2;
    EXPECT_EQ(verdict->index(), index) << c.name;
  }
}

TEST(UpdateManifestCheck, GivesThePlanOfTheSignedUpdate) {
  testing::VerifierFolder bin;
  const auto verdict = verify_update_manifest(ManifestJson::of(offered(), 300).bytes(), bin.keys(), context());
  ASSERT_TRUE(verdict);
  const auto& plan = std::get<UpdatePlan>(*verdict);
  // The piece digests are worked out from the installer's bytes and not taken from the manifest,
  // so a manifest read wrongly would show.
  const auto expected = testing::plan_for(offered().installer, 300);
  EXPECT_EQ(plan.version_name, "1.2.4");
  EXPECT_EQ(plan.version_code, 1'002'004u);
  EXPECT_EQ(plan.total_size, 1000u);
  // 1000 / 300 rounded up; the last piece holds the remaining 100 bytes.
  EXPECT_EQ(plan.piece_count, 4u);
  EXPECT_EQ(plan.piece_digests, expected.piece_digests);
  EXPECT_EQ(plan.installer_digest, offered().digest);
  EXPECT_EQ(plan.signature, offered().ed_signature);
  EXPECT_EQ(plan.slh_signature, offered().slh_signature);
  EXPECT_EQ(plan.issued, kManifestBuildIssued);
}

TEST(UpdateManifestCheck, NoKeysRefusesBeforeReading) {
  // The lone 'x' is no JSON and would give UnexpectedAnswer if it were read. NoKeys shows that the
  // keys are looked at first.
  EXPECT_EQ(verify_update_manifest(corvane::Bytes{'x'}, std::nullopt, context()).error(), UpdateError::NoKeys);
}

// With a platform the message cannot carry, every field checks out but the
// signed message cannot be formed.
TEST(UpdateManifestCheck, AMessageThatCannotBeFormedIsUnexpected) {
  testing::VerifierFolder bin;
  auto ctx = context();
  // Context and manifest must both name the other platform. Changing just one of them would end
  // earlier, with OtherPlatform, and never reach the forming of the message.
  ctx.platform = std::string(testing::kOtherPlatform);
  auto m = ManifestJson::of(offered(), 300);
  m.set("platform", json_text(testing::kOtherPlatform));
  EXPECT_EQ(verify_update_manifest(m.bytes(), bin.keys(), ctx).error(), UpdateError::UnexpectedAnswer);
}

}  // namespace
}  // namespace qen::engine::updater
