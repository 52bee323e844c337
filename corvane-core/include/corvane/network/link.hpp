// The post-quantum link to the program's own server, as pure byte work.
//
// Every stream to the server on a service port carries, first, one handshake
// message each way (a Noise-style NK pattern: the client knows the server's
// static ML-KEM-768 key in advance from a pin built into the release; X25519
// and a second ML-KEM-768 exchange on ephemeral keys give forward secrecy),
// then AES-256-GCM records. This header holds the parts that need no I/O:
// the link pins and their text form, the choice between two pins, the two
// handshake roles (`LinkInitiator` for the program, `link_respond` for a
// server such as the test double) and the record sealer and opener. The
// stream wrapping on top is in link_stream.hpp.
//
// Errors are `IoError`s: a fault the peer caused is InvalidData (or
// UnexpectedEof), which the stream layer counts as a refusal of the link.
//
// Pure, except `PinChoice`, which is safe from any thread. The other objects
// belong to one owner at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/aes_gcm.hpp"
#include "corvane/crypto.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/network/io_error.hpp"
#include "corvane/random.hpp"
#include "corvane/secret.hpp"

namespace corvane::network {

inline constexpr std::string_view kLinkProtocolName = "Qen_NKhybrid_MLKEM768+25519_AESGCM_SHA256";
inline constexpr std::string_view kLinkPrologueLabel = "qen-pq-link-v1|";
inline constexpr std::array<std::uint8_t, 4> kLinkTag = {0xD7, 'Q', 'N', 0x01};
inline constexpr std::array<std::uint16_t, 7> kLinkPorts = {9152, 9157, 9158, 9160, 9162, 9163, 9168};

inline constexpr std::size_t kLinkKeyIdBytes = 8;
inline constexpr std::size_t kLinkMessage1Bytes = 2332;
inline constexpr std::size_t kLinkMessage2Bytes = 1136;

inline constexpr std::size_t kRecordMaxPlaintext = 16384;
inline constexpr std::size_t kRecordMinSealed = 17;      // one byte and the tag
inline constexpr std::size_t kRecordMaxSealed = 16400;   // a full record and the tag
inline constexpr std::size_t kRecordMaxBytes = 16402;    // with the two length bytes

bool is_link_port(std::uint16_t port) noexcept;

using LinkKeyId = std::array<std::uint8_t, kLinkKeyIdBytes>;

// One pinned server key: the key id is the first 8 bytes of SHA-256(ek).
struct LinkPin {
  LinkKeyId key_id{};
  MlkemPublicKey ek{};
  bool operator==(const LinkPin&) const = default;
};

LinkKeyId link_key_id_of(ByteView ek) noexcept;

// The pins of a release text: one or two "key_id:ek" entries joined by ",",
// white space anywhere ignored. The error is the sentence to show.
std::expected<std::vector<LinkPin>, std::string> parse_link_pin_list(std::string_view text);
// "key_id:ek" per pin in lower-case hex, joined by ",".
std::string format_link_pins(std::span<const LinkPin> pins);

// A host brought to the form the target is kept in: ASCII lower case, nothing
// from the first ":" on, no trailing ".onion".
std::string link_target_form(std::string_view host);

// ---- outcome and error ------------------------------------------------------

enum class LinkOutcome : std::uint8_t { Connected = 0, Refused = 1, TimedOut = 2, NetworkError = 3 };

std::string_view link_outcome_name(LinkOutcome outcome) noexcept;
// Invalid data and an unexpected end mean the server refused the link; any
// other stream failure is a network error.
LinkOutcome link_outcome_of(const IoError& error) noexcept;

// The failure of the link on one stream.
struct LinkError {
  LinkOutcome outcome = LinkOutcome::NetworkError;
  std::string detail;

  static LinkError from_io(const IoError& error) { return {link_outcome_of(error), error.text}; }
  // "pq-link: Can't reach the Qen server securely (<outcome>: <detail>)"
  std::string text() const;
  bool operator==(const LinkError&) const = default;
};

// ---- pin choice -------------------------------------------------------------

// Identity of one Tor client instance (a replaced client is a new identity).
using TorClientId = std::uint64_t;

// Refusing clients a pin choice remembers: enough for the switch to the other pin.
inline constexpr std::size_t kRefusingClientsKept = 3;

// Which of one or two pins the next handshake uses. The first pin stays in
// use until the current pin has been refused through more than two different
// Tor clients (one client refusing could be a broken circuit, not a server
// that moved to its second key); then the other pin gets one try, and the
// one that connects stays in use.
// The list of refusing clients keeps the newest few, oldest dropped first.
// Concurrency: any thread; each call holds the mutex for a few steps only.
class PinChoice {
 public:
  explicit PinChoice(std::size_t pin_count) noexcept : pin_count_(pin_count) {}

  // The index of the pin for the next handshake.
  std::size_t choose();
  // What the handshake with pin `used` through `client` came to.
  void record(std::size_t used, LinkOutcome outcome, TorClientId client);

  struct State {
    std::size_t current = 0;
    std::vector<TorClientId> refusing_clients;
    bool try_other = false;
    bool tried_other = false;
  };
  State state() const;

 private:
  const std::size_t pin_count_;
  mutable std::mutex mutex_;
  State state_;
};

// ---- handshake ----------------------------------------------------------------

// What both ends hold after the handshake.
struct LinkKeys {
  SecretArray<32> send_key;
  SecretArray<32> receive_key;
  Digest32 handshake_hash{};
};

// The program's side: message 1 from a pin, then the keys from message 2.
// Every ephemeral secret and the chaining and cipher keys are wiped when the
// object goes, whichever way the handshake ended.
class LinkInitiator {
 public:
  // Fails with InvalidData for a key that cannot be used, and with Other when
  // the random source fails (that is not the server's doing).
  static IoResult<LinkInitiator> start(const LinkPin& pin, std::uint16_t port, RandomSource& random);

  LinkInitiator(LinkInitiator&&) noexcept;
  LinkInitiator& operator=(LinkInitiator&&) noexcept;
  ~LinkInitiator();

  ByteView message1() const noexcept;
  // `message2` must be exactly 1136 bytes. One call only.
  IoResult<LinkKeys> finish(ByteView message2);

 private:
  struct State;
  explicit LinkInitiator(std::unique_ptr<State> s) noexcept;
  std::unique_ptr<State> s_;
};

// A server's static key, as the responder keeps it.
struct LinkServerKey {
  SecretBytes decapsulation_key;  // 2400 bytes
  MlkemPublicKey ek{};
  LinkKeyId key_id{};

  static LinkServerKey from_seed(MlkemSeed seed);
  LinkPin pin() const { return {key_id, ek}; }
};

struct LinkResponse {
  std::array<std::uint8_t, kLinkMessage2Bytes> message2{};
  LinkKeys keys;  // the server's view: it sends with the client's receive key
};

// The server's side: checks message 1 against the keys it holds (by key id)
// and answers message 2. Errors are InvalidData ("link: unknown key id" for a
// key id it does not hold) or Other for a failing random source.
IoResult<LinkResponse> link_respond(std::span<const LinkServerKey> keys, std::uint16_t port, ByteView message1,
                                    RandomSource& random);

// ---- records ------------------------------------------------------------------

// Seals plaintext into records: 2 length bytes, then ciphertext and tag, the
// length bytes as associated data and the record counter in the nonce.
class RecordSealer {
 public:
  // `first_counter` is for tests that need a counter near its end.
  explicit RecordSealer(const SecretArray<32>& key, std::uint64_t first_counter = 0);

  // Seals the first min(size, 16384) bytes of `plaintext` (which must not be
  // empty) into `record`, replacing its contents, and answers how many were
  // taken. "link: bad record" when the counter is spent or sealing fails.
  IoResult<std::size_t> seal(ByteView plaintext, Bytes& record);
  // The same into the start of `out`, which must hold the whole record
  // (2 + min(size, 16384) + 16 bytes).
  IoResult<std::size_t> seal_into(ByteView plaintext, std::span<std::uint8_t> out);

 private:
  std::optional<AesGcm256> cipher_;
  std::uint64_t counter_;
};

// Opens records from a byte stream read piece by piece. The caller reads into
// `space()`, reports the count with `received()`, and then either opens the
// next whole record straight into its own buffer (`open_into`) or, when that
// buffer is too small, calls `next()`, after which the record's plaintext
// waits in `plaintext()` until taken. After a bad record the opener is dead
// for good: every later call fails.
//
// The receive buffer holds four of the largest records and is allocated once:
// one read of the stream brings several records while data streams in, and
// they are opened from it one by one without another read.
class RecordOpener {
 public:
  static constexpr std::size_t kBufferBytes = 4 * kRecordMaxBytes;

  explicit RecordOpener(const SecretArray<32>& key, std::uint64_t first_counter = 0);

  // Plaintext of the last record not yet taken.
  ByteView plaintext() const noexcept { return waiting_; }
  // Copies as much waiting plaintext as fits into `dest`; answers the count.
  std::size_t take(std::span<std::uint8_t> dest) noexcept;

  bool bad() const noexcept { return bad_; }
  // Stream bytes held for a record not opened yet (read along with the last).
  bool holds_bytes() const noexcept { return have_ > (record_end_ != 0 ? record_end_ : start_); }
  // With no plaintext waiting: opens the next record if it is all there
  // (true), or answers false when more bytes are needed. "link: bad record"
  // for a length outside 17..16,400 or a tag that does not verify.
  IoResult<bool> next();
  // With no plaintext waiting: opens the next whole record into the start of
  // `dest` when its plaintext fits there, and answers its size; 0 when the
  // record is not all there yet or does not fit. Errors as for `next()`.
  IoResult<std::size_t> open_into(std::span<std::uint8_t> dest);
  // Where the next stream bytes go. Empty while plaintext waits or after a
  // bad record.
  std::span<std::uint8_t> space() noexcept;
  // `n` bytes (1..space().size()) were placed at the start of `space()`.
  IoResult<void> received(std::size_t n);
  // The stream ended: fine between records, "link: stream ended inside a
  // record" (and dead) within one.
  IoResult<void> ended();
  // The error every read after a bad record answers.
  static IoError closed_error();

 private:
  IoError fail(IoError e) noexcept;
  void settle() noexcept;
  // The sealed size of the record at `start_`, once its length bytes are
  // there; "link: bad record" for a length outside the range.
  IoResult<std::optional<std::size_t>> whole_record();

  std::optional<AesGcm256> cipher_;
  std::uint64_t counter_;
  SecretBytes buffer_;
  std::size_t start_ = 0;       // the first byte not consumed yet
  std::size_t have_ = 0;        // the end of the bytes received
  std::size_t record_end_ = 0;  // end of the record whose plaintext waits, else 0
  std::span<const std::uint8_t> waiting_;
  bool bad_ = false;
};

}  // namespace corvane::network
