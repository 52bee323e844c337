#include "qen/proto/envelope.hpp"

#include <algorithm>

#include "envelope_seal.hpp"
#include "inner_wire.hpp"

namespace qen::proto {

using corvane::SecretBytes;

std::expected<Bytes, ProtoError> seal_envelope_v3(const InnerMessage& message, ByteView recipient_key_block,
                                                  const PeerBundleKeys& recipient_bundle, std::uint64_t now_ms) {
  const std::optional<VerifiedBundle> bundle = check_peer_bundle(recipient_bundle, recipient_key_block, now_ms);
  if (!bundle) return std::unexpected(ProtoError::UnusableKey);
  if (recipient_key_block.size() != corvane::kKeyBlockBytes) return std::unexpected(ProtoError::WrongLength);

  auto size = detail::inner_message_size(message);
  if (!size) return std::unexpected(size.error());
  const std::size_t length = *size;
  const EnvelopeBucket bucket =
      envelope_bucket_size(std::max(length, detail::kEnvelopeV3MinMessage) + detail::kEnvelopeV3Overhead + 4);
  if (!bucket.usable) return std::unexpected(ProtoError::TooLarge);

  // The encoding is plaintext too: it is written only into the wiped buffer.
  SecretBytes padded(bucket.size - detail::kEnvelopeV3Overhead);
  for (int i = 0; i < 4; ++i) padded[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  detail::write_inner_message(message, padded.span().subspan(4, length));
  return detail::seal_v3_padded(*bundle, recipient_key_block.subspan<32, 32>(), padded);
}

std::expected<OpenedEnvelope, ProtoError> open_envelope_v3(ByteView own_exchange_secret, ByteView own_exchange_public,
                                                           std::span<const ByteView> prekey_secrets,
                                                           ByteView envelope, KeptPrekeys* kept) {
  auto opened = detail::open_v3_padded(own_exchange_secret, own_exchange_public, prekey_secrets, envelope, kept);
  if (!opened) return std::unexpected(opened.error());
  if (opened->no_prekey) return OpenedEnvelope{InnerMessage{}, true};
  auto bytes = detail::unpad_message(opened->plaintext.view());
  if (!bytes) return std::unexpected(bytes.error());
  auto message = parse_inner_message(*bytes);
  if (!message) return std::unexpected(message.error());
  return OpenedEnvelope{std::move(*message), false};
}

std::expected<InnerMessage, ProtoError> open_envelope_v2(ByteView own_exchange_secret, ByteView own_exchange_public,
                                                         ByteView envelope) {
  auto plaintext = detail::open_v2_padded(own_exchange_secret, own_exchange_public, envelope);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto bytes = detail::unpad_message(plaintext->view());
  if (!bytes) return std::unexpected(bytes.error());
  return parse_inner_message(*bytes);
}

}  // namespace qen::proto
