/*
 * Builds an installer and signs it. make_installer writes the version into the program's ELF note
 * and appends the payload; sign_installer then hashes the finished bytes and signs one message
 * with both an Ed25519 and an SLH-DSA key. Signing has to come last, as a byte changed afterwards
 * no longer fits the digest. The rest makes the keys and turns keys and signatures into text and
 * back, with the reading side checking sizes before it copies.
 */
#include "qen/installer/package.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/random.hpp"
#include "qen/engine/updater/installer_version.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/engine/updater/plan.hpp"
#include "signer.hpp"

namespace qen::installer {

constexpr auto json_record(std::type_identity<PublishedSignature>) {
  using namespace corvane::json;
  using P = PublishedSignature;
  // Each field is marked required, and the names are the published format, so renaming one here
  // breaks the reading of signatures already published.
  return record(field("version_name", &P::version_name, required), field("version_code", &P::version_code, required),
                field("platform", &P::platform, required), field("issued", &P::issued, required),
                field("size", &P::size, required), field("sha256_hex", &P::sha256_hex, required),
                field("signature_hex", &P::signature_hex, required),
                field("signature_pq_hex", &P::signature_pq_hex, required));
}

namespace {

namespace updater = engine::updater;
namespace slh = update_verify::testing;

constexpr std::size_t kEd25519SeedBytes = 32;
// Four parts of 16 bytes: sk_seed, sk_prf, pk_seed and pk_root, in the order make_signing_keys
// writes them.
constexpr std::size_t kSlhSecretBytes = 64;
constexpr std::size_t kSlhNodeBytes = 16;

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  if (auto filled = corvane::os_random().fill(out); !filled) {
    return std::unexpected("the random source failed: " + filled.error());
  }
  return {};
}

// For " ab\r\n" the first kept character is at 1 and the last at 2, which gives a length of 2.
// Text of nothing but space gives an empty view. The result points into `s`, which must outlive
// it.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

slh::SecretKey slh_key(const SigningKeys& keys) { return slh::secret_key_from_bytes(keys.slh_secret); }

}  // namespace

// Both public keys in hex, Ed25519 first, with a comma between. The text is empty when the Ed25519
// key cannot be derived, so callers have to check for that.
std::string SigningKeys::public_text() const {
  const auto ed = corvane::ed25519_public_of(ed25519_seed);
  if (!ed) return {};
  return corvane::to_hex_lower(*ed) + "," + corvane::to_hex_lower(slh_key(*this).public_key());
}

std::expected<SigningKeys, std::string> make_signing_keys() {
  SigningKeys keys;
  keys.ed25519_seed.resize(kEd25519SeedBytes);
  if (auto ok = fill_random(keys.ed25519_seed); !ok) return std::unexpected(ok.error());
  // Only these three parts are random; keygen computes the fourth, pk_root, from them.
  slh::Node sk_seed{}, sk_prf{}, pk_seed{};
  for (auto* node : {&sk_seed, &sk_prf, &pk_seed}) {
    if (auto ok = fill_random(*node); !ok) return std::unexpected(ok.error());
  }
  const auto sk = slh::keygen(sk_seed, sk_prf, pk_seed);
  auto at = keys.slh_secret.begin();
  // Each copy starts where the last one ended, at offsets 0, 16, 32 and 48. slh_key rebuilds the
  // key from these bytes, so the order is part of the key file's format.
  for (const auto* node : {&sk.sk_seed, &sk.sk_prf, &sk.pk_seed, &sk.pk_root}) at = std::copy(node->begin(), node->end(), at);
  return keys;
}

// Two lines of hex, the Ed25519 seed and then the SLH-DSA secret, both secret and unencrypted.
// parse_signing_key_file relies on this order.
std::string signing_key_file_text(const SigningKeys& keys) {
  return corvane::to_hex_lower(keys.ed25519_seed) + "\n" + corvane::to_hex_lower(keys.slh_secret) + "\n";
}

// The text is split at the first newline, and trimming takes care of "\r\n" line ends and of the
// last newline. Text without a newline has no second key and is refused.
std::expected<SigningKeys, std::string> parse_signing_key_file(std::string_view text) {
  const std::size_t line_end = text.find('\n');
  const auto ed = corvane::from_hex(trimmed(text.substr(0, line_end)));
  const auto slh_bytes =
      line_end == std::string_view::npos ? std::nullopt : corvane::from_hex(trimmed(text.substr(line_end + 1)));
  // The exact sizes matter, because the copy below writes into slh_secret without resizing it.
  if (!ed || ed->size() != kEd25519SeedBytes || !slh_bytes || slh_bytes->size() != kSlhSecretBytes) {
    return std::unexpected("the signing key file holds no Ed25519 seed and SLH-DSA secret key");
  }
  SigningKeys keys;
  keys.ed25519_seed = std::move(*ed);
  std::copy(slh_bytes->begin(), slh_bytes->end(), keys.slh_secret.begin());
  return keys;
}

// A failed write gives an empty string and no error text.
std::string published_signature_json(const PublishedSignature& s) {
  auto out = corvane::json::write(s);
  if (!out) return {};
  return std::string(reinterpret_cast<const char*>(out->data()), out->size());
}

std::expected<PublishedSignature, std::string> parse_published_signature(std::string_view text) {
  auto read = corvane::json::read<PublishedSignature>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::expected<Bytes, std::string> make_installer(ByteView program, std::string_view version_name,
                                                 std::span<const PayloadFile> files) {
  const auto words = updater::version_words(version_name);
  if (!words) return std::unexpected("the version " + std::string(version_name) + " is not major.minor.patch");
  const auto note = updater::find_elf_version_note(program);
  if (!note) return std::unexpected("the installer program has no version note to fill in");
  // Stamping overwrites bytes in a copy and leaves its length alone, so the note's offset stays
  // valid and the payload still begins where the program ends.
  Bytes stamped(program.begin(), program.end());
  for (std::size_t w = 0; w < words->size(); ++w) {
    // Each version word takes four bytes, lowest first: a word of 3 is written as 03 00 00 00, and
    // word 1 starts four bytes after word 0.
    for (int b = 0; b < 4; ++b) stamped[note->words_offset + 4 * w + b] = static_cast<std::uint8_t>((*words)[w] >> (8 * b));
  }
  auto installer = append_payload(stamped, files);
  if (!installer) return installer;
  // The limit applies to the whole installer, program and payload together.
  if (installer->size() > updater::kMaxInstallerBytes) return std::unexpected("the installer is larger than 64 MiB");
  return installer;
}

std::expected<PublishedSignature, std::string> sign_installer(ByteView installer, std::string_view version_name,
                                                              std::uint64_t issued, const SigningKeys& keys) {
  PublishedSignature s;
  s.version_name = std::string(version_name);
  const auto code = updater::parse_version_code(version_name);
  if (!code) return std::unexpected("the version " + s.version_name + " is not major.minor.patch");
  s.version_code = *code;
  s.platform = std::string(updater::kUpdatePlatform);
  s.issued = issued;
  s.size = installer.size();
  const auto digest = corvane::sha256_digest(installer);
  s.sha256_hex = corvane::to_hex_lower(digest);
  // The message binds the digest to version, platform and issue time, so a signature does not
  // carry over to the same bytes under another version name. Both algorithms sign this one
  // message.
  const auto message = updater::build_update_message(digest, s.version_code, s.version_name, s.platform, issued);
  if (!message) return std::unexpected("no update message for this version and issue time");
  auto ed = corvane::ed25519_sign(*message, corvane::SecretBytes(keys.ed25519_seed));
  if (!ed) return std::unexpected("the Ed25519 signature failed");
  s.signature_hex = corvane::to_hex_lower(*ed);
  // The verifier checks the pure form with an empty context: 00 00 first.
  Bytes m(2 + message->size(), 0);
  std::copy(message->begin(), message->end(), m.begin() + 2);
  // Drawn anew for each signature. A failing random source stops the signing, so the zeros set
  // here are never used.
  slh::Node hedge{};
  if (auto ok = fill_random(hedge); !ok) return std::unexpected(ok.error());
  const auto pq = slh::sign_internal(m, slh_key(keys), hedge);
  s.signature_pq_hex = corvane::to_hex_lower(pq);
  return s;
}

// stat follows links, so a link to a plain file is carried as that file's contents. The mode is
// reduced to the two that append_payload accepts, by the owner's execute bit alone: 0700 becomes
// 0755 and 0600 becomes 0644.
std::expected<PayloadFile, std::string> payload_file_from(const std::filesystem::path& source, std::string name) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("cannot carry " + source.string() + ": not a file");
  }
  std::ifstream in(source, std::ios::binary);
  PayloadFile file{std::move(name), (st.st_mode & S_IXUSR) != 0 ? 0755u : 0644u,
                   Bytes(std::istreambuf_iterator<char>(in), {})};
  // A file that could not be opened leaves the stream neither good nor at its end.
  if (!in.good() && !in.eof()) return std::unexpected("cannot read " + source.string());
  return file;
}

}  // namespace qen::installer
