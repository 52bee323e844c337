// This identity's prekey bundle on the mailbox server: the publish pass that
// asks for the server's copy, renews the local prekey when it is missing or a
// week old, uploads with PREKEY_PUT and announces protocol v4 once the server
// stored it; and PREKEY_GET, which the bundle gate uses for contacts too.
//
// Entry points:
// - `publish_prekey_bundle`: one pass, run to its end (the poll pass, the
//   engine loop and the contact-code operation call it);
// - `spawn_prekey_publisher` / `start_publisher_after_connect`: at most one
//   background publisher task;
// - `fetch_prekey_bundle`: one PREKEY_GET for any identity's key.
//
// Concurrency: passes may overlap; the publish lock (`publish`) orders
// them and is held across the GET and the PUT, so two passes never upload at
// once. The store mutex is held only inside single service calls, never
// across a request.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/records/contact.hpp"
#include "qen/engine/records/record_list.hpp"

namespace qen::engine {

inline constexpr std::uint64_t kRepublishIntervalMs = 21'600'000;
inline constexpr std::uint64_t kPublishRetryMs = 60'000;
inline constexpr std::chrono::milliseconds kPrekeyRequestDeadline{12'000};
inline constexpr std::uint32_t kV4EngineBit = 0x80;

struct BundleFetchOutcome {
  enum class Kind : std::uint8_t { Bundle, NoPrekey, Unsupported, Busy, Retired, Unsent };
  Kind kind = Kind::Unsent;
  corvane::Bytes bundle;  // Bundle only
  std::string text;       // Unsent only

  // "Bundle", "NoPrekey", ... or `Unsent("text")`, as log lines print it.
  std::string debug() const;
};

struct PrekeyPutOutcome {
  enum class Kind : std::uint8_t { Stored, Busy, Unsupported, Stale, RateLimited, Refused, Unsent };
  Kind kind = Kind::Refused;
  std::optional<std::string> prekey_id;  // Stored only
  std::string text;                      // Refused and Unsent

  std::string debug() const;
};

// The bits this identity announces for the engine's capability bits: with
// the v4 bit, bits 7 and 8 only once announced and only with all of 0x0E.
std::uint32_t announced_caps(std::uint32_t engine_bits, bool announced) noexcept;

// {"bin":false,"ka":true,"recipient_hash":...,"type":"PREKEY_GET"}
corvane::Bytes prekey_get_request(corvane::ByteView public_key);
// The signed upload, keys sorted by name; the signing error's text on failure.
[[nodiscard]] std::expected<corvane::Bytes, std::string> prekey_put_request(const corvane::Identity& identity,
                                                              std::uint64_t timestamp_ms, corvane::ByteView bundle);
// How a parsed PREKEY_GET answer reads.
BundleFetchOutcome read_prekey_get_answer(const MailboxAnswer& answer);
PrekeyPutOutcome classify_put_error(std::string_view text);

// One PREKEY_GET on `domain` (12 s, not urgent, sent once).
[[nodiscard]] asio::awaitable<BundleFetchOutcome> fetch_prekey_bundle(MailboxContext& ctx, corvane::ByteView public_key,
                                                        CircuitDomain domain);
// One PREKEY_PUT under the attempt rule.
[[nodiscard]] asio::awaitable<PrekeyPutOutcome> put_prekey_bundle(MailboxContext& ctx, const corvane::Identity& identity,
                                                    corvane::Bytes bundle);

// The ids of contacts whose session start waits for this identity's first upload, in list order.
std::vector<std::string> contacts_waiting_first_put(const RecordList<StoredContact>& contacts);

// Appends the new prekey (if any) and sets the bundle blob to it, forgets
// secrets past their keeping time, deletes the blob when no prekey is left.
// Answers how many secrets were removed.
std::size_t store_new_prekey(StateBatch& batch, std::optional<MyPrekey> fresh, std::optional<corvane::Bytes> bundle,
                             std::uint64_t now_ms);

// One publish pass; every failure is logged and becomes a timer.
asio::awaitable<void> publish_prekey_bundle(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity);
// Starts the publisher task unless one runs. `connect_steady_ms`: when Tor
// connected (steady_ms), for the log line after the pass.
void spawn_prekey_publisher(std::shared_ptr<MailboxContext> ctx, corvane::Identity identity,
                            std::optional<std::uint64_t> connect_steady_ms);
asio::awaitable<void> start_publisher_after_connect(std::shared_ptr<MailboxContext> ctx,
                                                    std::uint64_t connect_steady_ms);

asio::awaitable<void> record_prekey_announce(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity);
asio::awaitable<void> note_prekey_commands_unknown(MailboxContext& ctx, bool first);

// This identity's keys when the stored identity can sign, else none.
[[nodiscard]] asio::awaitable<std::optional<corvane::Identity>> load_identity(MailboxContext& ctx);

}  // namespace qen::engine
