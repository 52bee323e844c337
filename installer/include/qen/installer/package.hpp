// The packaging step: an installer file for one version, made from the
// installer program and the files it is to carry, and the signatures the
// update service publishes beside it.
//
// The installer program's version note is filled in with the version, the
// files are appended as its payload, and the whole is signed: the update
// message over its digest, this build's platform text and the issue time,
// with the release's Ed25519 key and its SLH-DSA-SHA2-128s key (hedged with
// fresh randomness). The signing key file holds both secret keys, one hex
// line each: the Ed25519 seed (32 bytes), then SK.seed, SK.prf, PK.seed and
// PK.root (64 bytes).
//
// Blocking (the SLH-DSA signature takes a few seconds); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "qen/installer/payload.hpp"

namespace qen::installer {

struct SigningKeys {
  Bytes ed25519_seed;            // 32 bytes
  std::array<std::uint8_t, 64> slh_secret{};  // SK.seed, SK.prf, PK.seed, PK.root

  // "ed25519hex,slhdsahex": the release's update key text for these keys.
  std::string public_text() const;
};

// Fresh keys from the operating system's random source.
[[nodiscard]] std::expected<SigningKeys, std::string> make_signing_keys();
[[nodiscard]] std::string signing_key_file_text(const SigningKeys& keys);
[[nodiscard]] std::expected<SigningKeys, std::string> parse_signing_key_file(std::string_view text);

// What the update service publishes for an installer: the manifest's members
// that the signatures cover, and the signatures.
struct PublishedSignature {
  std::string version_name;
  std::uint32_t version_code = 0;
  std::string platform;
  std::uint64_t issued = 0;
  std::uint64_t size = 0;
  std::string sha256_hex;
  std::string signature_hex;
  std::string signature_pq_hex;
};
[[nodiscard]] std::string published_signature_json(const PublishedSignature& s);
[[nodiscard]] std::expected<PublishedSignature, std::string> parse_published_signature(std::string_view text);

// The installer program with its version note set to this version and the
// files appended.
[[nodiscard]] std::expected<Bytes, std::string> make_installer(ByteView program, std::string_view version_name,
                                                               std::span<const PayloadFile> files);

[[nodiscard]] std::expected<PublishedSignature, std::string> sign_installer(ByteView installer,
                                                                            std::string_view version_name,
                                                                            std::uint64_t issued,
                                                                            const SigningKeys& keys);

// One file of a folder to carry, under `name`; its mode from its owner's
// execute bit.
[[nodiscard]] std::expected<PayloadFile, std::string> payload_file_from(const std::filesystem::path& source,
                                                                        std::string name);

}  // namespace qen::installer
