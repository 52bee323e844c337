// Sealed envelopes: what travels through the mailbox server. An inner message
// is padded to a size bucket and encrypted to the recipient, so the server
// sees neither sender nor content and only a coarse size.
//
// Format 3 (first bytes E2 03) is sealed to one of the recipient's published
// prekeys with two X25519 agreements and one ML-KEM-768 encapsulation; every
// outgoing envelope is format 3. Format 2 (E2 02), sealed to the identity
// X25519 key alone, comes only from older senders and is only opened here.
// Every refusal is a `ProtoError`; an envelope is at most 1 MiB and exactly one
// bucket long.
//
// Pure; any thread. Keys, shared secrets and the padded plaintext are wiped
// before a call returns, on success and on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/secret.hpp"
#include "qen/proto/inner.hpp"
#include "qen/proto/prekey.hpp"

namespace qen::proto {

inline constexpr std::size_t kEnvelopeMaxSize = 1'048'576;

struct EnvelopeBucket {
  std::size_t size = 0;  // the padded total size
  bool usable = false;   // at most kEnvelopeMaxSize
};

// The bucket an envelope of unpadded size `n` is padded to: 512, 1024, 2048,
// 4096 or 8192 bytes, then steps of 4096 up to 64 KiB and of 64 KiB above.
EnvelopeBucket envelope_bucket_size(std::size_t n) noexcept;

// HKDF-SHA256 with salt "qen-envelope-v3" over dh1 ‖ dh2 ‖ ss, with the prekey
// id, the ephemeral key, the recipient's identity X25519 key and the digest
// of the ML-KEM ciphertext as info.
std::expected<corvane::SecretArray<32>, ProtoError> derive_envelope_v3_key(
    corvane::Key32View dh1, corvane::Key32View dh2, corvane::Key32View ss, const PrekeyId& prekey_id,
    corvane::Key32View ephemeral_public, corvane::Key32View recipient_exchange, corvane::Key32View ciphertext_hash);

// Seals `message` to the recipient's stored bundle, which must verify against
// its key block and pinned ML-DSA key (else UnusableKey). An encoded message
// too large for the largest bucket is TooLarge; a failed draw RandomFailed.
std::expected<Bytes, ProtoError> seal_envelope_v3(const InnerMessage& message, ByteView recipient_key_block,
                                                  const PeerBundleKeys& recipient_bundle, std::uint64_t now_ms);

struct OpenedEnvelope {
  InnerMessage message;    // empty when no_prekey is set
  bool no_prekey = false;  // no stored prekey has the envelope's id: not an error
};

// The prekeys a receiver opens envelopes with, each read once: a record's
// parsed secret and expanded ML-KEM key are kept while the record is among the
// ones handed in, so that opening an envelope costs one decapsulation and no
// key generation. Each call is handed the records the identity keeps now;
// what is kept of any other record is dropped and wiped in that call. Kept
// keys live in wiped memory and go with this object at the latest.
//
// Concurrency: safe from any thread; the kept keys are read, never changed,
// while an envelope is opened with them.
class KeptPrekeys {
 public:
  KeptPrekeys() = default;
  KeptPrekeys(const KeptPrekeys&) = delete;
  KeptPrekeys& operator=(const KeptPrekeys&) = delete;

  // The first record, in stored order, that parses and carries `id`, read now
  // or kept from an earlier call; none when no record does.
  std::shared_ptr<const OpeningPrekey> find(std::span<const ByteView> records, const PrekeyId& id);
  // Drops what is kept of every record not among `records`.
  void keep_only(std::span<const ByteView> records);
  std::size_t size() const;

 private:
  struct Kept {
    corvane::SecretBytes record;
    std::shared_ptr<const OpeningPrekey> prekey;
  };
  void drop_others(std::span<const ByteView> records);

  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
};

// Opens a format-3 envelope with the stored prekey secrets (records that do not
// parse are skipped; of several with the envelope's id only the first is tried)
// and this identity's X25519 key pair. With `kept`, the prekey's keys come
// from there (and are kept there), else the record is read for this call.
std::expected<OpenedEnvelope, ProtoError> open_envelope_v3(ByteView own_exchange_secret, ByteView own_exchange_public,
                                                           std::span<const ByteView> prekey_secrets, ByteView envelope,
                                                           KeptPrekeys* kept = nullptr);

std::expected<InnerMessage, ProtoError> open_envelope_v2(ByteView own_exchange_secret, ByteView own_exchange_public,
                                                         ByteView envelope);

}  // namespace qen::proto
