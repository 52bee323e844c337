// Session starts: the signed hybrid key exchange (X25519 and ML-KEM-768) that
// opens or renews a pairwise session epoch, in its two generations. A QNS3
// start is the 2442-byte body; a QNS4 start, made only as a fresh start to a
// contact's verified prekey bundle, is the body followed by its ML-DSA-65
// signature. The Ed25519 signature always travels beside the start, and the
// kept start (body, Ed25519 signature, ML-DSA-65 signature) sits in the
// session state so the same start can be sent again.
//
// Here are the byte format, the key derivation both sides run over it, the
// building of a start, the check of a received one with the decision whether
// to take it, and the small keyed helpers of the session code (call binding,
// type-length-value items). `SessionStartChecker` is the checker that the
// blob operations of session_step.hpp are given.
//
// Pure; any thread. The caller serialises changes of one contact's state.
// Every secret (X25519 secrets, ML-KEM seeds, shared secrets, key material)
// lives in wiping containers and is wiped before a call returns; parsers never
// read past their input.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/identity.hpp"
#include "corvane/random.hpp"
#include "corvane/secret.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_state.hpp"
#include "qen/proto/session_step.hpp"

namespace qen::proto {

inline constexpr std::size_t kStartBodyBytes = 2442;
inline constexpr std::size_t kQns4WireBytes = kStartBodyBytes + corvane::kMlDsa65SignatureBytes;  // 5751
inline constexpr std::size_t kStartSignatureBytes = 64;
inline constexpr std::uint8_t kStartFresh = 1;
inline constexpr std::uint8_t kStartRekey = 2;
// A start older than 30 days, or more than a day ahead of our clock, is refused.
inline constexpr std::uint64_t kStartMaxAgeMs = 2'592'000'000;
inline constexpr std::uint64_t kStartMaxAheadMs = 86'400'000;
// A start taker keeps the replaced session this long for late messages.
inline constexpr std::uint64_t kTakenPrevLifeMs = 600'000;

inline constexpr std::string_view kStartLabelV3 = "qen-session-v3|";
inline constexpr std::string_view kStartLabelV4 = "qen-session-v4|";
inline constexpr std::string_view kStartDsaContext = "qen-session-v4";

enum class StartVersion : std::uint8_t { Qns3 = 3, Qns4 = 4 };

using PrevSessionTag = std::array<std::uint8_t, 16>;

// A start body, field by field (all integers big-endian on the wire).
struct ParsedStart {
  StartVersion version = StartVersion::Qns3;
  std::uint8_t kind = kStartFresh;
  std::uint8_t flag = 0;  // 1 asks the receiver to reseal its waiting messages
  std::uint32_t epoch = 0;
  std::uint64_t ms = 0;
  corvane::PublicKey32 sender_key{};
  corvane::PublicKey32 recipient_key{};
  corvane::PublicKey32 ephemeral_key{};
  PrekeyId key_id{};
  Bytes ciphertext;  // 1088
  corvane::PublicKey32 next_x25519{};
  Bytes next_mlkem;  // 1184
  PrevSessionTag prev_tag{};
};

// WrongLength when the ciphertext is not 1088 bytes or the next ML-KEM key not 1184.
std::expected<Bytes, ProtoError> encode_session_start(const ParsedStart& start, StartVersion version);
// WrongLength unless 2442 bytes; BadFormat for another magic, a kind other than
// 1 or 2, a flag above 1, an epoch outside 1..kMaxSessionEpoch, or a fresh
// start with a previous-session tag that is not all zero.
std::expected<ParsedStart, ProtoError> parse_session_start(ByteView body, StartVersion expected);

// The three parts of a kept start; `dsa_signature` is empty for QNS3.
struct KeptStartParts {
  StartVersion version = StartVersion::Qns3;
  ByteView body;
  ByteView signature;
  ByteView dsa_signature;
};
// 2506 bytes: QNS3; 5815 bytes beginning with "QNS4": QNS4; else WrongLength.
std::expected<KeptStartParts, ProtoError> split_kept_start(ByteView kept);

// The tag a rekey carries of the session it replaces, from that session's root key.
std::expected<PrevSessionTag, ProtoError> previous_session_tag(corvane::Key32View root_key);

// The older session fields of the conversation record that a first start
// falls back on. The views borrow from the conversation for the call.
struct ConversationSessionInputs {
  ByteView root_key;
  ByteView receiving_chain;
  std::uint32_t epoch = 0;
  std::uint32_t recv_counter = 0;
  bool epoch_mine = false;
};

// What the step builder asks for. A fresh start with a bundle is QNS4; every
// other start, every rekey included, is QNS3.
struct StartPlan {
  std::uint8_t kind = kStartFresh;
  bool reseal = false;  // the start's flag
  const VerifiedBundle* bundle = nullptr;
};

struct BuiltStart {
  SessionState state;  // the new state, holding the kept start
  Bytes start;         // as it travels: the body, then for QNS4 its ML-DSA-65 signature
  corvane::Signature64 signature{};
  std::uint32_t epoch = 0;
};

// `peer_block` is the contact's 1248-byte key block; `state` may be null.
// Codes: RandomFailed, Exhausted for an epoch that cannot go further,
// NoSession for a rekey without a current session and the contact's next
// keys, UnusableKey for keys that do not unlock or a bundle signed by another
// key, WrongLength for a stored key of the wrong size.
std::expected<BuiltStart, ProtoError> build_session_start(corvane::RandomSource& random, const Identity& own,
                                                          ByteView peer_block, const SessionState* state,
                                                          const ConversationSessionInputs& conversation,
                                                          const StartPlan& plan, std::uint64_t now_ms);

// ---- a received start ---------------------------------------------------------

enum class StartOutcome : std::uint8_t {
  Taken = 0,             // the start opened a new session
  MineOwed = 1,          // not taken: a new start of ours is owed
  MineAgain = 2,         // not taken: our own open start goes again (we win the tie)
  WaitsForPqKey = 3,     // a QNS4 start while the contact's ML-DSA-65 key is unknown
  DowngradeRefused = 4,  // a fresh QNS3 start although both sides have the full capability set
  Rejected = 5,
};

// In this order; the logs print the names.
enum class StartRefusal : std::uint8_t {
  BadFrame = 0,
  WrongSender,
  WrongRecipient,
  BadSignature,
  TooOld,
  TooFarAhead,
  Replay,
  WrongKid,
  BadKey,
  Stale,
  StartDowngrade,
};

std::string_view start_outcome_name(StartOutcome outcome) noexcept;
std::string_view start_refusal_name(StartRefusal reason) noexcept;

// What a QNS4 start is checked with: the contact's ML-DSA-65 public key
// (empty when not known yet), our prekey secrets, and whether both sides have
// every bit of kCapsFullSessions.
struct V4Context {
  ByteView dsa_public;
  std::span<const ParsedPrekeySecret> prekeys;
  bool full_caps = false;
};

struct StartCheck {
  StartOutcome outcome = StartOutcome::Rejected;
  std::optional<StartRefusal> reason;  // with Rejected and DowngradeRefused
  std::optional<SessionState> state;   // none leaves the stored state as it is
};

// Without a v4 context every start is read as QNS3.
StartCheck verify_session_start(const Identity& own, ByteView peer_block, const SessionState* state,
                                const ConversationSessionInputs& conversation, ByteView start, ByteView signature,
                                const V4Context* v4, std::uint64_t now_ms);

// Takes a start that passed the checks: `body` is its 2442 bytes, `prekey` our
// prekey it names (QNS4 only), `peer_dsa_public` the contact's ML-DSA-65 key
// (QNS4 only).
std::expected<SessionState, StartRefusal> take_session_start(const Identity& own, ByteView peer_block,
                                                             const ParsedStart& start, ByteView body,
                                                             const SessionState& state,
                                                             const ConversationSessionInputs& conversation,
                                                             const ParsedPrekeySecret* prekey,
                                                             ByteView peer_dsa_public, std::uint64_t now_ms);

// The checker the blob operations are given; it carries the conversation's
// older session fields for the call.
class SessionStartChecker final : public SessionStartVerifier {
 public:
  explicit SessionStartChecker(const ConversationSessionInputs& conversation) : conversation_(conversation) {}
  StartVerdict verify_session_start(const Identity& identity, ByteView contact_block, const SessionState* state,
                                    ByteView start, ByteView signature, const PeerBundleKeys& keys,
                                    std::span<const ParsedPrekeySecret> prekey_secrets, bool full_caps,
                                    std::uint64_t now_ms) override;

 private:
  ConversationSessionInputs conversation_;
};

// `accept_session_start` with the real checker.
std::expected<AcceptedStart, ProtoError> accept_session_start(const Identity& identity, ByteView contact_block,
                                                              ByteView session_blob, ByteView start,
                                                              ByteView signature,
                                                              const ContactProtocolInputs& contact,
                                                              const ConversationSessionInputs& conversation,
                                                              std::span<const ByteView> prekey_secrets,
                                                              std::uint64_t now_ms);

// ---- keyed helpers ------------------------------------------------------------

// The key that binds a call's frames to the session of `epoch`: the current
// session, or the previous one while it is kept. NoSession for an empty blob
// or another epoch; WrongLength unless both keys are 32 bytes and the call id
// 1..255 bytes; UnusableKey for equal keys or a value that is not 32 bytes.
std::expected<SecretArray<32>, ProtoError> derive_call_binding(ByteView session_blob, std::uint32_t epoch,
                                                               std::uint64_t now_ms, ByteView call_id,
                                                               ByteView caller_key, ByteView callee_key,
                                                               ByteView value);

// type (1) | length (u16 big-endian) | value; TooLarge when the item would
// reach 65,536 bytes.
std::expected<Bytes, ProtoError> encode_tlv(std::uint8_t type, ByteView value);

}  // namespace qen::proto
