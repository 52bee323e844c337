/*
 * Turns the server's answer to a version check into a verdict: nothing published, already up to
 * date, a refusal with its reason, or a plan for the download. The answer is parsed as JSON, its
 * members are checked against each other and against the running build, and a message rebuilt from
 * them is then checked against both signatures. A plan is returned after all of that has passed.
 * The bodies of the two requests, version check and piece fetch, are written here as well.
 */
#include "qen/engine/updater/manifest.hpp"

#include "corvane/json/record.hpp"
#include "qen/engine/updater/message.hpp"

namespace qen::engine::updater {

constexpr auto json_record(std::type_identity<UpdateManifest>) {
  using namespace corvane::json;
  using M = UpdateManifest;
  return record(field("error", &M::error), field("version_code", &M::version_code),
                field("version_name", &M::version_name), field("size", &M::size), field("apk_size", &M::apk_size),
                field("chunk_size", &M::chunk_size), field("chunk_count", &M::chunk_count),
                field("chunk_hashes", &M::chunk_hashes), field("sha256_hex", &M::sha256_hex),
                field("signature_hex", &M::signature_hex), field("signature_pq_hex", &M::signature_pq_hex),
                field("platform", &M::platform), field("issued", &M::issued));
}

namespace {

// The request bodies, members in alphabetical order.
struct VersionCheckRequest {
  std::string platform;
  std::string type = "VERSION_CHECK";
};
struct ChunkFetchRequest {
  std::uint64_t chunk_index = 0;
  std::string platform;
  std::string type = "CHUNK_FETCH";
  std::uint32_t version_code = 0;
};

constexpr auto json_record(std::type_identity<VersionCheckRequest>) {
  using namespace corvane::json;
  return record(field("platform", &VersionCheckRequest::platform), field("type", &VersionCheckRequest::type));
}
constexpr auto json_record(std::type_identity<ChunkFetchRequest>) {
  using namespace corvane::json;
  using R = ChunkFetchRequest;
  return record(field("chunk_index", &R::chunk_index), field("platform", &R::platform), field("type", &R::type),
                field("version_code", &R::version_code));
}

constexpr std::string_view kNoUpdateAvailable = "no update available";
// Two hex digits for each byte of a 64-byte signature.
constexpr std::size_t kSignatureHexChars = 128;
constexpr std::size_t kSlhSignatureHexChars = 2 * kSlhSignatureBytes;

template <class T>
corvane::Bytes request_bytes(const T& request) {
  // Only fixed texts and numbers: writing cannot fail.
  auto out = corvane::json::write(request);
  if (!out) return {};
  return corvane::Bytes(out->view().begin(), out->view().end());
}

// Checks the length as well as the digits, so the decoded size is known: 128 characters give 64
// bytes.
bool is_hex_text(const std::optional<std::string>& text, std::size_t chars) {
  return text && text->size() == chars && corvane::from_hex(*text).has_value();
}

std::expected<ManifestVerdict, UpdateError> refuse(UpdateError e) { return std::unexpected(e); }

}  // namespace

std::optional<UpdateManifest> parse_update_manifest(corvane::ByteView answer) {
  auto m = corvane::json::read<UpdateManifest>(answer);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The order of the checks decides which error is reported. The two verdicts without a plan return
// early, before the signatures are looked at, so a plan is the one result that stands for verified
// signatures.
std::expected<ManifestVerdict, UpdateError> verify_update_manifest(corvane::ByteView answer,
                                                                   const std::optional<UpdateKeys>& keys,
                                                                   const UpdateContext& context,
                                                                   const VerifierTiming& timing) {
  using E = UpdateError;
  if (!keys) return refuse(E::NoKeys);
  const auto parsed = parse_update_manifest(answer);
  if (!parsed) return refuse(E::UnexpectedAnswer);
  const UpdateManifest& m = *parsed;
  if (m.error) {
    if (*m.error == kNoUpdateAvailable) return NonePublished{};
    return refuse(E::UnexpectedAnswer);
  }
  if (!m.platform || *m.platform != context.platform) return refuse(E::OtherPlatform);
  if (!m.version_name || !m.version_code) return refuse(E::UnexpectedAnswer);
  // A name that does not parse gives an empty optional, which is unequal to any code, so it also
  // ends here. "1.2.3" must come with the code 1002003.
  if (parse_version_code(*m.version_name) != *m.version_code) return refuse(E::VersionMismatch);
  // An equal code counts as up to date too, so neither the same version nor an older one leads to
  // a plan.
  if (context.running_code >= *m.version_code) return UpToDate{};
  if (!m.issued || *m.issued == 0) return refuse(E::UnexpectedAnswer);
  if (*m.issued < context.build_issued) return refuse(E::IssuedBeforeBuild);

  // Either size member may be missing, but not both, and when both are given they must agree.
  if (m.apk_size && m.size && *m.apk_size != *m.size) return refuse(E::PiecesDoNotFit);
  if (!m.apk_size && !m.size) return refuse(E::UnexpectedAnswer);
  const std::uint64_t total = m.apk_size ? *m.apk_size : *m.size;
  // A size of 0 is reported as TooLarge as well.
  if (total < 1 || total > kMaxInstallerBytes) return refuse(E::TooLarge);
  if (!m.chunk_size) return refuse(E::UnexpectedAnswer);
  if (*m.chunk_size < 1 || *m.chunk_size > kMaxPieceBytes) return refuse(E::PiecesDoNotFit);
  // Rounds up, so that a shorter last piece is counted: 10 bytes in pieces of 4 give (10 + 3) / 4
  // = 3. The check above keeps the divisor from being 0.
  const std::uint64_t pieces = (total + *m.chunk_size - 1) / *m.chunk_size;
  if (!m.chunk_hashes) return refuse(E::UnexpectedAnswer);
  // The stated count and the length of the hash list must both equal the computed count, so each
  // piece has exactly one digest.
  if (pieces > kMaxPieces || !m.chunk_count || *m.chunk_count != pieces || m.chunk_hashes->size() != pieces) {
    return refuse(E::PiecesDoNotFit);
  }
  auto piece_digests = parse_hash_list(*m.chunk_hashes);
  if (!piece_digests) return refuse(E::UnexpectedAnswer);
  const auto installer_digest = m.sha256_hex ? parse_hex32(*m.sha256_hex) : std::nullopt;
  if (!installer_digest) return refuse(E::UnexpectedAnswer);
  if (!is_hex_text(m.signature_hex, kSignatureHexChars)) return refuse(E::Ed25519Failed);
  if (!is_hex_text(m.signature_pq_hex, kSlhSignatureHexChars)) return refuse(E::SlhDsaFailed);
  // The signed message holds the installer digest, version code and name, platform and issue time.
  // The sizes and piece hashes are not part of it.
  const auto message =
      build_update_message(*installer_digest, *m.version_code, *m.version_name, *m.platform, *m.issued);
  if (!message) return refuse(E::UnexpectedAnswer);

  UpdatePlan plan;
  plan.version_name = *m.version_name;
  plan.version_code = *m.version_code;
  plan.total_size = total;
  plan.piece_size = *m.chunk_size;
  plan.piece_count = pieces;
  plan.piece_digests = std::move(*piece_digests);
  plan.installer_digest = *installer_digest;
  // Neither dereference can meet an empty value: is_hex_text has already accepted 128 hex
  // characters, which decode to the 64 bytes signature_from_hex asks for.
  plan.signature = *signature_from_hex(*corvane::from_hex(*m.signature_hex));
  plan.slh_signature = *corvane::from_hex(*m.signature_pq_hex);
  plan.issued = *m.issued;
  // The plan is filled in before this check but handed out only after it passes.
  if (auto ok = verify_update_signatures(*keys, *message, plan.signature, plan.slh_signature, timing); !ok) {
    return refuse(ok.error());
  }
  return plan;
}

corvane::Bytes version_check_request(std::string_view platform) {
  return request_bytes(VersionCheckRequest{std::string(platform)});
}

corvane::Bytes chunk_fetch_request(std::uint64_t index, std::string_view platform, std::uint32_t version_code) {
  return request_bytes(ChunkFetchRequest{index, std::string(platform), "CHUNK_FETCH", version_code});
}

}  // namespace qen::engine::updater
