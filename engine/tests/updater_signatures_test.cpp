/*
 * Covers the path from a signed update to the decision to accept it: version codes, hex digests
 * and keys are parsed, the signed message is built, and two signatures are checked over it.
 * Ed25519 goes first, in this process; the second signature is checked by a separate verifier
 * program, and the faults of that program tried here end in SlhDsaFailed. The signature tests
 * share one signed update, made on first use, and each takes its own folder with a verifier in it,
 * so a test may spoil its program or keys. The last test covers opening a file without following a
 * link.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "qen/engine/updater/error.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/engine/updater/signatures.hpp"
#include "updater_fixture.hpp"

namespace qen::engine::updater {
namespace {

using testing::SignedUpdate;
using testing::VerifierFolder;

// The code is major * 1,000,000 + minor * 1,000 + patch, so 1.2.3 gives 1,002,003. Minor and patch
// stop at 999, since 1.1000.0 would otherwise get the code of 2.0.0. Leading zeros are accepted,
// signs and spaces are not.
TEST(UpdateVersionCode, ReadsOnlyThreeBoundedDecimalParts) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> cases = {
      {"1.2.3", 1'002'003},       {"0.1.16", 1'016},          {"01.02.03", 1'002'003},
      {"2147.483.647", 2'147'483'647u},
      {"2147.483.648", std::nullopt},  // 2^31
      {"1.2", std::nullopt},      {"1.2.3.4", std::nullopt},   {"1.1000.0", std::nullopt},
      {"1.0.1000", std::nullopt}, {"1.2.x", std::nullopt},     {"1..3", std::nullopt},
      {"12345678.0.0", std::nullopt}, {"1234567.0.0", std::nullopt},  // 1234567000000 is past 2^31
      {"+1.2.3", std::nullopt},   {" 1.2.3", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(parse_version_code(name), code) << name;
}

TEST(UpdateHex, DigestsAreExactly64HexDigitsOfEitherCase) {
  const std::string good(64, 'a');
  EXPECT_TRUE(parse_hex32(good));
  // Two digits make one byte: the 62 zeros fill bytes 0 to 30 and "AB" lands in the last one, 31.
  EXPECT_EQ((*parse_hex32(std::string(62, '0') + "AB"))[31], 0xAB);
  // The last entry is 64 characters long, so only the check of each character can refuse its
  // space.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(62, 'a') + " a"}) {
    EXPECT_FALSE(parse_hex32(bad)) << bad;
  }
  const std::vector<std::string> list = {good, std::string(64, 'F')};
  EXPECT_EQ(parse_hash_list(list)->size(), 2u);
  // One bad entry fails the whole list instead of being dropped. "00" is valid hex, but too short
  // for a digest.
  const std::vector<std::string> one_bad = {good, "00"};
  EXPECT_FALSE(parse_hash_list(one_bad));
  EXPECT_TRUE(signature_from_hex(corvane::Bytes(64, 1)));
  EXPECT_FALSE(signature_from_hex(corvane::Bytes(63, 1)));
}

// The layout is a 22-byte prefix, 32 bytes of digest, a 4-byte version code, a length byte and the
// version, a length byte and the platform, then 8 bytes of issue time. With the five characters of
// "1.2.3" that is 73 bytes plus the platform's length.
TEST(UpdateMessage, LaysOutEveryFieldInPlace) {
  corvane::Digest32 digest;
  // Each byte differs from the others, so a digest copied in reverse or from the wrong offset
  // would not compare equal.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  const auto m = build_update_message(digest, 1'002'003, "1.2.3", kUpdatePlatform, 0x0102030405060708);
  const std::size_t p = kUpdatePlatform.size();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 73u + p);
  const std::string text(m->begin(), m->end());
  EXPECT_EQ(text.substr(0, 22), "qen-desktop-update-v1|");
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), m->begin() + 22));
  // 1,002,003 is 0x0F4A13, stored in four bytes with the highest first; the 5 after it is the
  // length of "1.2.3".
  EXPECT_EQ(corvane::Bytes(m->begin() + 54, m->begin() + 59), (corvane::Bytes{0x00, 0x0F, 0x4A, 0x13, 5}));
  EXPECT_EQ(text.substr(59, 5), "1.2.3");
  EXPECT_EQ((*m)[64], p);
  EXPECT_EQ(text.substr(65, p), kUpdatePlatform);
  EXPECT_EQ(corvane::Bytes(m->begin() + 65 + static_cast<std::ptrdiff_t>(p), m->end()),
            (corvane::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  // An issue time of zero is refused, although it would fit the field.
  EXPECT_FALSE(build_update_message(digest, 1'002'003, "1.2.3", kUpdatePlatform, 0));
  // Only this build's platform text is signed for.
  EXPECT_FALSE(build_update_message(digest, 1'002'003, "1.2.3", testing::kOtherPlatform, 1));
  // The code has to be the one its version text gives: 1.2.3 is 1,002,003, so one more is refused.
  EXPECT_FALSE(build_update_message(digest, 1'002'004, "1.2.3", kUpdatePlatform, 1));
}

TEST(UpdateErrors, TextsAndUserSentences) {
  EXPECT_EQ(update_error_text(UpdateError::NoKeys), "this build has no update keys");
  EXPECT_EQ(update_error_text(UpdateError::NotNewer), "the update is not newer than this version");
  EXPECT_EQ(UpdateFailure::refused(UpdateError::SlhDsaFailed).text(), "signature check failed (SLH-DSA)");
  EXPECT_EQ(UpdateFailure::no_answer().text(), "the update service did not answer");
  // The wording comes from the updater's own table, not from the system's message for ENOENT.
  EXPECT_EQ(file_error_errno(ENOENT).text(), "file error (entity not found)");
  EXPECT_EQ(file_error(std::make_error_code(std::errc::permission_denied)).text(), "file error (permission denied)");
  EXPECT_EQ(update_failure_text(UpdateFailure::refused(UpdateError::TooLarge)),
            "The update was refused: the update is too large.");
  EXPECT_EQ(update_failure_text(UpdateFailure::no_answer()),
            "The update service could not be reached. Qen Desktop will try again later.");
  // The detail "check stopped" stays out of the sentence shown to the user.
  EXPECT_EQ(update_failure_text(UpdateFailure::other("check stopped")),
            "The update could not be saved on this computer.");
}

// Order matters: the first key is for Ed25519 and the second for SLH-DSA. Spaces around the comma
// are dropped.
TEST(UpdateKeyText, TwoDifferentHexKeysAndAnAbsoluteProgramFolder) {
  const std::string a(64, 'a'), b(64, 'b'), digest(64, 'c');
  const auto keys = update_keys_from(a + " , " + b, digest, "/opt/qen");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->verifier_path, "/opt/qen/qen-update-verify");
  EXPECT_EQ(keys->ed25519_key[0], 0xaa);
  EXPECT_EQ(keys->slh_key[0], 0xbb);
  // Each row breaks one rule: three keys, a key of 63 digits, two equal keys, a single key, a
  // digest of 63 digits, a relative folder.
  const std::vector<std::tuple<std::string, std::string, std::filesystem::path>> refused = {
      {a + "," + b + "," + a, digest, "/opt/qen"},
      {a.substr(1) + "," + b, digest, "/opt/qen"},
      {a + "," + a, digest, "/opt/qen"},
      {a, digest, "/opt/qen"},
      {a + "," + b, digest.substr(1), "/opt/qen"},
      {a + "," + b, digest, "opt/qen"},
  };
  for (const auto& [text, d, folder] : refused) EXPECT_FALSE(update_keys_from(text, d, folder)) << text;
}

// One update signed for the whole file: the test signer is slow.
const SignedUpdate& signed_update() {
  static const SignedUpdate u = SignedUpdate::make("1.2.3", corvane::Bytes(1000, 0x42), 1'700'000'000);
  return u;
}

// Passes the undamaged update, so a refusal can come only from the keys, the verifier or the
// timing given.
std::expected<void, UpdateError> verify(const UpdateKeys& keys, const VerifierTiming& timing = {}) {
  const auto& u = signed_update();
  return verify_update_signatures(keys, u.message, u.ed_signature, u.slh_signature, timing);
}

TEST(UpdateSignatures, BothValidWithTheRealVerifier) {
  VerifierFolder bin;
  EXPECT_TRUE(verify(bin.keys()));
}

TEST(UpdateSignatures, BadEd25519StopsBeforeTheVerifier) {
  VerifierFolder bin;
  auto keys = bin.keys();
  keys.verifier_path = bin.folder() / "absent";  // touching it would give 8, not 7
  // This is a copy; the update shared by the other tests must stay undamaged.
  auto u = signed_update();
  u.ed_signature[5] ^= 1;
  EXPECT_EQ(verify_update_signatures(keys, u.message, u.ed_signature, u.slh_signature).error(),
            UpdateError::Ed25519Failed);
}

TEST(UpdateSignatures, BadSlhSignatureOrMessageGivesEight) {
  VerifierFolder bin;
  const auto& u = signed_update();
  auto damaged = u.slh_signature;
  damaged[100] ^= 1;
  EXPECT_EQ(verify_update_signatures(bin.keys(), u.message, u.ed_signature, damaged).error(),
            UpdateError::SlhDsaFailed);
  auto shorter = u.slh_signature;
  shorter.pop_back();
  EXPECT_EQ(verify_update_signatures(bin.keys(), u.message, u.ed_signature, shorter).error(),
            UpdateError::SlhDsaFailed);
  // A message too long for the verifier's input, Ed25519-signed so that only the
  // length can refuse it.
  const corvane::Bytes huge(65'535, 7);
  const auto huge_sig = testing::TestSigners::get().sign_ed(huge);
  EXPECT_EQ(verify_update_signatures(bin.keys(), huge, huge_sig, u.slh_signature).error(), UpdateError::SlhDsaFailed);
}

// Every way the verifier route can fail is the one outcome 8.
TEST(UpdateSignatures, EveryVerifierFaultIsEight) {
  // `mode` tells the fake verifier how to behave, and `spoil`, when set, changes the folder or
  // keys before the check runs.
  struct Case {
    std::string name;
    std::string mode;
    std::function<void(VerifierFolder&)> spoil;
  };
  const std::vector<Case> cases = {
      {"stand-in says valid", "valid", nullptr},  // the stand-in itself passes when unspoiled
      {"writes to standard error", "stderr", nullptr},
      {"carriage return before the line feed", "crlf", nullptr},
      {"exits 0 with no output", "silent", nullptr},
      {"prints valid but exits 1", "exit1", nullptr},
      {"digest differs", "valid", [](VerifierFolder& f) { f.keys().verifier_digest[0] ^= 1; }},
      {"missing", "valid", [](VerifierFolder& f) { std::filesystem::remove(f.path()); }},
      {"a link at the file itself", "valid",
       [](VerifierFolder& f) {
         // The link leads to the right bytes with the right digest, so the link itself is the only
         // ground for refusal.
         const auto real = f.folder() / "real-verifier";
         std::filesystem::rename(f.path(), real);
         std::filesystem::create_symlink(real, f.path());
       }},
      {"a folder", "valid",
       [](VerifierFolder& f) {
         std::filesystem::remove(f.path());
         std::filesystem::create_directory(f.path());
       }},
      {"empty file", "valid",
       [](VerifierFolder& f) {
         // The digest is set to that of no bytes, so it matches and the empty file has to be
         // refused for another reason.
         std::filesystem::resize_file(f.path(), 0);
         f.keys().verifier_digest = corvane::sha256_digest({});
       }},
      {"16 MiB", "valid", [](VerifierFolder& f) { std::filesystem::resize_file(f.path(), 16 * 1024 * 1024); }},
  };
  for (const auto& c : cases) {
    VerifierFolder bin(testing::fake_verifier(), c.mode);
    if (c.spoil) c.spoil(bin);
    const auto outcome = verify(bin.keys());
    // The passing case is found by its name, so a new name must be changed in the table too.
    if (c.name == "stand-in says valid") {
      EXPECT_TRUE(outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), UpdateError::SlhDsaFailed) << c.name;
    }
  }
}

// The verifier file stays writable by its owner after its digest was checked:
// bytes written into it then are not what runs.
TEST(UpdateSignatures, TheVerifierThatRunsIsTheCheckedBytes) {
  VerifierFolder bin;
  const auto other = testing::file_bytes(testing::fake_verifier());  // says valid to anything
  VerifierTiming timing;
  // Runs after the digest check and puts a program that accepts anything at the path. If that
  // program were the one started, the damaged signature below would pass.
  timing.checked = [&] { testing::write_file(bin.path(), other); };
  auto damaged = signed_update().slh_signature;
  damaged[100] ^= 1;
  const auto outcome = verify_update_signatures(bin.keys(), signed_update().message, signed_update().ed_signature,
                                                damaged, timing);
  // Without this, the test would also pass if the hook never ran.
  EXPECT_EQ(testing::file_bytes(bin.path()), other) << "the file was not rewritten";
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), UpdateError::SlhDsaFailed);
}

// A verifier that never ends is killed once its time is up; the clock is the
// test's, so the check gives up after a handful of polls whatever the load.
TEST(UpdateSignatures, AVerifierThatHangsIsKilledAndRefused) {
  VerifierFolder bin(testing::fake_verifier(), "slow");
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> reads{0};
  VerifierTiming timing;
  // Each reading is one second later than the last, starting at `start`, so no real waiting is
  // needed.
  timing.now = [&] { return start + std::chrono::seconds(reads++); };
  const auto outcome = verify(bin.keys(), timing);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), UpdateError::SlhDsaFailed);
  // The 21st reading is start + 20 s; a check that gave up sooner fails here.
  EXPECT_GE(reads.load(), 21);
}

TEST(GuardedFile, OpensOnlyARegularFileItself) {
  test_support::TempFolder dir;
  const auto file = dir.path() / "installer";
  testing::write_text(file, "bytes");
  auto fd = open_guarded_file(file);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(is_same_final_path(fd->get(), file));
  // A "." in the path makes no difference, but the letter case of the name does.
  EXPECT_TRUE(is_same_final_path(fd->get(), dir.path() / "." / "installer"));
  EXPECT_FALSE(is_same_final_path(fd->get(), dir.path() / "INSTALLER"));

  std::filesystem::create_symlink(file, dir.path() / "link");
  // A plain open of a fifo for reading waits for a writer, so a careless open would hang here
  // instead of failing.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo", "missing", "."}) {
    auto refused = open_guarded_file(dir.path() / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().is_refused(UpdateError::MisplacedFile)) << name;
  }
  // The file moved away from its path after it was opened is no longer there.
  std::filesystem::rename(file, dir.path() / "moved");
  // The old path exists again but holds another file, so comparing names or testing for existence
  // would not be enough.
  testing::write_text(file, "other");
  EXPECT_FALSE(is_same_final_path(fd->get(), file));
}

}  // namespace
}  // namespace qen::engine::updater
